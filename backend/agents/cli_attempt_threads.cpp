#include "backend/agents/detail/cli_attempt_threads.h"

#include <exception>

#include "backend/agents/cli_runner.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

auto cli_threads_log() {
  static auto l = get_logger("cli_runner");
  return l;
}

}  // namespace

void CliStopWatchdog::start(std::chrono::milliseconds interval, std::function<bool()> should_stop,
                            std::function<void()> stop) {
  thread_ = std::thread([this, interval, should_stop = std::move(should_stop), stop = std::move(stop)] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, interval, [this] { return finished_; })) return;
      lock.unlock();
      bool stopping = false;
      try {
        stopping = should_stop();
      } catch (const std::exception& e) {
        cli_threads_log()->error("should_stop 回调失败，终止 CLI: {}", e.what());
        stopping = true;
      } catch (...) {
        cli_threads_log()->error("should_stop 回调失败，终止 CLI");
        stopping = true;
      }
      if (stopping) {
        stop();
        return;
      }
      lock.lock();
    }
  });
}

void CliStopWatchdog::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CliStderrCollector::start(ChildProcess& child) {
  child_ = &child;
  thread_ = std::thread([this] {
    std::string line;
    while (child_->read_line(ChildStream::kStderr, line) != ReadStatus::kEof) {
      std::lock_guard lock(mu_);
      if (text_.size() < CLI_MAX_STDERR_BYTES) {
        text_.append(line, 0, CLI_MAX_STDERR_BYTES - text_.size());
        text_ += '\n';
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

std::string CliStderrCollector::collected(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return done_; })) {
      lock.unlock();
      if (child_) child_->end_reads();
    }
  }
  join();
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace quorvanel
