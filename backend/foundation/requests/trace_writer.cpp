#include "backend/foundation/requests/trace_writer.h"

#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> trace_writer_log() {
  static auto instance = get_logger("trace_service");
  return instance;
}

struct TraceLine {
  std::string file;
  std::string text;
};

// The writer thread's own state: its open files and its logger.
struct TraceWriterThreadState {
  struct OpenFile {
    int fd = -1;
    uint64_t last_use = 0;
  };

  explicit TraceWriterThreadState(size_t max_open)
      : max_open_files(max_open == 0 ? 1 : max_open), log(trace_writer_log()) {}
  ~TraceWriterThreadState() { close_all(); }
  TraceWriterThreadState(const TraceWriterThreadState&) = delete;
  TraceWriterThreadState& operator=(const TraceWriterThreadState&) = delete;

  bool has_open_files() const { return !files.empty(); }

  void close_all() {
    for (auto& [path, f] : files) ::close(f.fd);
    files.clear();
  }

  void close_file(const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return;
    ::close(it->second.fd);
    files.erase(it);
  }

  // The open descriptor of `path` (opened, with its folders, when needed); -1 with errno set.
  int descriptor(const std::string& path) {
    auto it = files.find(path);
    if (it != files.end()) {
      struct stat st{};
      // Removed since it was opened (an old day cleaned up, a folder deleted): open afresh.
      if (::fstat(it->second.fd, &st) == 0 && st.st_nlink > 0) {
        it->second.last_use = ++clock;
        return it->second.fd;
      }
      ::close(it->second.fd);
      files.erase(it);
    }
    if (files.size() >= max_open_files) {
      auto oldest = files.begin();
      for (auto f = files.begin(); f != files.end(); ++f)
        if (f->second.last_use < oldest->second.last_use) oldest = f;
      ::close(oldest->second.fd);
      files.erase(oldest);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
      // The file's folder and the one above it, no further: a removed base folder stays gone.
      const fs::path folder = fs::path(path).parent_path();
      std::error_code ec;
      if (!folder.empty()) {
        fs::create_directory(folder.parent_path(), ec);
        fs::create_directory(folder, ec);
      }
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0) return -1;
    files.emplace(path, OpenFile{fd, ++clock});
    return fd;
  }

  // Appends the batch, one write per file; answers the number of lines lost to errors.
  uint64_t write_batch(const std::deque<TraceLine>& batch) {
    struct Group {
      const std::string* file;
      std::string text;
      uint64_t lines = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& line : batch) {
      auto [it, fresh] = index.try_emplace(line.file, groups.size());
      if (fresh) groups.push_back({&line.file, {}, 0});
      Group& g = groups[it->second];
      g.text += line.text;
      ++g.lines;
    }
    uint64_t lost = 0;
    for (const auto& g : groups) {
      int fd = descriptor(*g.file);
      if (fd >= 0 && write_all(fd, g.text)) continue;
      int err = errno;
      if (fd >= 0) close_file(*g.file);
      lost += g.lines;
      log_failure(*g.file, err);
    }
    return lost;
  }

  void log_failure(const std::string& file, int err) {
    try {
      log->debug("Failed to append trace events to {}: {}", file, std::strerror(err));
    } catch (...) {
    }
  }

  const size_t max_open_files;
  std::shared_ptr<spdlog::logger> log;  // held, so the thread never outlives its logger
  std::unordered_map<std::string, OpenFile> files;
  uint64_t clock = 0;
  // Drops reported so far and when the last warning went out.
  uint64_t reported_drops = 0;
  std::chrono::steady_clock::time_point last_warning{};
};

}  // namespace

struct TraceWriter::Impl {
  explicit Impl(TraceWriterOptions o) : options_(o) {}
  bool append(std::string file, std::string line) noexcept;
  bool flush(std::chrono::milliseconds timeout);
  bool stop(std::chrono::milliseconds timeout);
  TraceWriterStats stats() const;
  void run();

  const TraceWriterOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // lines queued, or stop requested
  std::condition_variable written_cv_;  // `written_` advanced
  std::deque<TraceLine> queue_;         // guarded by mu_
  size_t queued_bytes_ = 0;             // guarded by mu_
  uint64_t appended_ = 0;               // guarded by mu_
  uint64_t written_ = 0;                // guarded by mu_
  uint64_t dropped_ = 0;                // guarded by mu_
  uint64_t failed_ = 0;                 // guarded by mu_
  bool waiting_ = false;                // guarded by mu_: the thread waits for lines
  bool running_ = false;                // guarded by mu_: the thread has not decided to end
  bool stop_requested_ = false;         // guarded by mu_
  std::thread thread_;                  // guarded by mu_
};

TraceWriter::TraceWriter(TraceWriterOptions options) : impl_(std::make_unique<Impl>(options)) {}

TraceWriter::~TraceWriter() { impl_->stop(std::chrono::milliseconds::max()); }

bool TraceWriter::append(std::string file, std::string line) noexcept {
  return impl_->append(std::move(file), std::move(line));
}
bool TraceWriter::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }
bool TraceWriter::stop(std::chrono::milliseconds timeout) { return impl_->stop(timeout); }
TraceWriterStats TraceWriter::stats() const { return impl_->stats(); }

bool TraceWriter::Impl::append(std::string file, std::string line) noexcept {
  try {
    std::unique_lock lk(mu_);
    if (queue_.size() >= options_.max_queued_lines || queued_bytes_ + line.size() > options_.max_queued_bytes) {
      ++dropped_;
      return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back({std::move(file), std::move(line)});
    ++appended_;
    if (!running_) {
      // A thread that ended on its own (stop() took and joined the thread of a full stop).
      if (thread_.joinable()) thread_.join();
      stop_requested_ = false;
      thread_ = std::thread([this] { run(); });
      running_ = true;
    }
    // Only a waiting thread needs the wake-up (a system call on this, the caller's, thread).
    const bool wake = waiting_;
    lk.unlock();
    if (wake) work_cv_.notify_one();
    return true;
  } catch (...) {
    // No memory or no thread: the line stays queued (or was never taken) for a later start.
    return false;
  }
}

bool TraceWriter::Impl::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const uint64_t target = appended_;
  auto done = [&] { return written_ >= target; };
  if (timeout == std::chrono::milliseconds::max()) {
    written_cv_.wait(lk, done);
    return true;
  }
  return written_cv_.wait_for(lk, timeout, done);
}

bool TraceWriter::Impl::stop(std::chrono::milliseconds timeout) {
  const bool flushed = flush(timeout);
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    // Not flushed: the thread ends by itself once its queue is empty.
    stop_requested_ = true;
    if (flushed) finished = std::move(thread_);
  }
  work_cv_.notify_all();
  if (finished.joinable()) finished.join();
  return flushed;
}

TraceWriterStats TraceWriter::Impl::stats() const {
  std::lock_guard lk(mu_);
  return {appended_, written_, dropped_, failed_, queue_.size()};
}

void TraceWriter::Impl::run() {
  TraceWriterThreadState state(options_.max_open_files);
  auto report_drops = [&](uint64_t dropped_now, bool force) {
    if (dropped_now == state.reported_drops) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && state.last_warning != std::chrono::steady_clock::time_point{} &&
        now - state.last_warning < options_.drop_warning_interval)
      return;
    try {
      state.log->warn("Trace queue full: {} trace events dropped", dropped_now - state.reported_drops);
    } catch (...) {
    }
    state.reported_drops = dropped_now;
    state.last_warning = now;
  };
  auto has_work = [&] { return !queue_.empty() || stop_requested_; };

  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stop_requested_) break;
      waiting_ = true;
      if (!state.has_open_files()) {
        work_cv_.wait(lk, has_work);
        waiting_ = false;
      } else if (!work_cv_.wait_for(lk, options_.idle_close, has_work)) {
        waiting_ = false;
        uint64_t dropped_now = dropped_;
        lk.unlock();
        state.close_all();
        report_drops(dropped_now, false);
        lk.lock();
      } else {
        waiting_ = false;
      }
      continue;
    }
    if (!stop_requested_ && options_.gather_delay.count() > 0 && queue_.size() < options_.max_queued_lines / 2) {
      // Lines that come meanwhile join this batch, and their appends wake no one.
      lk.unlock();
      std::this_thread::sleep_for(options_.gather_delay);
      lk.lock();
    }
    std::deque<TraceLine> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const uint64_t dropped_now = dropped_;
    lk.unlock();
    const uint64_t lost = state.write_batch(batch);
    const uint64_t count = batch.size();
    batch.clear();
    report_drops(dropped_now, false);
    lk.lock();
    written_ += count;
    failed_ += lost;
    written_cv_.notify_all();
  }
  running_ = false;
  const uint64_t dropped_now = dropped_;
  lk.unlock();
  state.close_all();
  report_drops(dropped_now, true);
}

}  // namespace quorvanel
