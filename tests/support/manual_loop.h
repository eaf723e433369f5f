// tests/support/manual_loop.h: a stand-in for the event loop of services that take a loop
// poster (std::function<void(std::function<void()>)>): jobs are queued, and the test runs them
// on its own thread when it chooses (header-only).
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qvtest {

class ManualLoop {
 public:
  // A poster that queues jobs here (any thread); the loop must outlive it.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    };
  }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  // Runs the queued jobs, and those they queue, in order; answers how many ran.
  size_t run() {
    size_t ran = 0;
    for (;;) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      if (jobs.empty()) return ran;
      for (auto& job : jobs) {
        job();
        ++ran;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
};

}  // namespace qvtest
