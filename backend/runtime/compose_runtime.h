// backend/runtime/compose_runtime.h: the Docker Compose runtime of one project folder.
//
// A RuntimeManager is made afresh for every request (routes, the runtime WebSocket, the Docker
// session, preflight) and keeps nothing between requests but what it writes: the project's
// ports (allocated-ports.json, the `.env` block, the global index), the operation log files in
// `.kelvory` and the containers. What outlives it in memory: the status cache (5 s per
// project) and the per-project operation lock.
//
// Every docker command runs in the project folder with the manager's environment (the
// backend's, with the docker program's folder in front of PATH, completed like every child
// process's), in a process group of its own that is killed whole at its deadline.
//
// Build, start, stop and down of one project are serialised by one lock per project (an
// operation waits for the one before it, never without limit). A stop or down interrupts the
// build or start that holds the lock or waits for it (its command's group is killed) and waits
// at most 10 s for the lock; a build or start waits at most 150 s. A build or start given a
// `should_stop` ends its command as soon as that answers true. Before build and up the resolved configuration is
// checked: a mounted Docker socket or `privileged` refuses the operation; `cap_add`, `devices`,
// host `pid` or `network_mode` and bind mounts outside the project folder are reported as
// warnings. Published ports without an address are bound to 127.0.0.1 through a generated copy
// of the configuration in `.kelvory` (the user's file is never changed).
//
// Threads: the constructor and the synchronous operations (stop_services, down_with_volumes,
// get_status, get_logs, the port checks) block: worker threads only. The asynchronous
// operations run on the event loop and move their commands to the worker pool; their event
// callback is called from worker threads too.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/ports/port_manager.h"
#include "backend/http/task.h"
#include "backend/runtime/runtime_base.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

class AgentRunner;
class SystemPath;

// How long a status result is reused.
inline constexpr double _STATUS_CACHE_TTL = 5;
// The build and start output kept in memory: the last this many lines.
inline constexpr size_t kComposeOutputRingLines = 2000;

// What the streaming runner answers.
struct StreamingResult {
  int exit_code = -1;
  bool timed_out = false;
  bool interrupted = false;  // ended (its group killed) because `interrupted` answered true
  std::deque<std::string> lines;  // the last kComposeOutputRingLines non-empty lines
  size_t line_count = 0;          // all lines seen
};

// What the configuration check before build and up found.
struct ComposeSafetyReport {
  std::vector<std::string> errors;    // refusals
  std::vector<std::string> warnings;  // reported only
  // A copy of the configuration with loopback-bound ports, when one was needed.
  std::optional<std::filesystem::path> loopback_file;
};

// The configuration check of a parsed Compose document (`project_dir` decides which bind mounts
// lie outside). Writes nothing.
ComposeSafetyReport check_compose_safety(const nlohmann::ordered_json& compose,
                                         const std::filesystem::path& project_dir);
// The document with every published port that names no address bound to 127.0.0.1; nullopt
// when no port needed it.
std::optional<nlohmann::ordered_json> bind_compose_ports_to_loopback(const nlohmann::ordered_json& compose);

// The configuration generation the manager delegates to (the Docker configuration agent).
struct DockerGenerateRequest {
  std::filesystem::path project_path;
  std::string project_id;
  PortAllocation allocated_ports;
  std::string compose_mode = "dev";
  std::string generation_mode = "create";
  RuntimeEventCallback on_event;
  std::function<bool()> should_stop;
  // Each agent runner as soon as it is made (on a worker thread), so that the caller can stop it.
  std::function<void(std::shared_ptr<AgentRunner> runner)> on_runner;
};
struct DockerGenerateHooks {
  // The agent's result map ({success, error} or the generation fields).
  std::function<http::Task<nlohmann::json>(DockerGenerateRequest)> generate;
  // True for an exhausted-provider error; the user message for no fallback models.
  std::function<bool(const std::string&)> is_provider_exhausted;
  std::function<std::string()> provider_error_message;
};
// The process-wide generation hooks (the configuration agent fills them in).
void set_docker_generate_hooks(DockerGenerateHooks hooks);

// "prod" for "prod" in any case, else "dev"; "create", "repair" or "overwrite", else "create".
std::string normalize_compose_mode(const std::string& mode);
std::string normalize_generation_mode(const std::string& mode);

// Hands `text` to the callback as an `agent_text` event (none without a callback); a failing
// callback is logged, never passed on.
void emit_runtime_text(const RuntimeEventCallback& on_event, const std::string& text);

// The status cache of every manager of the process (tests).
void reset_compose_status_cache();

class RuntimeManager {
 public:
  // Resolves the project id (the first registered project whose `path` is the folder's path
  // text; else the folder's name), finds docker and builds the environment. Throws when the
  // project registry cannot be read.
  explicit RuntimeManager(std::filesystem::path project_path);

  const std::filesystem::path& project_path() const { return project_path_; }
  const std::string& project_id() const { return project_id_; }
  const std::string& docker_path() const { return docker_path_; }
  const Environment& environment() const { return env_; }
  std::filesystem::path compose_file() const { return project_path_ / "docker-compose.yml"; }

  // --- configuration and ports ---
  std::vector<std::string> get_valid_service_names() const;
  // An error text, or nullopt when every name is a service of docker-compose.yml.
  std::optional<std::string> validate_services(const nlohmann::json& services) const;
  http::Task<nlohmann::json> generate_config(std::string compose_mode = "dev", std::string generation_mode = "create",
                                             RuntimeEventCallback on_event = {},
                                             std::function<bool()> should_stop = {},
                                             std::function<void(std::shared_ptr<AgentRunner>)> on_runner = {});
  // The services needing ports and where they came from ("meta", "compose", "allocated",
  // "files"). Throws std::runtime_error when none can be inferred.
  std::pair<std::vector<std::string>, std::string> _required_services() const;
  PortAllocation _ensure_allocated_ports();
  // The reassignments made, in order: [{service, old_port, new_port, pid}]. Throws
  // std::runtime_error with the user message when the start cannot go on.
  nlohmann::json _check_and_resolve_port_conflicts(const std::filesystem::path& compose_file);
  void _check_compose_port_consistency(const std::filesystem::path& compose_file);
  std::map<int, std::string> _get_compose_service_port_map(const std::filesystem::path& compose_file) const;
  bool _is_docker_daemon_available_sync(double timeout = 5) const;

  // --- commands ---
  http::Task<nlohmann::json> build_images(RuntimeEventCallback on_event = {}, std::function<bool()> should_stop = {});
  http::Task<nlohmann::json> start_containers_only(RuntimeEventCallback on_event = {},
                                                   std::function<bool()> should_stop = {});
  http::Task<nlohmann::json> start_services(bool force_regenerate = false, RuntimeEventCallback on_event = {},
                                            std::function<bool()> should_stop = {});
  http::Task<nlohmann::json> start_service(nlohmann::json services, bool build = false,
                                           RuntimeEventCallback on_event = {}, std::function<bool()> should_stop = {});
  // `timeout` bounds the stop command (its group is killed when it passes).
  nlohmann::json stop_services(const std::optional<nlohmann::json>& services = std::nullopt,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  nlohmann::json down_with_volumes();
  nlohmann::json get_status();
  nlohmann::json get_logs(const std::optional<std::string>& container = std::nullopt, int tail = 100);
  // stop_services and down_with_volumes under the project's operation lock, on the worker pool.
  http::Task<nlohmann::json> stop_locked(std::optional<nlohmann::json> services = std::nullopt,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  http::Task<nlohmann::json> down_locked();

  // The command in the project folder, stderr merged, each non-empty trimmed line handed to
  // `on_line`; the whole run bounded by `timeout` (the group is killed at the deadline), and
  // ended the same way within 0.2 s of `interrupted` answering true (asked between lines).
  StreamingResult _run_streaming_process(const std::vector<std::string>& cmd, std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& on_line,
                                         const std::function<bool()>& interrupted = {}) const;
  // A short docker command with a time-out, output captured (at most 1 MiB per stream).
  CommandResult _run_docker(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const;
  // docker, "compose", "-f" and the file (with the project folder as project directory when
  // the file lies elsewhere).
  std::vector<std::string> _compose_args(const std::filesystem::path& file) const;
  // Keeps the `keep` newest docker-build-*.log files of `log_dir` (name order).
  static void _rotate_build_logs(const SystemPath& log_dir, size_t keep = 5);
  static std::optional<int> _extract_port(const nlohmann::json& container);
  // The configuration check for build and up; the file the commands are to use, or the
  // refusal as std::runtime_error. Warnings go to `emit`.
  std::filesystem::path _checked_compose_file(const std::function<void(const std::string&)>& emit) const;

 private:
  struct OperationLog;
  http::Task<nlohmann::json> start_services_impl(bool may_generate, bool force_regenerate, RuntimeEventCallback on_event,
                                                 std::function<bool()> should_stop);
  nlohmann::json _start_containers(bool build, const RuntimeEventCallback& on_event,
                                   const std::vector<std::string>& services, const std::function<bool()>& interrupted);
  nlohmann::json _build_images_sync(const RuntimeEventCallback& on_event, const std::function<bool()>& interrupted);
  nlohmann::json _get_status_inner();
  void _emit_failure_analysis(const std::string& operation, const std::vector<std::string>& cmd,
                              const StreamingResult& result, OperationLog& log,
                              const RuntimeEventCallback& on_event) const;

  std::filesystem::path project_path_;
  std::string project_id_;
  std::string docker_path_;
  Environment env_;
};

}  // namespace quorvanel
