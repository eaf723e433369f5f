// backend/bridge/bridge_document_routes.h: the bridge's document routes (below
// /projects/{project_id}/documents of the bridge prefix).
//
// Threads: the main thread, while the application is built.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_document_routes();

}  // namespace quorvanel::bridge
