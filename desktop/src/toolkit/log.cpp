// desktop/src/toolkit/log.cpp
#include "desktop/src/toolkit/log.h"

#include <atomic>
#include <mutex>

namespace quorvanel::hostlog {
namespace {

// Drops or forwards log records: a record passes the level test first and then goes to the one
// process-wide sink, if there is one. The mutex guards only the sink pointer, while the level is
// atomic and is read without a lock. Raw text skips the level test.
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<int> g_max_level{0};  // 0: nothing passes

// Hands out a copy of the pointer, so the sink writes outside the lock and stays alive even if
// reset_for_testing drops it meanwhile.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

const char* level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) return false;
  g_sink = std::move(sink);
  return true;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(); }

void log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  if (auto sink = current_sink()) sink->write(level, message);
}

void log_raw(std::string_view text) {
  if (auto sink = current_sink()) sink->write_raw(text);
}

void reset_for_testing() {
  std::lock_guard lock(g_sink_mutex);
  g_sink.reset();
  g_max_level.store(0);
}

}  // namespace quorvanel::hostlog
