/*
 * Completes the options of a child process before it starts. Both builders choose the folder
 * through working_dir_for, replace the environment through enriched_env and then write PWD into
 * the result; they differ in how they treat a missing folder and in the text default. The
 * environment built from the process's own is kept in one cache behind a mutex, while one built
 * from a caller's base never touches that cache.
 */
#include "backend/utils/subprocess_utils.h"

#include <unistd.h>

#include <mutex>

#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/user_tool_path.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

struct EnvCache {
  std::mutex mu;
  std::optional<Environment> env;
};

EnvCache& env_cache() {
  static EnvCache cache;
  return cache;
}

// The resolved folder when `p` is an existing folder.
std::optional<fs::path> existing_dir(const fs::path& p) {
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  // canonical() fails on a missing path; the second test turns away a path that exists but is a
  // file.
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

// Step shared by both option builders: the working folder to use, if any.
// `drop_missing`: a given folder that does not exist is left out instead of kept.
std::optional<fs::path> working_dir_for(const std::optional<fs::path>& given, bool drop_missing,
                                        bool& resolved) {
  // `resolved` tells the caller that the returned folder was found to exist, so PWD may name it.
  // It stays false for a missing folder, whether kept or dropped.
  resolved = false;
  if (!given) {
    resolved = true;
    return safe_working_dir();
  }
  if (auto dir = existing_dir(expand_user(*given))) {
    resolved = true;
    return dir;
  }
  if (drop_missing) return std::nullopt;
  return given;
}

}  // namespace

ChildOptions project_command_options(ChildOptions options) {
  options.end_descendants = true;
  return options;
}

fs::path safe_working_dir(const std::optional<fs::path>& given) {
  std::vector<fs::path> candidates;
  if (given) {
    candidates.push_back(expand_user(*given));
  } else {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) candidates.push_back(cwd);
  }
  // An empty HOME is skipped like an unset one.
  if (const char* h = std::getenv("HOME"); h && *h) candidates.emplace_back(h);
  candidates.push_back(home_dir());
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (!ec) candidates.push_back(tmp);
  for (const auto& c : candidates)
    if (auto dir = existing_dir(c)) return *dir;
  return "/";
}

Environment enriched_env(const std::optional<Environment>& base) {
  if (base) {
    try {
      return env_with_user_tool_folders(base, std::string());
    } catch (const std::exception& e) {
      get_logger("subprocess_utils")->debug("Failed to enrich child environment: {}", e.what());
      return *base;
    }
  }
  auto& cache = env_cache();
  // Held during the computation too, so callers that arrive together wait for one result instead
  // of each computing it.
  std::lock_guard lock(cache.mu);
  if (!cache.env) {
    try {
      cache.env = env_with_user_tool_folders(current_environment(), std::string());
    } catch (const std::exception& e) {
      get_logger("subprocess_utils")->debug("Failed to enrich child environment: {}", e.what());
      // The cache stays empty after a failure, so the next call tries again.
      return current_environment();
    }
  }
  return *cache.env;
}

void reset_enriched_env_cache_for_tests() {
  auto& cache = env_cache();
  std::lock_guard lock(cache.mu);
  cache.env.reset();
}

ChildOptions subprocess_options(ChildOptions options) {
  bool resolved = false;
  options.cwd = working_dir_for(options.cwd, false, resolved);
  if (!options.text) options.text = true;
  options.env = enriched_env(options.env);
  // Must follow the enriched_env call, which replaces the whole environment. For a given folder
  // the value is the canonical path, with symbolic links resolved.
  if (resolved && options.cwd) (*options.env)["PWD"] = options.cwd->string();
  return options;
}

ChildOptions async_subprocess_env(ChildOptions options) {
  bool resolved = false;
  options.cwd = working_dir_for(options.cwd, true, resolved);
  options.env = enriched_env(options.env);
  if (resolved && options.cwd) (*options.env)["PWD"] = options.cwd->string();
  return options;
}

}  // namespace quorvanel
