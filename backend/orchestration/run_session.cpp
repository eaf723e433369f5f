/*
 * Carries the outcome of one start to a waiting coroutine, which looks at a flag every 10 ms until
 * its deadline.
 */
#include "backend/orchestration/run_session.h"

#include <utility>

namespace quorvanel {

void RunReadySignal::set(bool started, std::string error) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  started_.store(started);
  // Stored last, so a waiter that sees it true finds the outcome and error already written.
  set_.store(true);
}

std::string RunReadySignal::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

http::Task<bool> RunReadySignal::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!set_.load() && std::chrono::steady_clock::now() < deadline) co_await http::sleep_for(std::chrono::milliseconds(10));
  co_return set_.load();
}

}  // namespace quorvanel
