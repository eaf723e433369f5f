// backend/orchestration/dev_data.h: a project's development statistics and pause reason, the
// two files of the folder `dev` in its metadata folder.
//
// `stats.json`: {total_sessions, total_tokens, last_updated (local ISO time or null),
// history: one {date "%Y-%m-%d", sessions, tokens} per local day with sessions, oldest first,
// at most 30}. `pause-reason.json`: {reason, detail (an object), timestamp}. Both are written
// whole and atomically (temporary file, rename) under the file's lock, UTF-8 with 2-space
// indentation, non-ASCII kept. No operation throws for a file problem: failures are logged.
//
// A statistics file that exists but does not read (torn, not JSON, no object) reads as the
// empty statistics, and is never written over: increment_session and save_dev_stats first
// rename it aside ("stats.json.broken-<time>", damaged_file.h), then start the counts again.
// When it cannot be moved, nothing is written (logged).
//
// Threads: any thread but the event loop (every function reads or writes files).
#pragma once

#include "backend/utils/project_system_files.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel::dev_data {

inline constexpr size_t DEV_HISTORY_DAYS = 30;

// <project>/.kelvory/dev, created when missing.
SystemPath get_dev_dir(const std::filesystem::path& project_dir);

// The statistics; the empty ones when the file is missing or unreadable (a counter missing
// from the file counts as 0).
nlohmann::ordered_json load_dev_stats(const std::filesystem::path& project_dir);
// Sets `last_updated` to now and writes the file (a damaged one set aside first).
void save_dev_stats(const std::filesystem::path& project_dir, nlohmann::ordered_json stats);
// One more session with its tokens, in the totals and today's history entry; answers the
// updated statistics (counted from zero after a damaged file was set aside; the loaded ones,
// unchanged, when the file could not be written).
nlohmann::ordered_json increment_session(const std::filesystem::path& project_dir, int64_t tokens);
// Throws when the statistics cannot be kept in the project: a file that is a link
// (ProjectFolderOutsideError: nothing is read or written through it), a lock file that cannot
// be taken (LockTimeoutError).
void check_stats_writable(const std::filesystem::path& project_dir);
// {total_sessions, total_tokens}.
nlohmann::ordered_json get_current_stats(const std::filesystem::path& project_dir);

void save_pause_reason(const std::filesystem::path& project_dir, const std::string& reason,
                       const nlohmann::ordered_json& detail = nlohmann::ordered_json::object());
// null when the file is missing or unreadable.
nlohmann::ordered_json load_pause_reason(const std::filesystem::path& project_dir);
void clear_pause_reason(const std::filesystem::path& project_dir);

}  // namespace quorvanel::dev_data
