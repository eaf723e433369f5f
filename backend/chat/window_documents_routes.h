// backend/chat/window_documents_routes.h: the documents of a chat window
// (window_document_service.h).
//
//   GET  /api/projects/{project_id}/window-documents?module=&window_id=
//        {documents, total}; both query values required and not empty (422 otherwise)
//   POST /api/projects/{project_id}/window-documents/execute                        operate
//        body {module, window_id, doc_path (required), plan_id, target_queue,
//        execution_mode ("queued"), related_issue_ids, deliberation_source}; the document to
//        controlled execution (window_document_execution.h)
//   POST /api/projects/{project_id}/window-documents/enqueue-tasks                  operate
//        body {module (required), window_id, doc_path, plan_id, source_message_id, content,
//        target_queue ("auto"), related_issue_ids}; starts the background intake
//        (enqueue_window_document_tasks)
//   POST /api/projects/{project_id}/window-documents/validation/manual-accept      operate
//        body {task_file (default "chat-execute-task-list.json"), task_ids (texts or
//        numbers)}; {ok, accepted, total}; 400 "task_file 不合法" for a name other than the
//        feature, issue and chat execution lists, 409 for a list that cannot be read
//
// An unregistered project answers 404 "项目不存在".
//
// Mount the router with the read guard; the changing routes carry the operate guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool, the
// execute route on the event loop (its files on the worker pool).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router window_documents_routes();

}  // namespace quorvanel
