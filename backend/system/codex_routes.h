// backend/system/codex_routes.h: the `codex_tools` router: GET /api/codex/setup, GET and POST
// /api/codex/config, and per project POST .../codex/review, .../codex/rescue, .../codex/cancel,
// GET .../codex/status, .../codex/result (under /api/projects/{project_id}). Mounted with the
// read guard; the writing routes carry the operate guard. Errors are HTTP errors with
// {"detail"}; an unknown project is 404 "项目不存在".
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router codex_tools_routes();

}  // namespace quorvanel
