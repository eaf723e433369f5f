// backend/bridge/bridge_standins.h: stand-ins of the bridge's project, product and
// deliberation families, which are not built yet. Each route of those families is declared
// with its guard and answers 404 with a detail naming the family, so a caller learns what is
// missing and the scope rules already hold.
//
// Threads: the main thread builds the routers; their handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_project_routes();
http::Router bridge_product_routes();
http::Router bridge_deliberation_routes();

}  // namespace quorvanel::bridge
