// backend/app/system_stats.h: CPU, memory and disk use in percent (Linux /proc and statvfs).
//
// Threads: any thread but the event loop (cpu_percent sleeps for its interval; all of them read
// /proc or the file system).
#pragma once

#include <chrono>
#include <filesystem>

namespace quorvanel::system_stats {

// Busy share of all CPUs over `interval` (blocks that long), one decimal.
double cpu_percent(std::chrono::milliseconds interval);
// (total - available) / total, one decimal.
double memory_percent();
// Used / (used + available to users) of the file system holding `path`, one decimal.
double disk_percent(const std::filesystem::path& path);

}  // namespace quorvanel::system_stats
