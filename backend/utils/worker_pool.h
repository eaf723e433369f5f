// backend/utils/worker_pool.h: the pool of threads that runs blocking work.
//
// Threads: post() and submit() from any thread; the process-wide pool is made on first use and
// finishes its queue and joins at exit.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "backend/utils/trace_context.h"

namespace quorvanel {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // finishes queued work, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker under a copy of the caller's trace context.
  void post(std::function<void()> job);

  // Like post, with the result (or the exception) delivered through a future.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool (created on first use; QUORVANEL_WORKER_THREADS or 16 threads).
WorkerPool& worker_pool();

}  // namespace quorvanel
