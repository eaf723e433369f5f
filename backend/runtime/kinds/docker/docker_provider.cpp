/*
 * Connects Docker to the runtime layer: the provider detects an installation and creates sessions,
 * and a session starts, stops and watches one project's containers through its RuntimeManager.
 * Detection, health checks and log reads go through http::run_blocking, while start and stop await
 * the manager directly. A session's state follows the outcome of start and stop, and status() can
 * lower it when containers are found down. start reports failure in its result, whereas stop
 * throws.
 */
#include "backend/runtime/kinds/docker/docker_provider.h"

#include <spdlog/spdlog.h>

#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/runtime/kinds/docker/docker_build_pipeline.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

using nlohmann::json;

namespace {

const NamedLogger docker_provider_log{"docker_provider"};

// "docker" on the process's own PATH.
std::optional<std::string> docker_on_process_path() {
  // getenv returns null when PATH is unset, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return _find_docker_executable(DockerSearch{.path = std::string(path), .candidates = std::vector<std::string>{}});
}

RuntimeDependency docker_engine_dependency() {
  RuntimeDependency dep;
  dep.id = "docker-engine";
  dep.label = "Docker Engine";
  dep.required = true;
  dep.install_mode = "guided";
  dep.difficulty = "medium";
  return dep;
}

}  // namespace

// Guesses the origin from parts of the path, on any platform: "/usr/local/bin/docker" counts as
// "homebrew", "/usr/bin/docker" as "system". No path gives no source.
std::optional<std::string> docker_path_source(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  for (const char* marker : {"Docker.app", "homebrew", "/usr/local/"})
    if (path->find(marker) != std::string::npos) return std::string("homebrew");
  return std::string("system");
}

http::Task<std::vector<RuntimeTarget>> DockerRuntimeProvider::discover_targets(RuntimeOptions) {
  json check = co_await http::run_blocking([] { return check_docker_installed(); });
  std::vector<RuntimeTarget> out;
  // An absent Docker is an empty list, not an error; otherwise there is exactly one target.
  if (!check.value("installed", false)) co_return out;
  RuntimeTarget target;
  target.id = "local-docker";
  target.name = "Local Docker";
  target.kind = "docker";
  target.connected = true;
  target.metadata = {{"type", "container"},
                     {"version", text_field(check, "version")},
                     {"docker_path", text_field(check, "docker_path")}};
  out.push_back(std::move(target));
  co_return out;
}

http::Task<std::unique_ptr<RuntimeSession>> DockerRuntimeProvider::create_session(RuntimeTarget, RuntimeSpec spec,
                                                                                  RuntimeEventCallback on_event) {
  // Capturing by reference works because both are by-value parameters: they live in the coroutine
  // frame, which lasts until the awaited job is done. The session gets its own copies.
  auto make = [&spec, &on_event] { return std::unique_ptr<RuntimeSession>(new DockerRuntimeSession(spec, on_event)); };
  co_return co_await http::run_blocking(make);
}

http::Task<RuntimeCapability> DockerRuntimeProvider::check_capability(RuntimeOptions) {
  auto job = [] {
    json check = check_docker_installed();
    std::optional<std::string> path;
    // The path named by the check wins; the process's PATH is searched only when the check gives
    // none.
    if (auto p = text_field(check, "docker_path"); !p.empty()) path = p;
    else path = docker_on_process_path();
    RuntimeCapability capability;
    capability.provider = "docker";
    RuntimeDependency dep = docker_engine_dependency();
    if (check.value("installed", false)) {
      const auto source = docker_path_source(path);
      // The toolchain is recorded only when Docker counts as installed and its path is known.
      if (path) {
        record_found_toolchain(docker_provider_log, "docker-engine",
                               RuntimeEnvResolver::executable_record("docker", *path, source.value_or("detected")),
                               "docker");
      }
      const std::string version = text_field(check, "version");
      capability.ready = true;
      dep.installed = true;
      dep.status = "installed";
      dep.message = version.empty() ? "已检测到 Docker" : "已检测到 Docker: " + version;
      if (!version.empty()) dep.version = version;
      dep.detected_path = path;
      dep.source = source;
    } else {
      const std::string error = text_field(check, "error");
      capability.ready = false;
      dep.installed = false;
      dep.status = "missing";
      dep.message = error.empty() ? "Docker 未安装" : error;
      // A path may be known although the check failed. It is still reported, so "missing" together
      // with a detected path is a valid combination.
      if (path) {
        dep.detected_path = path;
        dep.source = docker_path_source(path);
      }
    }
    // The entry is added in both cases, so its installed and status fields tell whether Docker is
    // really absent.
    capability.missing.push_back(std::move(dep));
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

// manager_ is built from spec_, not from the moved-from parameter. Members are initialised in the
// order the class declares them, so spec_ has to be declared before manager_.
DockerRuntimeSession::DockerRuntimeSession(RuntimeSpec spec, RuntimeEventCallback on_event)
    : spec_(std::move(spec)), on_event_(std::move(on_event)),
      manager_(std::make_shared<RuntimeManager>(std::filesystem::path(spec_.project_path))) {}

DockerRuntimeSession::~DockerRuntimeSession() = default;

HealthResult DockerRuntimeSession::_build_health_result() {
  json status = manager_->get_status();
  HealthResult health;
  const json containers = status.contains("containers") && status["containers"].is_array() ? status["containers"] : json::array();
  // Starting from "not empty" makes a project without containers unhealthy. With one container
  // running and one exited, the second gets the error "status=exited" and the whole is unhealthy.
  bool all_running = !containers.empty();
  for (const auto& c : containers) {
    ServiceStatus service;
    const std::string state = text_field(c, "status");
    service.running = state == "running";
    if (c.contains("port") && c["port"].is_number_integer()) service.port = c["port"].get<int>();
    if (!service.running) service.error = "status=" + state;
    all_running = all_running && service.running;
    // Services are keyed by container name, so a repeated name keeps only the last entry.
    health.services[text_field(c, "name")] = service;
  }
  health.healthy = all_running;
  if (status.contains("error") && status["error"].is_string()) health.message = status["error"].get<std::string>();
  return health;
}

http::Task<HealthResult> DockerRuntimeSession::start() {
  set_state(SessionState::kStarting);
  try {
    json result = co_await manager_->start_containers_only(on_event_);
    if (!result.value("success", false)) {
      set_state(SessionState::kError);
      std::string error = text_field(result, "error");
      if (error.empty()) error = "未知错误";
      // The most specific text wins: the message inside start_result, then the outer error, then
      // the generic fallback.
      if (auto inner = text_field(result.value("start_result", json::object()), "message"); !inner.empty()) error = inner;
      HealthResult failed;
      failed.message = "Docker 启动失败: " + error;
      co_return failed;
    }
    set_state(SessionState::kRunning);
    // Set only after a successful start, so a failed attempt leaves the earlier value. The health
    // returned next can still be unhealthy while the state is running; a later status() call
    // corrects that.
    started_at_ = epoch_seconds();
    co_return co_await http::run_blocking([this] { return _build_health_result(); });
  } catch (const std::exception& e) {
    set_state(SessionState::kError);
    docker_provider_log()->error("docker session start failed: {}", e.what());
    HealthResult failed;
    failed.message = e.what();
    co_return failed;
  }
}

http::Task<void> DockerRuntimeSession::stop() {
  set_state(SessionState::kStopping);
  json result;
  try {
    result = co_await manager_->stop_locked();
  } catch (const std::exception& e) {
    set_state(SessionState::kError);
    docker_provider_log()->error("docker session stop failed: {}", e.what());
    throw;
  }
  // A daemon that is down runs no containers ("message"); a stop docker refused may leave them
  // running with the project's ports.
  if (!result.value("success", false) && !result.contains("message")) {
    // The text is kept beyond the throw, until a later stop succeeds and resets it.
    stop_error_ = text_field(result, "error");
    set_state(SessionState::kError);
    throw std::runtime_error("Docker 停止失败: " + *stop_error_);
  }
  stop_error_.reset();
  set_state(SessionState::kStopped);
}

http::Task<SessionStatus> DockerRuntimeSession::status() {
  SessionStatus out;
  out.health = co_await http::run_blocking([this] { return _build_health_result(); });
  out.uptime_seconds = started_at_ ? epoch_seconds() - *started_at_ : 0.0;
  // Only a running session is lowered to error, so containers that are down during starting or
  // stopping do not count as a failure. The state is copied out afterwards so the caller sees the
  // change.
  if (state() == SessionState::kRunning && !out.health->healthy) set_state(SessionState::kError);
  out.state = state();
  co_return out;
}

http::Task<std::vector<std::string>> DockerRuntimeSession::logs(std::optional<std::string> service, int tail) {
  auto job = [this, service, tail] { return manager_->get_logs(service, tail); };
  json result = co_await http::run_blocking(job);
  std::vector<std::string> lines;
  // A failed or malformed answer gives no lines and no exception, the same as an empty log.
  if (!result.value("success", false) || !result.contains("logs") || !result["logs"].is_string()) co_return lines;
  const std::string text = result["logs"];
  size_t start = 0;
  // Splits at newlines and drops one trailing carriage return per line. Blank lines are kept, but
  // a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  co_return lines;
}

// The two names differ on purpose of lookup: targets have the kind "docker", while the pipeline
// name has to match DockerBuildPipeline::kind(), "docker-compose".
void register_docker_kind(TargetKindRegistrar& registrar) {
  registrar.provider("docker", [] { return std::make_shared<DockerRuntimeProvider>(); });
  registrar.pipeline("docker-compose", [] { return std::make_unique<DockerBuildPipeline>(); });
}

}  // namespace quorvanel
