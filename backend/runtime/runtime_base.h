// backend/runtime/runtime_base.h: the one interface every kind of runtime target sits behind:
// the records that targets, specs, health, status and dependencies travel in, the session
// (one target driven for one project) and the provider (one per kind).
//
// Providers find targets, check the kind's tools and create sessions; a session starts,
// reports status and health, hands out log lines and stops, freeing what it took. Failures
// of a start are a HealthResult with `healthy` false and the session's own state "error",
// never an exception; a caller still tolerates a start or stop that throws.
//
// g++ 12 destroys twice an aggregate-initialized temporary inside a co_await expression:
// name a RuntimeSpec or RuntimeTarget before `co_await provider.create_session(...)`.
//
// Threads: the sessions' and providers' coroutines run on the event loop and keep long work
// on the worker pool; a session's own state is readable from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"

namespace quorvanel {

enum class SessionState { kCreated, kStarting, kRunning, kStopping, kStopped, kError };

// "created", "starting", "running", "stopping", "stopped", "error".
std::string_view session_state_text(SessionState state);
// The state of one of those words; nullopt for any other text.
std::optional<SessionState> parse_session_state(std::string_view text);

// One target a provider found. Session creation refuses a target that is not connected.
struct RuntimeTarget {
  std::string id;
  std::string name;
  std::string kind;
  bool connected = true;
  // Kind-specific facts: `type` ("container", "emulator", "physical") and the readiness keys
  // (runtime_env.h).
  nlohmann::json metadata = nlohmann::json::object();

  nlohmann::ordered_json to_json() const;
};

// What a session is created from, whatever the kind.
struct RuntimeSpec {
  std::string project_path;
  std::optional<std::vector<std::string>> services;
  std::map<std::string, std::string> env_overrides;
  // Named ports a session may take instead of its defaults ("gdb" for QEMU).
  std::map<std::string, int> port_overrides;
  std::optional<std::string> artifact_path;
  // Kind-specific settings; the session routes add `project_id` (and `target_name` for boards).
  nlohmann::json build_config = nlohmann::json::object();
};

struct ServiceStatus {
  bool running = false;
  std::optional<int> port;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
};

struct HealthResult {
  bool healthy = false;
  std::map<std::string, ServiceStatus> services;
  // The reason when unhealthy.
  std::optional<std::string> message;

  nlohmann::ordered_json to_json() const;
};

struct SessionStatus {
  SessionState state = SessionState::kCreated;
  std::optional<HealthResult> health;
  double uptime_seconds = 0.0;

  nlohmann::ordered_json to_json() const;
};

// One tool or component a kind needs, as a capability check found it. `id` keys the install
// plans and the toolchain registry ("docker-engine", "android-jdk", ...).
struct RuntimeDependency {
  std::string id;
  std::string label;
  bool required = false;
  bool installed = false;
  std::string install_mode;  // "auto", "guided", "manual"
  std::string difficulty;    // "easy", "medium", "hard"
  std::string message;
  std::string status;  // "installed", "missing", "blocked", "manual_required" or empty
  std::optional<std::string> version;
  std::optional<std::string> detected_path;
  std::optional<std::string> source;
  nlohmann::json metadata = nlohmann::json::object();

  nlohmann::ordered_json to_json() const;
};

// The result of a capability check. `missing` lists every dependency the check looked at,
// found ones included (installed true): callers filter on `installed`.
struct RuntimeCapability {
  std::string provider;
  bool ready = false;
  std::vector<RuntimeDependency> missing;
  std::vector<std::string> warnings;

  nlohmann::ordered_json to_json() const;
};

// Named options of discovery and capability checks (an object; "chip_family" for boards).
using RuntimeOptions = nlohmann::json;
// Called with one event map at a time until the session stops, from the session's own tasks.
using RuntimeEventCallback = std::function<void(const nlohmann::json& event)>;

class RuntimeSession {
 public:
  RuntimeSession() = default;
  virtual ~RuntimeSession() = default;
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  // Starts the runtime and returns its health; a failed start is unhealthy with a message
  // and leaves the state "error" (clean-up belongs to stop()).
  virtual http::Task<HealthResult> start() = 0;
  // Stops and frees everything the session took; also after a failed start.
  virtual http::Task<void> stop() = 0;
  // The current state with a fresh health result where the kind has one.
  virtual http::Task<SessionStatus> status() = 0;
  // The newest `tail` lines of the named stream, or of the main output without a name.
  virtual http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) = 0;

  // "created" at construction, "starting" while start runs, "running" or "error" after it,
  // "stopping" and then "stopped" (or "error") around stop.
  SessionState state() const { return state_.load(); }

 protected:
  void set_state(SessionState state) { state_.store(state); }

 private:
  std::atomic<SessionState> state_{SessionState::kCreated};
};

class RuntimeProvider {
 public:
  RuntimeProvider() = default;
  virtual ~RuntimeProvider() = default;
  RuntimeProvider(const RuntimeProvider&) = delete;
  RuntimeProvider& operator=(const RuntimeProvider&) = delete;

  // The kind text, a constant of the class.
  virtual std::string kind() const = 0;
  // The targets present now.
  virtual http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) = 0;
  // A new session for the target, not started.
  virtual http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                     RuntimeEventCallback on_event) = 0;
  // By default: ready when discovery finds a target ("No targets found for {kind}" when it
  // finds none); a failing discovery is not ready with its text as the one warning. Never
  // throws.
  virtual http::Task<RuntimeCapability> check_capability(RuntimeOptions options);
  // The check for one project (its root folder): by default the plain check; a provider whose
  // needs depend on the project (Android: the SDK platform and build tools its build files
  // name) checks what the project declares.
  virtual http::Task<RuntimeCapability> check_capability_for_project(std::string project_path);
};

}  // namespace quorvanel
