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
  // PCRE2 compile options (such as PCRE2_MULTILINE). `match_limit`, when not 0, bounds the work
  // of one match (PCRE2's match limit); a match that reaches it counts as no match.
  explicit Pattern(std::string_view pattern, uint32_t flags = 0, uint32_t match_limit = 0);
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

  // Byte offsets of a match: the whole match first, then each group (npos, npos for a group
  // that took no part).
  struct Span {
    size_t begin = std::string_view::npos;
    size_t end = std::string_view::npos;
  };
  // The match that starts exactly at byte `start` (a character boundary), or nullopt. For
  // scanners that step through a long text: `text_is_valid_utf8` true skips PCRE2's check of
  // the whole subject on each call, which the caller must then have made once (for example
  // with is_valid_utf8); invalid text with it set is undefined behaviour.
  std::optional<std::vector<Span>> match_spans_at(std::string_view text, size_t start,
                                                  bool text_is_valid_utf8 = false) const;

 private:
  std::optional<std::vector<std::string>> match_at(std::string_view text, size_t start,
                                                   uint32_t options, size_t* end) const;
  void* code_ = nullptr;
  void* match_context_ = nullptr;
};

}  // namespace quorvanel
