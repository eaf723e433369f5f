#include "backend/bridge/bridge_project_routes.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/multipart.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/feature_service.h"
#include "backend/project_services/project_control_service.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/project_services/project_query_service.h"
#include "backend/project_services/requirement_intake.h"
#include "backend/system/log_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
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

[[noreturn]] void missing_form_field(const char* name) {
  throw http::HttpError::with_ordered_json(
      422, oj::array({{{"type", "missing"}, {"loc", {"body", name}}, {"msg", "Field required"}, {"input", nullptr}}}));
}

[[noreturn]] void unfit_files_info(const char* type, const std::string& msg, const std::string& input) {
  throw http::HttpError::with_ordered_json(
      422, oj::array({{{"type", type}, {"loc", {"body", "files_info"}}, {"msg", msg}, {"input", input}}}));
}

// The upload records of a requirement form's `files_info` ({filename, path, size,
// content_type} each, as the requirement analysis takes them). The analysis reads each
// record's file by its path into the prompt for the provider, and here the records come from
// outside: every path must resolve (links followed) inside the project folder, and is handed
// on resolved. Empty text is no file. For an unregistered project no record is passed: the
// service answers that project itself. Blocking (reads the registry and resolves paths).
oj requirement_files(const std::string& project_id, const std::string& text) {
  if (text.empty()) return oj::array();
  oj files = oj::parse(text, nullptr, false);
  if (files.is_discarded()) unfit_files_info("json_invalid", "files_info is not valid JSON", text);
  if (!files.is_array()) unfit_files_info("list_type", "files_info should be a JSON list", text);
  if (files.empty()) return files;
  const std::optional<oj> record = project_data::get_project(project_id);
  if (!record) return oj::array();
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::path(text_field(*record, "path")), ec);
  if (ec) throw http::HttpError(500, "Project folder cannot be resolved: " + ec.message());
  for (oj& file : files) {
    if (!file.is_object()) unfit_files_info("dict_type", "every files_info entry should be an object", text);
    const std::string path = text_field(file, "path");
    if (path.empty()) continue;  // nothing is read for it
    const fs::path real = fs::weakly_canonical(root / path, ec);
    if (ec || !path_is_within(root, real)) throw http::HttpError(400, "File outside the project: " + path);
    file["path"] = real.string();
  }
  return files;
}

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

  r.post("/{project_id}/requirements", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    const http::Form form = http::parse_form(req);
    const std::optional<std::string> requirement = form.field("requirement");
    if (!requirement) missing_form_field("requirement");
    const std::string files_info = form.field("files_info").value_or("[]");
    auto check = [project_id, files_info] { return requirement_files(project_id, files_info); };
    oj files = co_await http::run_blocking(check);
    co_return project_answer(co_await creation::add_requirement(project_id, *requirement, std::move(files)));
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
