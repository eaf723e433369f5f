#include "backend/foundation/stores/agent_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

std::mutex& lock_for(const std::string& path_text) {
  static std::mutex registry_mu;
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& slot = (*locks)[path_text];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void append_line(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  if (!write_all(fd, line)) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "write " + path.string());
  }
  ::close(fd);
}

// Keeps the last `keep` bytes, starting after the first line end in them.
void trim_to_tail(const fs::path& path, uint64_t size, uint64_t keep) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  std::string tail(static_cast<size_t>(std::min(keep, size)), '\0');
  off_t start = static_cast<off_t>(size - tail.size());
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  size_t nl = tail.find('\n');
  std::string rest = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
  write_file_atomic(path, rest, {.keep_existing_mode = true, .fsync = false});
}

template <class J>
void write_log_entry(const fs::path& path, const J& entry, const AgentLogLimits& limits) {
  std::lock_guard lock(lock_for(path.string()));
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  append_line(path, dump_line(entry) + "\n");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    get_logger("agent_log_writer")
        ->debug("Failed to check agent log size for trimming: {}", std::strerror(errno));
    return;
  }
  if (static_cast<uint64_t>(st.st_size) <= limits.max_bytes) return;
  try {
    trim_to_tail(path, static_cast<uint64_t>(st.st_size), limits.keep_bytes);
  } catch (const std::exception& e) {
    get_logger("agent_log_writer")->debug("Failed to trim agent log {}: {}", path.string(), e.what());
  }
}

}  // namespace

void write_agent_log(const fs::path& path, const nlohmann::ordered_json& entry, const AgentLogLimits& limits) {
  write_log_entry(path, entry, limits);
}

void write_agent_log(const fs::path& path, const nlohmann::json& entry, const AgentLogLimits& limits) {
  write_log_entry(path, entry, limits);
}

}  // namespace quorvanel
