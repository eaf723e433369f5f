#include "backend/bridge/bridge_system_routes.h"

namespace quorvanel::bridge {

http::Router bridge_system_routes() { return http::Router(); }
http::Router skill_router() { return http::Router(); }
http::Router help_router() { return http::Router(); }
http::Router wellknown_router() { return http::Router(); }

}  // namespace quorvanel::bridge
