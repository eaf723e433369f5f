// backend/bridge/bridge_token_routes.h: the bridge token routes (below /tokens of the bridge
// prefix): create (the raw token answered once), list (previews only) and revoke, over the
// access guard's token store (backend/foundation/requests/auth.h).
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_token_routes();

}  // namespace quorvanel::bridge
