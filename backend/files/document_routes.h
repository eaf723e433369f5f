// backend/files/document_routes.h: the routes through which the front end browses, searches,
// previews, flags and deletes the registered documents of a project
// (/api/projects/{project_id}/documents...), over document_registry_service.
//
// Mount the router with the read guard; the scan, both patches and the delete carry the
// operate guard themselves. Every handler is synchronous (the worker pool).
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include <cstddef>

#include "backend/http/router.h"

namespace quorvanel {

// The most of a document's file a preview reads; a longer file is shown up to there, with
// `truncated` true in the answer.
inline constexpr size_t DOCUMENT_PREVIEW_MAX_BYTES = 2u << 20;

// The router, prefix "/api/projects".
http::Router document_routes();

}  // namespace quorvanel
