// backend/http/task.h: the coroutine type of the event loop and its awaitables.
//
// Task<T> is lazy: it starts when awaited (or when spawn()/the server starts it) and hands its
// result or exception to the awaiting coroutine. Code awaiting a Task runs on the one event-loop
// thread; blocking work goes through run_blocking(), which runs it on the worker pool.
//
// The trace context follows a coroutine flow: every framework awaitable captures the
// thread-local context when the flow suspends and reinstalls it when the flow resumes, so
// concurrent flows on the loop thread never see each other's values. A spawned task starts
// with a copy of its creator's context.
//
// Threads: Tasks and the awaitables run on the event-loop thread only; post_to_loop(),
// resume_on_loop() and on_loop_thread() from any thread; run_blocking() runs its function on the
// worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/utils/trace_context.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel::http {

// Raised by framework awaitables when the client of the current request has gone away.
// The request middleware answers it quietly (status 499).
class ClientDisconnected : public std::runtime_error {
 public:
  ClientDisconnected() : std::runtime_error("client disconnected") {}
};

// Raised by sleep_for() once the server is stopping and its timers are cancelled.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("operation cancelled: the event loop is stopping") {}
};

template <class T = void>
class Task;

namespace detail {

// State of one request flow shared between the server and the awaitables of the flow.
struct Flow {
  std::atomic<bool> client_gone{false};
};

// What a flow carries across a suspension.
struct FlowSnapshot {
  TraceContext context;
  std::shared_ptr<Flow> flow;
};

// The flow the calling thread runs (nullptr outside request flows).
std::shared_ptr<Flow>& current_flow();
FlowSnapshot capture_flow();
// Throws ClientDisconnected when the snapshot's client has gone.
void check_flow(const FlowSnapshot& snap);

// Installs a snapshot for a scope (context and flow) and restores the previous ones after.
class FlowScope {
 public:
  explicit FlowScope(FlowSnapshot snap);
  ~FlowScope();
  FlowScope(const FlowScope&) = delete;
  FlowScope& operator=(const FlowScope&) = delete;

 private:
  FlowSnapshot saved_;
};

// Resumes `h` on the loop thread under `snap` (thread-safe).
void resume_on_loop(std::coroutine_handle<> h, FlowSnapshot snap);
// Keeps the loop from finishing while a job that will resume a flow is outstanding.
void loop_work_started();
void loop_work_finished();
// Starts a timer that resumes `h` after `delay`; sets *cancelled when it was cancelled.
void start_sleep(std::chrono::milliseconds delay, std::coroutine_handle<> h, FlowSnapshot snap,
                 bool* cancelled);
// Logs an exception that ended a detached task.
void report_detached_failure(std::exception_ptr error) noexcept;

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

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    void return_void() noexcept {}
  };

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  void await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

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

// Holds the callable itself (a temporary) or a reference to a named one (F is then `T&`).
template <class F>
class BlockingAwaiter {
 public:
  using R = std::invoke_result_t<F&>;
  template <class U>
  explicit BlockingAwaiter(U&& fn) : fn_(std::forward<U>(fn)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    snap_ = capture_flow();
    loop_work_started();
    // The pool runs the job under a copy of the flow's context (captured by post()).
    worker_pool().post([this, h] {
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
      FlowSnapshot snap = snap_;  // *this may be gone once the flow resumes
      resume_on_loop(h, std::move(snap));
      loop_work_finished();
    });
  }
  R await_resume() {
    check_flow(snap_);
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  F fn_;
  std::optional<BlockingResult<R>> result_;
  std::exception_ptr error_;
  FlowSnapshot snap_;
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
    if (cancelled_) throw Cancelled();
  }

 private:
  std::chrono::milliseconds delay_;
  FlowSnapshot snap_;
  bool cancelled_ = false;
};

}  // namespace detail

// Runs `fn` on the worker pool under a copy of the flow's trace context; the flow resumes on
// the loop with fn's result, or fn's exception rethrown. Throws ClientDisconnected when the
// request's client went away meanwhile.
//
// g++ 12 destroys twice an aggregate-initialized temporary that appears inside a co_await
// expression: a lambda whose captures have destructors (std::string, shared_ptr, WebSocket,
// ...) or a braced `Aggregate{...}`. Name such a value before the co_await:
//     auto job = [id, path] { return load(id, path); };
//     auto result = co_await run_blocking(job);
// run_blocking refuses such a temporary lambda at compile time; lambdas capturing only by
// reference (`[&]`), pointers or plain numbers may be written inline.
template <class F>
auto run_blocking(F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "run_blocking: give a callable whose captures have destructors a name before co_await "
                "(g++ 12 destroys such temporaries twice)");
  using Stored = std::conditional_t<std::is_lvalue_reference_v<F>, F, std::remove_cvref_t<F>>;
  return detail::BlockingAwaiter<Stored>(std::forward<F>(fn));
}

// Suspends the flow for `delay` without blocking the loop.
inline detail::SleepAwaiter sleep_for(std::chrono::milliseconds delay) {
  return detail::SleepAwaiter(delay);
}

// Runs `fn` on the loop thread, under a copy of the caller's trace context. Thread-safe;
// work posted while no server runs waits for the next one.
void post_to_loop(std::function<void()> fn);

// True on the thread that currently runs the event loop.
bool on_loop_thread();

// Starts `task` detached on the loop with a copy of the caller's trace context (never the
// caller's request: the task outlives it). An exception that ends it is logged.
void spawn(Task<void> task);

// Runs `task` to its end on a loop driven by the calling thread and returns its result (for
// tools and tests; never while a server runs).
void block_on(Task<void> task);
template <class T>
T block_on(Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  auto wrapper = [](Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> Task<void> {
    try {
      o.emplace(co_await t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  block_on(wrapper(std::move(task), out, error));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace quorvanel::http
