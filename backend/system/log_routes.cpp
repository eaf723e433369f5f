/*
 * Turns HTTP requests into calls of the log and trace services: a handler reads its path
 * parameter, query or JSON body, makes one call and wraps the ordered JSON it gets back. The
 * handlers keep no state, so the three routers can be built and mounted independently. An {error}
 * object from a service passes through as an ordinary answer, while exceptions are left to the
 * HTTP layer.
 */
#include "backend/system/log_routes.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/system/log_service.h"
#include "backend/system/os_integration_routes.h"

namespace quorvanel {
namespace {

int lines_query(const http::Request& req) {
  http::QueryReader q(req);
  // The whole int range is let through, so zero and negative counts reach the service: tail_text
  // reads them as no limit, while get_global_logs asks for 0 events per trace.
  const int lines = q.integer("lines", 500, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  q.check();
  return lines;
}

struct ClearLogsBody {
  std::string target;
  void read(http::JsonReader& r) { r.required("target", target); }
};

}  // namespace

http::Router log_routes() {
  http::Router r;
  r.get("/api/projects/{project_id}/logs", [](http::Request& req) {
    return http::Response::ordered_json(log_service::get_logs(req.path_param("project_id"), lines_query(req)));
  });
  r.get("/api/projects/{project_id}/logs/diagnose", [](http::Request& req) {
    return http::Response::ordered_json(log_service::diagnose_add_requirement(req.path_param("project_id")));
  });
  return r;
}

http::Router log_global_routes() {
  http::Router r;
  r.get("/api/logs/global",
        [](http::Request& req) { return http::Response::ordered_json(log_service::get_global_logs(lines_query(req))); });
  r.get("/api/system/traces/{trace_id}",
        [](http::Request& req) { return http::Response::ordered_json(get_trace(req.path_param("trace_id"))); });
  r.post("/api/logs/global/clear", [](http::Request& req) {
    const auto body = req.json_as<ClearLogsBody>();
    return http::Response::ordered_json(log_service::clear_global_logs(body.target));
  }, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

http::Router system_routes() {
  http::Router r;
  r.post("/api/system/frontend-error", [](http::Request& req) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    // An empty body counts as an empty report and is still recorded, with the event falling back
    // to "frontend_error".
    if (!req.body.empty()) {
      nlohmann::json body = req.json();
      if (!body.is_object()) throw http::HttpError(422, "JSON body must be an object");
      // Dumping and parsing again converts to the ordered type the service takes; the keys arrive
      // sorted, not in the order sent.
      report = nlohmann::ordered_json::parse(body.dump());
    }
    return http::Response::ordered_json(log_service::record_frontend_error(report));
  });
  add_os_integration_routes(r);
  return r;
}

}  // namespace quorvanel
