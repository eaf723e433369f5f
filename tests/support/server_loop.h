// tests/support/server_loop.h: running a coroutine on the loop of a running test server
// (AppServer) and waiting for its end, and polling for what the server's work leads to
// (header-only).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "backend/http/task.h"

namespace qvtest {

// Runs `body` on the server's loop and waits up to `limit` for it; false when it did not end.
inline bool run_on_server_loop(std::function<quorvanel::http::Task<void>()> body,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  using namespace quorvanel;
  auto done = std::make_shared<std::promise<void>>();
  http::post_to_loop([body, done] {
    http::spawn([](std::function<http::Task<void>()> b, std::shared_ptr<std::promise<void>> d) -> http::Task<void> {
      co_await b();
      d->set_value();
    }(body, done));
  });
  return done->get_future().wait_for(limit) == std::future_status::ready;
}

// Polls `condition` every 10 ms for up to `limit`; its last answer.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qvtest
