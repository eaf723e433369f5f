#include "backend/bridge/bridge_chat_routes.h"

namespace quorvanel::bridge {

http::Router bridge_chat_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
