// Stopping a running server: the stop request, the stop signals and those that come early.
#include "backend/http/detail/signals.h"

#include <csignal>
#include <functional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "backend/http/detail/app_access.h"
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/log.h"

namespace quorvanel::http::detail {
namespace {

// Holds one waiter at a time; a second await would overwrite the first.
struct StopState {
  bool requested = false;
  std::coroutine_handle<> waiter;
  FlowSnapshot snap;
};
StopState g_stop;  // loop thread only

// Written by the handler, read and cleared by StopSignals. Only the last early signal is kept.
volatile std::sig_atomic_t g_early_signal = 0;
extern "C" void record_early_signal(int signo) { g_early_signal = signo; }

}  // namespace

// For the start of a new run: a request left from an earlier one would count as a stop at once.
void reset_stop() { g_stop = StopState{}; }

bool stop_requested() { return g_stop.requested; }

void wake_stop() {
  g_stop.requested = true;
  // Emptied before the resume, so a repeated stop finds no waiter and resumes nothing.
  if (auto h = std::exchange(g_stop.waiter, {})) {
    FlowScope scope(std::move(g_stop.snap));
    h.resume();
  }
}

// The flow is saved with the handle so that wake_stop() can restore it around the resume.
void StopAwaiter::await_suspend(std::coroutine_handle<> h) {
  g_stop.snap = capture_flow();
  g_stop.waiter = h;
}

// Kept at a fixed address by impl_, because the handlers hold a plain pointer to it.
struct StopSignals::Impl {
  ServerState& server;
  asio::signal_set signals;
  std::function<void(boost::system::error_code, int)> on_signal;

  explicit Impl(ServerState& s) : server(s), signals(io(), SIGINT, SIGTERM) {}

  void handle(int signo) {
    if (!g_stop.requested) {
      server_log()->info("{} received, stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
      for (const auto& hook : stop_signal_hooks(server.app)) {
        try {
          hook(signo);
        } catch (const std::exception& e) {
          server_log()->error("stop-signal step failed: {}", e.what());
        }
      }
      wake_stop();
    } else {
      server_log()->info("second stop signal: closing every connection now");
      server.close_sessions(true);
    }
  }
};

StopSignals::StopSignals(ServerState& server) : impl_(std::make_unique<Impl>(server)) {
  Impl* impl = impl_.get();
  impl->on_signal = [impl](boost::system::error_code ec, int signo) {
    // Cancelling ends the wait with an error, and it is not armed again.
    if (ec) return;
    impl->handle(signo);
    impl->signals.async_wait(impl->on_signal);
  };
  impl->signals.async_wait(impl->on_signal);
  // A signal caught before the signal set existed is handled as if it came now.
  int early = g_early_signal;
  // Cleared so that a later StopSignals does not handle the same signal again.
  g_early_signal = 0;
  if (early) asio::post(io(), [impl, early] { impl->handle(early); });
}

StopSignals::~StopSignals() = default;

// Drops the pending wait, which would otherwise count as work and keep the loop from running out.
void StopSignals::cancel() {
  boost::system::error_code ec;
  impl_->signals.cancel(ec);
}

// Call it early in the process: before this, either signal has its default action and ends the
// process.
void catch_early_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = record_early_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace quorvanel::http::detail
