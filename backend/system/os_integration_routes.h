// backend/system/os_integration_routes.h: the OS integration routes of the `system` router:
// GET /api/select-folder, POST /api/open-in-vscode, /api/open-external, /api/open-path (each
// with the operate guard, answered 200 with {success, ...}), and the dependency checks
// GET /api/runtime-check, GET /api/runtime-check/quick, POST /api/runtime-check/retry, each
// also under /api/system (no guard; 503 when the dependency doctor is not wired).
//
// Threads: the main thread adds the routes; their handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

void add_os_integration_routes(http::Router& r);

}  // namespace quorvanel
