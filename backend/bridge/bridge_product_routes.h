// backend/bridge/bridge_product_routes.h: the bridge's product stage and generation routes
// (below the bridge prefix, under /projects/{project_id}/product).
//
//   GET  /status                     read       {status: "processing", started_at} while the
//                                               project's "product_gen" slot runs, else idle
//   GET  /stages                     read       the window's stage data, ?window_id= ("default")
//   PUT  /stages/current             operate    {stage_id}: sets the current stage
//   POST /stages/{stage_id}/complete operate    {outputs}: completes the stage, moves on
//   POST /stages/reset               dangerous  the default stage data, stored
//   POST /dev-requirements/generate  operate    {strategy, window_id, hint}: the generation job
//   POST /dev-requirements/cancel    operate    stops the running generation; {ok: true}
//   GET  /dev-requirements/result    read       running, done (handed out once) or idle
//
// The stage routes look the project up first (404 "Project <id> not found"); the others leave
// that to the service. A window id holding "/", "\" or ".." is answered 400 before any service
// is called; a stage id outside 0 to 6 is refused by the stage service (400), a strategy other
// than auto, merge and overwrite with 422. Service answers pass unchanged with HTTP 200.
//
// Threads: the builder on the main thread; generate and cancel run on the event loop, the
// others on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_product_routes();

}  // namespace quorvanel::bridge
