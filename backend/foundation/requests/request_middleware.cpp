#include "backend/foundation/requests/request_middleware.h"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/foundation/requests/access_refusal.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/http/admission.h"
#include "backend/utils/random_id.h"
#include "backend/utils/secret_mask.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
namespace {

using Json = nlohmann::ordered_json;

const NamedLogger middleware_log{"request_middleware"};

constexpr std::array<std::string_view, 4> kExcludedPaths = {
    "/api/projects", "/api/logs/global", "/api/logs/global/clear", "/api/oauth/connections"};

// "/health" also covers "/healthz"; "/readyz" is traced.
constexpr std::array<std::string_view, 9> kExcludedPrefixes = {
    "/api/logs/",        "/api/runtime/status",       "/api/runtime/task-status",
    "/api/runtime/logs", "/api/runtime-check",        "/api/system/runtime-check",
    "/api/skills/create/", "/api/integrations/videru/v1/operations", "/health"};

constexpr std::array<std::string_view, 5> kPollingAreas = {"projects", "products", "testing", "uat",
                                                           "assistant"};
constexpr std::array<std::string_view, 6> kPollingTails = {
    "status", "dev/snapshot", "dev-requirements-result", "cli-status", "chat/status", "audit/reports"};

constexpr std::array<std::string_view, 7> kProjectAreas = {"projects", "products", "testing", "uat",
                                                           "bugs",     "issues",   "assistant"};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& items) {
  for (auto item : items)
    if (s == item) return true;
  return false;
}

// Splits "<area>/<segment>/<rest>" (rest may be absent): false when the area or the segment
// is empty. `rest` is nullopt when nothing follows the segment.
bool split_area(std::string_view path, std::string_view& area, std::string_view& segment,
                std::optional<std::string_view>& rest) {
  size_t a = path.find('/');
  if (a == std::string_view::npos || a == 0) return false;
  area = path.substr(0, a);
  std::string_view after = path.substr(a + 1);
  size_t b = after.find('/');
  segment = after.substr(0, b);
  if (segment.empty()) return false;
  rest = b == std::string_view::npos ? std::nullopt : std::optional(after.substr(b + 1));
  return true;
}

// /api/(projects|products|testing|uat|assistant)/<segment>/(status|dev/snapshot|...) exactly.
bool is_status_polling_path(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  std::string_view area, segment;
  std::optional<std::string_view> rest;
  if (!split_area(path.substr(5), area, segment, rest)) return false;
  return one_of(area, kPollingAreas) && rest && one_of(*rest, kPollingTails);
}

// /api/projects/<segment> exactly.
bool is_project_detail_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/projects/";
  if (!path.starts_with(prefix)) return false;
  std::string_view segment = path.substr(prefix.size());
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}

// A number as it reads in the slow-request line: shortest form, whole numbers with ".0".
std::string threshold_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The disconnect rule: a cancelled flow or a failure after the client left ends with 499;
// nullopt for any other failure.
std::optional<http::Response> disconnect_answer(const http::Request& req, std::exception_ptr failure,
                                                std::string_view name) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::ClientDisconnected&) {
    return client_cancelled_response(req, *middleware_log(), name);
  } catch (const http::Cancelled&) {
    return client_cancelled_response(req, *middleware_log(), name);
  } catch (...) {
  }
  return no_response_returned_from_disconnect(req, failure, *middleware_log(), name);
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A request's "request_started" event, written at most once (from the handler's thread or the
// middleware's, never both at a time).
class PendingTraceStart {
 public:
  nlohmann::ordered_json event;
  void write() {
    if (written_.exchange(true) || event.is_null()) return;
    append_trace_event(event);
  }
  bool written() const { return written_.load(); }

 private:
  std::atomic<bool> written_{false};
};

// Puts the trace context back at the end of the request, whichever way it ends.
class ContextRestore {
 public:
  explicit ContextRestore(ContextTokens tokens) : tokens_(std::move(tokens)) {}
  ~ContextRestore() { trace_context::reset_context(tokens_); }
  ContextRestore(const ContextRestore&) = delete;
  ContextRestore& operator=(const ContextRestore&) = delete;

 private:
  ContextTokens tokens_;
};

}  // namespace

http::Response client_cancelled_response(const http::Request& req, spdlog::logger& log,
                                         std::string_view middleware_name) {
  log.debug("客户端取消请求: {} {} ({})", req.method, req.path, middleware_name);
  return http::Response::empty(CLIENT_CLOSED_REQUEST_STATUS);
}

std::optional<http::Response> no_response_returned_from_disconnect(const http::Request& req,
                                                                   std::exception_ptr failure,
                                                                   spdlog::logger& log,
                                                                   std::string_view middleware_name) {
  if (!failure || !req.client_disconnected()) return std::nullopt;
  log.debug("客户端已断开，忽略空响应: {} {} ({})", req.method, req.path, middleware_name);
  return http::Response::empty(CLIENT_CLOSED_REQUEST_STATUS);
}

bool is_trace_excluded(std::string_view path) {
  if (one_of(path, kExcludedPaths)) return true;
  for (auto prefix : kExcludedPrefixes)
    if (path.starts_with(prefix)) return true;
  return is_status_polling_path(path) || is_project_detail_path(path);
}

std::string project_id_from_path(std::string_view path) {
  std::string_view rest;
  if (path.starts_with("/api/")) rest = path.substr(5);
  else if (path.starts_with("/ws/")) rest = path.substr(4);
  else return "-";
  std::string_view area, segment;
  std::optional<std::string_view> tail;
  if (!split_area(rest, area, segment, tail) || !one_of(area, kProjectAreas)) return "-";
  return std::string(segment);
}

namespace {

// The inner handling's answer; `quiet` when it is the 499 of the disconnect rule given here.
struct InnerAnswer {
  http::Response response;
  bool quiet = false;
};

// The inner handling's answer, or what it threw.
struct CaughtAnswer {
  std::optional<http::Response> out;
  std::exception_ptr failure;
};

http::Task<CaughtAnswer> next_caught(http::Request& req, http::Next next) {
  CaughtAnswer caught;
  try {
    caught.out.emplace(co_await next(req));
  } catch (...) {
    caught.failure = std::current_exception();
  }
  co_return caught;
}

// Runs the inner handling; a disconnected client's failure becomes the quiet 499 answer,
// any other failure propagates.
http::Task<InnerAnswer> next_under_disconnect_rule(http::Request& req, http::Next next, const char* name) {
  CaughtAnswer caught = co_await next_caught(req, next);
  if (caught.failure) {
    if (auto quiet = disconnect_answer(req, caught.failure, name)) co_return InnerAnswer{std::move(*quiet), true};
    std::rethrow_exception(caught.failure);
  }
  co_return InnerAnswer{std::move(*caught.out), false};
}

}  // namespace

http::Task<http::Response> PerformanceMonitorMiddleware::operator()(http::Request& req, http::Next next) const {
  auto start = std::chrono::steady_clock::now();
  InnerAnswer inner = co_await next_under_disconnect_rule(req, next, "PerformanceMonitorMiddleware");
  if (inner.quiet) co_return std::move(inner.response);  // no timing on our own 499
  http::Response out = std::move(inner.response);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > threshold_) {
    const auto* id = req.state_value<std::string>("request_id");
    middleware_log()->warn("慢请求 [req_id={}]: {} {} 耗时 {:.2f}s (阈值 {}s)", id ? *id : "unknown", req.method, req.path,
                   seconds, threshold_text(threshold_));
  }
  out.headers.set("X-Response-Time", fmt::format("{:.3f}", seconds));
  co_return out;
}

http::Task<http::Response> RequestIDMiddleware::operator()(http::Request& req, http::Next next) const {
  std::string request_id = req.header("x-request-id");
  if (request_id.empty()) request_id = uuid4();
  req.state["request_id"] = request_id;
  InnerAnswer inner = co_await next_under_disconnect_rule(req, next, "RequestIDMiddleware");
  if (inner.quiet) co_return std::move(inner.response);
  http::Response out = std::move(inner.response);
  out.headers.set("X-Request-ID", request_id);
  co_return out;
}

http::Task<http::Response> LogContextMiddleware::operator()(http::Request& req, http::Next next) const {
  std::string project_id = project_id_from_path(req.path);
  // The trace id names a file: a header value that could not is replaced.
  std::string trace_id = trim(req.header("x-trace-id"));
  if (!is_usable_trace_id(trace_id)) trace_id = trace_context::generate_trace_id("req");

  ContextRestore restore(trace_context::apply_context({.project_id = project_id,
                                                        .trace_id = trace_id,
                                                        .task_type = std::string("http_request"),
                                                        .runner_mode = std::string("request"),
                                                        .source = std::string("backend"),
                                                        .seq = 0}));
  const TraceFields fields{.source = "backend",
                           .trace_id = trace_id,
                           .project_id = project_id,
                           .task_type = "http_request",
                           .runner_mode = "request"};
  const bool traced = !is_trace_excluded(req.path);
  // The start is made now and written once the route's guards let the request in (before its
  // handler's own events), or at the end for a request no route took: a request the guard
  // refuses writes no file of its own, it is counted in the day's summary.
  auto started = std::make_shared<PendingTraceStart>();
  if (traced) {
    middleware_log()->debug("trace start {} {}", req.method, req.path);
    // The query as sent, with the values of secret parameters (token=, api_key=, ...) masked.
    started->event = build_trace_event(
        "request_started", {{"method", req.method}, {"path", req.path}, {"query", mask_query_secrets(req.query_string)}},
        fields);
    req.state[http::kAdmittedHookKey] = std::function<void()>([started] { started->write(); });
  }

  CaughtAnswer caught = co_await next_caught(req, next);
  std::optional<http::Response>& out = caught.out;
  const std::exception_ptr& failure = caught.failure;

  const int* refused = auth::access_refusal(req);
  if (refused) record_refused_request(req.method, req.path, *refused);
  const bool trace_end = traced && !(refused && !started->written());
  if (out) {
    out->headers.set("x-trace-id", trace_id);
    if (trace_end) {
      started->write();
      middleware_log()->debug("trace end {} {} status={}", req.method, req.path, out->status);
      record_event("request_completed", {{"method", req.method}, {"path", req.path}, {"status", out->status}},
                   fields);
    }
    co_return std::move(*out);
  }
  if (trace_end) started->write();
  if (auto quiet = disconnect_answer(req, failure, "LogContextMiddleware")) co_return std::move(*quiet);
  middleware_log()->error("请求处理异常: {} {}\n{}", req.method, req.path, describe(failure));
  record_event("request_failed", {{"method", req.method}, {"path", req.path}}, fields);
  std::rethrow_exception(failure);
}

void install_request_middleware(http::App& app, const RequestMiddlewareOptions& options) {
  app.add_middleware(PerformanceMonitorMiddleware(options.slow_request_threshold));
  app.add_middleware(RequestIDMiddleware());
  app.add_middleware(LogContextMiddleware());
}

}  // namespace quorvanel
