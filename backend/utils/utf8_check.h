// backend/utils/utf8_check.h: strict UTF-8 checks for text files read as UTF-8.
//
// Threads: any thread (no shared state).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

// A file that must be UTF-8 text is not.
class Utf8DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Throws Utf8DecodeError naming `path` when `text` is not well-formed UTF-8.
void require_utf8(std::string_view text, const std::filesystem::path& path);

}  // namespace quorvanel
