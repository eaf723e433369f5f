#include "backend/project_services/project_creation_routes.h"

#include <nlohmann/json.hpp>

#include "backend/http/json_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/project_services/project_run_start.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/project_services/requirement_routes.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace creation = project_creation_service;

struct CreateOnlyBody {
  std::string name;
  std::optional<std::string> path;
  std::string description;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("path", path);
    r.required("description", description);
  }
};

struct CreateBody {
  std::string name;
  std::string description;
  std::optional<std::string> path;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.required("description", description);
    r.optional("path", path);
  }
};

struct ImportOnlyBody {
  std::string path;
  std::string description;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.optional("description", description);
  }
};

struct ImportBody {
  std::string path;
  std::string description;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.required("description", description);
  }
};

struct AnalysisBody {
  ordered_json analysis;
  void read(http::JsonReader& r) {
    r.required("analysis", analysis);
    if (!analysis.is_object()) r.invalid("analysis", "dict_type", "Input should be a valid dictionary");
  }
};

http::Response creation_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

// The folder of a registered project, or nullopt.
std::optional<std::filesystem::path> analysis_project_folder(const std::string& project_id) {
  auto record = registry_record(project_id);
  if (!record) return std::nullopt;
  return std::filesystem::path(text_field(*record, "path"));
}

ordered_json analysis_failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

// Runs `op` on the project's folder on the pool: "项目不存在" for an unknown id, the
// unavailable text while the runtime analysis is not there.
template <class Op>
ordered_json with_analysis_folder(const std::string& project_id, Op op) {
  auto folder = analysis_project_folder(project_id);
  if (!folder) return analysis_failure(PROJECT_UNKNOWN_MESSAGE);
  try {
    return op(*folder);
  } catch (const AnalysisUnavailableError& e) {
    return analysis_failure(e.what());
  }
}

// with_analysis_folder on the pool; a success also settles the project's pending action of
// reviewing the runtime analysis.
template <class Op>
http::Task<http::Response> settle_analysis(std::string project_id, Op op) {
  auto job = [project_id, op] { return with_analysis_folder(project_id, op); };
  ordered_json answer = co_await http::run_blocking(job);
  if (answer.value("success", false)) task_queue().resolve_project_task_action(project_id, "runtime_import_analysis");
  co_return creation_answer(answer);
}

}  // namespace

http::Router project_creation_routes() {
  http::Router r("/api/projects");

  r.post("/create-only", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<CreateOnlyBody>();
    co_return creation_answer(co_await creation::create_only(body.name, body.path, body.description));
  });
  r.post("/import-only", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<ImportOnlyBody>();
    co_return creation_answer(co_await creation::import_only(body.path, body.description));
  });
  r.post("/create", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<CreateBody>();
    co_return creation_answer(co_await creation::create_project(body.name, body.description, body.path));
  });
  r.post("/create-parallel", [](http::Request& req) -> http::Task<http::Response> {
    // The request has no max_parallel: always the default.
    auto body = req.json_as<CreateBody>();
    co_return creation_answer(co_await creation::create_project_parallel(body.name, body.description, body.path,
                                                                        creation::CREATE_PARALLEL_MAX_PARALLEL));
  });
  r.post("/import", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<ImportBody>();
    co_return creation_answer(co_await creation::import_project(body.path, body.description));
  });
  r.post("/create-with-analysis", [](http::Request& req) -> http::Task<http::Response> {
    auto body = req.json_as<CreateBody>();
    co_return creation_answer(co_await creation::create_with_analysis(body.name, body.description, body.path));
  });
  r.post("/{project_id}/confirm-tasks", [](http::Request& req) -> http::Task<http::Response> {
    // Read with its key order: the list is stored as the client sent it.
    ordered_json body;
    try {
      body = parse_ordered_json_or_throw(req.body);
    } catch (const std::exception&) {
      throw http::HttpError(422, "JSON decode error");
    }
    ordered_json tasks = body.is_object() && body.contains("tasks") ? body["tasks"] : ordered_json::array();
    co_return creation_answer(co_await creation::confirm_tasks(req.path_param("project_id"), tasks));
  });
  r.post("/{project_id}/start-execution", [](http::Request& req) -> http::Task<http::Response> {
    co_return creation_answer(co_await creation::start_execution(req.path_param("project_id")));
  });

  r.get("/{project_id}/import-runtime-analysis", [](http::Request& req) {
    return creation_answer(with_analysis_folder(req.path_param("project_id"), [](const std::filesystem::path& folder) {
      std::optional<ordered_json> analysis = call_load_analysis(folder);
      if (!analysis || analysis->is_null()) return analysis_failure("导入运行配置分析不存在");
      return ordered_json{{"success", true}, {"analysis", *analysis}};
    }));
  });
  r.patch("/{project_id}/import-runtime-analysis", [](http::Request& req) {
    auto body = req.json_as<AnalysisBody>();
    return creation_answer(with_analysis_folder(req.path_param("project_id"), [&](const std::filesystem::path& folder) {
      return ordered_json{{"success", true}, {"analysis", call_save_analysis(folder, body.analysis, "draft")}};
    }));
  });
  r.post("/{project_id}/import-runtime-analysis/apply", [](http::Request& req) {
    auto body = req.json_as<AnalysisBody>();
    const std::string project_id = req.path_param("project_id");
    return settle_analysis(project_id, [project_id, body](const std::filesystem::path& folder) {
      ordered_json applied = call_apply_analysis(project_id, folder, body.analysis);
      ordered_json answer = {{"success", true}};
      for (const char* key : {"analysis", "project_meta", "run_plan"}) answer[key] = applied.value(key, ordered_json());
      return answer;
    });
  });
  r.post("/{project_id}/import-runtime-analysis/dismiss", [](http::Request& req) {
    return settle_analysis(req.path_param("project_id"), [](const std::filesystem::path& folder) {
      return ordered_json{{"success", true}, {"analysis", call_dismiss_analysis(folder)}};
    });
  });
  add_requirement_routes(r);
  return r;
}

}  // namespace quorvanel
