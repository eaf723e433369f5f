// backend/foundation/ports/compose_ports.h: the Compose operations of the port manager: the host
// ports a Compose file publishes (with the project's port variables resolved), the process
// that listens on a port, and the start-up conflict report.
//
// PortManager inherits them; they read the manager's in-memory index through the two hooks
// below (the caller reloads the index first). They never throw: an unreadable or invalid
// Compose file gives the ports found so far, a failed process lookup gives nullopt, a failed
// Docker check false. get_port_pid and is_docker_pid start one short child process each.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

using EnvMap = std::map<std::string, std::string>;

// One record of the conflict report of check_startup_port_conflicts.
struct PortConflict {
  int port = 0;
  std::optional<int> pid;
  bool is_own_docker = false;
  bool is_docker = false;
  std::string error;
};
struct PortConflictReport {
  bool ok = true;
  std::vector<PortConflict> conflicts;
  // {"ok": ..., "conflicts": [{"port", "pid", "is_own_docker", "is_docker", "error"}]}
  nlohmann::ordered_json to_json() const;
};

class ComposePortChecks {
 public:
  // Published host ports of a Compose file, in file order, repeats included; with a project
  // folder, port variables are resolved with that project's values. Never throws.
  std::vector<int> get_compose_host_ports(
      const std::filesystem::path& compose_file,
      const std::optional<std::filesystem::path>& project_dir = std::nullopt) const;
  static std::string _extract_host_port_str(const std::string& entry);
  static std::optional<int> _resolve_env_port(const std::string& expression, const EnvMap& values);
  static EnvMap _load_env_values_for_compose(const std::filesystem::path& project_dir);
  // The process listening on a TCP port, or nullopt.
  std::optional<int> get_port_pid(int port) const;
  bool is_docker_pid(int pid) const;
  // Published host ports that are taken, and by whom. Reads owners from the in-memory index.
  PortConflictReport check_startup_port_conflicts(
      const std::filesystem::path& compose_file,
      const std::optional<std::string>& project_id = std::nullopt,
      const std::optional<std::string>& project_dir_name = std::nullopt,
      const std::optional<std::filesystem::path>& project_dir = std::nullopt) const;

  // What the checks read of the index: the bind test and a port's record (null when none).
  virtual bool is_port_available(int port) const = 0;
  virtual nlohmann::ordered_json get_port_info(int port) const = 0;

 protected:
  ComposePortChecks() = default;
  ~ComposePortChecks() = default;
};

}  // namespace quorvanel
