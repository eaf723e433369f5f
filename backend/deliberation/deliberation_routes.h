// backend/deliberation/deliberation_routes.h: the deliberation routes of the front end
// (deliberation_service.h), under /api/projects/{project_id}/deliberation:
//
//   GET   /providers                                   {providers, default_provider_ids}
//   POST  /create                                      operate; the session (400 refusals, 500 a
//                                                      missing skill file)
//   GET   /sessions?limit=&status=&session_type=       {sessions}; limit 1 to 100 (422 otherwise)
//   GET   /{session_id}                                the session
//   PATCH /{session_id}/rename                         operate; {session_id, name}; 400 "name is empty"
//   GET   /{session_id}/decision-ledger                {session_id, decision_ledger, quality_stats}
//   GET   /{session_id}/context-coverage               {session_id, context_coverage}
//   POST  /{session_id}/critique                       operate; the session
//   POST  /{session_id}/cross-analyze                  operate; the session
//   POST  /{session_id}/followup                       operate; the session; 400 "message is empty"
//   POST  /{session_id}/participants/{pid}/switch      operate; the session
//   POST  /{session_id}/participants/{pid}/switch-and-rerun   operate; the session
//   POST  /{session_id}/adopt                          operate; the session
//   POST  /{session_id}/adoption/preview               operate; the preview
//   POST  /{session_id}/generate-plan                  operate; {plan}: a draft plan from the finished
//                                                      adoption, registered as the window's
//                                                      plan document and on the newest ledger
//                                                      entry (400 unknown session, unfinished
//                                                      adoption)
//   POST  /{session_id}/decision-ledger/{entry_id}/feedback   operate; {session_id, entry, quality_stats}
//   POST  /{session_id}/verification-feedback          operate; {session_id, entry, quality_stats}
//   POST  /{session_id}/summary                        operate; the session
//   POST  /{session_id}/summary/cancel                 operate; the session
//   POST  /{session_id}/rounds/{n}/brief               operate; the session (422: n not an integer)
//   POST  /{session_id}/rounds/{n}/brief/cancel        operate; the session
//   POST  /{session_id}/brief/send                     operate; the session (empty lists: none)
//   POST  /{session_id}/cancel                         operate; {session_id, state}
//   POST  /{session_id}/cancel-provider                operate; {session_id, provider_id, cancelled}
//
// An unregistered project answers 404 "项目不存在"; a session id that is not of the session
// form, or a session of another project, answers 404 "session not found" on every route;
// other refusals of the service answer 400 (404 on the reading and cancelling routes).
// The runs a route starts hand their events to the usage store under the project's id.
//
// Mount the router with the read guard; the changing routes carry the operate guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router deliberation_routes();

}  // namespace quorvanel
