/*
 * Builds the HTTP routes through which the front end runs deliberations for one project. The usual
 * path of a request is: resolve the project folder, check the form of the session id, read the
 * body into a request record, call the shared deliberation service, and turn its JSON into a
 * response or an HTTP error. The handlers keep no state of their own; what lasts lives behind the
 * service, the usage store and the window documents. Routes that start runs also pass a callback
 * that records their events as usage. The routes are registered group by group on one router, and
 * every POST and PATCH carries the operate guard.
 */
#include "backend/deliberation/deliberation_routes.h"

#include <nlohmann/json.hpp>

#include "backend/chat/window_document_service.h"
#include "backend/deliberation/deliberation_plan.h"
#include "backend/deliberation/deliberation_requests.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Turns an empty list into "not given" for the service, so a missing key and an explicit [] in the
// body mean the same. [] gives nullopt, while [2, 3] gives an optional holding a copy of both
// numbers.
template <typename T>
std::optional<std::vector<T>> absent_when_empty(const std::vector<T>& list) {
  // Without this test an empty list would reach the service as a present value, a selection of
  // nothing rather than no selection.
  if (list.empty()) return std::nullopt;
  return list;
}

// Reads the round number out of the path by hand, since path parameters arrive as text. A leading
// minus is split off and put back after the conversion: "-5" becomes digits "5" and then -5, and
// "007" becomes 7. "+5", "1.5" and "2a" answer 422. A negative number passes here, so whether such
// a round exists is left to the service.
int64_t round_num_param(const http::Request& req) {
  const std::string& text = req.path_param("round_num");
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  // The cap of 12 digits keeps std::stoll from throwing out_of_range: the largest accepted value,
  // 999999999999, fits easily in 64 bits. Thirteen digits are refused even when they are leading
  // zeros.
  if (!all_digits(digits) || digits.size() > 12) throw http::HttpError(422, "round_num must be an integer");
  return negative ? -std::stoll(digits) : std::stoll(digits);
}

// The feedback body as the service takes it: the fields of the request record.
oj feedback_object(const http::Request& req) { return req.json_as<VerificationFeedbackRequest>().object(); }

// Finds the folder of the project named in the path and throws when the project is not registered.
// Handlers call it, directly or through deliberation_session_project, before they touch the
// service.
fs::path deliberation_project_dir(const http::Request& req) {
  return fs::path(project_data::project_path_or_not_found(req.path_param("project_id")));
}

// The project folder, after the session id was checked for its form.
fs::path deliberation_session_project(const http::Request& req) {
  // The project is looked up first, so an unknown project is reported as such even when the
  // session id is malformed too. As handlers call this before reading the body, a bad id answers
  // 404 whatever the body holds. Passing means only that the id has the right form; whether the
  // session exists is for the service to say.
  fs::path dir = deliberation_project_dir(req);
  if (!DeliberationService::valid_session_id(req.path_param("session_id"))) throw NotFoundError("session not found");
  return dir;
}

// The service's answer, or its refusal as an HTTP error: "session not found" is always 404,
// other refusals `refusal_status`.
http::Response deliberation_answer(const oj& result, int refusal_status = 400) {
  // The service reports refusals as an object with an "error" key, so the presence of that key
  // alone decides. A successful result must therefore never carry a top-level "error", or it would
  // be sent as a failure.
  if (result.is_object() && result.contains("error")) {
    // The match is on the exact text, so rewording the message in the service would change the
    // status: under the default, "session not found" gives 404, while any other text gives 400.
    const std::string text = text_field(result, "error");
    throw http::HttpError(text == "session not found" ? 404 : refusal_status, text);
  }
  return http::Response::ordered_json(result);
}

// Hands the events of a route's runs to the usage store under the project's id.
DeliberationEventCallback usage_recorder(const std::string& project_id) {
  // The project id is captured by value because the callback may be called after the request it
  // came from is gone; a reference into the request's parameters could dangle by then.
  return [project_id](const oj& event) {
    try {
      usage_db::record_event(project_id, event);
    } catch (const std::exception& e) {
      // A failed write to the usage store is swallowed here, so lost accounting does not break the
      // run that emitted the event.
      get_logger("deliberation.routes")->debug("记录 Deliberation 事件失败: {}", e.what());
    }
  };
}

// The plan's file as a document of the deliberation's window; a failure is only logged.
void register_plan_document(const fs::path& project_dir, const std::string& project_id, const std::string& session_id,
                            const oj& plan) {
  // The path is what identifies the document, so a plan without one has nothing to register and is
  // passed over silently.
  const std::string file_path = text_field(plan, "file_path");
  if (file_path.empty()) return;
  try {
    // The session id serves twice, as the window the document belongs to and as the session it
    // came from. Designated initializers must stay in the declaration order of the struct, or this
    // stops compiling.
    register_window_document(project_dir, {.project_id = project_id,
                                           .module = kDeliberationModule,
                                           .window_id = session_id,
                                           .doc_path = file_path,
                                           .doc_title = text_field(plan, "title"),
                                           .doc_category = "plan",
                                           .plan_id = text_field(plan, "plan_id"),
                                           .source_session_id = session_id});
  } catch (const std::exception& e) {
    get_logger("deliberation.routes")->warn("plan document {} of {} not registered: {}", file_path, session_id, e.what());
  }
}

// The providers, and creating, listing, reading and renaming sessions.
void add_deliberation_session_routes(http::Router& r, const std::string& base,
                                     const std::vector<http::Guard>& operate) {
  // The folder is not needed for the list; the call is made for its throw, so that an unregistered
  // project is refused here as on the other routes.
  r.get(base + "/providers", [](http::Request& req) {
    deliberation_project_dir(req);
    return http::Response::ordered_json(deliberation_service().list_providers());
  });
  // create_args() comes from the base record and knows only the base fields, so focus, base_branch
  // and referenced_docs have to be handled here. A field added to the derived record must be
  // copied here as well, or it is read and then dropped.
  r.post(base + "/create", [](http::Request& req) {
    const fs::path dir = deliberation_project_dir(req);
    const auto body = req.json_as<CreateDeliberationRequest>();
    CreateDeliberationArgs args = body.create_args();
    args.question = trim(body.question);
    // The focus stands in only when the question is blank: question "  " with focus " api " starts
    // the session with "api". When both are given, the focus is not passed on.
    if (args.question.empty()) args.question = trim(body.focus);
    args.base_branch = body.base_branch;
    args.referenced_docs = body.referenced_docs;
    try {
      return http::Response::ordered_json(
          deliberation_service().create_session(dir, args, usage_recorder(req.path_param("project_id"))));
    } catch (const NotFoundError& e) {
      // Only the service call lies inside the try. A NotFoundError from it means something missing
      // on the server side and becomes 500, whereas the one for an unregistered project is thrown
      // earlier and stays a 404.
      throw http::HttpError(500, e.what());
    }
  }, operate).body_limit(kDeliberationBodyLimit);
  r.get(base + "/sessions", [](http::Request& req) {
    http::QueryReader q(req);
    const int limit = q.integer("limit", 20, 1, 100);
    const std::string status = q.text("status").value_or("");
    const std::string type = q.text("session_type").value_or("");
    // Faults in the query are raised here, before the project lookup, so limit=101 answers 422
    // even for an unregistered project. A missing limit counts as 20, and a missing status or
    // session_type is passed as an empty string.
    q.check();
    const fs::path dir = deliberation_project_dir(req);
    return http::Response::ordered_json(deliberation_service().list_sessions(dir, limit, status, type));
  });
  // This pattern has the same one-segment shape as /providers and /sessions, which are registered
  // ahead of it. Keep them first unless the router is known to prefer literal segments.
  r.get(base + "/{session_id}", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().get_session(dir, req.path_param("session_id")), 404);
  });
  r.patch(base + "/{session_id}/rename", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<RenameRequest>();
    // Trimming serves the check alone: "   " is refused, but " a " reaches the service with its
    // spaces.
    if (trim(body.name).empty()) throw http::HttpError(400, "name is empty");
    return deliberation_answer(deliberation_service().rename_session(dir, req.path_param("session_id"), body.name), 404);
  }, operate);
}

// The ledger and coverage, critique, cross analysis and follow-ups.
void add_deliberation_analysis_routes(http::Router& r, const std::string& base,
                                      const std::vector<http::Guard>& operate) {
  // A plain read, so it carries no operate guard, and a refusal of any kind answers 404 instead of
  // the default 400.
  r.get(base + "/{session_id}/decision-ledger", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().decision_ledger(dir, req.path_param("session_id")), 404);
  });
  r.get(base + "/{session_id}/context-coverage", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().context_coverage(dir, req.path_param("session_id")), 404);
  });
  // Takes no body: the session in the path is all the input. Refusals use the default 400, except
  // for a session that is not found.
  r.post(base + "/{session_id}/critique", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().critique(dir, req.path_param("session_id"),
                                                               usage_recorder(req.path_param("project_id"))));
  }, operate);
  r.post(base + "/{session_id}/cross-analyze", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<CrossAnalyzeParticipantsRequest>();
    // Source comes before target in both pairs, with the callback between them. The two ids of a
    // pair have the same type, so swapping them would compile and reverse the analysis.
    // Participant ids left out of the body go on as empty optionals.
    return deliberation_answer(deliberation_service().cross_analyze(
        dir, req.path_param("session_id"), body.source_provider_id, body.target_provider_id,
        usage_recorder(req.path_param("project_id")), body.source_participant_id, body.target_participant_id));
  }, operate);
  r.post(base + "/{session_id}/followup", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<FollowupToParticipantRequest>();
    // Here the trimmed text is also what gets sent, unlike in the rename route, so surrounding
    // blanks never reach the service.
    const std::string message = trim(body.message);
    if (message.empty()) throw http::HttpError(400, "message is empty");
    return deliberation_answer(deliberation_service().followup(dir, req.path_param("session_id"), message,
                                                               usage_recorder(req.path_param("project_id")),
                                                               body.provider_id, body.participant_id));
  }, operate).body_limit(kDeliberationBodyLimit);
}

// Switching a participant's provider, with or without a rerun.
void add_deliberation_participant_routes(http::Router& r, const std::string& base,
                                         const std::vector<http::Guard>& operate) {
  // The participant comes from the path and the new provider from the body. No usage callback is
  // passed, in contrast to the rerun variant below.
  r.post(base + "/{session_id}/participants/{participant_id}/switch", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<SwitchAndRerunRequest>();
    return deliberation_answer(deliberation_service().switch_provider(
        dir, req.path_param("session_id"), req.path_param("participant_id"), body.provider_instance_id));
  }, operate);
  r.post(base + "/{session_id}/participants/{participant_id}/switch-and-rerun", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<SwitchAndRerunRequest>();
    return deliberation_answer(deliberation_service().switch_and_rerun(
        dir, req.path_param("session_id"), req.path_param("participant_id"), body.provider_instance_id,
        usage_recorder(req.path_param("project_id"))));
  }, operate);
}

// Adopting an answer, its preview, and the plan drawn from a session.
void add_deliberation_adoption_routes(http::Router& r, const std::string& base,
                                      const std::vector<http::Guard>& operate) {
  r.post(base + "/{session_id}/adopt", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<AdoptRequest>();
    // Copied once because it is used twice: in the arguments, and in the recorder that books the
    // run's events.
    const std::string project_id = req.path_param("project_id");
    return deliberation_answer(deliberation_service().adopt(dir, req.path_param("session_id"),
                                                            {.provider_id = body.provider_id,
                                                             .instruction = body.instruction,
                                                             .round_num = body.round_num,
                                                             .participant_id = body.participant_id,
                                                             .response_id = body.response_id,
                                                             .project_id = project_id},
                                                            usage_recorder(project_id)));
  }, operate).body_limit(kDeliberationBodyLimit);
  r.post(base + "/{session_id}/adoption/preview", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<AdoptRequest>();
    // Uses the same body as adopt, but the instruction is not passed on. The arguments are
    // positional here, and response_id and participant_id are both optional strings, so their
    // order needs care; the designated list in adopt names participant_id first.
    return deliberation_answer(deliberation_service().preview_adoption(
        dir, req.path_param("session_id"), body.provider_id, body.round_num, body.response_id, body.participant_id));
  }, operate);
  r.post(base + "/{session_id}/generate-plan", [](http::Request& req) {
    const fs::path dir = deliberation_project_dir(req);
    const std::string session_id = req.path_param("session_id");
    // The order matters. If generating throws, nothing is registered or attached. A failed
    // registration is only logged, so the plan is still attached to the decision and returned. The
    // move into the response has to come last, because both earlier steps read the plan.
    oj plan = generate_plan_from_deliberation(dir, session_id);
    register_plan_document(dir, req.path_param("project_id"), session_id, plan);
    deliberation_service().attach_plan_to_decision(dir, session_id, plan);
    return http::Response::ordered_json(oj{{"plan", std::move(plan)}});
  }, operate);
}

// Feedback on a ledger entry and on verification.
void add_deliberation_feedback_routes(http::Router& r, const std::string& base,
                                      const std::vector<http::Guard>& operate) {
  // The entry is named by the path, and feedback_object passes the whole record on, with fields
  // missing from the body present as empty strings or lists.
  r.post(base + "/{session_id}/decision-ledger/{entry_id}/feedback", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().record_decision_feedback(
        dir, req.path_param("session_id"), req.path_param("entry_id"), feedback_object(req)));
  }, operate).body_limit(kDeliberationBodyLimit);
  r.post(base + "/{session_id}/verification-feedback", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    // No entry id is in the path here; the only one the service receives is decision_entry_id
    // inside the feedback object, which may be empty.
    return deliberation_answer(
        deliberation_service().record_verification_feedback(dir, req.path_param("session_id"), feedback_object(req)));
  }, operate).body_limit(kDeliberationBodyLimit);
}

// Summaries, round briefs and brief packets.
void add_deliberation_brief_routes(http::Router& r, const std::string& base,
                                   const std::vector<http::Guard>& operate) {
  r.post(base + "/{session_id}/summary", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().generate_summary(dir, req.path_param("session_id"),
                                                                       usage_recorder(req.path_param("project_id"))));
  }, operate);
  // Cancelling starts no run, so no usage callback is passed, and refusals answer 404.
  r.post(base + "/{session_id}/summary/cancel", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().cancel_summary(dir, req.path_param("session_id")), 404);
  }, operate);
  r.post(base + "/{session_id}/rounds/{round_num}/brief", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    // Parsed after the session check, so a malformed session id wins with 404 over a bad round
    // number with 422.
    const int64_t n = round_num_param(req);
    return deliberation_answer(deliberation_service().generate_round_brief(
        dir, req.path_param("session_id"), n, usage_recorder(req.path_param("project_id")), true));
  }, operate);
  r.post(base + "/{session_id}/rounds/{round_num}/brief/cancel", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const int64_t n = round_num_param(req);
    return deliberation_answer(deliberation_service().cancel_round_brief(dir, req.path_param("session_id"), n), 404);
  }, operate);
  r.post(base + "/{session_id}/brief/send", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<BriefSendRequest>();
    // The four lists go through absent_when_empty, so a body of {} sends no selection of rounds,
    // responses, claims or targets, along with the record's defaults "round_brief", "all" and
    // "continue".
    return deliberation_answer(deliberation_service().send_brief_packet(
        dir, req.path_param("session_id"),
        {.round_nums = absent_when_empty(body.round_nums),
         .response_ids = absent_when_empty(body.response_ids),
         .claim_ids = absent_when_empty(body.claim_ids),
         .packet_type = body.packet_type,
         .target_participant_ids = absent_when_empty(body.target_participant_ids),
         .send_mode = body.send_mode,
         .intent = body.intent},
        usage_recorder(req.path_param("project_id"))));
  }, operate);
}

// Cancelling a session or one provider's turn.
void add_deliberation_cancel_routes(http::Router& r, const std::string& base,
                                    const std::vector<http::Guard>& operate) {
  r.post(base + "/{session_id}/cancel", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    return deliberation_answer(deliberation_service().cancel(dir, req.path_param("session_id")), 404);
  }, operate);
  // Only provider_id is required; the two optional ids are passed on as they came, absent ones
  // included, so choosing the turn to cancel is left to the service.
  r.post(base + "/{session_id}/cancel-provider", [](http::Request& req) {
    const fs::path dir = deliberation_session_project(req);
    const auto body = req.json_as<CancelProviderRequest>();
    return deliberation_answer(deliberation_service().cancel_provider(dir, req.path_param("session_id"),
                                                                      body.provider_id, body.target_provider_id,
                                                                      body.participant_id),
                               404);
  }, operate);
}

}  // namespace

// Full paths are joined from three pieces, for example "/api/projects" +
// "/{project_id}/deliberation" + "/create". base and operate are locals that end with this
// function; that is harmless because the handlers capture nothing and take all their input from
// the request. A handler that captured either by reference would dangle.
http::Router deliberation_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::string base = "/{project_id}/deliberation";

  add_deliberation_session_routes(r, base, operate);
  add_deliberation_analysis_routes(r, base, operate);
  add_deliberation_participant_routes(r, base, operate);
  add_deliberation_adoption_routes(r, base, operate);
  add_deliberation_feedback_routes(r, base, operate);
  add_deliberation_brief_routes(r, base, operate);
  add_deliberation_cancel_routes(r, base, operate);
  return r;
}

}  // namespace quorvanel
