// backend/http/serve.h: the server that runs an App on one event-loop thread (implemented in
// serve.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorvanel::http {

class App;

struct ServeOptions {
  int listen_fd = -1;  // a bound TCP socket, not yet listening; the server owns it from now on
  int backlog = 2048;
  std::chrono::milliseconds keep_alive_timeout{2000};  // idle connection between requests
  std::chrono::milliseconds request_read_timeout{30000};  // header and body of one request
  std::chrono::milliseconds write_timeout{300000};
  // At stop: how long requests in flight and jobs running on the worker pool may take.
  std::chrono::milliseconds graceful_timeout{5000};
  size_t max_header_bytes = 64 * 1024;
  // The body limit of routes that set none (Router::body_limit).
  size_t max_body_bytes = 1024 * 1024;
  // Where the bodies of `.spool_body()` routes and their uploaded files are written
  // (spool.h); empty: "quorvanel-spool-<uid>" in the system's temporary folder.
  std::filesystem::path spool_dir;
  size_t ws_max_message_bytes = 16u * 1024 * 1024;
  // Open connections (HTTP and WebSocket) at most; a connection beyond it is closed as soon
  // as it is accepted. The open-file limit less a reserve for everything else caps it too.
  size_t max_connections = 4096;
  // WebSocket limits per socket. Received messages the handler has not taken yet: reading
  // pauses at this many bytes (plus the message being read).
  size_t ws_max_inbox_bytes = 16u * 1024 * 1024;
  // Messages queued for a client that reads slowly: beyond this many bytes send_text()
  // answers false and the socket is closed with 1013 (try again later).
  size_t ws_max_send_queue_bytes = 8u * 1024 * 1024;
  std::chrono::milliseconds ws_ping_interval{20000};
  std::chrono::milliseconds ws_idle_timeout{60000};   // no frame at all from the peer: closed
  std::chrono::milliseconds ws_close_timeout{5000};   // start of the closing handshake to TCP close
  // Streaming responses: a client that takes nothing for this long is cut off.
  std::chrono::milliseconds stream_write_timeout{30000};
  size_t max_streams = 256;  // streaming responses at once (each has a producer thread); then 503
  // Called on the loop once the socket listens (after the start-up hooks).
  std::function<void(int port)> on_listening;
};

// Runs the start-up hooks, listens on the socket and serves on one event-loop thread (the
// caller's) until a stop signal or request_stop(). Then it stops accepting, drops the jobs
// queued on the worker pool that have not started (their connections close unanswered),
// lets requests in flight and running pool jobs end within `graceful_timeout`, closes every
// connection, runs the shutdown hooks and returns 0. A failed start-up hook ends it with 1
// before listening. An exception that escapes a connection's handling closes that
// connection and is logged; the loop goes on.
int serve(App& app, const ServeOptions& options);

// For main(): serve(), then the tear-down in an order where nothing outlives what it uses:
// the worker pool stops (queued jobs dropped, running ones joined), then the app goes. When a
// pool job is still running (a handler that never returns), the process ends at once with
// serve()'s status after the logs are flushed, since destroying the app or running the
// exit-time clean-up of the libraries under that job would pull things from under it.
int serve_process(std::unique_ptr<App> app, const ServeOptions& options);

// Asks the running server to stop (thread-safe).
void request_stop();

// For main(), before anything slow: records a SIGINT or SIGTERM that arrives before serve()
// has its own handling, and serve() then stops gracefully right after start-up instead of
// the process being killed by the signal.
void catch_stop_signals_early();

}  // namespace quorvanel::http
