// backend/utils/utf8.h: UTF-8 text: strict checks for text files read as UTF-8, and bytes from
// outside (child output, files) made into valid UTF-8.
//
// Threads: any thread (no shared state).
#pragma once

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

// The number of characters (code points) of UTF-8 text; a byte that starts no sequence
// counts as one.
size_t utf8_char_count(std::string_view text);

// The first `max_chars` characters of UTF-8 text (never a cut sequence).
std::string utf8_first_chars(std::string_view text, size_t max_chars);

}  // namespace quorvanel
