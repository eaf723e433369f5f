// backend/chat/window_documents_routes.h: the documents of a chat window
// (window_document_service.h).
//
//   GET  /api/projects/{project_id}/window-documents?module=&window_id=
//        {documents, total}; both query values required and not empty (422 otherwise)
//   POST /api/projects/{project_id}/window-documents/validation/manual-accept      operate
//        body {task_file (default "chat-execute-task-list.json"), task_ids (texts or
//        numbers)}; {ok, accepted, total}; 400 "task_file 不合法" for a name other than the
//        feature, issue and chat execution lists, 409 for a list that cannot be read
//
// An unregistered project answers 404 "项目不存在".
//
// Mount the router with the read guard; the changing route carries the operate guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router window_documents_routes();

}  // namespace quorvanel
