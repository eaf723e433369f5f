// backend/utils/base64.h: standard Base64 (RFC 4648 alphabet with "=" padding).
//
// Threads: any thread (no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// The bytes in standard Base64, padded, without line breaks.
std::string base64_encode(std::string_view bytes);

// The bytes of standard Base64 text. Line breaks, blanks and tabs are skipped and the padding
// may be left out; any other character outside the alphabet, a stray "=" or a lone final
// character gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvanel
