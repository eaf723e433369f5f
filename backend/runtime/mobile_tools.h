// backend/runtime/mobile_tools.h: what the Android, iOS and HarmonyOS runtimes share: the host
// they run on (system name, the service's own environment, the home folder and the blocking
// tool runner, all injectable), commands run as argument lists with a time-out on the worker
// pool (one at a time or several together), the target-id rule, the checked artifact path and
// the failure diagnosis a device session sends as runtime log lines.
//
// A tool call never throws: a child that cannot be started, fails or times out comes back as a
// ToolOutput that says so. A timed-out child is ended with its whole process group (SIGTERM,
// then SIGKILL after a second) and its output is bounded.
//
// Threads: the coroutines on the event loop only (they hand every child to the worker pool);
// the blocking functions on any thread but the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/runtime_base.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

// One command of a device runtime.
struct ToolCall {
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{15000};
  // The toolchain records whose environment the command runs in, over the host's base
  // environment (the program is looked up on that environment's PATH); empty: the base
  // environment alone.
  std::vector<std::string> toolchain_ids;
};

struct ToolOutput {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  // Started, ended in time, exit status 0.
  bool ok() const { return started && !timed_out && exit_code == 0; }
  // Standard output when ok(), else nullopt ("no output").
  std::optional<std::string> output() const;
  // Standard output followed by standard error whatever the exit status; nullopt when the child
  // did not start or timed out.
  std::optional<std::string> output_with_errors() const;
};

// Runs argv with the given whole environment; never throws.
using ToolRunner = std::function<ToolOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                            const Environment& env)>;

// The machine a device runtime works on.
struct MobileHost {
  std::string os_name;  // "linux", "macos", "windows"
  // The service's own environment (called on a worker thread).
  std::function<Environment()> base_env;
  std::filesystem::path home;
  ToolRunner run;
};

// This machine: its system name, the enriched process environment, the user's home folder and
// real child processes.
MobileHost default_mobile_host();
// "linux", "macos" or "windows": the system this program was built for.
std::string host_os_name();
// The real runner: stdin from /dev/null, each stream kept to its last 1 MiB.
ToolOutput run_tool_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const Environment& env);
// The same with `input` written to the child's standard input (nullopt: /dev/null) and the
// given time between SIGTERM and SIGKILL of its group at the time-out; a child that did not
// start has the system's error text in `err`.
ToolOutput run_tool_process_with(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 const Environment& env, const std::optional<std::string>& input,
                                 std::chrono::milliseconds kill_grace);

// The environment a call runs in (blocking: reads the toolchain registry).
Environment tool_environment(const MobileHost& host, const std::vector<std::string>& toolchain_ids);
// `name` on the PATH of `env`, or nullopt.
std::optional<std::string> find_tool(const std::string& name, const Environment& env);
// Blocking: the call in its environment.
ToolOutput run_tool_call(const MobileHost& host, const ToolCall& call);

// The call on the worker pool.
http::Task<ToolOutput> run_tool(const MobileHost& host, ToolCall call);
// The calls at the same time, each on the worker pool; the outputs in the calls' order.
http::Task<std::vector<ToolOutput>> run_tools_together(const MobileHost& host, std::vector<ToolCall> calls);

// What a device session keeps of a command: standard output when it exited 0 (the last error
// output is then cleared); otherwise nullopt, and the last error output becomes its standard
// error (its output when that is empty), `timeout_text` after a time-out, or "{argv0}: command
// not found" when it could not start.
std::optional<std::string> session_command_output(const ToolOutput& out, const std::string& program,
                                                  const std::string& timeout_text, std::string& last_error);

// Target ids of Android and HarmonyOS: word characters of any script, ".", "-" and ":".
bool valid_device_target_id(const std::string& id);

// An artifact given by a spec as the canonical absolute path of an existing regular file (or,
// with `bundle_folder`, of an existing folder such as an .app bundle); nullopt otherwise.
std::optional<std::string> checked_artifact_path(const std::string& path, bool bundle_folder = false);
// "产物路径无效: {path}".
std::string invalid_artifact_message(const std::string& path);

// The build-config `project_id` of a spec, else "unknown".
std::string spec_project_id(const RuntimeSpec& spec);

// A device session's lease in the process-wide device pool: taken for the RuntimeSpec's project with
// the session id "{provider}-{target id}-{epoch seconds}", given back once (at the latest when
// the object goes).
class SessionLease {
 public:
  SessionLease() = default;
  ~SessionLease() { release(); }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  // False when another lease holds the device.
  bool take(const std::string& provider, const std::string& target_id, const RuntimeSpec& spec);
  void release();
  bool held() const { return id_.has_value(); }

 private:
  std::optional<std::string> id_;
};

// A start that failed: the message, and the one service (when named) not running with `error`.
HealthResult unhealthy_result(std::string message, const std::string& service = "", const std::string& error = "");
// A start that worked: the one service running.
HealthResult healthy_result(const std::string& service);

// A session's failure diagnosis: analyses the failed operation (kind "ios" or "harmony") and
// sends every event as a runtime log line "[{tag}] {message}" with the event's level, then up to
// three evidence lines "[{tag}] 证据: {item}"; a retry plan is cleaned up. The analysis runs on
// the worker pool; the callback is called on the loop, its errors are swallowed.
http::Task<void> emit_runtime_failure_analysis(const std::string& kind, const std::string& operation,
                                               std::vector<std::string> command, const RuntimeSpec& spec,
                                               const std::string& last_error, const RuntimeEventCallback& on_event);
// {"type": "runtime_log", "data": {"line", "source": "monitor", "level"}}.
nlohmann::json runtime_log_event(const std::string& line, const std::string& level);

// The last `tail` lines of a text (all of them for a tail of 0 or less).
std::vector<std::string> last_lines(const std::string& text, int tail);

}  // namespace quorvanel
