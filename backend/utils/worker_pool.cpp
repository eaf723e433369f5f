#include "backend/utils/worker_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanel {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  bool stopping = false;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      // Each job starts from the defaults; post() wraps it with the poster's copy.
      trace_context::set_current({});
      try {
        job();
      } catch (...) {
        // A job that throws must not take the worker down; submit() reports through its future.
      }
    }
  }
};

WorkerPool::WorkerPool(size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  auto wrapped = bind_context(std::move(job));
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.emplace_back(std::move(wrapped));
  }
  impl_->cv.notify_one();
}

size_t WorkerPool::size() const { return impl_->threads.size(); }

WorkerPool& worker_pool() {
  static WorkerPool pool([] {
    if (const char* v = std::getenv("QUORVANEL_WORKER_THREADS")) {
      long n = std::strtol(v, nullptr, 10);
      if (n > 0 && n < 1024) return static_cast<size_t>(n);
    }
    return size_t{16};
  }());
  return pool;
}

}  // namespace quorvanel
