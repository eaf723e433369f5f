// backend/http/detail/signals.h: how a running server is asked to stop: request_stop() and
// SIGINT/SIGTERM (implemented in signals.cpp). Loop thread only, except where noted.
#pragma once

#include <coroutine>
#include <memory>

#include "backend/http/detail/flow.h"
#include "backend/http/detail/server_state.h"

namespace quorvanel::http::detail {

// The stop request of the server being started (serve() clears it first).
void reset_stop();
bool stop_requested();
// Records the request and resumes the flow that waits for it.
void wake_stop();

// Waits for the stop request.
struct StopAwaiter {
  bool await_ready() const noexcept { return stop_requested(); }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() noexcept {}
};

// Watches SIGINT and SIGTERM while it lives. The first signal logs, runs the app's
// stop-signal hooks and requests the stop; a further one closes every connection at once. A
// signal caught by catch_early_stop_signals() before the watch began is handled as if it
// came now.
class StopSignals {
 public:
  explicit StopSignals(ServerState& server);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Any thread, before serving: records SIGINT and SIGTERM for the StopSignals to come instead
// of letting them kill the process.
void catch_early_stop_signals();

}  // namespace quorvanel::http::detail
