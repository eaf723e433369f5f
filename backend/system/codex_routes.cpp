/*
 * Maps HTTP requests to calls on the process-wide CodexToolService. The handlers resolve the
 * project id to a folder, read the JSON body into one of the small structs below, and pass both on
 * in a request struct. Review and rescue also pass a sink that feeds run events to the usage store
 * under the project's id. The config routes work on the stored settings instead, which rescue
 * later reads as its defaults.
 */
#include "backend/system/codex_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/system/codex_tool_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

// Both fields may be absent; the handler turns an absent one into an empty string.
struct CodexConfigBody {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  void read(http::JsonReader& r) {
    r.optional("model", model);
    r.optional("effort", effort);
  }
};

// Absent fields keep the initial values given here, so an empty JSON object asks for a plain
// review of uncommitted changes in the background.
struct CodexReviewBody {
  std::optional<std::string> base_branch;
  bool adversarial = false;
  std::string focus;
  // True makes the request answer at once with a task id; false holds it until the run has ended
  // and answers the result.
  bool background = true;
  void read(http::JsonReader& r) {
    r.optional("base_branch", base_branch);
    r.optional("adversarial", adversarial);
    r.optional("focus", focus);
    r.optional("background", background);
  }
};

// The task text is the one required field. An absent or empty model or effort falls back to the
// stored codex settings inside rescue.
struct CodexRescueBody {
  std::string task;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> resume_session;
  bool background = true;
  void read(http::JsonReader& r) {
    r.required("task", task);
    r.optional("model", model);
    r.optional("effort", effort);
    r.optional("resume_session", resume_session);
    r.optional("background", background);
  }
};

struct CodexCancelBody {
  std::optional<std::string> task_id;
  void read(http::JsonReader& r) { r.optional("task_id", task_id); }
};

// Hands every event of a run to the usage store (which keeps the usage and stats events).
CodexEventSink usage_sink(const std::string& project_id) {
  // The id is captured by value because a background run goes on calling the sink after the
  // request that created it has been answered.
  return [project_id](const std::string& type, const nlohmann::ordered_json& data) {
    try {
      usage_db::record_event(project_id, nlohmann::ordered_json{{"type", type}, {"data", data}});
    } catch (const std::exception& e) {
      get_logger("codex_tool_service")->debug("记录 Codex 事件失败: {}", e.what());
    }
  };
}

// Yields nullopt when the query has no task id; status then lists the project's tasks, and result
// picks its latest completed one.
std::optional<std::string> task_id_query(const http::Request& req) {
  http::QueryReader q(req);
  return q.text("task_id");
}

}  // namespace

http::Router codex_tools_routes() {
  // A function and not a shared vector, so each route gets its own guard list.
  const auto operate = [] { return std::vector<http::Guard>{auth::RequireVideruTokenOrLocalOnly("operate")}; };
  http::Router r;
  r.get("/api/codex/setup", [](http::Request&) { return http::Response::ordered_json(codex_tool_service().check_available()); });
  r.get("/api/codex/config", [](http::Request&) {
    // The setting is plain json while the response takes ordered_json; going through text converts
    // one to the other.
    return http::Response::ordered_json(nlohmann::ordered_json::parse(config().codex_tools_config().dump()));
  });
  r.post("/api/codex/config", [](http::Request& req) {
    const auto body = req.json_as<CodexConfigBody>();
    const std::string model = body.model.value_or("");
    const std::string effort = body.effort.value_or("");
    // Checked before modify, so a bad effort leaves the stored settings as they were. An empty one
    // is allowed and means that no effort is set.
    if (!effort.empty() && !is_codex_effort(effort)) throw InvalidInputError("无效的推理强度: " + effort);
    // The whole object is replaced: posting only a model stores the effort as an empty string,
    // which rescue reads as no default.
    config().modify([&](ConfigSettings& s) { s.codex_tools_config = {{"model", model}, {"effort", effort}}; });
    return http::Response::ordered_json({{"success", true}});
  }, operate());
  r.post("/api/projects/{project_id}/codex/review", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    // The project is resolved before the body is read, so an unknown project is reported even when
    // the body is also bad.
    const std::string dir = project_data::project_path_or_not_found(project_id);
    const auto body = req.json_as<CodexReviewBody>();
    return http::Response::ordered_json(codex_tool_service().review(
        {.project_dir = dir, .base_branch = body.base_branch, .adversarial = body.adversarial, .focus = body.focus,
         .on_event = usage_sink(project_id), .background = body.background}));
  }, operate());
  r.post("/api/projects/{project_id}/codex/rescue", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const std::string dir = project_data::project_path_or_not_found(project_id);
    const auto body = req.json_as<CodexRescueBody>();
    return http::Response::ordered_json(codex_tool_service().rescue(
        {.project_dir = dir, .task_description = body.task, .model = body.model, .effort = body.effort,
         .resume_session = body.resume_session, .on_event = usage_sink(project_id), .background = body.background}));
  }, operate());
  r.get("/api/projects/{project_id}/codex/status", [](http::Request& req) {
    const std::string dir = project_data::project_path_or_not_found(req.path_param("project_id"));
    return http::Response::ordered_json(codex_tool_service().status(dir, task_id_query(req)));
  });
  r.get("/api/projects/{project_id}/codex/result", [](http::Request& req) {
    const std::string dir = project_data::project_path_or_not_found(req.path_param("project_id"));
    return http::Response::ordered_json(codex_tool_service().result(dir, task_id_query(req)));
  });
  r.post("/api/projects/{project_id}/codex/cancel", [](http::Request& req) {
    const std::string dir = project_data::project_path_or_not_found(req.path_param("project_id"));
    std::optional<std::string> task_id;
    // The body is optional. Without one no JSON is parsed and no task is named, and cancel looks
    // for a running task of the project.
    if (!req.body.empty()) task_id = req.json_as<CodexCancelBody>().task_id;
    return http::Response::ordered_json(codex_tool_service().cancel(dir, task_id));
  }, operate());
  return r;
}

}  // namespace quorvanel
