/*
 * Answers two GET routes over a project's audit reports by resolving the project id to its folder
 * and passing that folder to AuditService. The handlers keep no state of their own, and errors
 * leave them as exceptions.
 */
#include "backend/system/audit_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/response.h"
#include "backend/system/audit_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
http::Router audit_routes() {
  http::Router r;
  r.get("/api/projects/{project_id}/audit/reports", [](http::Request& req) {
    const std::string path = project_data::project_path_or_not_found(req.path_param("project_id"));
    nlohmann::ordered_json reports = path.empty() ? nlohmann::ordered_json::array() : AuditService::list_reports(path);
    return http::Response::ordered_json({{"reports", std::move(reports)}});
  });
  r.get("/api/projects/{project_id}/audit/reports/{report_id}", [](http::Request& req) {
    const std::string path = project_data::project_path_or_not_found(req.path_param("project_id"));
    // With an empty path there is no audit folder to look in, so any id is reported as missing
    // before read_report runs.
    if (path.empty()) throw NotFoundError("审计报告不存在");
    return http::Response::ordered_json(AuditService::read_report(path, req.path_param("report_id")));
  }, {auth::RequireVideruTokenOrLocalOnly("read")});
  return r;
}

}  // namespace quorvanel
