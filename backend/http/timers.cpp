// The timers behind sleep_for(), cancelled all at once when the server stops.
#include "backend/http/detail/timers.h"

#include <memory>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>

#include "backend/http/detail/io_context.h"
#include "backend/http/detail/loop.h"

namespace quorvanel::http::detail {
namespace {

// Loop thread only.
bool g_timers_cancelled = false;
// Plain pointers: each timer is owned by its own wait handler, which erases the entry before
// letting go of the timer.
std::unordered_set<asio::steady_timer*> g_timers;

}  // namespace

void start_sleep(std::chrono::milliseconds delay, std::coroutine_handle<> h, FlowSnapshot snap,
                 bool* cancelled) {
  // A sleep begun after the stop ends at once as cancelled, since cancel_all_timers() has already
  // been through the set.
  if (g_timers_cancelled) {
    *cancelled = true;
    resume_on_loop(h, std::move(snap));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io(), delay);
  g_timers.insert(timer.get());
  timer->async_wait([timer, h, snap = std::move(snap), cancelled](boost::system::error_code ec) mutable {
    g_timers.erase(timer.get());
    if (ec) *cancelled = true;
    FlowScope scope(std::move(snap));
    h.resume();
  });
}

void cancel_all_timers() {
  g_timers_cancelled = true;
  // cancel() only queues the handlers and does not call them here, so the set is not changed
  // during this loop.
  for (auto* t : g_timers) t->cancel();
}

void allow_timers() { g_timers_cancelled = false; }

}  // namespace quorvanel::http::detail
