// backend/utils/logger_config.h: the backend's log outputs and line layout.
//
// Line: "2026-01-02 03:04:05 [INFO] name [p/a/s/t/w/k/m/src]: message", the bracketed
// fields read from the writer's trace context. Console (stdout) and app.log share it.
//
// Threads: any thread: one lock guards the outputs and the logger table, and each line is written
// by the thread that logs it (stdout and app.log, synchronously).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvanel {

// The named logger, attached to the outputs set up by setup_logging (lines logged before
// set-up go nowhere). Cheap after the first call for a name.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// A source file's logger, looked up by name on its first use and kept: declared once at
// namespace scope, `const NamedLogger area_log{"area"};`, and used as `area_log()->info(...)`.
// Threads: any thread.
class NamedLogger {
 public:
  explicit constexpr NamedLogger(const char* name) : name_(name) {}
  NamedLogger(const NamedLogger&) = delete;
  NamedLogger& operator=(const NamedLogger&) = delete;

  std::shared_ptr<spdlog::logger> operator()() const {
    std::call_once(once_, [this] { logger_ = get_logger(name_); });
    return logger_;
  }

 private:
  const char* name_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<spdlog::logger> logger_;
};

namespace logger_config {

inline constexpr uint64_t kMaxLogBytes = 20000000;
inline constexpr int kLogBackups = 3;

// LOG_LEVEL (default INFO) mapped to a level; anything unknown is INFO.
spdlog::level::level_enum parse_level(std::string_view text);
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(spdlog::level::level_enum level);

// The first usable app.log location (KELVORY_DESKTOP_LOG_DIR, ~/.kelvory/logs,
// <tmp>/Quorvanel/logs), else app.log in the working folder.
std::filesystem::path resolve_log_file();

struct Options {
  uint64_t max_bytes = kMaxLogBytes;
  int backups = kLogBackups;
  bool console = true;
};

// Installs the console and file outputs once (later calls only re-read the level)
// and returns the level in force.
spdlog::level::level_enum setup_logging(const Options& options = {});

// The formatted line for a message, as it would be written (without the line end).
std::string format_line(std::string_view logger_name, spdlog::level::level_enum level,
                        std::string_view message);

// Removes every output (tests).
void reset_logging_for_tests();

}  // namespace logger_config
}  // namespace quorvanel
