#include "backend/system/diagnostics_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
#include "backend/system/diagnostics_service.h"

namespace quorvanel {

http::Router diagnostics_routes() {
  http::Router r("/api/system");
  r.get("/diagnostics", [](http::Request&) { return http::Response::ordered_json(diagnostics_service::get_diagnostics()); });
  r.get("/processes", [](http::Request&) { return http::Response::ordered_json(diagnostics_service::get_processes()); });
  r.post("/diagnostics/export", [](http::Request&) {
    return http::Response::ordered_json(diagnostics_service::export_diagnostics());
  }, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

}  // namespace quorvanel
