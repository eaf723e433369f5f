#include "backend/bridge/bridge_document_routes.h"

namespace quorvanel::bridge {

http::Router bridge_document_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
