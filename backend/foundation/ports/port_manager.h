// backend/foundation/ports/port_manager.h: host ports of project services.
//
// Each project holds one host port from 40000 to 48000 for every service it needs out of
// frontend, backend, database and redis. Two files remember them: the project's own
// `.kelvory/allocated-ports.json` (the truth for that project) and the global index
// `~/.kelvory/ports.json` (who owns which port). The module also keeps the managed block of
// the project's `.env` and the port variables of child processes started in the project.
//
// Every change of `ports.json` holds `ports.json.lock` (re-entrant for the holding thread,
// exclusive between threads and processes) and re-reads the index under it first, so two
// operations never hand out one port or drop a record the other wrote.
//
// Threads: any thread but the event loop: the operations read and write files under the index lock
// and probe sockets; the in-memory index has a lock of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/foundation/ports/compose_ports.h"
#include "backend/utils/file_lock.h"

namespace quorvanel {

inline constexpr int PROJECT_PORT_MIN = 40000;
inline constexpr int PROJECT_PORT_MAX = 48000;

// "frontend", "backend", "database", "redis", in this order.
const std::vector<std::string>& canonical_service_keys();

// Service to port, in order (the file's order when read, the service order when built).
using PortAllocation = std::vector<std::pair<std::string, int>>;

// "db" becomes "database"; every other name stays as it is.
std::string _canonical_service_key(const std::string& service);
// The owner a service's port is registered under: "<project id>-<canonical service>".
std::string _service_owner(const std::string& project_id, const std::string& service);
// Canonical, only the four services, first occurrence of each kept.
std::vector<std::string> normalize_services(const std::vector<std::string>& services);

// What a manager is made with.
struct PortManagerOptions {
  int port_min = PROJECT_PORT_MIN;  // the range, inclusive
  int port_max = PROJECT_PORT_MAX;
  std::chrono::milliseconds lock_timeout{10000};  // of the index lock
};

// The global port index. Its Compose operations (get_compose_host_ports,
// check_startup_port_conflicts, ...) are declared with ComposePortChecks in compose_ports.h.
class PortManager : public ComposePortChecks {
 public:
  // Reads the index. Throws std::invalid_argument for a range outside 1-65535 or reversed.
  explicit PortManager(PortManagerOptions options = {});

  // The index in memory: {"ports": {"<port>": record}, "meta": {...}} (a copy).
  nlohmann::ordered_json ports() const;
  void set_ports(nlohmann::ordered_json index);
  // The index as stored (empty when missing or damaged).
  nlohmann::ordered_json _load() const;
  // Writes the in-memory index (atomically, under the index lock).
  void _save();
  // Replaces the in-memory index by the stored one.
  void reload();

  // Locks the index file for the calling scope (re-entrant); for callers that edit records
  // through _load/_save themselves. Throws LockTimeoutError after the lock time-out.
  std::unique_ptr<ScopedFileLock> lock_index() const;

  // True when a TCP socket can be bound to 127.0.0.1:port right now (no address reuse).
  bool is_port_available(int port) const override;
  // Allocates and registers the lowest free port of the range for `owner`.
  int allocate_port(const std::string& owner, const nlohmann::ordered_json& feature_id = nullptr);
  // The lowest port neither in the in-memory index nor excluded that is free; registers
  // nothing. Throws std::runtime_error when there is none.
  int find_available_port(const std::set<int>& exclude = {}) const;
  // The port's record, or null.
  nlohmann::ordered_json get_port_info(int port) const override;
  // Writes the port's record (replacing any) and saves the index.
  void register_allocated_port(const std::string& owner, int port,
                               const nlohmann::ordered_json& feature_id = nullptr,
                               bool manual = false,
                               const nlohmann::ordered_json& created_at = nullptr);

  // Whether a record's owner belongs to the project: the project id itself or any
  // "<project id>-..." owner, or "<folder name>-<service>" for one of the project services.
  static bool _is_owner_match(const nlohmann::ordered_json& record,
                              const std::optional<std::string>& project_id = std::nullopt,
                              const std::optional<std::string>& project_dir_name = std::nullopt);

  // The range (inclusive) and the lock time-out it was made with.
  int port_min() const { return options_.port_min; }
  int port_max() const { return options_.port_max; }
  std::chrono::milliseconds lock_timeout() const { return options_.lock_timeout; }

  std::filesystem::path index_path() const;
  std::filesystem::path lock_path() const;

 private:
  std::string range_error() const;

  const PortManagerOptions options_;
  mutable std::mutex mu_;
  nlohmann::ordered_json index_;
};

// The one process-wide manager (backend/utils/process_object.h), made on first use.
PortManager& get_port_manager();

// --- per project ---

// The project's allocated-ports.json; nullopt when missing, not an object or unreadable.
std::optional<PortAllocation> load_project_allocated_ports(const std::filesystem::path& project_dir);
// Writes the canonical entries of the four services; returns what was written.
PortAllocation save_project_allocated_ports(const std::filesystem::path& project_dir,
                                            const PortAllocation& ports);
// Services needing ports, from project metadata (anything that is not an object: none).
std::vector<std::string> get_required_services_from_meta(const nlohmann::ordered_json& meta);
// The given services when they normalise to any; else those of project-meta.json; else the
// keys of the current allocation.
std::vector<std::string> resolve_project_required_services(
    const std::filesystem::path& project_dir,
    const std::optional<std::vector<std::string>>& services = std::nullopt);
// Aligns the project's ports with the services; returns the new allocation.
PortAllocation reconcile_project_ports(const std::string& project_id,
                                       const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& services);
// A fresh set of ports (requested ports by service are checked and taken first). Invalid
// requests and "no services" throw std::invalid_argument with the user message.
PortAllocation reallocate_project_ports(
    const std::string& project_id, const std::filesystem::path& project_dir,
    const std::optional<std::vector<std::string>>& services = std::nullopt,
    const std::map<std::string, int>& requested_ports = {});
// Removes the project's records from the index; allocated-ports.json stays.
void release_project_ports(const std::string& project_id,
                           const std::optional<std::filesystem::path>& project_dir = std::nullopt);

struct PortIndexRebuild {
  int count = 0;
  std::vector<std::string> warnings;
  int resolved_conflicts = 0;
};
// Rebuilds the index from every registered project's allocated-ports.json; a project whose data
// folder leads out of it is skipped with a warning.
PortIndexRebuild rebuild_global_port_index();

// Removes the project's records (owner match, plus every port its allocation file lists),
// except `keep`; saves when anything went. Called with the index lock held.
bool _clear_project_port_records(PortManager& manager, const std::string& project_id,
                                 const std::optional<std::filesystem::path>& project_dir,
                                 const std::set<int>& keep = {});

// The .env variables of the allocated services, ports as decimal text.
EnvMap build_project_port_env_values(const std::filesystem::path& project_dir);
// Writes the managed block into the project's env file; its path, or nullopt when nothing
// was written.
std::optional<std::filesystem::path> sync_project_port_env_file(
    const std::filesystem::path& project_dir, const std::string& file_name = ".env");
// A copy of `base` (of the process environment when absent or empty) plus the port
// variables of child processes.
EnvMap build_project_port_env(const std::filesystem::path& project_dir,
                              const std::optional<EnvMap>& base = std::nullopt);

}  // namespace quorvanel
