// backend/main/router_mounts.h: the routers of every subsystem, mounted in their fixed order.
//
// Threads: the main thread, while the application is built (before the server runs).
#pragma once

#include <string>

#include "backend/http/app.h"

namespace quorvanel::router_mounts {

// The router-level access guard a router is mounted with.
enum class MountGuard {
  read,     // RequireVideruTokenOrLocalOnly("read"): most routers
  operate,  // RequireVideruTokenOrLocalOnly("operate"): project control and creation
  none,     // WebSocket routers and routers whose routes carry their own guards
};

// Includes one router under `prefix` with its router-level guard.
void mount(http::App& app, const http::Router& router, MountGuard guard, const std::string& prefix = "");

// Mounts the routers in their order (the task box socket "/ws/tasks" before the development
// push socket "/ws/{project_id}"; the shell adds its health and front-end routes after all).
void mount_routers(http::App& app);

// Logs the HTTP routes registered so far: a rule of 60 "=", "已注册的路由:", one line per
// route ("  ['GET'] /path"), and the rule again. WebSocket routes are not listed.
void log_route_table(const http::App& app);

}  // namespace quorvanel::router_mounts
