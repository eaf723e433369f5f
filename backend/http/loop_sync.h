// backend/http/loop_sync.h: waiting on the event loop without blocking it.
//
// LoopMutex is a lock for coroutine flows on the loop: `auto held = co_await mutex.lock();`
// suspends the flow (not the thread) until the lock is free, and the lock is released when
// `held` goes. Waiters get it in the order they asked. LoopSignal wakes one waiting flow:
// `co_await signal.wait()` returns at once when notify() came first (the notice is then
// used up), else when notify() comes.
//
// Threads: the loop thread only, both of them; a waiter is resumed by a post to the loop,
// never inside the call that freed the lock or notified.
#pragma once

#include <coroutine>
#include <deque>
#include <optional>

#include "backend/http/task.h"

namespace quorvanel::http {

class LoopMutex {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(LoopMutex* mutex) : mutex_(mutex) {}
    Held(Held&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Held& operator=(Held&& other) noexcept;
    ~Held() { unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Releases the lock early; nothing when already released.
    void unlock();

   private:
    LoopMutex* mutex_ = nullptr;
  };

  class Awaiter {
   public:
    explicit Awaiter(LoopMutex& mutex) : mutex_(mutex) {}
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> h);
    Held await_resume() { return Held(&mutex_); }

   private:
    LoopMutex& mutex_;
  };

  LoopMutex() = default;
  LoopMutex(const LoopMutex&) = delete;
  LoopMutex& operator=(const LoopMutex&) = delete;

  Awaiter lock() { return Awaiter(*this); }
  // Takes the lock when it is free; the empty Held when it is not.
  std::optional<Held> try_lock();
  bool locked() const { return held_; }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    detail::FlowSnapshot snap;
  };
  void release();

  bool held_ = false;
  std::deque<Waiter> waiters_;
};

class LoopSignal {
 public:
  class Awaiter {
   public:
    explicit Awaiter(LoopSignal& signal) : signal_(signal) {}
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept {}

   private:
    LoopSignal& signal_;
  };

  LoopSignal() = default;
  LoopSignal(const LoopSignal&) = delete;
  LoopSignal& operator=(const LoopSignal&) = delete;

  // One flow at a time waits.
  Awaiter wait() { return Awaiter(*this); }
  void notify();

 private:
  bool notified_ = false;
  std::optional<std::coroutine_handle<>> waiter_;
  detail::FlowSnapshot snap_;
};

}  // namespace quorvanel::http
