// backend/runtime/docker_guard.h: the one check every container operation makes first, that
// the Docker daemon answers, starting it when the caller allows.
//
// Successful probes (`docker info`, 5 s) are remembered per Docker environment (the program,
// DOCKER_HOST, DOCKER_CONTEXT and the system), so frequent callers don't probe each time;
// failures are never remembered. When several callers with automatic start find the daemon
// down at once they queue on one start lock: the first starts it and waits for it, each later
// one probes again when it gets the lock, so the daemon is started once. An answer "running"
// always rests on a probe of this process. With ENABLE_DOCKER_GUARD set to anything but
// "true" (any case; unset counts as "true") every check returns at once and runs nothing.
//
// Callers drop the memory of a path (invalidate_cache) when a docker command says "Cannot
// connect to the Docker daemon".
//
// g++ 12 destroys twice an aggregate-initialized temporary inside a co_await expression: name
// the EnsureDockerOptions before `co_await ensure_docker_daemon(options)`.
//
// Threads: ensure_docker_daemon on the event loop (probes and the start run on the worker
// pool); ensure_docker_daemon_sync on worker threads, never the loop; the cache has one lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/http/loop_sync.h"
#include "backend/http/task.h"

namespace quorvanel {

class DockerDaemonNotAvailableError : public std::runtime_error {
 public:
  DockerDaemonNotAvailableError(const std::string& message, std::optional<std::string> docker_path)
      : std::runtime_error(message), docker_path_(std::move(docker_path)) {}
  const std::optional<std::string>& docker_path() const { return docker_path_; }

 private:
  std::optional<std::string> docker_path_;
};

// (message, elapsed seconds, time-out seconds).
using DockerProgress = std::function<void(const std::string& message, double elapsed, double timeout)>;

struct EnsureDockerOptions {
  // nullopt: the lookup of docker_lookup.h, else the bare "docker".
  std::optional<std::string> docker_path;
  // A success younger than this ends the call (0 or less: always probe).
  double cache_ttl = 30;
  bool force_check = false;
  bool auto_start = true;
  // Probe attempts after a start, one pause apart.
  int startup_timeout = 60;
  DockerProgress on_progress;
};

struct DockerGuardOptions {
  bool enabled = true;
  // How the daemon is started on this system (Linux: the non-interactive sudo form).
  std::vector<std::string> start_command = {"sudo", "-n", "systemctl", "start", "docker"};
  std::chrono::milliseconds probe_timeout{5000};
  std::chrono::milliseconds start_timeout{10000};
  // The pause before each probe while waiting for a started daemon.
  std::chrono::milliseconds attempt_pause{1000};
};

// The options from the environment (ENABLE_DOCKER_GUARD) and this system's defaults.
DockerGuardOptions docker_guard_options_from_env();

class DockerGuard {
 public:
  DockerGuard();  // docker_guard_options_from_env()
  explicit DockerGuard(DockerGuardOptions options);
  DockerGuard(const DockerGuard&) = delete;
  DockerGuard& operator=(const DockerGuard&) = delete;

  // Returns when the daemon answers; throws DockerDaemonNotAvailableError otherwise.
  http::Task<void> ensure_docker_daemon(EnsureDockerOptions options);
  // Without starting and without the lock, in the backend's own environment.
  void ensure_docker_daemon_sync(const std::optional<std::string>& docker_path = std::nullopt, double cache_ttl = 30);
  // With a path: forget that path's environment; nullopt: forget every one.
  void invalidate_cache(const std::optional<std::string>& docker_path = std::nullopt);

  bool enabled() const { return options_.enabled; }

 private:
  bool fresh(const std::string& key, double ttl) const;
  void remember(const std::string& key);
  http::Task<bool> probe(std::string docker);
  http::Task<void> start_daemon(std::optional<std::string> docker_path);

  DockerGuardOptions options_;
  mutable std::mutex cache_mutex_;
  std::map<std::string, double> cache_;  // key -> epoch seconds of the last success
  http::LoopMutex start_lock_;
};

// The docker program a check uses: the given path, else the lookup, else "docker".
std::string resolve_guard_docker_path(const std::optional<std::string>& docker_path);
// The first 16 lower-case hex digits of SHA-256 of "{path}|{DOCKER_HOST}|{DOCKER_CONTEXT or
// default}|{system name}".
std::string docker_guard_cache_key(const std::string& docker_path);

// The process-wide guard and its operations.
DockerGuard& docker_guard();
http::Task<void> ensure_docker_daemon(EnsureDockerOptions options);
void ensure_docker_daemon_sync(const std::optional<std::string>& docker_path = std::nullopt, double cache_ttl = 30);
void invalidate_cache_sync(const std::optional<std::string>& docker_path = std::nullopt);

}  // namespace quorvanel
