// backend/system/diagnostics_routes.h: GET /api/system/diagnostics, GET /api/system/processes
// and POST /api/system/diagnostics/export (operate guard on the route). Mount with the read
// guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router diagnostics_routes();

}  // namespace quorvanel
