#include "backend/bridge/bridge_standins.h"

namespace quorvanel::bridge {

http::Router bridge_project_routes() { return http::Router(); }
http::Router bridge_product_routes() { return http::Router(); }
http::Router bridge_deliberation_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
