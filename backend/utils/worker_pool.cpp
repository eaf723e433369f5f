#include "backend/utils/worker_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanel {

struct WorkerPool::Impl {
  struct Job {
    std::function<void()> run;
    std::function<void()> on_drop;
  };

  mutable std::mutex mu;
  std::condition_variable work_cv;  // a job or the stop arrived
  std::condition_variable idle_cv;  // a running job ended
  std::deque<Job> queue;
  std::vector<std::thread> threads;  // started as work arrives, up to max_threads
  size_t max_threads = 1;
  size_t limit = kDefaultQueueLimit;
  size_t running = 0;
  bool stopping = false;

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        ++running;
      }
      // Each job starts from the defaults; post() wraps it with the poster's copy.
      trace_context::set_current({});
      try {
        job.run();
      } catch (...) {
        // A job that throws must not take the worker down; submit() reports through its future.
      }
      job = {};  // the job's captures go before it counts as finished
      {
        std::lock_guard lock(mu);
        --running;
      }
      idle_cv.notify_all();
    }
  }

  // Runs the drop callbacks of jobs taken off the queue (outside the lock: they may post).
  static size_t drop(std::deque<Job> jobs) {
    for (auto& job : jobs) {
      if (!job.on_drop) continue;
      try {
        job.on_drop();
      } catch (...) {
      }
    }
    return jobs.size();
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = threads == 0 ? 1 : threads;
  impl_->limit = queue_limit == 0 ? 1 : queue_limit;
  impl_->threads.reserve(impl_->max_threads);
}

WorkerPool::~WorkerPool() { stop(std::chrono::milliseconds::max()); }

bool WorkerPool::post(std::function<void()> job) { return post(std::move(job), nullptr); }

bool WorkerPool::post(std::function<void()> job, std::function<void()> on_drop) {
  auto wrapped = bind_context(std::move(job));
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->queue.size() >= impl_->limit) return false;
    impl_->queue.push_back({std::move(wrapped), std::move(on_drop)});
    // A thread more only when every started one has a job: the pool costs nothing at start
    // and grows to what the work needs.
    if (impl_->queue.size() > impl_->threads.size() - impl_->running && impl_->threads.size() < impl_->max_threads)
      impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
  }
  impl_->work_cv.notify_one();
  return true;
}

size_t WorkerPool::drop_queued() {
  std::deque<Impl::Job> dropped;
  {
    std::lock_guard lock(impl_->mu);
    dropped.swap(impl_->queue);
  }
  return Impl::drop(std::move(dropped));
}

bool WorkerPool::stop(std::chrono::milliseconds wait) {
  std::deque<Impl::Job> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
  }
  impl_->work_cv.notify_all();
  Impl::drop(std::move(dropped));
  {
    std::unique_lock lock(impl_->mu);
    auto idle = [&] { return impl_->running == 0 && impl_->queue.empty(); };
    if (wait == std::chrono::milliseconds::max()) {
      impl_->idle_cv.wait(lock, idle);
    } else if (!impl_->idle_cv.wait_for(lock, wait, idle)) {
      return false;
    }
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  return true;
}

// The threads it runs at most (each one started when work first needs it); none once stopped.
size_t WorkerPool::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopping && impl_->threads.empty() ? 0 : impl_->max_threads;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

size_t WorkerPool::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

size_t WorkerPool::queue_limit() const { return impl_->limit; }

namespace {

size_t pool_env_count(const char* name, size_t fallback, long max) {
  if (const char* v = std::getenv(name)) {
    long n = std::strtol(v, nullptr, 10);
    if (n > 0 && n <= max) return static_cast<size_t>(n);
  }
  return fallback;
}

}  // namespace

WorkerPool& worker_pool() {
  static WorkerPool pool(pool_env_count("QUORVANEL_WORKER_THREADS", 16, 1023),
                         pool_env_count("QUORVANEL_WORKER_QUEUE", WorkerPool::kDefaultQueueLimit, 1 << 20));
  return pool;
}

}  // namespace quorvanel
