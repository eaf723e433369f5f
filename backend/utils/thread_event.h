// backend/utils/thread_event.h: a flag that threads wait on until another thread sets it.
//
// Set, it stays set (every waiter and every later wait returns at once) until clear() is
// called:
//
//   ThreadEvent done;                      // clear
//   std::thread worker([&] { work(); done.set(); });
//   if (!done.wait_for(std::chrono::seconds(10))) give_up();
//
// Threads: any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvanel {

class ThreadEvent {
 public:
  explicit ThreadEvent(bool initially_set = false) : set_(initially_set) {}
  ThreadEvent(const ThreadEvent&) = delete;
  ThreadEvent& operator=(const ThreadEvent&) = delete;

  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when the flag is set (now or within `timeout`).
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace quorvanel
