// backend/agents/detail/cli_attempt_threads.h: the two helper threads of a Claude Code child
// that the one-shot and the persistent run share: the stop watchdog, which asks the caller's
// stop test while the tool is silent, and the reader of the tool's error output.
//
//   CliStopWatchdog watchdog;
//   watchdog.start(timings.watchdog_interval, [&] { return should_stop(); }, [&] { kill(); });
//   CliStderrCollector err;
//   err.start(*child);
//   ...
//   watchdog.finish();                          // before the child is killed and reaped
//   std::string output = err.collected(wait);   // the error output (reading ended after `wait`)
//
// Threads: start, finish, collected and join on the attempt's thread; the callbacks run on
// the watchdog's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvanel {

class ChildProcess;

class CliStopWatchdog {
 public:
  CliStopWatchdog() = default;
  ~CliStopWatchdog() { finish(); }
  CliStopWatchdog(const CliStopWatchdog&) = delete;
  CliStopWatchdog& operator=(const CliStopWatchdog&) = delete;

  // Asks `should_stop` every `interval` until finish(); when it says so (or throws, which is
  // logged), calls `stop` once and ends.
  void start(std::chrono::milliseconds interval, std::function<bool()> should_stop, std::function<void()> stop);
  // Ends the watchdog and joins its thread; nothing when it never started.
  void finish();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  std::thread thread_;
};

class CliStderrCollector {
 public:
  CliStderrCollector() = default;
  ~CliStderrCollector() { join(); }
  CliStderrCollector(const CliStderrCollector&) = delete;
  CliStderrCollector& operator=(const CliStderrCollector&) = delete;

  // Reads the child's error output on a thread until its end, keeping its first
  // CLI_MAX_STDERR_BYTES (each line ended by a newline). `child` outlives the reader.
  void start(ChildProcess& child);
  // The error output, once the stream ended (or `wait` passed: then the child's reads are
  // ended); joins the reader.
  std::string collected(std::chrono::milliseconds wait);
  bool joinable() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChildProcess* child_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;   // guarded by mu_
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quorvanel
