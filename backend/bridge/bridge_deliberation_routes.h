// backend/bridge/bridge_deliberation_routes.h: the bridge's deliberation routes, a thin face of
// deliberation_service() for the outside agent (below the bridge prefix, under
// /projects/{project_id}/deliberation).
//
//   GET  /providers                          read     {providers, default_provider_ids}; no lookup
//   POST (prefix)                            operate  create_session: the new session
//   GET  (prefix)                            read     {sessions}, ?limit= (kept 1..100)&status=&session_type=
//   GET  /{session_id}                       read     the session
//   POST /{session_id}/summary               operate  starts the conclusion run
//   POST /{session_id}/summary/cancel        operate
//   POST /{session_id}/critique              operate  a critique round
//   POST /{session_id}/cross-analyze         operate  {source_provider_id, target_provider_id}
//   POST /{session_id}/followup              operate  {message}: every participant answers
//   POST /{session_id}/adopt                 operate  {provider_id, instruction, round_num, ...}
//   POST /{session_id}/adoption/preview      read     the preview; changes nothing
//   GET  /{session_id}/decision-ledger       read
//   POST /{session_id}/verification-feedback operate  the whole report as one object
//   GET  /{session_id}/context-coverage      read
//   POST /{session_id}/switch-provider       operate  {participant_id, provider_instance_id}: rerun
//   POST /{session_id}/cancel                operate  {session_id, state}
//
// Every route but /providers looks the project up (404 "Project <id> not found"). A session id
// not of the service's form is answered {"error": "session not found"} before any path is
// made of it, as the service answers an unknown one. Refusal objects of the service pass with
// HTTP 200; create_session's refusals (a session type other than plan, rescue and review, an
// unknown or unsupported provider, none configured) are raised and answered 400 by the
// framework, a missing skill file 500. `session_type` is required (422 without it). The runs
// started go on in windows of the module "deliberation" after the answer; no event callback
// is given to them.
//
// Threads: the builder on the main thread; the handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_deliberation_routes();

}  // namespace quorvanel::bridge
