#include "backend/foundation/requests/trace_writer.h"

#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

const NamedLogger trace_writer_log{"trace_service"};

struct TraceLine {
  std::string file;
  std::string text;
  bool counted = true;
};

// The counted files of one folder, oldest first, with their sizes.
struct TraceFolderBudget {
  std::deque<std::string> files;
  std::unordered_map<std::string, uint64_t> bytes;
  uint64_t total_bytes = 0;
};

// The writer thread's own state: its open files and its logger.
struct TraceWriterThreadState {
  struct OpenFile {
    int fd = -1;
    uint64_t last_use = 0;
  };

  TraceWriterThreadState(size_t max_open, const std::atomic<size_t>& max_files, const std::atomic<uint64_t>& max_bytes)
      : max_open_files(max_open == 0 ? 1 : max_open),
        max_folder_files(max_files),
        max_folder_bytes(max_bytes),
        log(trace_writer_log()) {}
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
  int descriptor(const std::string& path, bool counted) {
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
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool fresh = fd < 0 && errno == ENOENT;
    if (fresh && counted) make_room_for_file(path);
    if (fresh) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
    if (fresh && counted) folder_budget(path).files.push_back(path);
    return fd;
  }

  // The budget of the file's folder; the folder's ".jsonl" files are read once, when it is first
  // met (only the newest two folders are kept in mind: a day folder and the one before it).
  TraceFolderBudget& folder_budget(const std::string& path) {
    const std::string folder = fs::path(path).parent_path().string();
    auto it = budgets.find(folder);
    if (it != budgets.end()) return it->second;
    if (budgets.size() >= 2) {
      auto oldest = budgets.begin();
      for (auto b = budgets.begin(); b != budgets.end(); ++b)
        if (b->first < oldest->first) oldest = b;
      budgets.erase(oldest);
    }
    TraceFolderBudget& budget = budgets[folder];
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
      std::error_code entry_ec;
      if (!entry->is_regular_file(entry_ec) || entry->path().extension() != ".jsonl") continue;
      found.emplace_back(entry->last_write_time(entry_ec), entry->path().string());
      budget.bytes[entry->path().string()] = entry->file_size(entry_ec);
    }
    std::sort(found.begin(), found.end());
    for (auto& [time, name] : found) {
      budget.total_bytes += budget.bytes[name];
      budget.files.push_back(std::move(name));
    }
    return budget;
  }

  void remove_oldest(TraceFolderBudget& budget) {
    const std::string victim = std::move(budget.files.front());
    budget.files.pop_front();
    auto size = budget.bytes.find(victim);
    if (size != budget.bytes.end()) {
      budget.total_bytes -= std::min(budget.total_bytes, size->second);
      budget.bytes.erase(size);
    }
    close_file(victim);
    ::unlink(victim.c_str());
  }

  // Before a new counted file of the folder: the oldest go until one more fits.
  void make_room_for_file(const std::string& path) {
    TraceFolderBudget& budget = folder_budget(path);
    const size_t limit = std::max<size_t>(1, max_folder_files.load());
    while (!budget.files.empty() && budget.files.size() >= limit) remove_oldest(budget);
  }

  // After `written` bytes went to a counted file: the oldest others go while the folder is
  // past its size.
  void count_bytes(const std::string& path, uint64_t written) {
    TraceFolderBudget& budget = folder_budget(path);
    budget.bytes[path] += written;
    budget.total_bytes += written;
    while (budget.total_bytes > max_folder_bytes.load() && budget.files.size() > 1 && budget.files.front() != path)
      remove_oldest(budget);
  }

  // Appends the batch, one write per file; answers the number of lines lost to errors.
  uint64_t write_batch(const std::deque<TraceLine>& batch) {
    struct Group {
      const std::string* file;
      std::string text;
      uint64_t lines = 0;
      bool counted = true;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& line : batch) {
      auto [it, fresh] = index.try_emplace(line.file, groups.size());
      if (fresh) groups.push_back({&line.file, {}, 0, line.counted});
      Group& g = groups[it->second];
      g.text += line.text;
      ++g.lines;
    }
    uint64_t lost = 0;
    for (const auto& g : groups) {
      int fd = descriptor(*g.file, g.counted);
      if (fd >= 0 && write_all(fd, g.text)) {
        if (g.counted) count_bytes(*g.file, g.text.size());
        continue;
      }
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
  const std::atomic<size_t>& max_folder_files;
  const std::atomic<uint64_t>& max_folder_bytes;
  std::unordered_map<std::string, TraceFolderBudget> budgets;  // by folder
  std::shared_ptr<spdlog::logger> log;  // held, so the thread never outlives its logger
  std::unordered_map<std::string, OpenFile> files;
  uint64_t clock = 0;
  // Drops reported so far and when the last warning went out.
  uint64_t reported_drops = 0;
  std::chrono::steady_clock::time_point last_warning{};
};

}  // namespace

struct TraceWriter::Impl {
  explicit Impl(TraceWriterOptions o)
      : options_(o), max_folder_files_(o.max_files_per_folder), max_folder_bytes_(o.max_bytes_per_folder) {}
  bool append(std::string file, std::string line, bool counted) noexcept;
  bool flush(std::chrono::milliseconds timeout);
  bool stop(std::chrono::milliseconds timeout);
  TraceWriterStats stats() const;
  void run();

  const TraceWriterOptions options_;
  std::atomic<size_t> max_folder_files_;
  std::atomic<uint64_t> max_folder_bytes_;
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

bool TraceWriter::append(std::string file, std::string line, bool counted) noexcept {
  return impl_->append(std::move(file), std::move(line), counted);
}
bool TraceWriter::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }
bool TraceWriter::stop(std::chrono::milliseconds timeout) { return impl_->stop(timeout); }
TraceWriterStats TraceWriter::stats() const { return impl_->stats(); }

void TraceWriter::set_folder_limits(size_t max_files, uint64_t max_bytes) {
  impl_->max_folder_files_.store(max_files);
  impl_->max_folder_bytes_.store(max_bytes);
}

bool TraceWriter::Impl::append(std::string file, std::string line, bool counted) noexcept {
  try {
    std::unique_lock lk(mu_);
    if (queue_.size() >= options_.max_queued_lines || queued_bytes_ + line.size() > options_.max_queued_bytes) {
      ++dropped_;
      return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back({std::move(file), std::move(line), counted});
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
  TraceWriterThreadState state(options_.max_open_files, max_folder_files_, max_folder_bytes_);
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
