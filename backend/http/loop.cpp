// The process-wide event loop and what the awaitables ask of it.
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/loop.h"

#include <boost/asio/post.hpp>

#include "backend/http/detail/log.h"

namespace quorvanel::http::detail {

// Allocated once and never deleted, so code that runs during static destruction can still reach
// it.
asio::io_context& io() {
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

// An exception from a handler leaves run(); calling it again carries on with the handlers still
// queued.
void run_loop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      server_log()->error("error on the event loop: {}", e.what());
    } catch (...) {
      server_log()->error("unknown error on the event loop");
    }
  }
}

void resume_on_loop(std::coroutine_handle<> h, FlowSnapshot snap) {
  asio::post(io(), [h, snap = std::move(snap)]() mutable {
    // The scope lasts until resume() returns, which is when the coroutine next suspends or ends.
    FlowScope scope(std::move(snap));
    h.resume();
  });
}

void post_on_loop(std::function<void()> fn) { asio::post(io(), std::move(fn)); }

// Pair each start with one finish: outstanding work keeps run() from returning while nothing is
// queued.
void loop_work_started() { io().get_executor().on_work_started(); }
void loop_work_finished() { io().get_executor().on_work_finished(); }

}  // namespace quorvanel::http::detail
