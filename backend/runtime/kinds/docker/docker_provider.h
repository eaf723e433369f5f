// backend/runtime/kinds/docker/docker_provider.h: the runtime provider of kind "docker" and its session, thin
// adapters over the Compose runtime (compose_runtime.h).
//
// The provider offers the local engine as its one target when Docker is installed (whether
// the daemon runs is the session's concern). A session starts the project's services without
// building, turns the container status into health and stops them. A stop that docker
// refused leaves the session in "error" and throws, so that its registry entry stays: the
// containers may still run and hold the project's ports.
//
// Threads: the coroutines run on the event loop; every docker command and status read runs
// on the worker pool. The event callback is called from worker threads during a start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class RuntimeManager;

// "homebrew" for a path containing "Docker.app", "homebrew" or "/usr/local/", "system" for any
// other path, nullopt without one.
std::optional<std::string> docker_path_source(const std::optional<std::string>& path);

class DockerRuntimeProvider : public RuntimeProvider {
 public:
  std::string kind() const override { return "docker"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;
};

class DockerRuntimeSession : public RuntimeSession {
 public:
  // Blocking (the manager reads the project registry): construct on a worker thread.
  DockerRuntimeSession(RuntimeSpec spec, RuntimeEventCallback on_event);
  ~DockerRuntimeSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  // The health from the Compose status (blocking: worker threads).
  HealthResult _build_health_result();
  // The error of the last failed stop.
  std::optional<std::string> stop_error() const { return stop_error_; }

 private:
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  std::shared_ptr<RuntimeManager> manager_;
  std::optional<double> started_at_;
  std::optional<std::string> stop_error_;
};

}  // namespace quorvanel
