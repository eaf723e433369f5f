// backend/runtime/docker_daemon_mirrors.h: adding public registry mirrors to the Docker daemon's
// configuration without removing the user's own, run by the Docker install plans after
// Docker was installed.
//
// The merged `registry-mirrors` list is the user's entries (in their order) followed by the
// defaults, each trimmed, without empty or repeated texts. The file is rewritten only when the
// list changed or the file did not exist; every other key stays as it was. A rewrite is
// atomic (a temporary file in the same folder, synced, renamed over the file, the folder
// synced), keeps the file's mode and owner, and leaves the previous content beside it as
// "daemon.json.bak". A file that is not valid JSON fails with "Docker daemon 配置不是合法
// JSON: {path}" and is left untouched.
//
// Threads: any thread but the event loop (file system).
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanel {

class DockerDaemonConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two public registry mirrors added by default.
const std::vector<std::string>& default_docker_registry_mirrors();

// The daemon configuration file of this system: ~/.docker/daemon.json on macOS and Windows,
// /etc/docker/daemon.json elsewhere. The first is the one used.
std::vector<std::filesystem::path> docker_daemon_config_candidates();

struct DockerMirrorMerge {
  std::filesystem::path path;
  std::vector<std::string> mirrors;
  bool changed = false;
};

// Merges `mirrors` (nullopt: the defaults) into the file (nullopt: the first candidate; "~"
// expanded). Throws DockerDaemonConfigError, or std::system_error when the write fails.
DockerMirrorMerge merge_docker_registry_mirrors(const std::optional<std::filesystem::path>& config_path = std::nullopt,
                                                const std::optional<std::vector<std::string>>& mirrors = std::nullopt);

// The mirror setup entry: merges the defaults into the default file and prints
// "{已更新|已存在} Docker registry mirrors: {a, b}" and "配置文件: {path}"; 0, or 1 with the
// failure on `err`.
int run_docker_mirror_setup(std::ostream& out, std::ostream& err);

}  // namespace quorvanel
