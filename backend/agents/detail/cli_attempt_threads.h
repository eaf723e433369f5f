// backend/agents/detail/cli_attempt_threads.h: the two helper threads of an agent tool's child:
// the stop watchdog, which asks the caller's stop test while the tool is silent (the Claude
// Code one-shot and persistent runs), and the reader of the tool's error output (every
// runner; the Codex and Gemini runners give it their own line filter).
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

// The reader of a child's error output, on a thread of its own.
class CliStderrCollector {
 public:
  CliStderrCollector() = default;
  ~CliStderrCollector() { join(); }
  CliStderrCollector(const CliStderrCollector&) = delete;
  CliStderrCollector& operator=(const CliStderrCollector&) = delete;

  // Reads the child's error output on a thread until its end, keeping its first
  // CLI_MAX_STDERR_BYTES (each line ended by a newline). `child` outlives the reader.
  void start(ChildProcess& child);
  // Reads it as `on_line` wants it: each line goes to `on_line` until it answers false or the
  // stream ends (a failure to read ends it too, logged). `thread_name` names the thread (its
  // first 15 bytes); empty: unnamed.
  void start(ChildProcess& child, std::function<bool(const std::string& line)> on_line,
             const std::string& thread_name = {});
  // Waits for the end of the reading, `wait` at the most (then the child's reads are ended),
  // and joins the reader.
  void finish(std::chrono::milliseconds wait);
  // What start(child) kept, once finish(wait) has run.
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
