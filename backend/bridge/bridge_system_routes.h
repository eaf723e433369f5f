// backend/bridge/bridge_system_routes.h: the bridge's system routes (health, skills, runtime
// check, below the bridge prefix) and the three discovery routers outside it (skill file,
// help text, well-known skill index), which carry no guard and no logging.
//
// Threads: the main thread, while the application is built.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_system_routes();
http::Router skill_router();
http::Router help_router();
http::Router wellknown_router();

}  // namespace quorvanel::bridge
