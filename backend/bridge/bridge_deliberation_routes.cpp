#include "backend/bridge/bridge_deliberation_routes.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "backend/bridge/bridge_project_lookup.h"
#include "backend/deliberation/deliberation_requests.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/utils/error_kinds.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

http::Response deliberation_result(const oj& body) { return http::Response::ordered_json(body); }

// Runs `op` with the project folder and the session id of the path; a session id that is not
// of the service's form never reaches a path and is answered as the service answers an
// unknown session.
template <class Op>
http::Response with_session(http::Request& req, Op&& op) {
  const fs::path dir = bridge_project_dir(req.path_param("project_id"));
  const std::string session_id = req.path_param("session_id");
  if (!DeliberationService::valid_session_id(session_id)) return deliberation_result({{"error", "session not found"}});
  return deliberation_result(op(dir, session_id));
}

// The providers, and creating, listing and reading sessions.
void add_bridge_deliberation_session_routes(http::Router& r, const std::vector<http::Guard>& read,
                                            const std::vector<http::Guard>& operate) {
  // Before "/{session_id}", so "providers" is never taken for a session id.
  r.get("/providers", [](http::Request&) { return deliberation_result(deliberation_service().list_providers()); },
        read);

  r.post("", [](http::Request& req) {
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    const auto body = req.json_as<DeliberationCreateSessionRequest>();
    const CreateDeliberationArgs args = body.create_args();
    try {
      return deliberation_result(deliberation_service().create_session(dir, args));
    } catch (const NotFoundError& e) {
      throw http::HttpError(500, e.what());  // a skill file of the installation is missing
    }
  }, operate).body_limit(kDeliberationBodyLimit);

  r.get("", [](http::Request& req) {
    http::QueryReader q(req);
    const int limit = q.integer("limit", 20, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    const std::string status = q.text("status").value_or("");
    const std::string type = q.text("session_type").value_or("");
    q.check();
    const fs::path dir = bridge_project_dir(req.path_param("project_id"));
    return deliberation_result(deliberation_service().list_sessions(dir, limit, status, type));
  }, read);

  r.get("/{session_id}", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().get_session(dir, id);
    });
  }, read);
}

// Summaries, critique, cross analysis and follow-ups.
void add_bridge_deliberation_round_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.post("/{session_id}/summary", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().generate_summary(dir, id);
    });
  }, operate);
  r.post("/{session_id}/summary/cancel", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().cancel_summary(dir, id);
    });
  }, operate);
  r.post("/{session_id}/critique", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().critique(dir, id);
    });
  }, operate);
  r.post("/{session_id}/cross-analyze", [](http::Request& req) {
    const auto body = req.json_as<CrossAnalyzeRequest>();
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().cross_analyze(dir, id, body.source_provider_id, body.target_provider_id);
    });
  }, operate);
  r.post("/{session_id}/followup", [](http::Request& req) {
    const auto body = req.json_as<FollowupRequest>();
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().followup(dir, id, body.message);
    });
  }, operate).body_limit(kDeliberationBodyLimit);
}

// Adoption and its preview, the ledger, verification feedback and coverage.
void add_bridge_deliberation_adoption_routes(http::Router& r, const std::vector<http::Guard>& read,
                                             const std::vector<http::Guard>& operate) {
  r.post("/{session_id}/adopt", [](http::Request& req) {
    const auto body = req.json_as<AdoptRequest>();
    const std::string project_id = req.path_param("project_id");
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().adopt(dir, id,
                                          {.provider_id = body.provider_id,
                                           .instruction = body.instruction,
                                           .round_num = body.round_num,
                                           .participant_id = body.participant_id,
                                           .response_id = body.response_id,
                                           .project_id = project_id});
    });
  }, operate).body_limit(kDeliberationBodyLimit);
  r.post("/{session_id}/adoption/preview", [](http::Request& req) {
    const auto body = req.json_as<AdoptRequest>();
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().preview_adoption(dir, id, body.provider_id, body.round_num, body.response_id,
                                                     body.participant_id);
    });
  }, read);
  r.get("/{session_id}/decision-ledger", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().decision_ledger(dir, id);
    });
  }, read);
  r.post("/{session_id}/verification-feedback", [](http::Request& req) {
    const oj feedback = req.json_as<VerificationFeedbackRequest>().object();
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().record_verification_feedback(dir, id, feedback);
    });
  }, operate).body_limit(kDeliberationBodyLimit);
  r.get("/{session_id}/context-coverage", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().context_coverage(dir, id);
    });
  }, read);
}

// Switching a participant's provider, and cancelling.
void add_bridge_deliberation_control_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.post("/{session_id}/switch-provider", [](http::Request& req) {
    const auto body = req.json_as<SwitchProviderRequest>();
    return with_session(req, [&](const fs::path& dir, const std::string& id) {
      return deliberation_service().switch_and_rerun(dir, id, body.participant_id, body.provider_instance_id);
    });
  }, operate);
  r.post("/{session_id}/cancel", [](http::Request& req) {
    return with_session(req, [](const fs::path& dir, const std::string& id) {
      return deliberation_service().cancel(dir, id);
    });
  }, operate);
}

}  // namespace

http::Router bridge_deliberation_routes() {
  http::Router r;
  const std::vector<http::Guard> read = {auth::RequireVideruToken("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruToken("operate")};

  add_bridge_deliberation_session_routes(r, read, operate);
  add_bridge_deliberation_round_routes(r, operate);
  add_bridge_deliberation_adoption_routes(r, read, operate);
  add_bridge_deliberation_control_routes(r, operate);
  return r;
}

}  // namespace quorvanel::bridge
