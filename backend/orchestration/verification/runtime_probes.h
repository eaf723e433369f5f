// backend/orchestration/verification/runtime_probes.h: what the runtime checks share: bounded
// probe children, the allocated ports, and waiting for work handed to the event loop.
//
// Threads: any thread but the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/child_process.h"

namespace quorvanel {

struct RuntimeCheckOptions;

struct ProbeRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string error;  // why it did not start, or "timed out"
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs a child (its own process group, killed at `limit`), output decoded as UTF-8 with bad
// bytes replaced and capped. `env` nullopt: the backend's own environment.
ProbeRun run_probe(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   const std::optional<std::string>& input = std::nullopt,
                   const std::optional<Environment>& env = std::nullopt,
                   const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Whether `name` is an executable file on the backend's PATH.
bool on_own_path(const std::string& name);

// The `frontend` / `backend` port of `.kelvory/allocated-ports.json`; nullopt when absent.
// `readable` is false when the file exists but cannot be read as an object.
struct AllocatedPorts {
  bool file_exists = false;
  bool readable = true;
  std::optional<int> frontend;
  std::optional<int> backend;
};
AllocatedPorts read_allocated_ports(const std::filesystem::path& project_dir);

// The daemon guard of the options (or the process-wide one).
void ensure_docker_for_check(const RuntimeCheckOptions& options, double cache_ttl, bool auto_start);
// The recent "serial" log lines of a registered runtime session; nullopt when it is not
// registered. Throws on a failure or when the loop does not answer in time.
std::optional<std::vector<std::string>> runtime_session_serial_logs(const std::string& session_id,
                                                                     std::chrono::milliseconds limit);

// `<docker> compose ps --format json` in the project: the container objects, or the error.
struct ComposePs {
  bool ok = false;
  std::string error;  // stderr or why it failed
  std::vector<nlohmann::ordered_json> containers;
};
ComposePs compose_ps(const std::filesystem::path& project_dir, const RuntimeCheckOptions& options);

void pause_for(const RuntimeCheckOptions& options, std::chrono::milliseconds delay);

}  // namespace quorvanel
