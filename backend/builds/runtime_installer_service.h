// backend/builds/runtime_installer_service.h: install jobs. A job runs one install plan as a
// child process leading its own process group: it checks the plan's prerequisites with a fresh
// dependency check, streams the cleaned output lines as install events (to the job's task-log,
// the task-box task bound to it, the replay cache of its CLI task slot (job id, "install") and
// the socket bound there), notices an interactive prompt and asks for input once, enforces the
// plan's time-out with a watchdog that kills the whole group, can be cancelled, runs the
// post-install steps, checks the dependency again, explains failures, and appends one line per
// finished job to `install-log.jsonl` of the data folder.
//
// The one-click setup runs several plans as one batch job in prerequisite order through the
// same runner, events, cancel and input path.
//
// Jobs live in memory (the newest finished ones up to a limit). Every job field is read and
// written under the one jobs lock; snapshots are copies. The runner of a job has a thread of
// its own (installs run for minutes), with a watchdog thread beside it.
//
// Threads: start_install, start_batch_install, list_plans and compute_auto_setup_phases run
// the dependency check and block: call them on a worker thread. The others from any thread.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel::runtime_installer_service {

inline constexpr const char* INSTALL_TASK_TYPE = "install";
inline constexpr const char* INSTALL_LOG_FILE = "install-log.jsonl";
inline constexpr size_t INSTALL_TASK_LOG_LIMIT = 120;
// Finished jobs kept for status queries; the oldest finished ones go first.
inline constexpr size_t INSTALL_FINISHED_JOBS_KEPT = 200;
// `install-log.jsonl` is moved to `install-log.jsonl.1` once it passes this size.
inline constexpr size_t INSTALL_LOG_ROTATE_BYTES = 4 * 1024 * 1024;
// The dependencies the one-click setup may install.
inline const std::vector<std::string> AUTO_SETUP_ELIGIBLE = {"git",        "node",       "docker",    "codex_cli",
                                                             "claude_cli", "gemini_cli", "playwright"};

struct UnknownInstallPlanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct PrerequisiteMissingError : std::runtime_error {
  explicit PrerequisiteMissingError(std::vector<std::string> ids);
  std::vector<std::string> missing;
};
struct InstallAlreadyRunningError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The plan's program is not found ("未找到可执行文件 ...").
struct InstallProgramMissingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The one-click setup finds nothing to install.
struct NothingToInstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every plan of the platform: {dep_id, label, description, command, timeout_sec,
// prereq_dep_ids, prerequisites_ok, missing_prerequisites}; without `statuses` a forced full
// check supplies them.
nlohmann::ordered_json list_plans(const std::optional<std::map<std::string, std::string>>& statuses = std::nullopt);

// Starts the job of a dependency and answers its snapshot. Throws the errors above.
nlohmann::ordered_json start_install(const std::string& dep_id);
// {job_id, dep_id, label, command, status, started_at, finished_at, exit_code, error,
// duration_ms, task_logs}; a batch job adds phases and phase_labels.
std::optional<nlohmann::ordered_json> get_job(const std::string& job_id);
// False for an unknown job or one that has ended.
bool cancel_install(const std::string& job_id);
// A line for the job's running process; false when it cannot take one. Never logged or stored.
bool send_stdin(const std::string& job_id, const std::string& text);
// From now on the job's events are mirrored into that task-box task's log; what it emitted
// before the binding (the last INSTALL_TASK_LOG_LIMIT events) goes there first, in order.
void bind_task_queue_task(const std::string& job_id, const std::string& task_id);

// The one-click setup: the missing eligible dependencies with a plan, prerequisites first.
std::vector<std::string> compute_auto_setup_phases();
// Starts the batch job and answers its snapshot. Throws NothingToInstallError and
// InstallAlreadyRunningError ("已有批量安装任务在运行中").
nlohmann::ordered_json start_batch_install();

// The runtime jobs' task-box hooks reach the installer's jobs through this (start-up).
void register_installer_job_handlers();

// Tests: every plan's time limit (nullopt: the plan's own).
void set_install_timeout_for_tests(std::optional<int> seconds);
// Tests: forgets every job and the time-limit override.
void reset_jobs_for_tests();

}  // namespace quorvanel::runtime_installer_service
