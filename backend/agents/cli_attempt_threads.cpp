#include "backend/agents/detail/cli_attempt_threads.h"

#include <pthread.h>

#include <exception>

#include "backend/agents/cli_runner.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

const NamedLogger cli_threads_log{"cli_runner"};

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
  start(child, [this](const std::string& line) {
    std::lock_guard lock(mu_);
    if (text_.size() < CLI_MAX_STDERR_BYTES) {
      text_.append(line, 0, CLI_MAX_STDERR_BYTES - text_.size());
      text_ += '\n';
    }
    return true;
  });
}

void CliStderrCollector::start(ChildProcess& child, std::function<bool(const std::string& line)> on_line,
                               const std::string& thread_name) {
  join();  // the reading of an earlier child, if any
  {
    std::lock_guard lock(mu_);
    text_.clear();
    done_ = false;
  }
  child_ = &child;
  thread_ = std::thread([this, on_line = std::move(on_line), thread_name] {
    if (!thread_name.empty()) ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
    try {
      std::string line;
      while (child_->read_line(ChildStream::kStderr, line) != ReadStatus::kEof)
        if (!on_line(line)) break;
    } catch (const std::exception& e) {
      cli_threads_log()->debug("读取 CLI stderr 失败: {}", e.what());
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

void CliStderrCollector::finish(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return done_; })) {
      lock.unlock();
      if (child_) child_->end_reads();
    }
  }
  join();
}

std::string CliStderrCollector::collected(std::chrono::milliseconds wait) {
  finish(wait);
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace quorvanel
