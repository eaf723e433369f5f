// backend/deliberation/enhanced_mode_routes.h: the enhanced-mode routes of the front end
// (enhanced_mode_service.h), under /api/projects/{project_id}/enhanced:
//
//   POST   /create                         operate; the session ({question, referenced_design_doc,
//                                          source_window_id})
//   POST   /promote                        operate; the session of a chat window ({window_id,
//                                          question, referenced_design_doc}), with the summary
//                                          of the main chat window's ("qa") conversation
//   GET    /sessions                       the project's sessions, newest first
//   GET    /by-window/{window_id}          the window's newest session, or {"session": null}
//   GET    /{session_id}                   the session
//   DELETE /{session_id}                   operate; {"deleted": id}
//   POST   /{session_id}/mark-deliberating operate; {deliberation_session_id, phase}
//   POST   /{session_id}/mark-executing    operate
//   POST   /{session_id}/mark-idle         operate; {git_diff_summary}
//   POST   /{session_id}/back-to-armed     operate
//   POST   /{session_id}/update-plan-doc   operate; {plan_doc_path, execution_contract,
//                                          adopted_provider_id}
//   GET    /{session_id}/review-context    {review_question, session_id, plan_doc_path}
//   POST   /{session_id}/advance-step      operate; {step, skipped}
//
// An unregistered project answers 404 "项目不存在"; a session unknown in the project (or of
// another project) 404 with the service's text; a refusal of the service 400 (a refused
// state change, a path outside the project, a missing referenced document, a contract with
// foreign keys); a body that does not fit 422.
//
// Mount the router with the read guard; the changing routes carry the operate guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router enhanced_mode_routes();

}  // namespace quorvanel
