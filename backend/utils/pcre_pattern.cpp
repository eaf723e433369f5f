/*
 * Compiles PCRE2 patterns and runs them over text, for the matched strings, their offsets or a
 * count. search, find_all and full_match go through match_at, which copies the spans found by
 * pcre_match_spans into strings; match_spans_at returns the spans themselves. These calls create
 * match data each time, so a const Pattern keeps no match state. PatternCounter instead reuses one
 * set of match data, context and JIT stack, and holds a reference to its Pattern, which must
 * outlive it.
 */
#include "backend/utils/pcre_pattern.h"

// Must come before the include: it makes the unsuffixed pcre2 names mean the 8-bit library, so
// lengths and offsets are in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace quorvanel {

Pattern::Pattern(std::string_view pattern, uint32_t flags, uint32_t match_limit, bool jit) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | flags, &err, &offset, nullptr);
  if (!code_) throw std::invalid_argument("bad pattern: " + std::string(pattern));
  if (match_limit != 0) {
    auto* context = pcre2_match_context_create(nullptr);
    if (!context) {
      // A constructor that throws gets no destructor call, so the compiled code is freed by hand.
      pcre2_code_free(static_cast<pcre2_code*>(code_));
      throw std::bad_alloc();
    }
    pcre2_set_match_limit(context, match_limit);
    match_context_ = context;
  }
  // Without JIT support (or when it fails) the interpreter runs the pattern.
  if (jit) pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

namespace {

// The groups of the match of `code` at `start` as byte spans (a group that took no part is
// {npos, npos}), or nullopt when there is none.
std::optional<std::vector<Pattern::Span>> pcre_match_spans(void* code_ptr, void* context, std::string_view text,
                                                           size_t start, uint32_t options) {
  auto* code = static_cast<pcre2_code*>(code_ptr);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // The whole text goes in with an offset, not a substring, so lookbehind and \b still see the
  // bytes before `start`.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, md.get(),
                       static_cast<pcre2_match_context*>(context));
  // No match, invalid UTF-8 and a reached limit all end here and look the same to the caller. The
  // match data is sized from the pattern, so 0 (too few offset pairs) is not expected.
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  uint32_t groups = pcre2_get_ovector_count(md.get());
  std::vector<Pattern::Span> out;
  for (uint32_t i = 0; i < groups; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) out.push_back({});
    else out.push_back({ov[2 * i], ov[2 * i + 1]});
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> Pattern::match_at(std::string_view text, size_t start,
                                                          uint32_t options, size_t* end) const {
  auto spans = pcre_match_spans(code_, match_context_, text, start, options);
  if (!spans) return std::nullopt;
  std::vector<std::string> out;
  for (const Span& g : *spans) {
    if (g.begin == std::string_view::npos) out.emplace_back();
    else out.emplace_back(text.substr(g.begin, g.end - g.begin));
  }
  const Span& whole = spans->front();
  // An empty match moves one byte on, or find_all would find it again forever.
  if (end) *end = whole.end > whole.begin ? whole.end : whole.begin + 1;
  return out;
}

std::optional<std::vector<std::string>> Pattern::search(std::string_view text) const {
  return match_at(text, 0, 0, nullptr);
}

std::vector<std::vector<std::string>> Pattern::find_all(std::string_view text) const {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  uint32_t options = 0;
  // `<=` allows an empty match at the very end: "a*" over "ba" gives "" at 0, "a" at 1 and "" at
  // 2, then pos is 3 and the loop stops.
  while (pos <= text.size()) {
    size_t end = 0;
    auto m = match_at(text, pos, options, &end);
    if (!m) break;
    out.push_back(std::move(*m));
    pos = end;
    // Stay on a character boundary after an empty match.
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    // The first call has checked the whole text as UTF-8, so later calls need not repeat that.
    options = PCRE2_NO_UTF_CHECK;
  }
  return out;
}

std::optional<std::vector<Pattern::Span>> Pattern::match_spans_at(std::string_view text, size_t start,
                                                                  bool text_is_valid_utf8) const {
  if (start > text.size()) return std::nullopt;
  uint32_t options = PCRE2_ANCHORED | (text_is_valid_utf8 ? PCRE2_NO_UTF_CHECK : 0);
  return pcre_match_spans(code_, match_context_, text, start, options);
}

bool Pattern::full_match(std::string_view text) const {
  // PCRE2_ENDANCHORED makes the matcher backtrack until a match ends at the end of the text:
  // "a|ab" fully matches "ab", though search would return "a".
  return match_at(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr).has_value();
}

namespace {
// The most stack the machine code of a JIT pattern may take per match attempt.
constexpr size_t kJitStackMax = 1 << 20;
}  // namespace

PatternCounter::PatternCounter(const Pattern& pattern, MatchLimits limits) : pattern_(pattern) {
  auto* code = static_cast<pcre2_code*>(pattern.code_);
  match_data_ = pcre2_match_data_create_from_pattern(code, nullptr);
  auto* context = pcre2_match_context_create(nullptr);
  context_ = context;
  if (!match_data_ || !context) throw std::bad_alloc();
  // These limits are set on the counter's own context; a match_limit given to the Pattern sits in
  // match_context_, which is not used here.
  pcre2_set_match_limit(context, limits.match_limit);
  pcre2_set_depth_limit(context, limits.depth_limit);
  // Starts at 32 KiB and may grow to kJitStackMax. If it cannot be created, matching goes on with
  // PCRE2's default JIT stack.
  auto* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
  jit_stack_ = stack;
  if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
}

PatternCounter::~PatternCounter() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  if (jit_stack_) pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

int PatternCounter::match(std::string_view text, size_t start) {
  return pcre2_match(static_cast<pcre2_code*>(pattern_.code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                     text.size(), start, PCRE2_NO_UTF_CHECK, static_cast<pcre2_match_data*>(match_data_),
                     static_cast<pcre2_match_context*>(context_));
}

std::optional<size_t> PatternCounter::count(std::string_view text) {
  size_t found = 0, pos = 0;
  while (pos <= text.size()) {
    int rc = match(text, pos);
    // PCRE2_ERROR_NOMATCH is negative too, so it has to be tested before the general error check.
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // The matches found so far are dropped, since a partial count would look like a complete one.
    if (rc < 0) return std::nullopt;
    ++found;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(match_data_));
    // With an empty match at 0 before a two-byte character, pos becomes 1, and the loop below
    // moves it to 2.
    pos = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    // Stay on a character boundary after an empty match.
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return found;
}

std::optional<bool> PatternCounter::contains(std::string_view text) {
  int rc = match(text, 0);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // A failed attempt proves neither answer, so it is kept apart from false.
  if (rc < 0) return std::nullopt;
  return true;
}

}  // namespace quorvanel
