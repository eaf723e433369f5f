// backend/http/task.h: the coroutine type of the event loop and its awaitables (the loop
// functions are implemented in task.cpp; the machinery lives in detail/coroutine.h).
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

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "backend/http/detail/coroutine.h"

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

template <class T>
class Task;

namespace detail {

// The promise of a Task<T>: the value or exception it ends with (PromiseBase holds the
// exception and the awaiting coroutine).
template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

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
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

// Runs `fn` on the worker pool under a copy of the flow's trace context; the flow resumes on
// the loop with fn's result, or fn's exception rethrown. Throws ClientDisconnected when the
// request's client went away meanwhile (fn is not run at all when the client left before fn
// started), HttpError 503 at once when the pool's queue is full, and Cancelled when the
// server stopped before fn started.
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

// Runs `fn` on a thread of its own, for work that lasts far longer than a pool job should (an
// agent session holds its thread for hours). As run_blocking otherwise: the flow resumes on the
// loop with fn's result or exception, the trace context goes along, and the same rule about
// temporaries holds. At most MAX_OWN_THREADS run at once; beyond, HttpError 503 at once.
inline constexpr int MAX_OWN_THREADS = 64;
// How many run_on_own_thread calls are running now.
int own_threads_in_use();
template <class F>
auto run_on_own_thread(F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "run_on_own_thread: give a callable whose captures have destructors a name before co_await "
                "(g++ 12 destroys such temporaries twice)");
  using Stored = std::conditional_t<std::is_lvalue_reference_v<F>, F, std::remove_cvref_t<F>>;
  return detail::OwnThreadAwaiter<Stored>(std::forward<F>(fn));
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
