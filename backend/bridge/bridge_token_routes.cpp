#include "backend/bridge/bridge_token_routes.h"

namespace quorvanel::bridge {

http::Router bridge_token_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
