#include "backend/utils/stale_temp_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>

#include "backend/utils/fs_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// Leeway when comparing a process's start with a file's time: the boot time is known to the
// second only, a start to the clock tick.
constexpr double kStartTimeMargin = 2.0;

struct TempWriterProcess {
  bool zombie = false;
  std::optional<double> started;  // seconds since the epoch
};

// Seconds since the epoch at boot, from /proc/stat; nullopt when unknown.
std::optional<double> boot_time_seconds() {
  auto text = read_text_file("/proc/stat");
  if (!text) return std::nullopt;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(text->substr(at + 7));
  } catch (...) {
    return std::nullopt;
  }
}

// State and start time from /proc/<pid>/stat (fields 3 and 22; the name in field 2 may hold
// spaces and parentheses, so fields are counted after its last ')').
TempWriterProcess temp_writer_process(pid_t pid, std::optional<double> booted) {
  TempWriterProcess info;
  auto text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return info;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return info;
  std::vector<std::string> fields;  // fields[0] is field 3
  size_t pos = close + 1;
  while (pos < text->size() && fields.size() < 20) {
    size_t start = text->find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = text->find(' ', start);
    if (end == std::string::npos) end = text->size();
    fields.push_back(text->substr(start, end - start));
    pos = end;
  }
  if (!fields.empty()) info.zombie = fields[0] == "Z" || fields[0] == "X";
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (fields.size() >= 20 && booted && ticks > 0) {
    try {
      info.started = *booted + static_cast<double>(std::stoull(fields[19])) / static_cast<double>(ticks);
    } catch (...) {
    }
  }
  return info;
}

// True when the file's writer is surely gone (see the header for the rule).
bool writer_gone(pid_t pid, const struct stat& st, const StaleTempOptions& options, std::optional<double> booted) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  TempWriterProcess info = temp_writer_process(pid, booted);
  if (info.zombie) return true;
  if (info.started && *info.started > written + kStartTimeMargin) return true;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - written > static_cast<double>(options.live_writer_age.count());
}

}  // namespace

bool temp_writer_gone(int pid, const fs::path& path, const StaleTempOptions& options) {
  struct stat st{};
  if (pid <= 0 || ::lstat(path.c_str(), &st) != 0) return false;
  return writer_gone(pid, st, options, boot_time_seconds());
}

StaleTempResult remove_stale_temp_files(const fs::path& root, const StaleTempOptions& options) {
  StaleTempResult result;
  const auto booted = boot_time_seconds();
  size_t seen = 0;
  // Breadth first, so the top folder's files (the settings, the registries) come first.
  std::deque<std::pair<fs::path, int>> folders{{root, 0}};
  while (!folders.empty()) {
    auto [dir, depth] = std::move(folders.front());
    folders.pop_front();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen > options.max_entries) {
        result.truncated = true;
        return result;
      }
      const fs::path& path = it->path();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth < options.max_depth) folders.emplace_back(path, depth + 1);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      auto name = parse_atomic_temp_name(path.filename().native());
      if (!name) continue;
      if (writer_gone(name->pid, st, options, booted) && ::unlink(path.c_str()) == 0) {
        result.removed.push_back(path);
      } else {
        ++result.kept;
      }
    }
  }
  return result;
}

}  // namespace quorvanel
