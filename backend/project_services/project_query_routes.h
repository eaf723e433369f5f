// backend/project_services/project_query_routes.h: the query routes under /api/projects: the
// list, one project's detail, the development snapshot, the project metadata, the runtime
// targets (operate) and the pause-reason dismissal (operate). Mounted with the read guard;
// every handler runs on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router project_query_routes();

}  // namespace quorvanel
