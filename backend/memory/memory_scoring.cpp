/*
 * Turns memory entries and a task or chat text into comparable token sets and domain flags, then
 * ranks entries by how much they share. Context text, from feature_context_text or a caller,
 * passes once through make_memory_context; each entry passes through score_inputs, and
 * memory_entry_relevance_score combines the two results. Both sides go through the same
 * lower-casing, tokeniser and hash, so equal words meet as equal numbers. The sorted,
 * duplicate-free order that TokenSetBuilder leaves is what lookup and intersection depend on.
 * Separately, entry_review_topic and entry_choice supply the strings by which
 * select_best_per_conflict_topic drops lower-ranked rivals.
 */
#include "backend/memory/memory_scoring.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_injection {
namespace {

using oj = nlohmann::ordered_json;

// The position of a group is its domain number, used alike for contexts and entries, so reordering
// groups is harmless but their number must fit kDomainCount. Hints must be lower case because they
// are searched for in lowered text.
const std::array<std::vector<std::string_view>, kDomainCount>& domain_hints() {
  static const std::array<std::vector<std::string_view>, kDomainCount> hints{{
      {"test", "测试", "pytest", "vitest", "playwright", "jest"},
      {"deploy", "docker", "部署", "tauri", "打包", "ci"},
      {"api", "接口", "路由", "endpoint", "worker/status", "status"},
      {"memory", "记忆", "上下文", "context"},
      {"frontend", "前端", "组件", "vue", "react"},
      {"backend", "后端", "fastapi", "数据库"},
  }};
  return hints;
}

// Matches substrings of the raw text, not tokens: "pytest" also satisfies "test", and the
// two-letter "ci" can count here though the tokeniser drops it.
std::array<bool, kDomainCount> domains_of(std::string_view lower) {
  std::array<bool, kDomainCount> out{};
  for (size_t d = 0; d < kDomainCount; ++d)
    for (std::string_view hint : domain_hints()[d])
      if (lower.find(hint) != std::string_view::npos) {
        out[d] = true;
        break;
      }
  return out;
}

bool is_ascii_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == ':' ||
         c == '-';
}

// The CJK ideograph (U+4E00..U+9FFF, always 3 bytes) starting at `at`, or false.
bool cjk_at(std::string_view s, size_t at) {
  // The bounds check comes before the three reads and also ends the callers' loops at the end of
  // the text.
  if (at + 3 > s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[at]), b1 = static_cast<unsigned char>(s[at + 1]),
             b2 = static_cast<unsigned char>(s[at + 2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  // Joins the payload bits of the three bytes: E6 B5 8B gives 0x6000 + 0xD40 + 0x0B = 0x6D4B,
  // which is in range.
  const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return cp >= 0x4E00 && cp <= 0x9FFF;
}

bool is_stop_token(std::string_view t) {
  return t == "pinned" || t == "source" || t == "created" || t == "last_hit" || t == "hit_count";
}

// Calls `take` with every token of the lower-cased text (repeats included), in one pass.
template <typename Take>
void for_each_token(std::string_view s, Take&& take) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_ascii_token_char(c)) {
      size_t j = i;
      while (j < s.size() && is_ascii_token_char(static_cast<unsigned char>(s[j]))) ++j;
      // Shorter ASCII runs give no token, but i still moves past them.
      if (j - i >= 3) take(s.substr(i, j - i));
      i = j;
    } else if (cjk_at(s, i)) {
      size_t j = i;
      while (cjk_at(s, j)) j += 3;
      const size_t n = (j - i) / 3;
      if (n >= 2) take(s.substr(i, j - i));
      // Ideographs are written without spaces, so pieces let a phrase match inside a longer one. A
      // run of 5 yields the whole run, 4 pairs, 3 triples and 2 quadruples; a run of 3 yields
      // itself twice, which the builder folds together.
      if (n >= 3)
        for (size_t len = 2; len <= 4; ++len)
          for (size_t k = 0; k + len <= n; ++k) take(s.substr(i + 3 * k, 3 * len));
      i = j;
    } else {
      // One byte is enough for other characters: a UTF-8 continuation byte fails both tests above,
      // so scanning resumes at the next lead byte.
      ++i;
    }
  }
}

uint64_t token_hash(std::string_view t) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, then a final mix
  for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Collects token hashes without repeats in an open-addressing table (no allocation per token),
// then hands them over sorted.
class TokenSetBuilder {
 public:
  void add(std::string_view token) {
    uint64_t h = token_hash(token);
    if (h == 0) h = 1;  // 0 marks a free slot
    // Growing first keeps the table at most half full, so the probe below finds a free slot and
    // ends. It also covers the first call, when there are no slots and the mask would be
    // meaningless. With 64 slots, the 33rd distinct token triggers growth (66 > 64).
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = static_cast<size_t>(h) & (slots_.size() - 1);
    while (slots_[i] != 0) {
      if (slots_[i] == h) return;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = h;
    ++count_;
  }
  TokenSet finish() {
    TokenSet out;
    out.hashes_.reserve(count_);
    for (uint64_t h : slots_)
      if (h != 0) out.hashes_.push_back(h);
    // TokenSet::count and shared_token_count both need ascending order; slot order depends on
    // table size.
    std::sort(out.hashes_.begin(), out.hashes_.end());
    return out;
  }

 private:
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    // The size stays a power of two, since `size - 1` serves as the index mask.
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    count_ = 0;
    for (uint64_t h : old)
      if (h != 0) {
        // Slots depend on the mask, so each hash is placed anew. The old hashes are already
        // distinct, so no equality test is needed.
        size_t i = static_cast<size_t>(h) & (slots_.size() - 1);
        while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = h;
        ++count_;
      }
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

namespace {

// The tokens of text that is already lower case.
TokenSet tokens_of_lower(std::string_view lower) {
  TokenSetBuilder b;
  for_each_token(lower, [&](std::string_view t) {
    if (!is_stop_token(t)) b.add(t);
  });
  return b.finish();
}

// Non-string values get a text form: null becomes "None", booleans "True" or "False", and numbers,
// arrays and objects their JSON text.
void add_text(std::vector<std::string>& parts, const nlohmann::json& v) {
  if (v.is_string()) parts.push_back(v.get<std::string>());
  else if (v.is_null()) parts.emplace_back("None");
  else if (v.is_boolean()) parts.emplace_back(v.get<bool>() ? "True" : "False");
  else parts.push_back(v.dump());
}

// A missing key or a non-array value adds nothing. Null, "", false, 0 and empty containers are
// skipped, so they leave no stray words such as "None" in the context.
void add_list_items(std::vector<std::string>& parts, const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (item.is_null() || (item.is_string() && item.get<std::string>().empty())) continue;
    if (item.is_boolean() && !item.get<bool>()) continue;
    if (item.is_number() && item == 0) continue;
    if ((item.is_array() || item.is_object()) && item.empty()) continue;
    add_text(parts, item);
  }
}

}  // namespace

std::string feature_id(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  if (it == record.end() || it->is_null()) return {};
  // A numeric id is returned as its JSON text, so 42 becomes "42".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string feature_context_text(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  std::vector<std::string> parts;
  for (const char* key : {"id", "description", "category", "status", "priority", "milestone_domain"}) {
    auto it = record.find(key);
    // Unlike list items, a field that is present but null is kept and adds "None"; only an absent
    // one is left out.
    if (it != record.end()) add_text(parts, *it);
  }
  for (const char* key : {"steps", "tags", "changed_files", "files"}) add_list_items(parts, record, key);
  auto contract = record.find("exec_contract");
  if (contract != record.end() && contract->is_object()) {
    auto scope = contract->find("scope");
    if (scope != contract->end() && scope->is_object()) {
      add_list_items(parts, *scope, "files");
      add_list_items(parts, *scope, "modules");
    }
    add_list_items(parts, *contract, "acceptance");
  }
  // A newline is not a token character, so no token can span two fields.
  return join(parts, "\n");
}

size_t TokenSet::count(std::string_view token) const {
  uint64_t h = token_hash(token);
  // Must mirror the remapping in TokenSetBuilder::add, or a token hashing to 0 would never be
  // found.
  if (h == 0) h = 1;
  return std::binary_search(hashes_.begin(), hashes_.end(), h) ? 1 : 0;
}

TokenSet tokenize_memory_text(std::string_view text) { return tokens_of_lower(to_lower(text)); }

MemoryContext make_memory_context(std::string_view context_text) {
  MemoryContext c;
  c.lower_text = to_lower(context_text);
  c.tokens = tokens_of_lower(c.lower_text);
  c.domains = domains_of(c.lower_text);
  return c;
}

ScoredEntry score_inputs(std::string_view entry, std::string* clean) {
  // The metadata must be a JSON object: value() throws on other types, and also when a counter is
  // present with an incompatible type.
  const oj meta = memory_entry::parse_entry_metadata(entry);
  std::string clean_text = memory_entry::clean_entry_text(entry);
  const std::string lower = to_lower(clean_text);
  ScoredEntry s{.tokens = tokens_of_lower(lower),
                .domains = domains_of(lower),
                .pinned = meta.value("pinned", false),
                .success_count = meta.value("success_count", int64_t{0}),
                .negative_count = meta.value("negative_count", int64_t{0})};
  // Moved only after `lower` has been made from it; the tokens hold hashes, not views, so nothing
  // refers to the moved text.
  if (clean) *clean = std::move(clean_text);
  return s;
}

size_t shared_token_count(const TokenSet& a, const TokenSet& b) {
  const std::vector<uint64_t>& small = (a.size() <= b.size() ? a : b).hashes();
  const std::vector<uint64_t>& large = (a.size() <= b.size() ? b : a).hashes();
  size_t n = 0;
  // Ten tokens against more than 160 take the search path; closer sizes take the linear merge
  // below.
  if (small.size() * 16 < large.size()) {
    // A short entry against a long context: a search per token of the entry.
    auto from = large.begin();
    for (uint64_t h : small) {
      // Both lists ascend, so each search starts where the last one stopped.
      from = std::lower_bound(from, large.end(), h);
      if (from == large.end()) break;
      if (*from == h) ++n;
    }
    return n;
  }
  for (size_t i = 0, j = 0; i < small.size() && j < large.size();) {
    if (small[i] < large[j]) ++i;
    else if (large[j] < small[i]) ++j;
    else ++n, ++i, ++j;
  }
  return n;
}

int64_t content_points(const ScoredEntry& entry, const MemoryContext& context) {
  if (context.empty()) return 0;
  // 12 shared tokens give 288 points, while 13 would give 312 and are held at 300.
  int64_t points = std::min<int64_t>(300, 24 * static_cast<int64_t>(shared_token_count(context.tokens, entry.tokens)));
  for (size_t d = 0; d < kDomainCount; ++d)
    if (context.domains[d] && entry.domains[d]) points += 60;
  return points;
}

// For ranks from 0 up, recency fades from 120 to 0 at rank 120. An unpinned entry reaches at most
// 120 + 120 + 300 + 6 * 60 = 900, below any pinned entry without negative feedback (at least
// 1000); three negatives can bring a pinned one down to 820.
int64_t memory_entry_relevance_score(const ScoredEntry& entry, const MemoryContext& context, int64_t recency_rank) {
  int64_t score = std::max<int64_t>(0, 120 - recency_rank);
  if (entry.pinned) score += 1000;
  score += std::min<int64_t>(120, 30 * std::max<int64_t>(0, entry.success_count));
  score -= std::min<int64_t>(180, 60 * std::max<int64_t>(0, entry.negative_count));
  return score + content_points(entry, context);
}

std::string entry_review_topic(std::string_view entry) {
  const std::string topic = memory_entry::extract_entry_topic(entry);
  if (!topic.empty()) return utf8_lower(topic);
  std::string key = utf8_lower(memory_entry::extract_entry_key(entry));
  // npos is the largest size_t, so min() ignores verbs that are not found and keeps the earliest
  // cut. A key "包管理器使用 pnpm" is cut at "使用" and leaves "包管理器"; a key that starts with a verb
  // leaves "".
  size_t cut = std::string::npos;
  for (std::string_view word : {"统一用", "统一使用", "优先用", "优先使用", "使用", "采用", "改为", "换成", "改用", "不要使用",
                                "禁止使用", "避免使用", "用"})
    cut = std::min(cut, key.find(word));
  if (cut != std::string::npos) key.resize(cut);
  key = trim(key);
  return utf8_length(key) >= 2 ? key : std::string();
}

std::string entry_choice(std::string_view entry) {
  const std::string plain = memory_entry::plain_entry_text(entry);
  // Reads the option after a verb: an ASCII run of any length, lower-cased, or else 2 to 20
  // ideographs. "" tells the search to try the verb's next occurrence.
  auto word_at = [&](size_t at) -> std::string {
    while (at < plain.size() && (plain[at] == ' ' || plain[at] == '\t' || plain[at] == '\n' || plain[at] == '\r' ||
                                 plain[at] == '\f' || plain[at] == '\v'))
      ++at;
    auto ascii = [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '@' || c == '.' || c == '/' || c == '+' || c == '-';
    };
    size_t j = at;
    while (j < plain.size() && static_cast<unsigned char>(plain[j]) < 0x80 && ascii(plain[j])) ++j;
    if (j > at) return to_lower(trim(plain.substr(at, j - at)));
    size_t n = 0;
    while (n < 20 && cjk_at(plain, j)) {
      j += 3;
      ++n;
    }
    return n >= 2 ? plain.substr(at, j - at) : std::string();
  };
  // The word after the earliest verb occurrence that has one (at one position, the first verb
  // of the list). Verbs begin with a lead byte, so a match is always at a character boundary.
  auto search = [&](std::initializer_list<std::string_view> verbs) -> std::string {
    size_t best_at = std::string::npos;
    std::string best;
    for (std::string_view verb : verbs) {
      for (size_t at = plain.find(verb); at != std::string::npos && at < best_at; at = plain.find(verb, at + 1)) {
        std::string word = word_at(at + verb.size());
        if (word.empty()) continue;
        best_at = at;
        best = std::move(word);
        break;
      }
    }
    return best;
  };
  // Prohibitions go first because "不要使用" contains "使用": the second search alone would report "不要使用
  // npm" as the choice "npm" instead of "!npm".
  std::string banned = search({"不要使用", "禁止使用", "避免使用", "不要再用", "禁用"});
  if (!banned.empty()) return "!" + banned;
  return search({"统一用", "统一使用", "优先用", "优先使用", "使用", "采用", "改为", "换成", "改用", "用"});
}

// `ranked` must be best first and hold valid indexes into both lists. Entries lacking a topic or
// choice pass through and claim nothing. If entries 0 and 2 share a topic, both have choices and
// entry 1 has no topic, {2, 0, 1} becomes {2, 1}, even when the two choices agree.
std::vector<size_t> select_best_per_conflict_topic(const std::vector<std::string>& topics,
                                                   const std::vector<std::string>& choices,
                                                   const std::vector<size_t>& ranked) {
  std::vector<size_t> out;
  std::unordered_set<std::string> seen;
  for (size_t i : ranked) {
    const std::string& topic = topics[i];
    if (topic.empty() || choices[i].empty()) {
      out.push_back(i);
      continue;
    }
    if (seen.count(topic)) continue;
    seen.insert(topic);
    out.push_back(i);
  }
  return out;
}

}  // namespace quorvanel::memory_injection
