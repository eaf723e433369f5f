// desktop/src/toolkit/log.h: the host's logging facade (level filter plus one pluggable sink).
//
// Every record of the process goes through here: the host's own code, the window toolkit's
// libraries and the backend child's output (as raw text). Until a sink is installed every record
// is dropped.
//
// Threads: any thread (one lock guards the sink).
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string_view>

namespace quorvanel::hostlog {

// Most to least severe; a record passes when its rank is at most the maximum level's rank.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_text(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view message) = 0;
  // Text that already carries its own layout (the backend's output); written unchanged.
  virtual void write_raw(std::string_view text) = 0;
};

// Installs the process-wide sink; false (and nothing changes) when one is installed already.
bool set_sink(std::shared_ptr<Sink> sink);
void set_max_level(Level level);
// True when a sink is installed and `level` passes the maximum level.
bool enabled(Level level);

void log(Level level, std::string_view message);
void log_raw(std::string_view text);

template <class... A>
void error(fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Error)) log(Level::Error, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Warn)) log(Level::Warn, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Info)) log(Level::Info, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Debug)) log(Level::Debug, fmt::format(f, std::forward<A>(args)...));
}

// Removes the sink and the level so that a test can install its own; never used by the host.
void reset_for_testing();

}  // namespace quorvanel::hostlog
