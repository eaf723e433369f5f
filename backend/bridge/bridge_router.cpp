#include "backend/bridge/bridge_router.h"

#include "backend/bridge/bridge_call_log.h"
#include "backend/bridge/bridge_chat_routes.h"
#include "backend/bridge/bridge_deliberation_routes.h"
#include "backend/bridge/bridge_document_routes.h"
#include "backend/bridge/bridge_operations.h"
#include "backend/bridge/bridge_product_routes.h"
#include "backend/bridge/bridge_project_routes.h"
#include "backend/bridge/bridge_system_routes.h"
#include "backend/bridge/bridge_token_routes.h"

namespace quorvanel::bridge {

http::Router main_router() {
  http::Router router{std::string(kBridgePrefix)};
  router.include(bridge_token_routes(), "/tokens");
  router.include(bridge_project_routes(), "/projects");
  router.include(bridge_chat_routes(), "/projects/{project_id}");
  router.include(bridge_product_routes(), "/projects/{project_id}/product");
  router.include(bridge_deliberation_routes(), "/projects/{project_id}/deliberation");
  router.include(bridge_document_routes(), "/projects/{project_id}/documents");
  router.include(bridge_operation_routes());
  router.include(bridge_call_log_routes());
  router.include(bridge_system_routes());
  return logged_routes(router);
}

}  // namespace quorvanel::bridge
