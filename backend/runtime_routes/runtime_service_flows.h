// backend/runtime_routes/runtime_service_flows.h: the jobs and inline actions of the runtime socket
// `/ws/runtime/{project_id}` that drive a project's Docker Compose services and the entries of
// its import run plan, the runtime verification after a full start (with the rollback stop of
// a failed one) and the automatic runtime issues.
//
// Every flow sends through one RuntimeOutbox (the socket bound to the project's "runtime" slot,
// else the socket that asked; replayable types also go to the slot's replay cache). A job runs
// in the slot (one per project) and cleans it on every path; its cancellation sends nothing.
// The Docker work is done by a RuntimeManager made for the flow; stops (stop_service and the
// rollback) run on the worker pool under the project's operation lock, bounded by the flow
// settings' stop time-out, at which the stop command's group is killed.
//
// An import entry of strategy "native-command" runs its command in a process group of its
// own and is registered as a runtime session (provider kind "native-command") in the session
// registry: the session routes list and stop it, stop_runtime_flow_sessions() stops it at
// shutdown, and a second import run of the project is refused while it lives. Its output lines
// go to the socket as runtime_log for as long as it runs.
//
// Threads: the handlers and stop_runtime_flow_sessions on the event loop only;
// _runtime_issue_code and remember_flow_session from any thread; _auto_create_runtime_issues
// on any thread but the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/orchestration/verification/runtime_checks.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"

namespace quorvanel {

// The provider kind under which imported native commands are registered as sessions.
inline constexpr const char* NATIVE_COMMAND_SESSION_KIND = "native-command";

// The limits of the flows (tests shorten them).
struct RuntimeFlowOptions {
  // The runtime verification after a full start.
  std::chrono::milliseconds verification_limit{std::chrono::seconds(120)};
  // How long an imported native command may run before the job leaves it running.
  std::chrono::milliseconds native_wait{std::chrono::seconds(8)};
  // stop_service and the rollback stop after a failed verification.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(60)};
  // How long a stopped native command has after SIGTERM before its group is killed.
  std::chrono::milliseconds native_stop_grace{std::chrono::seconds(3)};
  // How long a device-session job waits for the session's start before it answers
  // session_starting.
  std::chrono::milliseconds session_start_wait{std::chrono::seconds(120)};
  // The verification's docker checks (the stage gate's runtime options).
  RuntimeCheckOptions runtime_checks;
};

// The process-wide flow settings.
class RuntimeFlowSettings {
 public:
  explicit RuntimeFlowSettings(RuntimeFlowOptions options = {}) : options_(std::move(options)) {}
  const RuntimeFlowOptions& options() const { return options_; }

 private:
  RuntimeFlowOptions options_;
};
RuntimeFlowSettings& runtime_flow_settings();

// The issue code of one problem text ("" when no rule matches).
std::string _runtime_issue_code(const std::string& text);
// One runtime_health issue per text, through the issue store's batch creation (duplicates of
// open issues skipped); each created issue is announced on the project's event stream. Any
// failure is logged and swallowed.
void _auto_create_runtime_issues(const std::string& project_id, const std::filesystem::path& project_dir,
                                 const std::vector<std::string>& texts);

// The handlers of the actions (the socket's dispatcher calls them with the frame).
http::Task<void> runtime_generate_config(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_build_and_start(RuntimeOutbox out);
http::Task<void> runtime_start(RuntimeOutbox out);
http::Task<void> runtime_import_run(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_start_service(RuntimeOutbox out, nlohmann::json message);
http::Task<void> runtime_stop_service(RuntimeOutbox out, nlohmann::json message);

// The sessions that import runs and route executions registered in the session registry:
// `remember_flow_session` adds one; stop_runtime_flow_sessions (the shutdown step, on the
// event loop) stops every one still registered, so none outlives the backend.
void remember_flow_session(const std::string& session_id);
http::Task<void> stop_runtime_flow_sessions();

// The process-wide record behind them: the session ids, and each project's live import run.
class RuntimeFlowSessions {
 public:
  void add(const std::string& session_id);
  void set_import(const std::string& project_id, const std::string& session_id);
  std::optional<std::string> import_of(const std::string& project_id) const;
  void forget_import(const std::string& project_id, const std::string& session_id);
  // Every id, the record emptied.
  std::set<std::string> take_all();

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::map<std::string, std::string> import_of_project_;
};
RuntimeFlowSessions& runtime_flow_sessions();

}  // namespace quorvanel
