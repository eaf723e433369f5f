// backend/system/log_routes.h: the logs over HTTP.
//
// log_routes(): GET /api/projects/{project_id}/logs (?lines=500) and
// GET /api/projects/{project_id}/logs/diagnose.
// log_global_routes(): GET /api/logs/global (?lines=500), GET /api/system/traces/{trace_id}
// and POST /api/logs/global/clear {target} (operate guard on the route).
// system_routes(): POST /api/system/frontend-error, without any guard (the front end reports
// its own errors from wherever it runs).
// Mount the first two with the read guard. Unknown projects and missing logs are answered
// 200 with {error}.
//
// Threads: the main thread builds the routers; every handler runs on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router log_routes();
http::Router log_global_routes();
http::Router system_routes();

}  // namespace quorvanel
