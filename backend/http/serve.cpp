// serve(): the lifecycle of a running server (start-up hooks, listening, the graceful stop,
// shutdown hooks); the tear-down main() relies on is in serve_process.cpp.
#include "backend/http/serve.h"

#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "backend/http/detail/app_access.h"
#include "backend/http/detail/io_context.h"
#include "backend/http/detail/listener.h"
#include "backend/http/detail/log.h"
#include "backend/http/detail/server_state.h"
#include "backend/http/detail/signals.h"
#include "backend/http/detail/stream.h"
#include "backend/http/spool.h"
#include "backend/http/task.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel::http {
namespace detail {
namespace {

Task<void> lifecycle(ServerState& s, int& result) {
  for (const auto& hook : startup_hooks(s.app)) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      server_log()->error("application start-up failed: {}", e.what());
      result = 1;
      co_return;
    }
  }
  std::shared_ptr<Listener> listener;
  if (!stop_requested()) {
    try {
      listener = make_listener(s, s.options.listen_fd);
      int port = listener->listen();
      server_log()->info("serving on 127.0.0.1:{}", port);
      if (s.options.on_listening) s.options.on_listening(port);
    } catch (const std::exception& e) {
      server_log()->error("cannot listen: {}", e.what());
      result = 1;
      co_return;
    }
    StopAwaiter stop;
    co_await stop;
    s.stopping = true;
    listener->close();
    // Queued pool work that has not started is dropped: its flows resume with Cancelled and
    // their connections close unanswered.
    if (size_t dropped = worker_pool().drop_queued())
      server_log()->info("stopping: {} queued job(s) dropped", dropped);
    s.close_sessions(false);
    auto deadline = std::chrono::steady_clock::now() + s.options.graceful_timeout;
    auto busy = [&] { return !s.sessions.empty() || worker_pool().running() > 0 || worker_pool().queued() > 0; };
    while (busy() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(std::chrono::milliseconds(10));
    if (worker_pool().running() > 0)
      server_log()->warn("stopping: {} pool job(s) still running after {} ms", worker_pool().running(),
                         s.options.graceful_timeout.count());
    s.close_sessions(true);
    for (int i = 0; i < 20 && !s.sessions.empty(); ++i) co_await sleep_for(std::chrono::milliseconds(5));
  }
  s.stopping = true;
  for (const auto& hook : shutdown_hooks(s.app)) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      server_log()->error("shutdown step failed: {}", e.what());
    }
  }
}

}  // namespace
}  // namespace detail

void catch_stop_signals_early() { detail::catch_early_stop_signals(); }

void request_stop() {
  detail::post_on_loop([] { detail::wake_stop(); });
}

int serve(App& app, const ServeOptions& options) {
  using namespace detail;
  auto& ioc = io();
  ioc.restart();
  ServerState state{app, options};
  state.max_connections = connection_cap(options);
  set_current_server(&state);
  allow_timers();
  reset_stop();
  int result = 0;

  StopSignals signals(state);
  index_routes(app);  // before the first request, not in it

  // Spool files of a server killed while it held them.
  const std::filesystem::path spool = spool_folder(options.spool_dir);
  worker_pool().post([spool] {
    if (size_t removed = sweep_spool_folder(spool)) server_log()->info("removed {} stale spool file(s)", removed);
  });

  auto guard = asio::make_work_guard(ioc);
  bool finished = false;
  asio::post(ioc, [&] {
    FlowScope scope({TraceContext{}, nullptr});
    run_detached(lifecycle(state, result), [&](std::exception_ptr error) {
      if (error) report_detached_failure(error);
      finished = true;
      ioc.stop();
    });
  });
  run_loop(ioc);

  // Let what is still under way end: cancelled timers and closed sockets finish their
  // flows; work that does not end within the limit (or goes quiet for a moment, such as a
  // pool job that never returns) is left behind.
  ioc.restart();
  signals.cancel();
  cancel_all_timers();
  state.close_sessions(true);
  guard.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline) {
    try {
      if (ioc.run_one_for(std::min<std::chrono::steady_clock::duration>(
              deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50))) == 0)
        break;
    } catch (const std::exception& e) {
      server_log()->error("error on the event loop: {}", e.what());
    }
  }
  // Closed connections made the stream producers' writes answer false.
  if (!stream_producers().wait_idle(deadline)) server_log()->warn("stream producers still running at stop");
  if (!ioc.stopped()) ioc.stop();
  ioc.restart();
  set_current_server(nullptr);
  allow_timers();
  if (!finished) result = 1;
  return result;
}

}  // namespace quorvanel::http
