// backend/memory/global_memory.h: the user's global memory, one Markdown file of at most 20
// entries (~/.kelvory/memory/global.md) with its usage statistics beside it
// (global-usage.json): listing, writing and deleting entries, the <global-memory> block of a
// coding prompt and of a chat message, and the crediting of an accepted task.
//
// Each file is read, changed and written back whole under its own lock, atomically; a file that
// exists but can't be read is never written over with an empty one (global.md: the change
// throws; global-usage.json: its counts are never saved from an empty default after a failed
// read). No caller holds two of these locks at once: a change of several files (a deletion, a
// promotion, an applied review) releases each file's lock before it takes the next one, so no two
// callers ever wait on each other.
//
// Threads: any thread but the event loop (file I/O, locks).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::memory_injection {
struct MemoryContext;
}

namespace quorvanel::global_memory {

inline constexpr size_t kMaxGlobalItems = 20;
inline constexpr std::string_view kGlobalHeader = "# Global Memory";

std::filesystem::path global_memory_dir();
std::filesystem::path global_memory_file();
std::filesystem::path global_usage_file();

// global.md, "" when missing or unreadable (logged).
std::string load_global_memory();
// True without a project folder, when the project's global_memory_enabled is true or absent,
// and when its settings can't be read.
bool project_allows_global_memory(const std::filesystem::path& project_dir);

// The entry views in file order and their summary.
nlohmann::ordered_json list_global_entries();
nlohmann::ordered_json get_global_summary();
// {success, error, entry_count}.
nlohmann::ordered_json write_global_entry(std::string_view content, std::string_view source = "user-manual");
bool delete_global_entry(int64_t entry_id, std::string_view fingerprint = {});
nlohmann::ordered_json delete_global_entries(const std::vector<int64_t>& entry_ids,
                                             const std::map<int64_t, std::string>& fingerprints = {});

// The <global-memory> block of a coding prompt, or "". `budget_chars` below 0 means no budget;
// `limit` 0 or less no count limit.
// `context`, when given, is the caller's tokenised context of `feature` (not tokenised again).
std::string build_global_prompt_block(int64_t budget_chars, const std::filesystem::path& project_dir,
                                      const nlohmann::json& feature, int64_t limit = 5,
                                      const memory_injection::MemoryContext* context = nullptr);
// {text, entries [{scope "global", title}], count, content_length}; the empty result on any
// failure. `context` is the caller's tokenised context of `feature`.
nlohmann::ordered_json build_global_chat_memory_context(const std::filesystem::path& project_dir,
                                                        const nlohmann::json& feature,
                                                        const memory_injection::MemoryContext& context,
                                                        int64_t limit = 4, int64_t budget_chars = 3500);
// Credits every usage record whose project record last carried this feature; answers the count.
int64_t record_global_reuse_success(const std::filesystem::path& project_dir, const nlohmann::json& feature);

// Promotion of one project entry (global_promotion.cpp). The dry run: {success, title, body,
// current_global_count, max_global_items, remaining_quota, can_promote, will_overwrite,
// affected_projects, impact, warnings [{type, message}]} or {success false, error "条目不存在"}.
nlohmann::ordered_json preview_promotion(const std::filesystem::path& project_dir, int64_t entry_id);
// {success, error, promoted_title}: refused without the token "confirmed", for an id out of
// range, for a given `fingerprint` that is not the entry's, and when global memory is full. The
// entry is written to global.md (source "promoted"), its usage record gets origin_project_dir,
// and it leaves patterns.md.
nlohmann::ordered_json promote_to_global(const std::filesystem::path& project_dir, int64_t entry_id,
                                         std::string_view confirm_token, std::string_view fingerprint = {});
// Appends "<time> | promoted | <title> | from:<project folder>" to logs/promotions.log.
void log_promotion(const std::filesystem::path& project_dir, std::string_view title);
// The registered projects' names (the id when a record has none); without a readable registry
// the folders in ~/.kelvory/projects.
std::vector<std::string> list_all_project_names();

// The global review (global_review.cpp): {summary, suggestions}; changes nothing.
nlohmann::ordered_json review_global_entries();
// Re-reviews and applies the chosen suggestions that still match, after a snapshot of both
// files: {success, applied, applied_suggestions, snapshot} or {success false, applied 0, error}.
nlohmann::ordered_json apply_global_review_suggestions(const std::vector<std::string>& suggestion_ids);

// Pieces shared by the files of global memory.
// Title and body name a path or wording of one project (and the product's name when asked).
bool is_project_specific_entry(std::string_view entry, bool include_product_name);
// The key under which an entry's usage is filed: its key, else its title.
std::string stats_key(std::string_view entry);
// Every "source:<value>" of the text with `source` as the value.
std::string replace_source_values(std::string_view text, std::string_view source);
nlohmann::ordered_json blank_usage_stats();
// The usage data {version, entries, ...}; a damaged file reads as empty (logged), or throws when
// `for_change` (it is never saved over).
nlohmann::ordered_json load_usage_data(bool for_change);
// The record of `key` in the usage data, created or completed with blank fields.
nlohmann::ordered_json& usage_for_key(nlohmann::ordered_json& data, const std::string& key);
// The entry's counts and dates (the record's when set, else the inline ones), and "record".
nlohmann::ordered_json combined_stats(const nlohmann::ordered_json& usage, std::string_view entry);
// Changes the usage data under its lock; saves when `change` answers true. Throws (and writes
// nothing) when the file exists and can't be read.
void change_usage(const std::function<bool(nlohmann::ordered_json&)>& change);
// Adds `source`'s counts into `target`, keeps the later dates and the origin already set.
void merge_usage_stats(nlohmann::ordered_json& target, const nlohmann::ordered_json& source);
// The statistics key of `new_entry` and the merged statistics of the entries at `indices` (a
// record shared by several of them counted once).
std::pair<std::string, nlohmann::ordered_json> aggregate_usage_for_replacement(
    const nlohmann::ordered_json& usage, const std::vector<std::string>& entries, const std::vector<size_t>& indices,
    std::string_view new_entry);

}  // namespace quorvanel::global_memory
