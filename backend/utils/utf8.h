// backend/utils/utf8.h: UTF-8 text: strict checks for text files read as UTF-8, and bytes from
// outside (child output, files) made into valid UTF-8.
//
// Threads: any thread (no shared state).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

// `in` unchanged when it is valid UTF-8; otherwise each byte that starts no valid sequence
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, cut-off
// sequences) becomes U+FFFD.
std::string to_valid_utf8(std::string_view in);

// A file that must be UTF-8 text is not.
class Utf8DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Throws Utf8DecodeError naming `path` when `text` is not well-formed UTF-8.
void require_utf8(std::string_view text, const std::filesystem::path& path);

// The number of code points of UTF-8 text (every byte that is not a continuation byte counts
// one; for valid text that is the number of characters).
size_t utf8_length(std::string_view text);
// The first `count` code points of UTF-8 text (all of it when it has fewer), never cutting a
// sequence.
std::string_view utf8_prefix(std::string_view text, size_t count);
// The last `count` code points of UTF-8 text (all of it when it has fewer), never cutting a
// sequence.
std::string_view utf8_suffix(std::string_view text, size_t count);

// The code points of UTF-8 text; each byte that starts no valid sequence gives U+FFFD.
std::u32string utf8_decode(std::string_view text);
// UTF-8 text of code points (surrogates and values above U+10FFFF become U+FFFD).
std::string utf8_encode(std::u32string_view code_points);
// Lower case by the simple Unicode case mapping (the C.UTF-8 locale's towlower), as text
// comparisons that ignore case need it beyond ASCII ("É" -> "é", "Ω" -> "ω").
std::u32string unicode_lower(std::u32string_view code_points);
std::string utf8_lower(std::string_view text);

}  // namespace quorvanel
