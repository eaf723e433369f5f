#include "backend/agents/cli_pid_registry.h"

#include "backend/utils/fs_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend/utils/file_lock.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::cli_pid_registry {
namespace {

auto pid_registry_log() {
  static auto l = get_logger("cli_runner");
  return l;
}

std::string registry_read_all(int fd) {
  std::string text;
  char buf[4096];
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::filesystem::path registry_path() { return data_dir() / "cli_pids.txt"; }

void register_pid(int pid) {
  try {
    auto lock = FileLock::acquire(registry_path(), LOCK_TIMEOUT);
    if (!lock) {
      pid_registry_log()->warn("注册 CLI PID 失败: 无法锁定 {}", registry_path().string());
      return;
    }
    if (::lseek(lock->fd(), 0, SEEK_END) < 0 || !write_all(lock->fd(), std::to_string(pid) + "\n"))
      pid_registry_log()->warn("注册 CLI PID 失败: {}", std::strerror(errno));
  } catch (const std::exception& e) {
    pid_registry_log()->warn("注册 CLI PID 失败: {}", e.what());
  }
}

void unregister_pid(int pid) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(registry_path(), ec)) return;
    auto lock = FileLock::acquire(registry_path(), LOCK_TIMEOUT);
    if (!lock) {
      pid_registry_log()->warn("注销 CLI PID 失败: 无法锁定 {}", registry_path().string());
      return;
    }
    const std::string wanted = std::to_string(pid);
    std::vector<std::string> kept;
    std::istringstream lines(registry_read_all(lock->fd()));
    for (std::string line; std::getline(lines, line);) {
      std::string entry = trim(line);
      if (!entry.empty() && entry != wanted) kept.push_back(entry);
    }
    std::string out;
    for (const auto& entry : kept) out += entry + "\n";
    if (::ftruncate(lock->fd(), 0) != 0 || ::lseek(lock->fd(), 0, SEEK_SET) < 0 || !write_all(lock->fd(), out))
      pid_registry_log()->warn("注销 CLI PID 失败: {}", std::strerror(errno));
  } catch (const std::exception& e) {
    pid_registry_log()->warn("注销 CLI PID 失败: {}", e.what());
  }
}

}  // namespace quorvanel::cli_pid_registry
