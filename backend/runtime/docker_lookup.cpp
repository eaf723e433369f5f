/*
 * Locates the docker executable and reports whether `docker --version` succeeds, reusing the
 * answer for a short time. A check looks at the cached result first; on a miss it resolves the
 * program through the current search override, runs it with a time limit and stores the outcome.
 * The two pieces of shared state, the cached result and the override, are function-local statics
 * with a mutex each, and no function holds both locks at once. Changing the override also drops
 * the cached result, which was computed for the previous search.
 */
#include "backend/runtime/docker_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

const NamedLogger docker_lookup_log{"docker_lookup"};

struct DockerCheckCache {
  std::mutex mutex;
  std::optional<nlohmann::json> result;
  // Has meaning only while `result` is set; a reset clears `result` alone.
  std::chrono::steady_clock::time_point computed_at;
};

DockerCheckCache& docker_check_cache() {
  static DockerCheckCache cache;
  return cache;
}

struct DockerSearchOverride {
  std::mutex mutex;
  std::optional<DockerSearch> search;
};

DockerSearchOverride& docker_search_override() {
  static DockerSearchOverride value;
  return value;
}

// stat() follows symbolic links, so a link to a regular file counts. The regular-file test is
// needed because a directory can pass X_OK too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Expands only a leading "~/": with HOME=/home/u, "~/.docker/bin/docker" becomes
// "/home/u/.docker/bin/docker", as substr(1) keeps the slash. With HOME unset or empty the path
// comes back unchanged.
std::string expand_home(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + path.substr(1) : path;
}

nlohmann::json run_docker_version_check() {
  auto docker = _find_docker_executable();
  if (!docker) {
    return {{"installed", false}, {"error", "Docker 未安装，未在系统中找到 docker 可执行文件"}};
  }
  try {
    auto result = run_command({*docker, "--version"},
                              subprocess_options({.timeout = std::chrono::seconds(5), .kill_grace = std::chrono::seconds(1)}));
    // Tested before the exit code, so a run that was cut off is reported as a timeout whatever
    // code it left.
    if (result.timed_out) {
      return {{"installed", false}, {"error", "docker --version timed out after 5 s"}};
    }
    if (result.exit_code == 0) {
      return {{"installed", true}, {"version", trim(result.stdout_text)}, {"docker_path", *docker}};
    }
    return {{"installed", false}, {"error", "Docker 命令执行失败: " + trim(result.stderr_text)}};
  } catch (const std::exception& e) {
    return {{"installed", false}, {"error", e.what()}};
  }
}

}  // namespace

std::vector<std::string> docker_candidate_paths() {
#ifdef __APPLE__
  return {"/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/local/bin/docker",
          "/opt/homebrew/bin/docker", expand_home("~/.docker/bin/docker")};
#else
  return {"/usr/bin/docker", "/usr/local/bin/docker", "/snap/bin/docker"};
#endif
}

void set_docker_search(DockerSearch search) {
  {
    auto& o = docker_search_override();
    std::lock_guard lock(o.mutex);
    o.search = std::move(search);
  }
  reset_docker_check_cache();
}

void reset_docker_search() {
  {
    auto& o = docker_search_override();
    std::lock_guard lock(o.mutex);
    o.search.reset();
  }
  reset_docker_check_cache();
}

std::optional<std::string> _find_docker_executable(const DockerSearch& search) {
  // An exception in the PATH stage costs only that stage; the fixed candidates below are still
  // tried.
  try {
    std::optional<std::string> path_value = search.path;
    // Tests for presence, not content: a given but empty path still replaces the environment's
    // PATH.
    if (!path_value) {
      auto env = enriched_env();
      if (auto path = env.find("PATH"); path != env.end()) path_value = path->second;
    }
    if (path_value) {
      if (auto hit = find_program_on_path("docker", std::string_view(*path_value))) return hit;
    }
  } catch (const std::exception& e) {
    docker_lookup_log()->warn("docker lookup on PATH failed: {}", e.what());
  }
  // A candidate list that is present but empty means no fixed place is tried.
  for (const auto& candidate : search.candidates ? *search.candidates : docker_candidate_paths()) {
    auto expanded = expand_home(candidate);
    if (is_executable_file(expanded)) return expanded;
  }
  return std::nullopt;
}

std::optional<std::string> _find_docker_executable() {
  DockerSearch search;
  {
    auto& o = docker_search_override();
    std::lock_guard lock(o.mutex);
    // Copied under the lock so that the file system search runs without holding it.
    if (o.search) search = *o.search;
  }
  return _find_docker_executable(search);
}

nlohmann::json check_docker_installed() {
  auto& cache = docker_check_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.result && std::chrono::steady_clock::now() - cache.computed_at < _DOCKER_CHECK_TTL) {
      return *cache.result;
    }
  }
  // Run outside the lock: two threads may both check; the later result is kept.
  auto result = run_docker_version_check();
  std::lock_guard lock(cache.mutex);
  cache.result = result;
  // Stamped after the run, so the time docker took does not shorten the reuse period.
  cache.computed_at = std::chrono::steady_clock::now();
  return result;
}

void reset_docker_check_cache() {
  auto& cache = docker_check_cache();
  std::lock_guard lock(cache.mutex);
  cache.result.reset();
}

}  // namespace quorvanel
