// backend/http/detail/coroutine.h: the machinery of Task<T> and of the framework awaitables
// (implemented in coroutine.cpp; included by task.h, not for use outside backend/http).
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/http/detail/flow.h"
#include "backend/http/detail/loop.h"
#include "backend/http/detail/timers.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel::http {

template <class T>
class Task;

namespace detail {

// Logs an exception that ended a detached task.
void report_detached_failure(std::exception_ptr error) noexcept;
// Throws HttpError 503: the worker pool's queue is full.
[[noreturn]] void throw_pool_busy();
// Throws Cancelled.
[[noreturn]] void throw_cancelled();

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// A fire-and-forget coroutine that frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { report_detached_failure(std::current_exception()); }
  };
};

// Runs `task` to its end on the calling thread, then calls `done` with its outcome.
template <class T, class Done>
Detached run_detached(Task<T> task, Done done) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await task;
    } catch (...) {
      error = std::current_exception();
    }
    done(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await task);
    } catch (...) {
      error = std::current_exception();
    }
    done(std::move(value), error);
  }
}

template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The callable of an awaiter that runs it off the loop, and its outcome: call() on the thread
// that runs it, take() on the loop once the flow resumes. Holds the callable itself (a
// temporary) or a reference to a named one (F is then `T&`), and the suspended flow.
template <class F>
class OffLoopCall {
 public:
  using R = std::invoke_result_t<F&>;
  template <class U>
  explicit OffLoopCall(U&& fn) : fn_(std::forward<U>(fn)) {}

  bool await_ready() const noexcept { return false; }

 protected:
  // The call has run: the flow goes on on the loop, where it was when it suspended.
  void resume_flow(std::coroutine_handle<> h) {
    FlowSnapshot snap = snap_;  // *this may be gone once the flow resumes
    resume_on_loop(h, std::move(snap));
    loop_work_finished();
  }
  void call() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        result_.emplace();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

  FlowSnapshot snap_;   // taken when the flow suspends
  bool busy_ = false;   // nothing could take the call: the flow resumes at once with 503

 private:
  F fn_;
  std::optional<BlockingResult<R>> result_;
  std::exception_ptr error_;
};

template <class F>
class BlockingAwaiter : public OffLoopCall<F> {
 public:
  using typename OffLoopCall<F>::R;
  using OffLoopCall<F>::OffLoopCall;

  bool await_suspend(std::coroutine_handle<> h) {
    this->snap_ = capture_flow();
    loop_work_started();
    // The pool runs the job under a copy of the flow's context (captured by post()). A job
    // whose client left while it waited in the queue is skipped; one dropped at stop resumes
    // the flow with Cancelled.
    bool queued = worker_pool().post(
        [this, h] {
          const auto& flow = this->snap_.flow;
          if (!flow || !flow->client_gone.load(std::memory_order_relaxed)) this->call();
          this->resume_flow(h);
        },
        [this, h] {
          cancelled_ = true;
          if (this->snap_.flow) this->snap_.flow->abandoned = true;
          this->resume_flow(h);
        });
    if (queued) return true;
    loop_work_finished();
    this->busy_ = true;
    return false;  // resumes at once with HttpError 503
  }
  R await_resume() {
    check_flow(this->snap_);
    if (this->busy_) throw_pool_busy();
    if (cancelled_) throw_cancelled();
    return this->take();
  }

 private:
  bool cancelled_ = false;
};

// Counts the threads run_on_own_thread has running; false when MAX_OWN_THREADS already run.
bool own_thread_started();
void own_thread_finished();
// Throws HttpError 503: too many own threads run.
[[noreturn]] void throw_own_threads_busy();

// run_on_own_thread's awaitable: as BlockingAwaiter, on a new thread instead of a pool worker.
template <class F>
class OwnThreadAwaiter : public OffLoopCall<F> {
 public:
  using typename OffLoopCall<F>::R;
  using OffLoopCall<F>::OffLoopCall;

  bool await_suspend(std::coroutine_handle<> h) {
    this->snap_ = capture_flow();
    if (!own_thread_started()) {
      this->busy_ = true;
      return false;
    }
    loop_work_started();
    try {
      std::thread(quorvanel::bind_context([this, h] {
        this->call();
        this->resume_flow(h);
        own_thread_finished();
      })).detach();
    } catch (...) {
      loop_work_finished();
      own_thread_finished();
      this->busy_ = true;
      return false;
    }
    return true;
  }
  R await_resume() {
    if (this->busy_) throw_own_threads_busy();
    check_flow(this->snap_);
    return this->take();
  }
};

class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::milliseconds d) : delay_(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    snap_ = capture_flow();
    start_sleep(delay_, h, snap_, &cancelled_);
  }
  void await_resume() {
    check_flow(snap_);
    if (cancelled_) throw_cancelled();
  }

 private:
  std::chrono::milliseconds delay_;
  FlowSnapshot snap_;
  bool cancelled_ = false;
};

}  // namespace detail
}  // namespace quorvanel::http
