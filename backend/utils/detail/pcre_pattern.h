// backend/utils/detail/pcre_pattern.h: a small compiled PCRE2 pattern (UTF + UCP) for the
// file readers that look for settings in project files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::detail {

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

}  // namespace quorvanel::detail
