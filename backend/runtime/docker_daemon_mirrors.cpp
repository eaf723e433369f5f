#include "backend/runtime/docker_daemon_mirrors.h"

#include "backend/runtime/mirror_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void daemon_mirrors_fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void daemon_mirrors_sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces `path` with `data` through a synced temporary file beside it, with the mode and
// owner of the file it replaces (0644 and ours for a new one).
void daemon_mirrors_write_atomic(const fs::path& path, const std::string& data) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + random_hex(6) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) daemon_mirrors_fail("cannot create " + temp.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    daemon_mirrors_fail(what);
  };
  if (!write_all(fd, data)) fail("cannot write " + temp.string());
  if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    fail("cannot keep the owner of " + path.string());
  if (::fchmod(fd, existed ? (old.st_mode & 07777) : 0644) != 0) fail("cannot set the mode of " + temp.string());
  if (::fsync(fd) != 0) fail("cannot sync " + temp.string());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    daemon_mirrors_fail("cannot close " + temp.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    daemon_mirrors_fail("cannot replace " + path.string());
  }
  daemon_mirrors_sync_folder(path.parent_path());
}

std::string daemon_mirrors_join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

const std::vector<std::string>& default_docker_registry_mirrors() {
  static const std::vector<std::string> mirrors(mirror_services::kDockerRegistryMirrors.begin(),
                                                mirror_services::kDockerRegistryMirrors.end());
  return mirrors;
}

std::vector<fs::path> docker_daemon_config_candidates() {
#if defined(__APPLE__) || defined(_WIN32)
  return {home_dir() / ".docker" / "daemon.json"};
#else
  return {"/etc/docker/daemon.json"};
#endif
}

DockerMirrorMerge merge_docker_registry_mirrors(const std::optional<fs::path>& config_path,
                                                const std::optional<std::vector<std::string>>& mirrors) {
  const fs::path path = expand_user(config_path ? *config_path : docker_daemon_config_candidates().front());
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::optional<std::string> original;
  if (exists) {
    original = read_text_file(path);
    if (!original) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    auto parsed = parse_ordered_json(*original);
    if (!parsed) throw DockerDaemonConfigError("Docker daemon 配置不是合法 JSON: " + path.string());
    if (parsed->is_object()) config = std::move(*parsed);
  }
  std::vector<std::string> existing;
  if (auto it = config.find("registry-mirrors"); it != config.end() && it->is_array())
    for (const auto& entry : *it) existing.push_back(json_text(entry));

  std::vector<std::string> merged;
  std::set<std::string> taken;
  auto add = [&](const std::string& entry) {
    std::string text = trim(entry);
    if (!text.empty() && taken.insert(text).second) merged.push_back(std::move(text));
  };
  for (const auto& entry : existing) add(entry);
  for (const auto& entry : mirrors ? *mirrors : default_docker_registry_mirrors()) add(entry);

  DockerMirrorMerge result{.path = path, .mirrors = merged, .changed = merged != existing};
  if (result.changed || !exists) {
    config["registry-mirrors"] = merged;
    fs::create_directories(path.parent_path());
    if (original) write_file_atomic(path.string() + ".bak", *original, {.keep_existing_mode = true});
    daemon_mirrors_write_atomic(path, dump_pretty_newline(config));
  }
  return result;
}

int run_docker_mirror_setup(std::ostream& out, std::ostream& err) {
  try {
    DockerMirrorMerge result = merge_docker_registry_mirrors();
    out << (result.changed ? "已更新" : "已存在") << " Docker registry mirrors: " << daemon_mirrors_join(result.mirrors)
        << "\n";
    out << "配置文件: " << result.path.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvanel
