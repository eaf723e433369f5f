// desktop/src/main/file_log.cpp
#include "desktop/src/main/file_log.h"
#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;

namespace {

// Formats log records and appends them to one file whose path is process-wide state behind a
// mutex. Installation fixes the path first and hands over the sink second; until a path is set, an
// append returns without writing. Each append copies the path under the lock and does its file
// work outside it, so a slow disk does not hold up other readers of the path.
std::mutex g_path_mutex;
std::optional<fs::path> g_path;

void append_to_log(std::string_view text) {
  auto path = log_file_path();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)quorvanel::write_all(fd, text);
  ::close(fd);
}

}  // namespace

std::optional<fs::path> log_file_path() {
  std::lock_guard lock(g_path_mutex);
  return g_path;
}

std::string format_log_line(hostlog::Level level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast truncates toward zero, so a time before 1970 needs a step back: -0.5 s casts to 0,
  // becomes -1 and leaves 500 ms instead of a negative count.
  if (secs > when) secs -= seconds(1);
  auto millis = duration_cast<milliseconds>(when - secs).count();
  time_t t = system_clock::to_time_t(secs);
  tm local{};
  ::localtime_r(&t, &local);
  char stamp[64];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 40);
  line += '[';
  line.append(stamp, n);
  char ms[8];
  ::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
  line += ms;
  line += "] [";
  line += hostlog::level_text(level);
  line += "] ";
  line.append(message);
  line += '\n';
  return line;
}

void FileLogger::write(hostlog::Level level, std::string_view message) {
  if (!hostlog::enabled(level)) return;
  append_to_log(format_log_line(level, message, std::chrono::system_clock::now()));
}

void FileLogger::write_raw(std::string_view text) { append_to_log(text); }

void install_file_log(const toolkit::AppHandle& app) {
  auto logs = app.path().app_log_dir();
  fs::path dir = logs ? *logs : platform::temp_dir();
  fs::path file = dir / kHostLogFileName;
  (void)platform::create_dirs(file.parent_path());
  {
    std::lock_guard lock(g_path_mutex);
    // A second install keeps the first path, although its own folder has been created by now.
    if (!g_path) g_path = file;
  }
  // The level changes only when set_sink reports success.
  if (hostlog::set_sink(std::make_shared<FileLogger>())) hostlog::set_max_level(hostlog::Level::Info);
}

void reset_file_log_for_testing() {
  {
    std::lock_guard lock(g_path_mutex);
    g_path.reset();
  }
  hostlog::reset_for_testing();
}

}  // namespace quorvanel::desktop
