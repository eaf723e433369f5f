#include "backend/builds/runtime_session_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/runtime/import_analysis/run_plan.h"
#include "backend/utils/json_io.h"

namespace quorvanel::runtime_session_routes {

http::Router router() {
  http::Router r("/api/runtime");
  r.get("/import-run-plan", [](http::Request& req) {
    http::QueryReader query(req);
    const std::string project_id = query.required_text("project_id");
    query.check();
    std::optional<nlohmann::ordered_json> record = project_data::get_project(project_id);
    if (!record) throw http::HttpError(404, "项目不存在");
    std::optional<nlohmann::ordered_json> plan = load_run_plan(text_field(*record, "path"));
    if (!plan) return http::Response::ordered_json({{"success", false}, {"error", "导入运行计划不存在"}});
    return http::Response::ordered_json({{"success", true}, {"plan", *plan}});
  });
  return r;
}

}  // namespace quorvanel::runtime_session_routes
