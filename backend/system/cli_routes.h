// backend/system/cli_routes.h: GET /api/projects/{project_id}/cli-status (no guard), answered
// 200 in every case ({error} for an unknown project). Mount without a router-level guard.
//
// Threads: the main thread builds the router; its handler runs on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router cli_routes();

}  // namespace quorvanel
