/*
 * Maps HTTP requests under /api/projects/{project_id}/enhanced to calls on the enhanced mode
 * service. Each handler first turns the project id into a folder; most routes for a single session
 * also load that session into the service, because the calls that follow pass just the session id.
 * Only then is a JSON body read into one of the small body structs, and the service's result goes
 * back as ordered JSON. State rules are left to the service: apart from reading the body, the
 * checks made here concern the window id of a promotion. The POST and DELETE routes carry the
 * "operate" guard.
 */
#include "backend/deliberation/enhanced_mode_routes.h"

#include <nlohmann/json.hpp>

#include "backend/chat/window_manager.h"
#include "backend/deliberation/enhanced_mode_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// One MiB, set on the four routes whose bodies can carry long text or a contract: create, promote,
// mark-idle and update-plan-doc. The other routes set no limit of their own.
constexpr size_t kEnhancedBodyLimit = 1024 * 1024;

// The question is optional here, unlike in EnhancedPromoteBody, so create_session can be given an
// empty one.
struct EnhancedCreateBody {
  std::string question;
  std::optional<std::string> referenced_design_doc;
  std::optional<std::string> source_window_id;
  void read(http::JsonReader& r) {
    r.optional("question", question);
    r.optional("referenced_design_doc", referenced_design_doc);
    r.optional("source_window_id", source_window_id);
  }
};

struct EnhancedPromoteBody {
  std::string window_id;
  std::string question;
  std::optional<std::string> referenced_design_doc;
  void read(http::JsonReader& r) {
    r.required("window_id", window_id);
    r.required("question", question);
    r.optional("referenced_design_doc", referenced_design_doc);
  }
};

struct MarkDeliberatingBody {
  std::string deliberation_session_id;
  // Reaches mark_deliberating as "plan" unless the body supplies another phase.
  std::string phase = "plan";
  void read(http::JsonReader& r) {
    r.required("deliberation_session_id", deliberation_session_id);
    r.optional("phase", phase);
  }
};

struct MarkIdleBody {
  std::string git_diff_summary;
  void read(http::JsonReader& r) { r.optional("git_diff_summary", git_diff_summary); }
};

// The fields stay std::optional all the way to the service, so a field that wasn't sent can be
// told from one sent empty. The contract is ordered JSON, which keeps the key order of the
// request.
struct UpdatePlanDocBody {
  std::optional<std::string> plan_doc_path;
  std::optional<oj> execution_contract;
  std::optional<std::string> adopted_provider_id;
  void read(http::JsonReader& r) {
    r.optional("plan_doc_path", plan_doc_path);
    r.optional("execution_contract", execution_contract);
    r.optional("adopted_provider_id", adopted_provider_id);
  }
};

struct AdvanceStepBody {
  std::string step;
  bool skipped = false;
  void read(http::JsonReader& r) {
    r.required("step", step);
    r.optional("skipped", skipped);
  }
};

// Every handler comes through here, directly or by enhanced_session_project, before it reads a
// body or calls the service for its result.
fs::path enhanced_project_dir(const http::Request& req) {
  return fs::path(project_data::project_path_or_not_found(req.path_param("project_id")));
}

// The project folder, with the session loaded into the service's cache for the operation.
fs::path enhanced_session_project(const http::Request& req) {
  fs::path dir = enhanced_project_dir(req);
  // Called for its effect, so the returned session is dropped. The operations that follow take no
  // folder, and the service couldn't learn from them which project the id belongs to.
  enhanced_mode_service().get_by_project(dir, req.path_param("session_id"));
  return dir;
}

// True for an empty id, since all_of holds on an empty range; the caller has to test for that
// separately. The ranges are spelled out so that the result doesn't depend on the C locale, and
// "/" and "." are refused.
bool valid_window_id(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

http::Response enhanced_answer(const oj& value) { return http::Response::ordered_json(value); }

}  // namespace

http::Router enhanced_mode_routes() {
  http::Router r("/api/projects");
  // Passed to each route by hand. A new route that changes state must name it as well, since
  // nothing in this function adds it.
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::string base = "/{project_id}/enhanced";

  r.post(base + "/create", [](http::Request& req) {
    const fs::path dir = enhanced_project_dir(req);
    // Read after the project lookup, so if that throws, its error is the one reported even when
    // the body is malformed too.
    const auto body = req.json_as<EnhancedCreateBody>();
    return enhanced_answer(enhanced_mode_service().create_session(req.path_param("project_id"), dir, trim(body.question),
                                                         body.referenced_design_doc, body.source_window_id));
  }, operate).body_limit(kEnhancedBodyLimit);
  r.post(base + "/promote", [](http::Request& req) {
    const fs::path dir = enhanced_project_dir(req);
    const auto body = req.json_as<EnhancedPromoteBody>();
    // Trimmed before both tests, so an id of blanks is reported as empty rather than as having
    // illegal characters. The trimmed form is also the one used for the summary and the promotion.
    const std::string window_id = trim(body.window_id);
    if (window_id.empty()) throw http::HttpError(400, "window_id 不能为空");
    // Has to come before get_context_summary, which is given the id along with the project folder.
    if (!valid_window_id(window_id)) throw http::HttpError(400, "window_id 包含非法字符");
    // The main chat window, whose conversation the session starts from, is of the module "qa".
    const std::string summary = window_manager().payloads().get_context_summary(dir, "qa", window_id);
    return enhanced_answer(enhanced_mode_service().promote_from_chat(req.path_param("project_id"), dir, trim(body.question),
                                                            window_id, summary, body.referenced_design_doc));
  }, operate).body_limit(kEnhancedBodyLimit);
  // "sessions" would also fit the {session_id} pattern registered further down. Keep this route
  // ahead of that one, so that matching in order of registration reaches the list.
  r.get(base + "/sessions", [](http::Request& req) {
    const fs::path dir = enhanced_project_dir(req);
    return enhanced_answer(enhanced_mode_service().list_sessions(req.path_param("project_id"), dir));
  });
  r.get(base + "/by-window/{window_id}", [](http::Request& req) {
    const fs::path dir = enhanced_project_dir(req);
    auto found = enhanced_mode_service().get_by_window(req.path_param("project_id"), dir, req.path_param("window_id"));
    // A window without a session is a normal answer, {"session": null}, not an error, so a client
    // can ask about any window.
    return enhanced_answer(found ? *found : oj{{"session", nullptr}});
  });
  r.get(base + "/{session_id}", [](http::Request& req) {
    const fs::path dir = enhanced_project_dir(req);
    // Needs no separate loading step, because get_by_project takes the folder itself and its
    // result is the answer.
    return enhanced_answer(enhanced_mode_service().get_by_project(dir, req.path_param("session_id")));
  });
  r.del(base + "/{session_id}", [](http::Request& req) {
    // The folder it returns isn't needed; the call is here to load the session, which
    // delete_session then finds by id alone.
    enhanced_session_project(req);
    return enhanced_answer(enhanced_mode_service().delete_session(req.path_param("session_id")));
  }, operate);
  r.post(base + "/{session_id}/mark-deliberating", [](http::Request& req) {
    enhanced_session_project(req);
    const auto body = req.json_as<MarkDeliberatingBody>();
    return enhanced_answer(enhanced_mode_service().mark_deliberating(req.path_param("session_id"), body.deliberation_session_id,
                                                            body.phase));
  }, operate);
  r.post(base + "/{session_id}/mark-executing", [](http::Request& req) {
    enhanced_session_project(req);
    return enhanced_answer(enhanced_mode_service().mark_executing(req.path_param("session_id")));
  }, operate);
  r.post(base + "/{session_id}/mark-idle", [](http::Request& req) {
    enhanced_session_project(req);
    // The body may be left out altogether. Empty text isn't valid JSON, so it is never parsed, and
    // the default struct passes on an empty diff summary.
    const auto body = req.body.empty() ? MarkIdleBody{} : req.json_as<MarkIdleBody>();
    return enhanced_answer(enhanced_mode_service().mark_idle(req.path_param("session_id"), body.git_diff_summary));
  }, operate).body_limit(kEnhancedBodyLimit);
  r.post(base + "/{session_id}/back-to-armed", [](http::Request& req) {
    enhanced_session_project(req);
    return enhanced_answer(enhanced_mode_service().back_to_armed(req.path_param("session_id")));
  }, operate);
  r.post(base + "/{session_id}/update-plan-doc", [](http::Request& req) {
    enhanced_session_project(req);
    const auto body = req.json_as<UpdatePlanDocBody>();
    // The three fields are passed on exactly as read, absent ones included; deciding what an
    // absent field means is up to update_plan_doc.
    return enhanced_answer(enhanced_mode_service().update_plan_doc(
        req.path_param("session_id"),
        {.plan_doc_path = body.plan_doc_path, .execution_contract = body.execution_contract,
         .adopted_provider_id = body.adopted_provider_id}));
  }, operate).body_limit(kEnhancedBodyLimit);
  r.get(base + "/{session_id}/review-context", [](http::Request& req) {
    // Even this read needs the session loaded first, as get_review_context receives nothing but
    // the id.
    enhanced_session_project(req);
    return enhanced_answer(enhanced_mode_service().get_review_context(req.path_param("session_id")));
  });
  r.post(base + "/{session_id}/advance-step", [](http::Request& req) {
    enhanced_session_project(req);
    const auto body = req.json_as<AdvanceStepBody>();
    // The step name isn't checked here, so a new step needs no change in this handler. skipped is
    // false unless the body sets it.
    return enhanced_answer(enhanced_mode_service().advance_step(req.path_param("session_id"), body.step, body.skipped));
  }, operate);
  return r;
}

}  // namespace quorvanel
