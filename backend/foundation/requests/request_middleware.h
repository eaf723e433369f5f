// backend/foundation/requests/request_middleware.h: the middleware every HTTP request passes.
//
// Outermost first (inside the cross-origin rule):
//   PerformanceMonitorMiddleware  X-Response-Time, a warning for slow requests
//   RequestIDMiddleware           X-Request-ID, the request's "request_id" state value
//   LogContextMiddleware          the trace context of the request, its trace events, x-trace-id
// install_request_middleware() adds them in that order. WebSocket handshakes pass none of them.
// A request's "request_started" event is written once its route's guards let it in (before the
// handler's own events), or at its end when no route took it; a request the access guard
// refuses writes no trace file of its own and is counted in the day's refusal summary
// (record_refused_request, trace_service.h).
//
// A request whose client has gone away ends quietly with status 499: the framework raises
// http::ClientDisconnected (or http::Cancelled when the server stops) in the flow, and each
// middleware answers that with an empty 499 response instead of an error.
//
// Threads: install_request_middleware() while the application is built; the middlewares run on the
// event loop, in the flow of each request (their trace events are appended there).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/app.h"

namespace spdlog {
class logger;
}

namespace quorvanel {

inline constexpr int CLIENT_CLOSED_REQUEST_STATUS = 499;
inline constexpr double SLOW_REQUEST_THRESHOLD = 1.0;  // seconds

// Logs at DEBUG "客户端取消请求: <method> <path> (<middleware>)" and answers an empty 499.
http::Response client_cancelled_response(const http::Request& req, spdlog::logger& log,
                                         std::string_view middleware_name);

// For a failure that ended the inner handling while the client was already gone (the flow of
// a gone client ends with whatever its handler was doing): logs at DEBUG
// "客户端已断开，忽略空响应: <method> <path> (<middleware>)" and answers an empty 499.
// nullopt otherwise; the caller lets the failure propagate.
std::optional<http::Response> no_response_returned_from_disconnect(const http::Request& req,
                                                                   std::exception_ptr failure,
                                                                   spdlog::logger& log,
                                                                   std::string_view middleware_name);

// True for the paths whose requests record no request_started/request_completed events
// (health, log and status-polling paths, the project list and project details).
bool is_trace_excluded(std::string_view path);

// The project id a request path names ("/api/projects/p1/..." -> "p1"), else "-".
std::string project_id_from_path(std::string_view path);

class PerformanceMonitorMiddleware {
 public:
  explicit PerformanceMonitorMiddleware(double slow_threshold_seconds = SLOW_REQUEST_THRESHOLD)
      : threshold_(slow_threshold_seconds) {}
  http::Task<http::Response> operator()(http::Request& req, http::Next next) const;

 private:
  double threshold_;
};

class RequestIDMiddleware {
 public:
  http::Task<http::Response> operator()(http::Request& req, http::Next next) const;
};

class LogContextMiddleware {
 public:
  http::Task<http::Response> operator()(http::Request& req, http::Next next) const;
};

struct RequestMiddlewareOptions {
  double slow_request_threshold = SLOW_REQUEST_THRESHOLD;  // seconds
};

// Adds the three middlewares, in their order, inside the ones the app already has.
void install_request_middleware(http::App& app, const RequestMiddlewareOptions& options = {});

}  // namespace quorvanel
