// backend/system/log_cleanup_scheduler.h: keeps the desktop log folder from growing without
// bound.
//
// A round removes the trace day folders older than 7 days (cleanup_old_traces of the trace
// service) and rotates the two logs no logging facility of the backend manages:
// desktop-host.log (the desktop host appends to it, and the backend's standard output and
// error go there) and frontend.log (the front-end error reports). app.log rotates by itself.
// The first round runs right at start (a desktop backend seldom lives six hours), then one
// every `interval`; each round runs on the worker pool.
//
//   http::spawn(log_cleanup_loop({}));   // what start_cleanup_scheduler() does
//
// Threads: rotate_log_file and run_log_cleanup_round on any thread but the event loop;
// log_cleanup_loop and start_cleanup_scheduler on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "backend/http/task.h"

namespace quorvanel {

inline constexpr uint64_t kRotateMaxBytes = 20000000;
inline constexpr int kRotateCopies = 3;
inline constexpr int kTraceKeepDays = 7;

struct LogCleanupOptions {
  std::chrono::milliseconds interval = std::chrono::hours(6);
  // The time the trace retention counts from.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Rounds before the loop ends by itself; 0: until the loop is stopped.
  int max_rounds = 0;
};

// When the file is longer than `max_bytes`: drops copy `copies`, shifts each copy one up
// ("desktop-host.2.log" -> "desktop-host.3.log"), renames the file to copy 1 and creates it
// again empty. True when it rotated. Throws std::filesystem::filesystem_error.
bool rotate_log_file(const std::filesystem::path& path, uint64_t max_bytes = kRotateMaxBytes,
                     int copies = kRotateCopies);

// One round (see above) at `now`; every failure is logged, none is thrown.
void run_log_cleanup_round(std::chrono::system_clock::time_point now);

// The loop: a round, then one every interval, until the event loop stops it (or max_rounds).
http::Task<void> log_cleanup_loop(LogCleanupOptions options);
// Starts the loop as a task of its own on the event loop (the start-up step "log_cleanup").
void start_cleanup_scheduler(LogCleanupOptions options = {});

}  // namespace quorvanel
