// backend/runtime_routes/runtime_rest_routes.h: the runtime page's routes for a project's Docker
// Compose services, its runtime preflight, container and build logs, the state of its runtime
// socket jobs, and the iOS simulator routes (macOS only).
//
//   GET    /api/runtime/status?project_id=                 read     Docker and container status
//   GET    /api/runtime/preflight?project_id=              read     {projectId, projectPath, preflight, message}
//   POST   /api/runtime/stop?project_id= {services?, remove_volumes?}  operate  the stop's result
//   GET    /api/runtime/logs?project_id=&container=&tail=  read     {success, logs}
//   GET    /api/runtime/build-log?project_id=&index=       read     {success, log, index, total, logs}
//   GET    /api/runtime/task-status?project_id=            read     {success, is_running, action, services, active_operations}
//   GET    /api/runtime/ios/simulators/available-devices   read     400 off macOS
//   POST   /api/runtime/ios/simulators/create              operate  400 off macOS
//   DELETE /api/runtime/ios/simulators/{udid}              operate  400 off macOS
//
// Every Docker call (the installation check, the container status, stop, down and logs) runs
// on the worker pool and is awaited; each docker command is bounded, and one that passes its
// bound has its process group killed, so its thread comes back. The status answer never fails
// for Docker reasons: the installation check is given 2 s and the container status 2.5 s,
// after which the answer says so.
//
// Threads: the event loop.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::runtime_router {

http::Router router();

}  // namespace quorvanel::runtime_router
