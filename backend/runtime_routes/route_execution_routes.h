// backend/runtime_routes/route_execution_routes.h: the entries ("routes") of a project's import run
// plan, and running one of them in a single request: the provider's environment checked, a
// target picked, a build when the route names a build kind, then a runtime session started
// on the target.
//
//   GET  /api/runtime/{project_id}/routes                      read     {routes, default_route, status}
//   POST /api/runtime/{project_id}/routes/{route_id}/execute   operate  {action?, target_id?} ->
//        {status, message, session_id, blocking_items, artifacts, logs, build_log_path}
//
// `status` is "env_blocked", "build_failed", "build_success", "flash_failed", "running" or
// "error"; lookups answer 404 ("项目不存在", "项目无运行配置", "Route '<id>' 不存在") and a
// route without provider 422. A session that comes up healthy is registered in the session
// registry (with the project id in its build configuration, so the device lease it takes
// names the project): the session routes list and stop it, and the shutdown stops it. One
// that comes up unhealthy is stopped at once, so it keeps no lease; an unknown action creates
// no session.
//
// Threads: the event loop (the build on a thread of its own).
#pragma once

#include "backend/http/router.h"

namespace quorvanel::route_execution_routes {

http::Router router();

}  // namespace quorvanel::route_execution_routes
