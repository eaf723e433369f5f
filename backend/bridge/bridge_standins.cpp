#include "backend/bridge/bridge_standins.h"

#include <string>

#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"

namespace quorvanel::bridge {

namespace {

struct StandinRoute {
  const char* method;
  const char* path;  // below the family's prefix
  const char* scope;
};

// Every route of a family, each with the guard of its scope, answering 404 with `detail`.
http::Router standin_router(std::initializer_list<StandinRoute> routes, const std::string& detail) {
  http::Router router;
  for (const StandinRoute& route : routes) {
    router.route(
        {route.method}, route.path, [detail](http::Request&) -> http::Response { throw http::HttpError(404, detail); },
        {auth::RequireVideruToken(route.scope)});
  }
  return router;
}

}  // namespace

http::Router bridge_project_routes() {
  return standin_router({{"GET", "", "read"},
                         {"GET", "/{project_id}", "read"},
                         {"POST", "", "operate"},
                         {"POST", "/{project_id}/confirm-tasks", "operate"},
                         {"POST", "/{project_id}/start", "operate"},
                         {"POST", "/{project_id}/pause", "operate"},
                         {"POST", "/{project_id}/resume", "operate"},
                         {"POST", "/{project_id}/stop", "dangerous"},
                         {"POST", "/{project_id}/restart", "dangerous"},
                         {"GET", "/{project_id}/snapshot", "read"},
                         {"GET", "/{project_id}/features", "read"},
                         {"GET", "/{project_id}/logs", "read"},
                         {"POST", "/{project_id}/requirements", "operate"},
                         {"POST", "/{project_id}/milestone/resume", "operate"},
                         {"DELETE", "/{project_id}", "dangerous"}},
                        "The bridge's project routes are not available in this version");
}

http::Router bridge_product_routes() {
  return standin_router({{"GET", "/status", "read"},
                         {"GET", "/stages", "read"},
                         {"PUT", "/stages/current", "operate"},
                         {"POST", "/stages/{stage_id}/complete", "operate"},
                         {"POST", "/stages/reset", "dangerous"},
                         {"POST", "/dev-requirements/generate", "operate"},
                         {"POST", "/dev-requirements/cancel", "operate"},
                         {"GET", "/dev-requirements/result", "read"}},
                        "The bridge's product routes are not available in this version");
}

http::Router bridge_deliberation_routes() {
  return standin_router({{"GET", "/providers", "read"},
                         {"POST", "", "operate"},
                         {"GET", "", "read"},
                         {"GET", "/{session_id}", "read"},
                         {"POST", "/{session_id}/summary", "operate"},
                         {"POST", "/{session_id}/summary/cancel", "operate"},
                         {"POST", "/{session_id}/critique", "operate"},
                         {"POST", "/{session_id}/cross-analyze", "operate"},
                         {"POST", "/{session_id}/followup", "operate"},
                         {"POST", "/{session_id}/adopt", "operate"},
                         {"POST", "/{session_id}/adoption/preview", "read"},
                         {"GET", "/{session_id}/decision-ledger", "read"},
                         {"POST", "/{session_id}/verification-feedback", "operate"},
                         {"GET", "/{session_id}/context-coverage", "read"},
                         {"POST", "/{session_id}/switch-provider", "operate"},
                         {"POST", "/{session_id}/cancel", "operate"}},
                        "The bridge's deliberation routes are not available in this version");
}

}  // namespace quorvanel::bridge
