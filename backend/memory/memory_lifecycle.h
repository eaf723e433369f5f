// backend/memory/memory_lifecycle.h: the ageing of project memory: the stale-entry eviction and
// its lazy trigger, which runs it at most once per interval per project (the marker file
// .last_eviction in the memory folder holds the UTC time of the last run).
//
// The eviction reads, changes and writes patterns.md under its lock, so an entry added or a hit
// recorded meanwhile is never undone; an unreadable patterns.md is left as it is.
//
// Threads: any thread but the event loop (memory files are read and written here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvanel::memory_lifecycle {

inline constexpr int64_t kMaxAgeDays = 30;
inline constexpr int64_t kAutoSourceMaxAgeDays = 45;

std::filesystem::path eviction_marker(const std::filesystem::path& project_dir);

// Removes the unpinned entries older than `max_age_days` that were never injected, and the
// automatically learned ones older than 45 days used at most once and never credited; answers
// the titles of the removed entries.
std::vector<std::string> evict_stale_entries(const std::filesystem::path& project_dir,
                                             int64_t max_age_days = kMaxAgeDays);

// Runs the eviction when the marker is absent, unreadable or older than `min_interval_hours`;
// the marker is rewritten before the eviction, so a failing one is not retried at once.
void maybe_run_eviction(const std::filesystem::path& project_dir, int64_t min_interval_hours = 24);

}  // namespace quorvanel::memory_lifecycle
