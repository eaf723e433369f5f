// backend/memory/memory_lifecycle.h: how project memory changes after its use: the stale-entry
// eviction and its lazy trigger, which runs it at most once per interval per project (the marker
// file .last_eviction in the memory folder holds the UTC time of the last run), and the reuse
// signals of a finished task: an accepted task credits the entries its coding prompt carried
// (their last_used_feature is the task's id), a task that finally failed leaves a usage event;
// and the storing of what an accepted task or a chat turn taught (feature_extraction.h,
// turn_extraction.h): low-risk turn entries go into patterns.md, high-risk ones wait in
// pending.md for the user.
//
// The eviction and the credit read, change and write patterns.md under its lock, so an entry
// added or a hit recorded meanwhile is never undone; an unreadable patterns.md is left as it is
// (memory_files::MemoryFileUnreadable reaches the caller).
//
// Threads: any thread but the event loop (memory files are read and written here).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {
class SystemPath;
}

namespace quorvanel::memory_lifecycle {

inline constexpr int64_t kMaxAgeDays = 30;
inline constexpr int64_t kAutoSourceMaxAgeDays = 45;
// A failure event keeps the first 5 issues, each cut to 300 characters (code points).
inline constexpr size_t kMaxFailureIssues = 5;
inline constexpr size_t kMaxFailureIssueChars = 300;

SystemPath eviction_marker(const std::filesystem::path& project_dir);

// Removes the unpinned entries older than `max_age_days` that were never injected, and the
// automatically learned ones older than 45 days used at most once and never credited; answers
// the titles of the removed entries.
std::vector<std::string> evict_stale_entries(const std::filesystem::path& project_dir,
                                             int64_t max_age_days = kMaxAgeDays);

// Runs the eviction when the marker is absent, unreadable or older than `min_interval_hours`;
// the marker is rewritten before the eviction, so a failing one is not retried at once.
void maybe_run_eviction(const std::filesystem::path& project_dir, int64_t min_interval_hours = 24);

// The platform accepted `task` (a task record): credits global memory (a failure there is
// logged at debug level), then, when the automatic memory switch is on, every project entry
// whose last_used_feature is the task's id (success_count + 1, last_success today) and appends
// one "feature_success" usage event. Answers the number of project entries credited; 0 and
// nothing else for a task without an id.
int64_t record_reuse_success(const std::filesystem::path& project_dir, const nlohmann::json& task);

// `task` failed for good: appends the usage event "feature_failed" {scope "project",
// feature_id, retry_count (null when not given), issues (the first 5, each cut to 300
// characters)}. No entry changes and the switch is not consulted; a task without an id leaves
// nothing.
void record_reuse_failure(const std::filesystem::path& project_dir, const nlohmann::json& task,
                          const std::vector<std::string>& issues, std::optional<int64_t> retry_count = std::nullopt);

inline constexpr size_t kMaxStoredTags = 8;

// What an accepted task taught: {new_entries (the heading lines of the model's entries),
// analysis (the candidate analysis; reason "llm_returned_empty" when the model gave nothing),
// source ("disabled", "none" or "llm"), and when entries were stored content_length and
// item_count}. Each stored entry gets the first 8 tags and changed files as `tags` and
// `file_globs`. Blocks for the model call; a failure to save throws.
nlohmann::ordered_json extract_and_store_with_meta(const std::filesystem::path& project_dir,
                                                   const nlohmann::json& task, std::string_view summary,
                                                   const nlohmann::json& tool_calls,
                                                   const std::optional<std::string>& provider_instance_id);

// What a chat turn taught: {written, entry (text or null)} and, where it applies, `reason`
// "auto_memory_disabled" or `needs_confirmation` true (the entry waits in pending.md). Blocks
// for the model call.
nlohmann::ordered_json extract_from_turn(const std::filesystem::path& project_dir, std::string_view user_message,
                                         std::string_view answer,
                                         const std::optional<std::string>& provider_instance_id);

}  // namespace quorvanel::memory_lifecycle
