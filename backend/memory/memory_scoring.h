// backend/memory/memory_scoring.h: how memory entries are matched to a task or a chat message,
// shared by the project blocks and global memory: the context text of a task record, the memory
// tokens, the relevance score and one entry per conflict topic.
//
// A call's context is lower-cased and tokenised once (MemoryContext), in time linear in its
// length, whatever the number of entries; a large attachment is never scanned once per entry.
//
// Threads: any thread (pure functions).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::memory_injection {

inline constexpr size_t kDomainCount = 6;

// A set of memory tokens, kept as the sorted distinct 64-bit hashes of their texts: building it
// allocates nothing per token and two sets are compared by a walk over sorted numbers. Two
// different tokens share a hash with a chance of about 2^-64 per pair, far below anything that
// could change a ranking.
class TokenSet {
 public:
  TokenSet() = default;
  size_t size() const { return hashes_.size(); }
  bool empty() const { return hashes_.empty(); }
  size_t count(std::string_view token) const;  // 0 or 1; `token` as it is (already lower case)
  const std::vector<uint64_t>& hashes() const { return hashes_; }

 private:
  friend class TokenSetBuilder;
  std::vector<uint64_t> hashes_;
};

// The task record's fields joined by "\n" (id, description, category, status, priority,
// milestone_domain, steps, tags, changed_files, files, exec_contract scope files and modules,
// acceptance); "" when the record is not an object.
std::string feature_context_text(const nlohmann::json& record);
// The record's id as text; "" when it has none.
std::string feature_id(const nlohmann::json& record);

// Runs of 3+ of [a-z0-9_./:-], runs of 2+ CJK ideographs and the 2-, 3- and 4-character pieces
// of runs of 3+, over the lower-cased text; without the metadata words.
TokenSet tokenize_memory_text(std::string_view text);

// A call's context: its lower-cased text, its tokens and the domains it hints at.
struct MemoryContext {
  std::string lower_text;
  TokenSet tokens;
  std::array<bool, kDomainCount> domains{};
  bool empty() const { return lower_text.empty(); }
};
MemoryContext make_memory_context(std::string_view context_text);

// What an entry brings to the score: its tokens and domains (from its clean text) and counters.
// The conflict topic and choice are left empty (worked out by callers that need them).
struct ScoredEntry {
  TokenSet tokens;
  std::array<bool, kDomainCount> domains{};
  bool pinned = false;
  int64_t success_count = 0;
  int64_t negative_count = 0;
  std::string review_topic;
  std::string choice;
};
// `clean`, when given, receives the entry's clean text.
ScoredEntry score_inputs(std::string_view entry, std::string* clean = nullptr);
// The content points: shared tokens (24 each, at most 300) and the domain bonuses (60 each).
int64_t content_points(const ScoredEntry& entry, const MemoryContext& context);
size_t shared_token_count(const TokenSet& a, const TokenSet& b);
int64_t memory_entry_relevance_score(const ScoredEntry& entry, const MemoryContext& context, int64_t recency_rank);

// The conflict topic of an entry (its topic, else its key cut before the verb) and its choice
// (the option after a verb; "!" before a prohibited one), both lower case, "" when none.
std::string entry_review_topic(std::string_view entry);
std::string entry_choice(std::string_view entry);

// `ranked` without the entries whose review topic an earlier entry with a choice already had.
std::vector<size_t> select_best_per_conflict_topic(const std::vector<std::string>& topics,
                                                   const std::vector<std::string>& choices,
                                                   const std::vector<size_t>& ranked);

}  // namespace quorvanel::memory_injection
