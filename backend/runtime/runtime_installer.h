// backend/runtime/runtime_installer.h: runs one install plan (runtime_install_plans.h) on this
// host: picks the host platform's steps, skips what its check finds present, runs each step's
// shell command with live output, answers a password or confirmation prompt with input the
// user types, verifies the result with the plan's post-install check, and, when it cannot
// finish unattended, ends with a guidance result that points to a manual-install page.
//
// Every step and every output line becomes an event {"type": "runtime_event", "data": {kind:
// "install_progress" | "install_command" | "stdin_request", ...}} handed to the callback.
//
// Step commands:
//  - run through /bin/sh in a process group of their own, standard error merged into the
//    output, read as it comes (a prompt without a line break is seen while the command waits);
//  - are stopped (SIGTERM to the group, which sudo passes on, then SIGKILL after the grace) on
//    cancel, after the plan's output-silence limit and after its hard limit; whatever is left
//    of the group when the command ends is ended too;
//  - `{python}` is this installer's own virtual environment (made on first use under the data
//    folder), `{user}` the USER variable, both shell-quoted.
// The sudo password: a step that needs sudo asks for it at once ("[sudo] password:"). The
// line the user gives is read by the step's own shell into an unexported variable, handed to
// `sudo -S -v` through a pipe of that shell, and forgotten; the standard input of the rest is
// /dev/null and every `sudo` of the command runs as `sudo -n`. So the password never reaches a
// command's input or argument list. Input is taken for it only while that prompt is pending.
// Every text given to a password prompt (sudo's, or one that asks for a password or passphrase)
// is masked ("******") in every event this installer emits from then on.
// Without `allow_sudo` (no one can type a password) a sudo step is handed to the user like an
// interactive one.
//
// Threads: install and check_installed block (child processes): any thread but the event
// loop, one call at a time per installer. send_stdin, cancel_current_process and the cancel
// event from any thread; the event callback is called on the installing thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/runtime_install_plans.h"
#include "backend/utils/child_process.h"

namespace quorvanel::runtime_install {

struct InstallResult {
  bool success = false;
  std::string dependency_id;
  std::string message;
  std::optional<std::string> fallback_url;
  std::optional<std::string> fallback_mode;

  nlohmann::ordered_json to_json() const;
};

// The job was cancelled ("安装已取消").
class InstallCancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shared between a job's owner and its installers. Thread-safe.
class InstallCancelEvent {
 public:
  void set() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

using InstallEventCallback = std::function<void(nlohmann::ordered_json event)>;

struct RuntimeInstallerOptions {
  InstallEventCallback on_event;
  std::shared_ptr<InstallCancelEvent> cancel;
  // Dependency ids whose toolchain records shape the child environment.
  std::vector<std::string> env_dependency_ids;
  // False when no one can answer a password prompt: sudo steps become guidance.
  bool allow_sudo = true;
  // The virtual environment of pip-installed tools; empty: data_dir()/runtime/python-tools.
  std::filesystem::path python_env;
  // The interpreter that creates it.
  std::string base_python = "python3";
  // The environment the children start from; nullopt: this process's.
  std::optional<Environment> base_env;
  std::chrono::milliseconds check_limit{10000};
  // Between SIGTERM and SIGKILL of a stopped command's group.
  std::chrono::milliseconds kill_grace{5000};
};

class RuntimeInstaller {
 public:
  explicit RuntimeInstaller(RuntimeInstallerOptions options = {});
  ~RuntimeInstaller();
  RuntimeInstaller(const RuntimeInstaller&) = delete;
  RuntimeInstaller& operator=(const RuntimeInstaller&) = delete;

  // `plat` nullopt: the host's key. Throws InstallCancelledError.
  InstallResult install(const InstallPlan& plan, std::optional<std::string> plat = std::nullopt);
  // True when the check exits 0 within its limit. Throws InstallCancelledError when cancelled.
  bool check_installed(const std::string& check_command);
  // Writes the text and a line break to the running command's input; false when no command
  // runs, it has ended, or (for a sudo step) no password prompt is pending. Never logged.
  bool send_stdin(const std::string& text);
  // Stops the running command's group (SIGTERM now, SIGKILL after the grace); nothing when
  // none runs. Never blocks.
  void cancel_current_process();
  // The process id of the running command's shell (its group id), 0 when none runs.
  int current_pid() const;

  // Whether the program is on this process's search path.
  static bool is_command_available(const std::string& program);

  const RuntimeInstallerOptions& options() const { return options_; }

 private:
  struct Running;
  struct CommandOutcome {
    bool ok = false;
    std::string message;
  };
  struct CheckOutcome {
    bool passed = false;
    std::string output;
  };

  void emit(nlohmann::ordered_json data) const;
  void raise_if_cancelled();
  std::string expand(const std::string& command, bool for_command) const;
  Environment child_env() const;
  CheckOutcome run_check(const std::string& command);
  // The step's shell in a group of its own, its output on a pipe whose read end lands in `read_fd`;
  // the failure's text when it cannot start.
  std::optional<std::string> spawn_step_child(const std::string& line, bool sudo, int& read_fd,
                                              std::shared_ptr<Running>& running);
  // Reads the output until it ends, the command exits (then a second longer), or a stop's grace
  // runs out twice; stops the command on cancel, silence or the hard limit. The limit that ran
  // out, in seconds.
  std::optional<int> pump_step_output(Running& running, int read_fd, const InstallLimits& limits,
                                      const std::function<void(std::string_view)>& on_bytes);
  // Reaps the command (killing its group after the grace) and what it left in its group; its exit code.
  int end_step_child(Running& running, int pgid, unsigned long long started);
  CommandOutcome run_step_command(const InstallPlan& plan, const InstallStep& step, int index, int total,
                                  const std::string& command, const std::string& description);
  CommandOutcome run_step(const InstallPlan& plan, const InstallStep& step, int index, int total);
  InstallResult guidance(const InstallPlan& plan, const std::string& platform, const InstallStep* step) const;
  InstallResult install_guided(const InstallPlan& plan, const std::string& platform,
                               const std::vector<InstallStep>& steps);
  InstallResult install_auto(const InstallPlan& plan, const std::string& platform,
                             const std::vector<InstallStep>& steps);
  bool sudo_step(const InstallStep& step, const std::string& platform) const;
  std::string mask(std::string text) const;

  RuntimeInstallerOptions options_;
  std::shared_ptr<InstallCancelEvent> cancel_;
  std::string platform_;  // of the install under way
  mutable std::mutex mutex_;
  std::shared_ptr<Running> running_;
  std::vector<std::string> secrets_;
};

// ---- helpers (exposed for the tests) ----

// The host's key: "darwin", "linux", "win32".
std::string installer_platform_key();
// The command with every word `sudo` (not after a letter, digit, "_", ".", "/" or "-", and
// followed by white space) turned into `sudo -n`, unless it already says -n or -S.
std::string rewrite_sudo_noninteractive(const std::string& command);
// The output normalised into lines: split at CR/LF, trimmed, progress bars "[===  ]" removed,
// white space runs made one blank, empty lines dropped.
std::vector<std::string> normalise_output_lines(std::string_view text);
// The prompt the text qualifies as (trimmed), or nullopt.
std::optional<std::string> detect_prompt(std::string_view text);

}  // namespace quorvanel::runtime_install
