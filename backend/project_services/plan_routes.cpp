/*
 * Turns HTTP requests about a project's plans into calls on the plan store, the generator and the
 * plan-to-tasks conversion, and shapes the results as JSON. A request body is read into a body
 * struct whose read() holds the field rules, and the project id is exchanged for the folder that
 * the store functions take. Store results that may be empty go through plan_answer, which makes
 * the 404. Conversion is the one coroutine here: its blocking part must leave the event loop,
 * while the run that follows is started on it. No state is kept between requests.
 */
#include "backend/project_services/plan_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_run_start.h"
#include "backend/project_services/task_queue_run_start.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/plan_generator.h"
#include "backend/projects/plan_service.h"
#include "backend/projects/plan_to_tasks_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/safe_path.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* PLAN_NOT_FOUND_MESSAGE = "Plan not found";
constexpr const char* PLAN_ID_INVALID_MESSAGE = "Invalid plan id";

const NamedLogger plan_routes_log{"plan_routes"};

// `steps` as a list of objects, else a fault at the field.
void read_plan_steps(http::JsonReader& r, std::optional<ordered_json>& steps) {
  // An absent field and an explicit null both leave this null, and steps then stays unset. That
  // keeps a request without steps apart from one that sends an empty list.
  ordered_json given;
  r.optional("steps", given);
  if (given.is_null()) return;
  if (!given.is_array()) return r.invalid("steps", "list_type", "Input should be a valid list");
  // One wrong element refuses the whole list: [{"title": "a"}, "b"] is a fault at steps, and steps
  // stays unset because the move below is not reached.
  for (const ordered_json& step : given)
    if (!step.is_object()) return r.invalid("steps", "dict_type", "Input should be a valid dictionary");
  steps = std::move(given);
}

// Only the title must be sent. A body of {"title": "A"} gives a plan with source "manual",
// source_type "user", empty texts and, through the route, an empty step list.
struct CreatePlanBody {
  std::string title;
  std::string description;
  std::optional<ordered_json> steps;
  std::string source = "manual";
  std::string source_type = "user";
  std::string source_ref;
  void read(http::JsonReader& r) {
    r.required("title", title);
    r.optional("description", description);
    read_plan_steps(r, steps);
    r.optional("source", source);
    r.optional("source_type", source_type);
    r.optional("source_ref", source_ref);
  }
};

// Optional members keep "not sent" apart from "sent empty": {"title": ""} gives a title that is
// set and empty, while description, status and steps stay unset and reach update_plan that way.
struct UpdatePlanBody {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<ordered_json> steps;
  void read(http::JsonReader& r) {
    r.optional("title", title);
    r.optional("description", description);
    r.optional("status", status);
    read_plan_steps(r, steps);
  }
};

// With target_queue unset, the run to start is chosen from the plan's own source, see
// convert_plan.
struct ConvertPlanBody {
  std::optional<std::string> target_queue;
  void read(http::JsonReader& r) { r.optional("target_queue", target_queue); }
};

// The project id is part of the body because this route has no project in its path. The module and
// conversation_id are raw input until check_generate_names has run.
struct GeneratePlanBody {
  std::string project_id;
  std::string conversation_id;
  std::string message_id;
  std::string module = "product";
  bool allow_update_in_progress = false;
  void read(http::JsonReader& r) {
    r.required("project_id", project_id);
    r.optional("conversation_id", conversation_id);
    r.optional("message_id", message_id);
    r.optional("module", module);
    r.optional("allow_update_in_progress", allow_update_in_progress);
  }
};

// The registered project's folder; 404 "项目不存在" otherwise.
fs::path plan_project_dir(const std::string& project_id) {
  // The lookup throws for an unregistered project, so a caller never goes on with an empty folder.
  // expand_user deals with a stored path that starts with a tilde, which std::filesystem would
  // take for an ordinary name.
  return expand_user(project_data::project_path_or_not_found(project_id));
}

// The query parameter `project_id` of the older routes; 422 when it is missing.
std::string project_id_query(const http::Request& req) {
  http::QueryReader query(req);
  // check() has to come before the id is used, so that a missing parameter is answered as a fault
  // and not looked up as an empty project id.
  std::string project_id = query.required_text("project_id");
  query.check();
  return project_id;
}

// The route's {plan_id} as the store takes it, else 400 at once (before any file or lock).
void require_valid_plan_id(http::Request& req) {
  // Installed as a guard on the routes with a plan_id in their path, so their handlers pass the id
  // on without testing it again.
  if (!is_valid_plan_id(req.path_param("plan_id"))) throw http::HttpError(400, PLAN_ID_INVALID_MESSAGE);
}

// An empty optional is how the store functions report an unknown plan. Get, update, approve and
// resync share this one translation, so they answer an unknown id alike.
http::Response plan_answer(const std::optional<ordered_json>& plan) {
  if (!plan) throw NotFoundError(PLAN_NOT_FOUND_MESSAGE);
  return http::Response::ordered_json(*plan);
}

// The listed plans whose `key` equals `wanted` (all when it is empty).
ordered_json plans_where(ordered_json plans, const char* key, const std::string& wanted) {
  // The list is taken by value so that matching entries can be moved out of it; their order is
  // kept. The comparison is exact, so a wanted "12" does not match a plan with "123".
  if (wanted.empty()) return plans;
  ordered_json kept = ordered_json::array();
  for (ordered_json& plan : plans)
    if (text_field(plan, key) == wanted) kept.push_back(std::move(plan));
  return kept;
}

// Serves both forms of the approve route, which differ just in where the project id comes from:
// the path or the query. resync_answer does the same for resync.
http::Response approve_answer(const std::string& project_id, const std::string& plan_id) {
  return plan_answer(approve_plan(plan_project_dir(project_id), plan_id));
}

http::Response resync_answer(const std::string& project_id, const std::string& plan_id) {
  return plan_answer(resync_plan(plan_project_dir(project_id), plan_id));
}

// ---- convert and start ----

struct Conversion {
  // Carried along so that the run start uses the very folder the tasks were written for, without a
  // second lookup on the event loop.
  fs::path project_dir;
  ordered_json tasks;
  std::string queue;  // "issue" or "feature"
};

// Does the blocking part of a conversion and finds out which queue's run has to follow. A target
// that resolve_target_queue recognises wins. Otherwise the plan's source decides: "issue" gives
// the issue queue, and another source, or a plan that get_plan does not find, gives the feature
// queue.
Conversion convert_plan(const std::string& project_id, const std::string& plan_id,
                        const std::optional<std::string>& target_queue) {
  Conversion done;
  done.project_dir = plan_project_dir(project_id);
  // The conversion gets the target as it was sent and picks its queue by itself. The queue worked
  // out below only selects the run to start, so the two choices must stay in agreement when either
  // is changed.
  done.tasks = convert_plan_to_tasks(done.project_dir, plan_id, target_queue);
  std::optional<std::string> queue = target_queue ? resolve_target_queue(*target_queue) : std::nullopt;
  if (!queue) {
    std::optional<ordered_json> plan = get_plan(done.project_dir, plan_id);
    queue = plan && text_field(*plan, "source") == "issue" ? "issue" : "feature";
  }
  done.queue = *queue;
  return done;
}

http::Task<http::Response> convert_route(http::Request& req) {
  ConvertPlanBody body;
  // The body may be left out altogether; an empty one means no target queue and is not parsed,
  // since empty text is not valid JSON.
  if (!req.body.empty()) body = req.json_as<ConvertPlanBody>();
  const std::string project_id = req.path_param("project_id");
  const std::string plan_id = req.path_param("plan_id");
  const std::optional<std::string> target = body.target_queue;
  // Captures copies, so the worker thread never touches the request object.
  auto convert = [project_id, plan_id, target] { return convert_plan(project_id, plan_id, target); };
  Conversion conversion = co_await http::run_blocking(convert);
  // The answer begins as "not started" and is corrected below, so a conversion without tasks still
  // carries both execution fields, false and null. target_queue repeats what was asked and not
  // what was chosen: without a target it is null even when the tasks went to the feature queue.
  ordered_json answer{{"created_tasks", conversion.tasks.size()},
                      {"tasks", conversion.tasks},
                      {"target_queue", json_or_null<ordered_json>(target)},
                      {"execution_triggered", false},
                      {"execution_error", nullptr}};
  // Without tasks there is nothing to run, so the engine is left alone.
  if (!conversion.tasks.empty()) {
    TaskQueueRunStart started =
        co_await start_task_queue_run(project_id, conversion.project_dir, conversion.queue, conversion.tasks);
    answer["execution_triggered"] = started.triggered;
    if (started.error) answer["execution_error"] = *started.error;
  }
  co_return http::Response::ordered_json(answer);
}

// ---- generate ----

// The body's module and window id as they may reach a path: the module a chat module
// ("assistant" read as "qa"), the window id one plain file name.
void check_generate_names(GeneratePlanBody& body) {
  // Rewritten in the body itself and before the check, so that the generator request and the
  // document entry built later both see "qa".
  if (body.module == "assistant") body.module = "qa";
  if (!call_is_chat_module(body.module))
    throw InvalidInputError("未知的聊天模块: " + dump_line(nlohmann::json(body.module)));
  // An empty id is let through: it means that no chat window is involved, and generate_route then
  // skips the document entry.
  if (!body.conversation_id.empty() && !is_plain_file_name(body.conversation_id))
    throw InvalidInputError("Invalid conversation_id");
}

// The plan's file as its index entry names it, relative to the project folder ("" if none).
std::string plan_file_path(const fs::path& project_dir, const std::string& plan_id) {
  // Reads the plan list anew and takes the first entry with this id. An entry that has no file
  // path gives the same empty result as no entry.
  for (const ordered_json& entry : list_plans(project_dir))
    if (text_field(entry, "plan_id") == plan_id) return text_field(entry, "file_path");
  return "";
}

// Lists the generated plan among the window's documents; the reason when it is not listed.
std::optional<std::string> register_plan_document(const fs::path& project_dir, const GeneratePlanBody& body,
                                                  const ordered_json& plan) {
  // The plan already exists when this runs, so a failure must not end the request. Exceptions are
  // turned into the text that the caller puts into document_error.
  try {
    const std::string plan_id = text_field(plan, "plan_id");
    WindowDocumentEntry doc{.project_id = body.project_id,
                            .module = body.module,
                            .window_id = body.conversation_id,
                            .doc_path = plan_file_path(project_dir, plan_id),
                            .doc_title = text_field(plan, "title"),
                            .doc_category = "plan",
                            .plan_id = plan_id,
                            .source_message_id = body.message_id};
    // Tested before the hook is called, so that no document without a file gets registered.
    if (doc.doc_path.empty()) return "Plan 文件不在索引中: " + plan_id;
    if (!call_register_window_document(project_dir, doc)) return std::string("聊天窗口服务不可用，Plan 未登记为窗口文档");
    return std::nullopt;
  } catch (const std::exception& e) {
    plan_routes_log()->debug("Plan 文档登记失败: {}", e.what());
    return std::string(e.what());
  }
}

// The project is looked up before the names are checked, so an unregistered project is answered
// with 404 even if the module is wrong too.
http::Response generate_route(http::Request& req) {
  GeneratePlanBody body = req.json_as<GeneratePlanBody>();
  const fs::path project_dir = plan_project_dir(body.project_id);
  check_generate_names(body);
  plan_generator::PlanRequest request;
  request.conversation_id = body.conversation_id;
  request.message_id = body.message_id;
  request.module = body.module;
  request.project_id = body.project_id;
  request.allow_update_in_progress = body.allow_update_in_progress;
  ordered_json result;
  try {
    result = plan_generator::generate_plan_from_context(project_dir, request);
  } catch (const InvalidInputError&) {
    // This handler must stay ahead of the general one below, which would turn a mistake in the
    // caller's input into a 500.
    throw;
  } catch (const std::exception& e) {
    plan_routes_log()->error("Plan 生成失败 (project {}, window {}): {}", body.project_id, body.conversation_id, e.what());
    throw http::HttpError(500, std::string("Plan 生成失败: ") + e.what());
  }
  // Here the generator asks for a confirmation and has not delivered a plan. The result goes out
  // as it is, without the "plan" wrapper, and nothing is listed as a document.
  if (result.value("requires_confirmation", false) == true) return http::Response::ordered_json(result);
  ordered_json answer{{"plan", result}};
  // The two document fields appear on failure alone. If they are absent, either the document was
  // listed or the request named no window.
  if (!body.conversation_id.empty()) {
    if (std::optional<std::string> missing = register_plan_document(project_dir, body, result)) {
      answer["document_registered"] = false;
      answer["document_error"] = *missing;
    }
  }
  return http::Response::ordered_json(answer);
}

}  // namespace

// The changing routes take one of the two guard lists below, the second for paths with a plan_id.
// The router gets no guard of its own here, so a new changing route must name one of them.
http::Router plan_routes() {
  http::Router r("/api");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::vector<http::Guard> operate_on_plan = {auth::RequireVideruTokenOrLocalOnly("operate"),
                                                    require_valid_plan_id};

  r.get("/projects/{project_id}/plans", [](http::Request& req) {
    http::QueryReader query(req);
    const std::string source_ref = query.text("source_ref").value_or("");
    const std::string source_type = query.text("source_type").value_or("");
    query.check();
    ordered_json plans = list_plans(plan_project_dir(req.path_param("project_id")));
    // The filters run one after the other, so a plan has to match both; an empty filter lets the
    // whole list through.
    plans = plans_where(plans_where(std::move(plans), "source_ref", source_ref), "source_type", source_type);
    return http::Response::ordered_json(ordered_json{{"plans", plans}});
  });
  r.get("/plans", [](http::Request& req) {
    return http::Response::ordered_json(ordered_json{{"plans", list_plans(plan_project_dir(project_id_query(req)))}});
  });
  r.get("/projects/{project_id}/plans/{plan_id}", [](http::Request& req) {
    return plan_answer(get_plan(plan_project_dir(req.path_param("project_id")), req.path_param("plan_id")));
  }, {require_valid_plan_id});
  r.post("/projects/{project_id}/plans", [](http::Request& req) {
    // Reading the body first means that a malformed one is answered before the project is looked
    // up.
    CreatePlanBody body = req.json_as<CreatePlanBody>();
    const fs::path dir = plan_project_dir(req.path_param("project_id"));
    NewPlan plan;
    plan.title = body.title;
    plan.description = body.description;
    // The store is handed an array in either case, never a null, when the request leaves the steps
    // out.
    plan.steps = body.steps.value_or(ordered_json::array());
    plan.source = body.source;
    plan.source_type = body.source_type;
    plan.source_ref = body.source_ref;
    return http::Response::ordered_json(create_plan(dir, plan));
  }, operate);
  r.put("/projects/{project_id}/plans/{plan_id}", [](http::Request& req) {
    UpdatePlanBody body = req.json_as<UpdatePlanBody>();
    const fs::path dir = plan_project_dir(req.path_param("project_id"));
    PlanChanges changes;
    changes.title = body.title;
    changes.description = body.description;
    changes.status = body.status;
    changes.steps = body.steps;
    return plan_answer(update_plan(dir, req.path_param("plan_id"), changes));
  }, operate_on_plan);
  r.post("/projects/{project_id}/plans/{plan_id}/approve", [](http::Request& req) {
    return approve_answer(req.path_param("project_id"), req.path_param("plan_id"));
  }, operate_on_plan);
  // This form has no project in its path and takes it from the query, where a missing project_id
  // is a 422.
  r.post("/plans/{plan_id}/approve", [](http::Request& req) {
    return approve_answer(project_id_query(req), req.path_param("plan_id"));
  }, operate_on_plan);
  r.post("/projects/{project_id}/plans/{plan_id}/resync", [](http::Request& req) {
    return resync_answer(req.path_param("project_id"), req.path_param("plan_id"));
  }, operate_on_plan);
  r.post("/plans/{plan_id}/resync", [](http::Request& req) {
    return resync_answer(project_id_query(req), req.path_param("plan_id"));
  }, operate_on_plan);
  r.post("/projects/{project_id}/plans/{plan_id}/convert", convert_route, operate_on_plan);
  // There is no plan id yet, so the plain operate list is used; the id check would have nothing to
  // read.
  r.post("/plans/generate", generate_route, operate);
  return r;
}

}  // namespace quorvanel
