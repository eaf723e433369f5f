#include "backend/bridge/bridge_project_routes.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/feature_service.h"
#include "backend/project_services/project_control_service.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/project_services/project_query_service.h"
#include "backend/system/log_service.h"

namespace quorvanel::bridge {
namespace {

using oj = nlohmann::ordered_json;
namespace control = project_control_service;
namespace creation = project_creation_service;
namespace query = project_query_service;

struct CreateProjectRequest {
  std::string name;
  std::string description;
  std::string path;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("description", description);
    r.required("path", path);
  }
};

struct ConfirmTasksRequest {
  oj tasks;  // kept with its key order: the list is stored as the caller sent it
  void read(http::JsonReader& r) {
    r.required("tasks", tasks);
    if (r.has("tasks") && !tasks.is_array()) r.invalid("tasks", "list_type", "Input should be a valid list");
  }
};

http::Response project_answer(const oj& body) { return http::Response::ordered_json(body); }

}  // namespace

http::Router bridge_project_routes() {
  http::Router r;
  const std::vector<http::Guard> read = {auth::RequireVideruToken("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruToken("operate")};
  const std::vector<http::Guard> dangerous = {auth::RequireVideruToken("dangerous")};

  r.get("", [](http::Request&) { return project_answer(query::list_projects()); }, read);
  r.get("/{project_id}", [](http::Request& req) {
    return project_answer(query::get_project(req.path_param("project_id")));
  }, read);

  r.post("", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<CreateProjectRequest>();
    co_return project_answer(co_await creation::create_with_analysis(body.name, body.description, body.path));
  }, operate);
  r.post("/{project_id}/confirm-tasks", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<ConfirmTasksRequest>();
    co_return project_answer(co_await creation::confirm_tasks(req.path_param("project_id"), std::move(body.tasks)));
  }, operate);
  r.post("/{project_id}/start", [](http::Request& req) -> http::Task<http::Response> {
    co_return project_answer(co_await creation::start_execution(req.path_param("project_id")));
  }, operate);
  r.post("/{project_id}/pause", [](http::Request& req) -> http::Task<http::Response> {
    co_return project_answer(co_await control::pause(req.path_param("project_id")));
  }, operate);
  r.post("/{project_id}/resume", [](http::Request& req) -> http::Task<http::Response> {
    co_return project_answer(co_await control::resume(req.path_param("project_id")));
  }, operate);
  r.post("/{project_id}/stop", [](http::Request& req) -> http::Task<http::Response> {
    co_return project_answer(co_await control::stop(req.path_param("project_id")));
  }, dangerous);
  r.post("/{project_id}/restart", [](http::Request& req) -> http::Task<http::Response> {
    co_return project_answer(co_await control::restart(req.path_param("project_id")));
  }, dangerous);

  r.get("/{project_id}/snapshot", [](http::Request& req) {
    return project_answer(query::get_dev_snapshot(req.path_param("project_id")));
  }, read);
  r.get("/{project_id}/features", [](http::Request& req) {
    return project_answer(feature_service::get_features(req.path_param("project_id")));
  }, read);
  r.get("/{project_id}/logs", [](http::Request& req) {
    http::QueryReader q(req);
    const int lines = q.integer("lines", 500, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    q.check();
    return project_answer(log_service::get_logs(req.path_param("project_id"), lines));
  }, read);

  r.post("/{project_id}/requirements", [](http::Request&) -> http::Response {
    throw http::HttpError(404, "The bridge's requirement route is not available in this version");
  }, operate);

  r.post("/{project_id}/milestone/resume", [](http::Request& req) {
    orchestrator().resume_after_milestone(req.path_param("project_id"));
    return project_answer({{"ok", true}});
  }, operate);

  r.del("/{project_id}", [](http::Request& req) -> http::Task<http::Response> {
    http::QueryReader q(req);
    const bool delete_files = q.boolean("delete_files", false);
    q.check();
    co_return project_answer(co_await control::delete_project(req.path_param("project_id"), delete_files));
  }, dangerous);

  return r;
}

}  // namespace quorvanel::bridge
