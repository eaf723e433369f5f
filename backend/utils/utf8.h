// backend/utils/utf8.h: bytes from outside (child output, files) made into valid UTF-8.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// `in` unchanged when it is valid UTF-8; otherwise each byte that starts no valid sequence
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, cut-off
// sequences) becomes U+FFFD.
std::string to_valid_utf8(std::string_view in);

}  // namespace quorvanel
