// backend/utils/pcre_pattern.h: the project's regular expressions: a compiled PCRE2 pattern
// with UTF and UCP (Unicode \w, \d, \s as Python has them). Use it instead of
// std::regex everywhere, tests included.
//
// A Pattern is immutable once made and may be shared by threads (matches use their own match
// data); compile it once (a function-local static) where it is used repeatedly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class Pattern {
 public:
  // Throws std::invalid_argument for a pattern that does not compile. `flags` are added
  // PCRE2 compile options (such as PCRE2_MULTILINE).
  explicit Pattern(std::string_view pattern, uint32_t flags = 0);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match: the whole match, then each group ("" for a group that took no part).
  // nullopt when nothing matches or the text is not valid UTF-8.
  std::optional<std::vector<std::string>> search(std::string_view text) const;
  // Every non-overlapping match, in order.
  std::vector<std::vector<std::string>> find_all(std::string_view text) const;
  // Whether the whole text matches.
  bool full_match(std::string_view text) const;

 private:
  std::optional<std::vector<std::string>> match_at(std::string_view text, size_t start,
                                                   uint32_t options, size_t* end) const;
  void* code_ = nullptr;
};

}  // namespace quorvanel
