// backend/runtime/launch_orchestrator.h: the one-click launch. It takes a project to a running
// session on a device of one provider kind in one call: checks the kind's environment,
// installs the missing required dependencies from the install plans, finds a connected
// target (waiting up to six times 5 s for one), starts a session with the project and an
// optional ready-made artifact, and registers the running session. Each phase is reported as
// {"type": "runtime_event", "data": {kind: "launch_progress", phase, friendly_message, detail,
// progress, error}}; the installer's and the session's own events go to the same callback.
//
// No one can type a password into a launch: install steps that need sudo or the user end the
// install with guidance instead of waiting. A start that comes up unhealthy (or throws) is
// stopped at once, so no lease, monitor or serial port lock outlives it, and leaves no
// registry entry.
//
// Threads: the event loop only (installs on threads of their own); the callback is called on
// the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/runtime_base.h"
#include "backend/runtime/runtime_installer.h"

namespace quorvanel {

class RuntimeProviderRegistry;
class SessionRegistry;

// The outcome of a launch (named apart from the engine's service LaunchResult of
// backend/orchestration/runtime_validation.h: one program holds both).
struct RuntimeLaunchResult {
  bool success = false;
  std::optional<std::string> session_id;
  std::string message;
  std::string phase = "done";
  std::optional<std::string> target_id;

  nlohmann::ordered_json to_json() const;
};

using LaunchWait = std::function<http::Task<void>(std::chrono::milliseconds)>;

struct LaunchOptions {
  RuntimeEventCallback on_event;
  std::shared_ptr<runtime_install::InstallCancelEvent> cancel;
  std::string project_id;
  // nullptr: the process-wide ones.
  RuntimeProviderRegistry* providers = nullptr;
  SessionRegistry* sessions = nullptr;
  // The installers' settings besides callback, cancel event and dependency ids.
  runtime_install::RuntimeInstallerOptions installer;
};

class LaunchOrchestrator {
 public:
  LaunchOrchestrator(std::string provider_kind, std::string project_path, LaunchOptions options = {});

  http::Task<RuntimeLaunchResult> launch(std::optional<std::string> target_id = std::nullopt,
                                  std::optional<std::string> artifact_path = std::nullopt,
                                  nlohmann::json build_config = nlohmann::json::object());

 private:
  void report(const std::string& phase, const std::string& message, double progress, const std::string& detail = "",
              const std::optional<std::string>& error = std::nullopt) const;
  http::Task<bool> install_dependencies(const std::vector<RuntimeDependency>& missing);
  http::Task<std::optional<RuntimeTarget>> choose_target(RuntimeProvider& provider,
                                                         const std::optional<std::string>& target_id);

  std::string kind_;
  std::string project_path_;
  LaunchOptions options_;
};

// The wait between two looks for a device (default: a timed sleep on the loop). Tests give one
// that moves an injected clock; nullopt restores the default.
void set_launch_wait_for_tests(std::optional<LaunchWait> wait);

}  // namespace quorvanel
