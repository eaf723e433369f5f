// backend/project_services/project_control_routes.h: the control routes under /api/projects:
// pause, stop, restart, resume (operate), delete (dangerous, query `delete_files`), the port
// alignment and reallocation, rename (operate), move (dangerous, a text/event-stream of
// progress) and relink (dangerous). Mounted with the operate guard; answers are HTTP 200 with
// the service's object. The blocking operations run on the worker pool, the move stream on a
// thread of its own.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router project_control_routes();

}  // namespace quorvanel
