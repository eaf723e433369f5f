// backend/bridge/bridge_chat_routes.h: the bridge's chat and attachment routes (below
// /projects/{project_id} of the bridge prefix).
//
// Threads: the main thread, while the application is built.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_chat_routes();

}  // namespace quorvanel::bridge
