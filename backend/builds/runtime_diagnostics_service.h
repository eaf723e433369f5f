// backend/builds/runtime_diagnostics_service.h: the dependency doctor.
//
// Finds out which outside programs and conditions the workbench needs are present (Git,
// Node.js 22+, the agent tools, writable folders, Docker, Playwright, the Android, Apple,
// HarmonyOS and embedded tools) and answers one report: per dependency its status ("ok",
// "missing", "check_failed", "version_too_low"), version text, error, install hints, help page
// and whether the installer can install it now. The full report is cached 600 s in
// `cache/runtime_check.json` of the data folder; the quick report of the four required items is
// kept 60 s in memory.
//
// The items of a check run at once, one thread each; one full and one quick check are in flight
// at a time and callers arriving meanwhile share its result.
//
// Threads: any thread but the event loop (every call starts child processes and waits).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/builds/host_platform.h"
#include "backend/utils/child_process.h"

namespace quorvanel::runtime_diagnostics_service {

inline constexpr int RUNTIME_CHECK_TTL_SECONDS = 600;
inline constexpr const char* RUNTIME_CHECK_CACHE_VERSION = "node-min-v22";
inline constexpr int MIN_NODE_MAJOR_VERSION = 22;
inline constexpr int QUICK_CHECK_TTL_SECONDS = 60;

// The ids of the platform's table in order (32 rows; the first is the package-manager item).
std::vector<std::string> dependency_ids(HostPlatform platform = host_platform());

// The install hints of one row on a platform: [{label, command} or {label, url}], in order.
nlohmann::ordered_json install_hints(const std::string& dep_id, HostPlatform platform = host_platform());

// The full report; from the cache file unless `force` or the file is missing, foreign, stale
// or damaged. A forced check always rewrites the file.
nlohmann::ordered_json get_runtime_check(bool force = false);
// The four required items, kept 60 s in memory; never reads or writes the cache file.
nlohmann::ordered_json get_runtime_check_quick();

// The command environment of every check and install command: `base` (nullopt: this
// process's) with the user tool folders added (enrich_env_for_cli), computed on every call.
Environment _runtime_env(const std::optional<Environment>& base = std::nullopt);
// A program by name on the command environment's PATH (with a trial start), then in the
// platform's usual folders.
std::optional<std::string> _find_binary(const std::string& name);

// What one command gave: exit 0, and its trimmed standard output (else standard error, else
// the failure text).
struct CommandOutcome {
  bool ok = false;
  std::string output;
};
// Runs an argument list without a shell within `timeout`, recording it in this thread's debug
// history; a first failure that shows a lost working folder is run once more.
CommandOutcome _run_command(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(5),
                            const std::optional<Environment>& env = std::nullopt);

// Tests: the PATH every lookup and command uses in place of the enriched one; its folders then
// stand for the platform's usual folders too. nullopt: the real ones. Forgets the quick report.
void set_tool_path_for_tests(std::optional<std::string> path);
// Forgets the quick report kept in memory.
void reset_quick_check_for_tests();

}  // namespace quorvanel::runtime_diagnostics_service
