/*
 * Registers one GET route whose handler passes the project id to cli_service::get_cli_status and
 * returns its JSON unchanged as the response.
 */
#include "backend/system/cli_routes.h"

#include <nlohmann/json.hpp>

#include "backend/http/response.h"
#include "backend/system/cli_service.h"

namespace quorvanel {

http::Router cli_routes() {
  http::Router r;
  r.get("/api/projects/{project_id}/cli-status", [](http::Request& req) {
    return http::Response::ordered_json(cli_service::get_cli_status(req.path_param("project_id")));
  });
  return r;
}

}  // namespace quorvanel
