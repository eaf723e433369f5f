// backend/utils/worker_pool.h: the pool of threads that runs blocking work.
//
// The queue is bounded: a job beyond the limit is refused at once (post() answers false), so
// a burst of work waits in no unbounded line. Every function is thread-safe.
// Threads: post() and submit() from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "backend/utils/trace_context.h"

namespace quorvanel {

// Raised through submit()'s future when the pool refused the job (queue full or stopped).
class WorkerPoolBusy : public std::runtime_error {
 public:
  WorkerPoolBusy() : std::runtime_error("the worker pool refused the job (queue full or stopped)") {}
};

class WorkerPool {
 public:
  static constexpr size_t kDefaultQueueLimit = 4096;

  explicit WorkerPool(size_t threads, size_t queue_limit = kDefaultQueueLimit);
  // stop() without a time limit: drops queued jobs, waits for running ones, joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` to run on a worker under a copy of the caller's trace context. False, and
  // nothing runs, when the queue is full or the pool has stopped.
  bool post(std::function<void()> job);
  // The same; `on_drop` runs in place of `job` when the job is dropped before it started
  // (drop_queued() or stop(), on the thread that calls them).
  bool post(std::function<void()> job, std::function<void()> on_drop);

  // Like post, with the result (or the exception) delivered through a future; a refused or
  // dropped job's future holds WorkerPoolBusy or a broken promise.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    if (!post([task] { (*task)(); })) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(WorkerPoolBusy()));
      return refused.get_future();
    }
    return fut;
  }

  // Drops every queued job that has not started (their drop callbacks run here); the pool
  // goes on taking work. Returns how many were dropped.
  size_t drop_queued();
  // Refuses new work, drops the queued jobs, waits up to `wait` for the running ones and joins
  // the threads. False when a job still runs after `wait`: its thread is left running and
  // nothing it may use should be torn down (the process should end without clean-up).
  bool stop(std::chrono::milliseconds wait);

  size_t size() const;     // threads
  size_t queued() const;   // jobs waiting
  size_t running() const;  // jobs being run
  size_t queue_limit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool (created on first use; QUORVANEL_WORKER_THREADS or 16 threads, a
// queue of QUORVANEL_WORKER_QUEUE or WorkerPool::kDefaultQueueLimit jobs).
WorkerPool& worker_pool();

}  // namespace quorvanel
