// backend/bridge/bridge_router.h: the bridge router for the outside agent.
//
// main_router() joins the bridge's route families under kBridgePrefix in their fixed order
// (tokens, projects, chat, product, deliberation, documents, operations, call logs, system)
// and then wraps every plain HTTP route in the logging wrapper (bridge_call_log.h): the
// route's guards and handler run inside it, so a refusal by scope is recorded too. Route order
// and guards stay as joined. The discovery routers (bridge_system_routes.h) are mounted after
// it, outside the prefix, without logging.
//
// Each family's builder is declared in its own header (bridge_token_routes.h,
// bridge_project_routes.h, bridge_chat_routes.h, bridge_product_routes.h,
// bridge_deliberation_routes.h, bridge_document_routes.h, bridge_operations.h,
// bridge_call_log.h, bridge_system_routes.h).
//
// Threads: the main thread, while the application is built.
#pragma once

#include <string_view>

#include "backend/http/router.h"

namespace quorvanel::bridge {

inline constexpr std::string_view kBridgePrefix = "/api/integrations/videru/v1";

// The whole bridge under kBridgePrefix, logging wrapper applied.
http::Router main_router();

}  // namespace quorvanel::bridge
