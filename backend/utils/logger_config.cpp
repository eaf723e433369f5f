/*
 * Gives out named spdlog loggers that all write through one shared dist sink, to a rotating
 * app.log and optionally to standard output. Loggers may be created before setup_logging runs:
 * they already hold the shared sink, so they start to write once the first setup adds the real
 * sinks to it. Each sink formats its lines with ContextFormatter, which adds the current trace
 * context and keeps a message on one line. One mutex guards the logger table, the level and the
 * installed flag, while each sink has its own.
 */
#include "backend/utils/logger_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
namespace {

// Components whose routine lines are kept out of the log.
constexpr std::string_view kQuietLoggers[] = {"http.server", "http.access", "file_watcher",
                                              "http.client", "http.connection"};

// Matches whole names only: "http.server" is quiet, "http.server.x" is not.
bool is_quiet(std::string_view name) {
  return std::find(std::begin(kQuietLoggers), std::end(kQuietLoggers), name) !=
         std::end(kQuietLoggers);
}

// Appends `text` with every control character but the tab written as an escape (a line feed
// as the two characters \n, ESC as \x1b), so that nothing a message carries (a client's text, a
// decoded path, a tool's output) starts a line of its own that reads as an entry.
void append_one_line(spdlog::memory_buf_t& dest, std::string_view text) {
  for (char ch : text) {
    // As a signed char, the bytes of UTF-8 text would be negative and fall under 0x20; unsigned,
    // they are 0x80 or more and pass through unchanged.
    const auto u = static_cast<unsigned char>(ch);
    if ((u >= 0x20 && u != 0x7f) || ch == '\t') {
      dest.push_back(ch);
    } else if (ch == '\n') {
      dest.append(std::string_view("\\n"));
    } else if (ch == '\r') {
      dest.append(std::string_view("\\r"));
    } else {
      fmt::format_to(std::back_inserter(dest), "\\x{:02x}", u);
    }
  }
}

// Adds no line feed: ContextFormatter appends one for the sinks, and format_line returns the text
// without it.
void append_line(spdlog::memory_buf_t& dest, std::string_view logger_name,
                 spdlog::level::level_enum level, std::string_view message, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char tbuf[32];
  size_t n = std::strftime(tbuf, sizeof tbuf, "%Y-%m-%d %H:%M:%S", &tm);
  // Read while the line is formatted. spdlog::logger calls its sinks directly, so that happens on
  // the thread that logs.
  const auto& c = trace_context::current();
  fmt::format_to(std::back_inserter(dest), "{} [{}] {} [", std::string_view(tbuf, n),
                 logger_config::level_name(level), logger_name);
  const std::string_view context[] = {c.project_id, c.agent_type,  c.session_id,  c.trace_id,
                                      c.window_id,  c.task_type,   c.runner_mode, c.source};
  // Empty fields keep their slash, so there are always seven and a field is found by position;
  // with no context at all the part reads [///////].
  for (size_t i = 0; i < std::size(context); ++i) {
    if (i > 0) dest.push_back('/');
    append_one_line(dest, context[i]);
  }
  dest.append(std::string_view("]: "));
  append_one_line(dest, message);
}

class ContextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto secs = std::chrono::system_clock::to_time_t(msg.time);
    append_line(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                std::string_view(msg.payload.data(), msg.payload.size()), secs);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ContextFormatter>();
  }
};

// app.log with size rotation: before a line that would make the file reach the limit,
// app.log.2 -> .3, .1 -> .2, app.log -> .1. Written with O_APPEND, close-on-exec.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, uint64_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  // base_sink calls this with its mutex held, so fd_ and size_ need no lock of their own. While
  // the file cannot be opened, lines are dropped here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (fd_ < 0) return;
    // With a limit of 100 and 90 bytes in the file, a 10-byte line rotates first. An empty file
    // never rotates, so a line longer than the limit is still written, and a limit of 0 turns
    // rotation off.
    if (max_bytes_ > 0 && size_ + buf.size() >= max_bytes_ && size_ > 0) rotate();
    // Asked again because rotate() closes the descriptor and its reopening may fail.
    if (fd_ < 0) return;
    ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n > 0) size_ += static_cast<uint64_t>(n);
  }
  void flush_() override {}

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st{};
    // Starts from the size on disk, so a file left by an earlier run counts towards the limit.
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // The descriptor would follow the renamed file, so it is closed first and the path opened anew
  // at the end.
  void rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    auto name = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(name(backups_), ec);
    // Runs from the highest number down so that no backup is overwritten: with 3 backups .3 is
    // removed, .2 becomes .3, then .1 becomes .2. With 0 backups the loop does nothing and app.log
    // itself is deleted below.
    for (int i = backups_ - 1; i >= 1; --i) {
      if (std::filesystem::exists(name(i), ec)) std::filesystem::rename(name(i), name(i + 1), ec);
    }
    if (backups_ > 0) std::filesystem::rename(path_, name(1), ec);
    else std::filesystem::remove(path_, ec);
    open();
  }

  std::filesystem::path path_;
  uint64_t max_bytes_;
  int backups_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    size_t off = 0;
    // write may take only part of the line, so it goes on from `off`; on an error the rest of the
    // line is given up instead of looping for ever.
    while (off < buf.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buf.data() + off, buf.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  void flush_() override {}
};

// `mu` guards `loggers`, `level` and `installed`; `dist` is the _mt kind and locks itself when
// loggers write through it.
struct LogState {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  bool installed = false;
};

LogState& log_state() {
  static LogState* s = new LogState();  // never destroyed: loggers may run during exit
  return *s;
}

// Relies on spdlog's levels rising with severity: a quiet logger at debug or info is held at warn,
// and a stricter level such as err stays.
spdlog::level::level_enum effective_level(std::string_view name, spdlog::level::level_enum level) {
  if (is_quiet(name)) return std::max(level, spdlog::level::warn);
  return level;
}

// Tests by doing: it creates the directory and opens app.log for appending, so a directory that
// passes is left with that file in it.
bool can_append(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return false;
  int fd = ::open((dir / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// One logger per name for the life of the process. A new one takes the level of the latest
// setup_logging call, or info before the first.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_level(effective_level(name, s.level));
  s.loggers.emplace(name, logger);
  return logger;
}

namespace logger_config {

// Case does not matter, and an unknown word gives info.
spdlog::level::level_enum parse_level(std::string_view text) {
  std::string up = to_upper(text);
  if (up == "DEBUG") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  if (up == "CRITICAL") return spdlog::level::critical;
  return spdlog::level::info;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "INFO";
  }
}

// The first directory that can be appended to wins: the environment variable's, then the data
// directory, then the temporary one. The current directory is the last resort and is not tested.
std::filesystem::path resolve_log_file() {
  std::vector<std::filesystem::path> candidates;
  if (const char* d = std::getenv("KELVORY_DESKTOP_LOG_DIR")) {
    std::string v = d;
    auto b = v.find_first_not_of(" \t\r\n");
    auto e = v.find_last_not_of(" \t\r\n");
    // A value of blanks only adds no candidate.
    if (b != std::string::npos) candidates.emplace_back(v.substr(b, e - b + 1));
  }
  candidates.push_back(data_dir() / "logs");
  candidates.push_back(std::filesystem::temp_directory_path() / "Quorvanel" / "logs");
  for (const auto& dir : candidates) {
    if (can_append(dir)) return dir / "app.log";
  }
  std::error_code ec;
  return std::filesystem::current_path(ec) / "app.log";
}

// Each call reads LOG_LEVEL and applies it to existing loggers too, but only the first adds sinks;
// later `options` have no effect until reset_logging_for_tests.
spdlog::level::level_enum setup_logging(const Options& options) {
  const char* env = std::getenv("LOG_LEVEL");
  auto level = parse_level(env ? env : "INFO");
  auto& s = log_state();
  std::filesystem::path file;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    s.level = level;
    for (auto& [name, logger] : s.loggers) logger->set_level(effective_level(name, level));
    if (!s.installed) {
      s.installed = true;
      first = true;
      if (options.console) {
        auto console = std::make_shared<StdoutSink>();
        console->set_formatter(std::make_unique<ContextFormatter>());
        s.dist->add_sink(console);
      }
      // Runs with `s.mu` held, so nothing called from here may call get_logger.
      file = resolve_log_file();
      auto rotating = std::make_shared<RotatingFileSink>(file, options.max_bytes, options.backups);
      rotating->set_formatter(std::make_unique<ContextFormatter>());
      s.dist->add_sink(rotating);
    }
  }
  // get_logger takes `s.mu`, which is not recursive, so this line has to wait until the block
  // above has released it.
  if (first) {
    get_logger("logger_config")
        ->info("日志系统已初始化，级别: {}, 日志文件: {}", level_name(level), file.string());
  }
  return level;
}

std::string format_line(std::string_view logger_name, spdlog::level::level_enum level,
                        std::string_view message) {
  spdlog::memory_buf_t buf;
  append_line(buf, logger_name, level, message,
              std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  return std::string(buf.data(), buf.size());
}

// Keeps the loggers and their levels. What they log goes nowhere until the next setup_logging adds
// new sinks to the same `dist`.
void reset_logging_for_tests() {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  s.dist->set_sinks({});
  s.installed = false;
}

}  // namespace logger_config
}  // namespace quorvanel
