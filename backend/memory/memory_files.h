// backend/memory/memory_files.h: the project memory folder (.kelvory/memory) and the one way its
// files are read and changed.
//
// Every change of a memory file reads it, changes the text and writes it back whole, under the
// file's lock (its ScopedFileLock, re-entrant for the thread holding it) and atomically (a
// temporary file renamed over it). A file that exists but can't be read as UTF-8 text is never
// taken as empty by a writer: read_for_change throws MemoryFileUnreadable and nothing is
// written; only readers that show data fall back to the default text.
//
// Threads: any thread but the event loop (file I/O, locks).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel::memory_files {

inline constexpr std::string_view kPatternsDefault = "# Project Patterns\n";
inline constexpr std::string_view kPendingDefault = "# Pending Memory\n";

// The project's memory files, reached through its file layer (a link out of the project is
// ProjectFolderOutsideError at every step). The global memory files (not in a project) take
// the plain path forms below.
SystemPath memory_dir(const std::filesystem::path& project_dir);
SystemPath patterns_file(const std::filesystem::path& project_dir);
SystemPath pending_file(const std::filesystem::path& project_dir);
SystemPath usage_events_file(const std::filesystem::path& project_dir);

// The file exists but can't be read (or is not UTF-8): what() names it and the reason.
class MemoryFileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For display: the text, `default_text` when the file is missing, and also when it can't be
// read (then `warning` and the reason are logged).
std::string read_for_display(const std::filesystem::path& file, std::string_view default_text,
                             std::string_view warning);
std::string read_for_display(const SystemPath& file, std::string_view default_text, std::string_view warning);

// For a change (call it under the file's lock): the text, `default_text` when the file is
// missing; MemoryFileUnreadable when it exists and can't be read.
std::string read_for_change(const std::filesystem::path& file, std::string_view default_text);
std::string read_for_change(const SystemPath& file, std::string_view default_text);

// Replaces the file atomically (folders created). Throws std::system_error.
void write_whole(const std::filesystem::path& file, std::string_view text);
void write_whole(const SystemPath& file, std::string_view text);

// Upserts `entries` into patterns.md in order, under its lock, and saves it once
// (MemoryFileUnreadable when patterns.md can't be read; nothing is written then).
void upsert_into_patterns(const std::filesystem::path& project_dir, const std::vector<std::string>& entries,
                          size_t max_items);

// A stamp for a snapshot file `prefix` + stamp + `ext` in `folder` that no earlier snapshot took:
// the UTC time as YYYYMMDDHHMMSS, with "-2", "-3", ... after it within the same second. Call it
// under the lock of the file being snapshotted.
std::string free_snapshot_stamp(const std::filesystem::path& folder, std::string_view prefix, std::string_view ext);
std::string free_snapshot_stamp(const SystemPath& folder, std::string_view prefix, std::string_view ext);

// Runs `fn` holding the file's lock (10 s at most to get it, else LockTimeoutError).
void with_file_lock(const std::filesystem::path& file, const std::function<void()>& fn);
void with_file_lock(const SystemPath& file, const std::function<void()>& fn);

// Appends one usage event {ts, type, ...payload} to usage-events.jsonl; never fails (a failure
// is logged at debug level).
void append_usage_event(const std::filesystem::path& project_dir, std::string_view type,
                        const nlohmann::ordered_json& payload);

}  // namespace quorvanel::memory_files
