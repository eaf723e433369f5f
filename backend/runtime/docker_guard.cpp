#include "backend/runtime/docker_guard.h"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backend/runtime/docker_lookup.h"
#include "backend/utils/child_process.h"
#include "backend/utils/hash.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace {

const NamedLogger docker_guard_log{"docker_guard"};

constexpr const char* kDockerDown = "Docker daemon 未运行";

std::string docker_guard_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

const char* docker_guard_system_name() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

void docker_guard_report(const DockerProgress& on_progress, const std::string& message, double elapsed, double timeout) {
  if (!on_progress) return;
  try {
    on_progress(message, elapsed, timeout);
  } catch (const std::exception& e) {
    docker_guard_log()->debug("progress callback failed: {}", e.what());
  }
}

// `docker info` with its output discarded: whether it exited 0 within the time-out.
bool run_docker_info(const std::string& docker, std::chrono::milliseconds timeout, bool own_environment) {
  ChildOptions options{.stdout_mode = Stdio::kNull,
                       .stderr_mode = Stdio::kNull,
                       .timeout = timeout,
                       .kill_grace = std::chrono::seconds(1)};
  if (own_environment) {
    options.env = current_environment();
  } else {
    options = subprocess_options(options);
  }
  auto result = run_command({docker, "info"}, options);
  if (result.timed_out) throw std::runtime_error(fmt::format("docker info timed out after {} s", timeout.count() / 1000.0));
  return result.exit_code == 0;
}

}  // namespace

DockerGuardOptions docker_guard_options_from_env() {
  DockerGuardOptions options;
  const char* value = std::getenv("ENABLE_DOCKER_GUARD");
  options.enabled = value == nullptr || iequals(value, "true");
  return options;
}

std::string resolve_guard_docker_path(const std::optional<std::string>& docker_path) {
  if (docker_path && !docker_path->empty()) return *docker_path;
  try {
    if (auto found = _find_docker_executable()) return *found;
  } catch (const std::exception& e) {
    docker_guard_log()->debug("docker lookup failed: {}", e.what());
  }
  return "docker";
}

std::string docker_guard_cache_key(const std::string& docker_path) {
  const std::string text = docker_path + "|" + docker_guard_env("DOCKER_HOST", "") + "|" +
                           docker_guard_env("DOCKER_CONTEXT", "default") + "|" + docker_guard_system_name();
  return sha256_hex(text).substr(0, 16);
}

DockerGuard::DockerGuard() : DockerGuard(docker_guard_options_from_env()) {}

DockerGuard::DockerGuard(DockerGuardOptions options) : options_(std::move(options)) {}

bool DockerGuard::fresh(const std::string& key, double ttl) const {
  if (ttl <= 0) return false;
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  return it != cache_.end() && epoch_seconds() - it->second < ttl;
}

void DockerGuard::remember(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  cache_[key] = epoch_seconds();
}

void DockerGuard::invalidate_cache(const std::optional<std::string>& docker_path) {
  std::lock_guard lock(cache_mutex_);
  if (!docker_path) {
    cache_.clear();
    return;
  }
  cache_.erase(docker_guard_cache_key(resolve_guard_docker_path(docker_path)));
}

http::Task<bool> DockerGuard::probe(std::string docker) {
  const auto timeout = options_.probe_timeout;
  auto run = [docker, timeout] {
    try {
      return run_docker_info(docker, timeout, false);
    } catch (const SpawnError& e) {
      docker_guard_log()->debug("docker info 启动失败: {}", e.what());
    } catch (const std::exception& e) {
      docker_guard_log()->debug("docker info failed: {}", e.what());
    }
    return false;
  };
  co_return co_await http::run_blocking(run);
}

http::Task<void> DockerGuard::start_daemon(std::optional<std::string> docker_path) {
  const auto command = options_.start_command;
  const auto timeout = options_.start_timeout;
  auto run = [command, timeout] {
    return run_command(command, subprocess_options({.timeout = timeout, .kill_grace = std::chrono::seconds(1)}));
  };
  CommandResult result;
  std::optional<std::string> failure;
  try {
    result = co_await http::run_blocking(run);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw DockerDaemonNotAvailableError("Docker daemon 未运行，自动启动失败: " + *failure, docker_path);
  if (result.timed_out)
    throw DockerDaemonNotAvailableError("Docker daemon 未运行，自动启动超时。请手动运行：sudo systemctl start docker",
                                        docker_path);
  if (result.exit_code != 0)
    throw DockerDaemonNotAvailableError(
        "Docker daemon 未运行，自动启动失败（需要 sudo 权限）。请手动运行：sudo systemctl start docker", docker_path);
}

http::Task<void> DockerGuard::ensure_docker_daemon(EnsureDockerOptions options) {
  if (!options_.enabled) {
    co_await http::sleep_for(std::chrono::milliseconds(0));
    co_return;
  }
  std::optional<std::string> given = options.docker_path;
  auto resolve = [given] { return resolve_guard_docker_path(given); };
  const std::string docker = co_await http::run_blocking(resolve);
  const std::string key = docker_guard_cache_key(docker);
  if (!options.force_check && fresh(key, options.cache_ttl)) co_return;
  if (co_await probe(docker)) {
    remember(key);
    co_return;
  }
  if (!options.auto_start) throw DockerDaemonNotAvailableError(kDockerDown, docker);

  auto held = co_await start_lock_.lock();
  if (co_await probe(docker)) {
    remember(key);
    co_return;
  }
  const int timeout = options.startup_timeout;
  docker_guard_log()->info("[docker_guard] Docker daemon 未运行，正在自动启动...");
  docker_guard_report(options.on_progress, "正在启动 Docker...", 0, timeout);
  co_await start_daemon(docker);
  const auto began = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= timeout; ++attempt) {
    co_await http::sleep_for(options_.attempt_pause);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    docker_guard_report(options.on_progress, fmt::format("启动 Docker 中 {}s / {}s", elapsed, timeout),
                        static_cast<double>(elapsed), timeout);
    if (co_await probe(docker)) {
      docker_guard_log()->info("[docker_guard] Docker daemon 已就绪（等待 {}s）", attempt);
      remember(key);
      co_return;
    }
  }
  throw DockerDaemonNotAvailableError(
      fmt::format("Docker 启动超时（{}s），请手动打开 Docker Desktop 后重试", timeout), docker);
}

void DockerGuard::ensure_docker_daemon_sync(const std::optional<std::string>& docker_path, double cache_ttl) {
  if (!options_.enabled) return;
  const std::string docker = resolve_guard_docker_path(docker_path);
  const std::string key = docker_guard_cache_key(docker);
  if (fresh(key, cache_ttl)) return;
  bool running = false;
  try {
    running = run_docker_info(docker, options_.probe_timeout, true);
  } catch (const std::exception& e) {
    throw DockerDaemonNotAvailableError(std::string(kDockerDown) + ": " + e.what(), docker);
  }
  if (!running) throw DockerDaemonNotAvailableError(kDockerDown, docker);
  remember(key);
}

DockerGuard& docker_guard() { return process_object<DockerGuard>(); }

http::Task<void> ensure_docker_daemon(EnsureDockerOptions options) {
  co_await docker_guard().ensure_docker_daemon(std::move(options));
}

void ensure_docker_daemon_sync(const std::optional<std::string>& docker_path, double cache_ttl) {
  docker_guard().ensure_docker_daemon_sync(docker_path, cache_ttl);
}

void invalidate_cache_sync(const std::optional<std::string>& docker_path) { docker_guard().invalidate_cache(docker_path); }

}  // namespace quorvanel
