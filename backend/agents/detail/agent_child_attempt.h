// backend/agents/detail/agent_child_attempt.h: AgentChildAttempt, the life of an agent tool's
// child during one attempt, the same for every tool:
//   - the start: the child (a group of its own, as the ChildOptions say) becomes the runner's
//     current child (AgentChildSlot), is listed in the PID registry and announced;
//   - its helper threads: the reader of its error output (with the tool's line filter, or
//     keeping the text), the stop watchdog, the writer of its standard input;
//   - the end: the watchdog finished, a child that still runs ended as the tool ends it, then
//     whatever is left of its group killed and the child reaped;
//   - the release: its exit announced, its reads ended and the threads joined, no longer the
//     runner's child, unlisted.
// What differs between the tools is their AgentChildSetup: how the child is listed, what is
// announced on the start and on the release, how a child that still runs is ended.
//
//   AgentChildAttempt life(runner._attempt_child_setup({.group_wait = wait, ...}, log));
//   life.start(argv, runner_child_options(project_dir, env));
//   life.read_errors([](const std::string& line) { ...; return true; });
//   life.feed_stdin(prompt);
//   ... read_agent_output(*life.child(), ...) ...
//   life.close();                    // end and release; the destructor does it otherwise
//
// Every way out (a throw at any step included) leaves the child ended and reaped, its group
// killed and its threads joined, once the object is gone.
//
// Threads: the attempt's thread; the watchdog's stop and the error-output filter run on the
// threads of their own (cli_attempt_threads.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/agents/detail/cli_attempt_threads.h"

namespace spdlog {
class logger;
}

namespace quorvanel {

class AgentChildSlot;
class ChildProcess;
struct ChildOptions;

// How a tool's children are listed in the PID registry (cli_pid_registry.h).
enum class AgentPidListing {
  kClaudeCode,  // register_pid: cli_pids.txt and agent_processes.json
  kAgentTool,   // register_agent under the setup's tool
};

// How the end of an attempt ends its child.
struct AgentChildEnd {
  // Ends a child that still runs, the runner's own way; none: only its group is killed below.
  std::function<void(const std::shared_ptr<ChildProcess>& child)> stop;
  // How long a child so stopped has to exit (0: not waited for); `on_late` hears of one that
  // did not.
  std::chrono::milliseconds stop_wait{0};
  std::function<void(ChildProcess& child, std::chrono::milliseconds waited)> on_late;
  // How long SIGKILL goes to whatever is left of the child's group.
  std::chrono::milliseconds group_wait{0};
  // How long the child then has to be reaped (0: not waited for).
  std::chrono::milliseconds reap_wait{0};
  // A failure of the end is logged as "<failure_words>: <what>".
  std::string failure_words;
};

// What a tool makes of its attempts' children.
struct AgentChildSetup {
  // The runner's current child.
  AgentChildSlot& slot;
  // The tool ("claude", "codex", "gemini") the child is listed as (kAgentTool).
  std::string tool;
  AgentPidListing listing = AgentPidListing::kAgentTool;
  // Where a failure of the end is logged.
  spdlog::logger& log;
  AgentChildEnd end;
  // Once the child is the current child and listed. A throw fails the start; the child is
  // then ended as any.
  std::function<void(int pid)> on_started;
  // At the release, before the threads are joined: the status the end saw before any kill
  // (nullopt: the child still ran). Must not throw.
  std::function<void(int pid, std::optional<int> status)> on_exited;
  // At the release, after the child was unlisted (a child that started). Must not throw.
  std::function<void(int pid)> on_released;
};

class AgentChildAttempt {
 public:
  explicit AgentChildAttempt(AgentChildSetup setup);
  // close() unless it ran, then the reads ended and the threads joined that release left.
  ~AgentChildAttempt();
  AgentChildAttempt(const AgentChildAttempt&) = delete;
  AgentChildAttempt& operator=(const AgentChildAttempt&) = delete;

  // Starts the child as the current child, lists it and calls on_started. Throws what the
  // start threw (then nothing is left running, and start may be called again). A start after
  // an earlier one first closes the earlier child and joins its threads.
  void start(const std::vector<std::string>& argv, const ChildOptions& options);
  // Reads the error output, keeping its first CLI_MAX_STDERR_BYTES (errors().collected).
  void read_errors();
  // Reads it line by line into `on_line` (CliStderrCollector::start).
  void read_errors(std::function<bool(const std::string& line)> on_line, const std::string& thread_name = {});
  // The stop watchdog (CliStopWatchdog::start); it is finished by the end.
  void watch(std::chrono::milliseconds interval, std::function<bool()> stop_test, std::function<void()> stop);
  // Writes `text` (when not empty) to the child's standard input on a thread of its own, so
  // that a child which writes before it reads cannot block the attempt, then closes it.
  // `on_failure` hears of a write that failed.
  void feed_stdin(std::string text, std::function<void(ChildProcess& child)> on_failure = {});

  // The child once started.
  const std::shared_ptr<ChildProcess>& child() const { return child_; }
  int pid() const { return pid_; }
  CliStderrCollector& errors() { return errors_; }

  // Finishes the watchdog and ends the child as the setup says (end_child). The status seen
  // before any kill; nullopt for a child that still ran, or none.
  std::optional<int> end() noexcept;
  // on_exited, with `join` the reads ended and the threads joined (else they are left to the
  // destructor: the error output is still to be collected), no longer the current child,
  // unlisted, on_released. Once.
  void release(std::optional<int> status, bool join = true) noexcept;
  // end, then release with the threads joined: the status the end saw.
  std::optional<int> close() noexcept;
  // The child is no longer the attempt's: its new owner ends, forgets and unlists it. For a
  // child with no thread of the attempt.
  std::shared_ptr<ChildProcess> hand_over();

  // The end of `child` as `end` says (nothing for no child): a child that still runs is
  // stopped and waited for, then SIGKILL goes to what is left of its group and the child is
  // reaped. The status seen before any kill. A failure is logged.
  static std::optional<int> end_child(const std::shared_ptr<ChildProcess>& child, const AgentChildEnd& end,
                                      spdlog::logger& log) noexcept;

 private:
  void join_threads() noexcept;

  AgentChildSetup setup_;
  std::shared_ptr<ChildProcess> child_;
  int pid_ = -1;
  bool listed_ = false;
  bool released_ = false;
  CliStopWatchdog watchdog_;
  CliStderrCollector errors_;
  std::thread stdin_writer_;
};

}  // namespace quorvanel
