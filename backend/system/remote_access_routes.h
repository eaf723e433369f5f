// backend/system/remote_access_routes.h: the `remote_access` router, mounted under
// /api/remote-access without a guard: GET /status (query provider, refresh) and GET /peers
// (query provider). Always 200.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router remote_access_routes();

}  // namespace quorvanel
