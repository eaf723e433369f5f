// desktop/src/main/file_log.h: the host's one log sink, the file desktop-host.log.
//
// Threads: install_file_log() on the main thread (the set-up hook); FileLogger and log_file_path()
// from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

inline constexpr const char* kHostLogFileName = "desktop-host.log";

// Appends each record as one line "[local time] [LEVEL] message\n", opening and closing the
// file for every line (nothing is held open, so the file may be moved aside at any time).
// Write failures are dropped silently.
class FileLogger : public hostlog::Sink {
 public:
  void write(hostlog::Level level, std::string_view message) override;
  void write_raw(std::string_view text) override;
};

// Chooses the log folder (the toolkit's application log folder, else the system temporary
// folder itself), creates it, fixes the file path (first setting wins), installs FileLogger and
// sets the maximum level to INFO. Cannot fail.
void install_file_log(const toolkit::AppHandle& app);

// The process-wide log file path, once install_file_log has set it.
std::optional<std::filesystem::path> log_file_path();

// "[2025-03-01 09:04:05.123] [INFO] setup started\n" for the given local time.
std::string format_log_line(hostlog::Level level, std::string_view message,
                            std::chrono::system_clock::time_point when);

// Clears the path and the sink; lets a test install the log again.
void reset_file_log_for_testing();

}  // namespace quorvanel::desktop
