// backend/runtime_routes/runtime_ws_routes.h: the runtime socket `/ws/runtime/{project_id}`, the front
// end's channel for the long runtime jobs of one project.
//
// A frame is one JSON object {action, ...fields}; every answer is {type, data}. The socket
// shares the project's "runtime" CLI task slot: the job started by one socket outlives it, the
// socket bound last receives its messages, and a socket that connects while a job runs first
// gets the job's replayable messages. While a job runs only "cancel" is honoured (answered
// {"type": "cancelled", "data": {}}, also when nothing ran). The actions:
//
//   generate_config, regenerate_config {compose_mode, generation_mode}   job
//   build_and_start, start                                               job
//   import_run {route_id, entrypoint_id}                                 job
//   start_service {services, build}                                      job
//   stop_service {services}                                              inline
//   cancel_operation {operation_id, provider_kind, target_id, build_kind} inline
//   start_session, stop_session                                          inline
//   run_session_artifact, build_session_artifact, build_and_run_session  job
//                                          (runtime_session_flows.h)
//   cancel                                                               slot cancel
//
// Other actions get no answer. Access: a loopback peer, or a bearer token of scope operate; anything else
// is closed with 1008 before the handshake.
//
// The same router serves the device socket `/ws/runtime/{project_id}/devices`
// (device_watch_socket.h).
//
// Threads: the event loop.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::runtime_router {

http::Router ws_router();

}  // namespace quorvanel::runtime_router
