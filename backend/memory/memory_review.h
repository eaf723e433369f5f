// backend/memory/memory_review.h: the health check of a project's patterns.md: suggestions to
// delete, merge or rewrite entries (deterministic rules, no model), and applying the chosen
// ones after a snapshot of the old file.
//
// A suggestion's id carries the fingerprints of its entries, so one computed before
// patterns.md changed no longer matches. Applying re-reviews and rewrites patterns.md under its
// lock; each snapshot gets a file of its own, also for two applies within one second. Each
// entry's token set is computed once per review.
//
// Threads: any thread but the event loop (memory files are read and written here).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/memory/memory_scoring.h"

namespace quorvanel::memory_review {

inline constexpr double kSimilarityThreshold = 0.72;
inline constexpr int64_t kStaleAgeDays = 45;

// {summary {entries, suggestions, delete, merge, rewrite, negative}, suggestions [...]}.
nlohmann::ordered_json review_entries(const std::filesystem::path& project_dir);
// {success, applied, applied_suggestions, snapshot} or {success: false, applied: 0, error}.
nlohmann::ordered_json apply_review_suggestions(const std::filesystem::path& project_dir,
                                                const std::vector<std::string>& suggestion_ids);

// The pieces, for the global review and the tests.
double entry_similarity(std::string_view a, std::string_view b);
bool is_low_value_review_entry(std::string_view entry);
std::optional<int64_t> entry_age_days(std::string_view entry);
size_t best_entry_index(const std::vector<std::string>& entries, const std::vector<size_t>& members);
std::string merge_memory_entries(const std::vector<std::string>& entries, const std::vector<size_t>& members,
                                 std::string_view action);
// Shared tokens over the smaller set's size; 0 when either is empty.
double token_similarity(const memory_injection::TokenSet& a, const memory_injection::TokenSet& b);
// The groups of positions 0..n-1 (those marked in `skip` left out) that `joined(i, j)` (i < j)
// links, transitively; in the order of their smallest member, members ascending, single ones too.
std::vector<std::vector<size_t>> join_groups(size_t n, const std::vector<bool>& skip,
                                             const std::function<bool(size_t, size_t)>& joined);
// A suggestion's id: action, the entry numbers, ten hex digits over their fingerprints, a suffix
// from the reason.
std::string review_suggestion_id(std::string_view action, const std::vector<std::string>& entries,
                                 const std::vector<size_t>& members, std::string_view reason);

// A suggestion {id, action, entry_ids, title, reason, severity, entries, new_entry}: the entry
// numbers sorted without repeats, each described by `entry_ref`.
nlohmann::ordered_json review_suggestion(std::string_view action, const std::vector<std::string>& entries,
                                         std::vector<size_t> ids, const std::string& title,
                                         const std::string& reason, std::string_view severity,
                                         const nlohmann::ordered_json& new_entry,
                                         const std::function<nlohmann::ordered_json(size_t)>& entry_ref);

}  // namespace quorvanel::memory_review
