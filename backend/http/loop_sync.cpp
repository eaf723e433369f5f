/*
 * Suspends coroutines until a lock or a signal is theirs. await_ready settles the free case
 * without suspending; otherwise await_suspend stores the handle with its flow snapshot. Later
 * release() or notify() passes both to resume_on_loop.
 */
#include "backend/http/loop_sync.h"

#include "backend/http/detail/loop.h"

namespace quorvanel::http {

LoopMutex::Held& LoopMutex::Held::operator=(Held&& other) noexcept {
  // Without this check a self-move would release the lock.
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void LoopMutex::Held::unlock() {
  // Emptied first, so a second unlock or the destructor does nothing.
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

bool LoopMutex::Awaiter::await_ready() noexcept {
  if (mutex_.held_) return false;
  mutex_.held_ = true;
  return true;
}

void LoopMutex::Awaiter::await_suspend(std::coroutine_handle<> h) {
  mutex_.waiters_.push_back({h, detail::capture_flow()});
}

std::optional<LoopMutex::Held> LoopMutex::try_lock() {
  if (held_) return std::nullopt;
  held_ = true;
  return Held(this);
}

// With a waiter held_ stays true, so await_resume only wraps the mutex.
void LoopMutex::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes to the first waiter as it is: nobody can take it in between.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  detail::resume_on_loop(next.handle, std::move(next.snap));
}

bool LoopSignal::Awaiter::await_ready() noexcept {
  if (!signal_.notified_) return false;
  signal_.notified_ = false;
  return true;
}

void LoopSignal::Awaiter::await_suspend(std::coroutine_handle<> h) {
  signal_.waiter_ = h;
  signal_.snap_ = detail::capture_flow();
}

void LoopSignal::notify() {
  if (!waiter_) {
    // Repeated notices with nobody waiting collapse into one.
    notified_ = true;
    return;
  }
  auto h = *waiter_;
  waiter_.reset();
  detail::resume_on_loop(h, std::move(snap_));
}

}  // namespace quorvanel::http
