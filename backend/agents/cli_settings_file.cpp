#include "backend/agents/cli_settings_file.h"

#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "backend/utils/stale_temp_files.h"

namespace quorvanel {
namespace {

constexpr std::string_view kSessionFileSuffix = ".json";
constexpr std::string_view kSessionFileKinds[] = {"quorvanel-cli-settings-", "quorvanel-cli-mcp-"};

std::filesystem::path session_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::filesystem::path write_session_file(std::string_view kind, std::string_view text) {
  std::string name = (session_temp_dir() / (std::string(kind) + std::to_string(::getpid()) + "-XXXXXX")).string() +
                     std::string(kSessionFileSuffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps creates the file exclusively with mode 0600.
  int fd = ::mkostemps(buf.data(), static_cast<int>(kSessionFileSuffix.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the CLI session file");
  std::filesystem::path path = buf.data();
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw std::system_error(err, std::generic_category(), "cannot write the CLI session file");
  }
  ::close(fd);
  return path;
}

// The writer's pid of a session file's name; 0 for any other name.
int session_file_writer(const std::string& name) {
  if (name.size() <= kSessionFileSuffix.size() || !name.ends_with(kSessionFileSuffix)) return 0;
  for (std::string_view kind : kSessionFileKinds) {
    if (!name.starts_with(kind)) continue;
    std::string_view rest(name);
    rest.remove_prefix(kind.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') return 0;
    // "-XXXXXX.json": the six characters mkostemps chose.
    if (std::string_view(end + 1).size() != 6 + kSessionFileSuffix.size()) return 0;
    return pid;
  }
  return 0;
}

}  // namespace

CliSettingsFile::CliSettingsFile(std::string_view settings, std::string_view mcp_servers) {
  if (!settings.empty()) path_ = write_session_file(kSessionFileKinds[0], settings);
  try {
    if (!mcp_servers.empty()) mcp_path_ = write_session_file(kSessionFileKinds[1], mcp_servers);
  } catch (...) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
    throw;
  }
}

CliSettingsFile::~CliSettingsFile() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
  if (!mcp_path_.empty()) std::filesystem::remove(mcp_path_, ec);
}

std::vector<std::filesystem::path> remove_stale_cli_session_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  const std::filesystem::path folder = dir.empty() ? session_temp_dir() : dir;
  std::error_code ec;
  size_t seen = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end && ++seen <= 100000; it.increment(ec)) {
    const int pid = session_file_writer(it->path().filename().string());
    if (pid <= 0) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (temp_writer_gone(pid, it->path())) {
      std::error_code remove_ec;
      if (std::filesystem::remove(it->path(), remove_ec)) removed.push_back(it->path());
    }
  }
  return removed;
}

}  // namespace quorvanel
