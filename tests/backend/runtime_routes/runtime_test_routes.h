// tests/backend/runtime_routes/runtime_test_routes.h: routes a runtime test mounts beside the real
// ones, so that session stops run on the server's own loop (block_on never runs beside a
// server): POST /test/sessions/{id}/stop and POST /test/flow-sessions/stop.
#pragma once

#include "backend/http/response.h"
#include "backend/http/router.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_service_flows.h"

namespace qvtest {

inline quorvanel::http::Task<quorvanel::http::Response> stop_registered_session(quorvanel::http::Request& req) {
  auto entry = quorvanel::get_session_registry().get(req.path_param("id"));
  if (!entry || !entry->session) throw quorvanel::http::HttpError(404, "no session");
  co_await entry->session->stop();
  co_return quorvanel::http::Response::json(nlohmann::json::object());
}

inline quorvanel::http::Task<quorvanel::http::Response> stop_flow_sessions(quorvanel::http::Request&) {
  co_await quorvanel::stop_runtime_flow_sessions();
  co_return quorvanel::http::Response::json(nlohmann::json::object());
}

inline quorvanel::http::Router runtime_test_routes() {
  quorvanel::http::Router r("/test");
  r.post("/sessions/{id}/stop", stop_registered_session);
  r.post("/flow-sessions/stop", stop_flow_sessions);
  return r;
}

}  // namespace qvtest
