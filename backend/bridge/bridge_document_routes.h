// backend/bridge/bridge_document_routes.h: the bridge's document routes, a thin face of the
// document registry facade (document_registry_service) for the outside agent.
//
// Below the bridge prefix, under /projects/{project_id}/documents:
//   POST   /scan                 operate  the scan summary
//   GET    (prefix)              read     list_documents (after the stale check), ?category=
//   GET    /search               read     search_documents of the index as it stands, ?q=&limit=
//   GET    /{doc_id}/preview     read     {content, format, document}
//   PATCH  /{doc_id}             operate  update_document: the row, or null
//   DELETE /{doc_id}             dangerous delete_document with the file: its result object
// Every route that needs the project folder answers 404 "Project <id> not found" for an
// unregistered project (all but search and the patch). Service results pass unchanged with
// HTTP 200, refusal objects included. A preview reads at most DOCUMENT_PREVIEW_MAX_BYTES of
// the file (then `truncated` is true) and refuses with 403 "Path traversal detected" a
// document whose real path leaves the project folder.
//
// Threads: the builder on the main thread; the handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_document_routes();

}  // namespace quorvanel::bridge
