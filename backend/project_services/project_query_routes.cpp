#include "backend/project_services/project_query_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/http/json_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/orchestration/dev_data.h"
#include "backend/project_services/project_query_service.h"
#include "backend/project_services/project_run_start.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace query = project_query_service;

struct RuntimeTargetBody {
  std::string kind;
  void read(http::JsonReader& r) { r.required("kind", kind); }
};

http::Response query_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

std::filesystem::path query_project_folder(const std::string& project_id) {
  std::optional<ordered_json> record = project_data::get_project(project_id);
  if (!record) throw http::HttpError(404, "项目不存在");
  return text_field(*record, "path");
}

}  // namespace

http::Router project_query_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("", [](http::Request&) { return query_answer(query::list_projects()); });
  r.get("/{project_id}", [](http::Request& req) { return query_answer(query::get_project(req.path_param("project_id"))); });
  r.get("/{project_id}/dev/snapshot",
        [](http::Request& req) { return query_answer(query::get_dev_snapshot(req.path_param("project_id"))); });
  r.get("/{project_id}/meta", [](http::Request& req) {
    const SystemPath meta_file = project_meta_file(query_project_folder(req.path_param("project_id")));
    if (!system_files::exists(meta_file)) return query_answer(nullptr);
    int error = 0;
    const std::optional<std::string> text = system_files::read(meta_file, &error);
    if (!text)
      throw http::HttpError(500, "读取元数据失败: " + meta_file.display() + ": " + std::generic_category().message(error));
    try {
      return query_answer(ordered_json::parse(*text));
    } catch (const std::exception& e) {
      throw http::HttpError(500, "读取元数据失败: " + meta_file.display() + ": " + e.what());
    }
  });
  r.post("/{project_id}/runtime-targets", [](http::Request& req) {
    auto body = req.json_as<RuntimeTargetBody>();
    return query_answer(query::change_runtime_target(req.path_param("project_id"), body.kind, true));
  }, operate);
  r.del("/{project_id}/runtime-targets/{kind}", [](http::Request& req) {
    return query_answer(query::change_runtime_target(req.path_param("project_id"), req.path_param("kind"), false));
  }, operate);
  r.del("/{project_id}/pause-reason", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const auto folder = query_project_folder(project_id);
    get_logger("project_query")->info("用户关闭暂停原因: {}", project_id);
    dev_data::clear_pause_reason(folder);
    return query_answer({{"ok", true}});
  }, operate);
  return r;
}

}  // namespace quorvanel
