// backend/utils/pcre_pattern.h: the project's regular expressions: a compiled PCRE2 pattern
// with UTF and UCP (Unicode \w, \d, \s as Python has them). Use it instead of
// std::regex everywhere, tests included.
//
// A Pattern is immutable once made and may be shared by threads (matches use their own match
// data); compile it once (a function-local static) where it is used repeatedly.
//
// A pattern from outside, or one run over text from outside, may backtrack for very long:
// PatternCounter runs it with match and depth limits and tells a limit hit apart from "no
// match", so a scanner can report the text it could not finish.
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
  // `jit`: also compile to machine code, for patterns run over much text (a scanner).
  explicit Pattern(std::string_view pattern, uint32_t flags = 0, uint32_t match_limit = 0, bool jit = false);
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
  friend class PatternCounter;
  std::optional<std::vector<std::string>> match_at(std::string_view text, size_t start,
                                                   uint32_t options, size_t* end) const;
  void* code_ = nullptr;
  void* match_context_ = nullptr;
};

// The limits of one match attempt: how many times the matcher may call its internal match
// function (backtracking steps) and how deep its backtracking may nest (the interpreter; the
// machine code of a `jit` pattern has a bounded stack of its own instead).
struct MatchLimits {
  uint32_t match_limit = 10'000'000;
  uint32_t depth_limit = 100'000;
};

// Counts the matches of one pattern in many texts, reusing its match data.
// Threads: one thread at a time per object (the pattern itself may be shared).
class PatternCounter {
 public:
  explicit PatternCounter(const Pattern& pattern, MatchLimits limits = {});
  ~PatternCounter();
  PatternCounter(const PatternCounter&) = delete;
  PatternCounter& operator=(const PatternCounter&) = delete;

  // The number of non-overlapping matches in `text`, which must be valid UTF-8 (it is not
  // checked again); nullopt when a match attempt hit a limit (or failed otherwise), so the
  // text is not known to be free of matches.
  std::optional<size_t> count(std::string_view text);
  // Whether `text` holds a match; nullopt on a limit hit, as count().
  std::optional<bool> contains(std::string_view text);

 private:
  // > 0: a match (offsets in the match data); 0: none; < 0: a limit or another error.
  int match(std::string_view text, size_t start);
  const Pattern& pattern_;
  void* match_data_ = nullptr;
  void* context_ = nullptr;
  void* jit_stack_ = nullptr;
};

}  // namespace quorvanel
