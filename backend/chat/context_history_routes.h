// backend/chat/context_history_routes.h: the context history of a project's chat windows
// (GET /api/projects/{project_id}/context-history).
//
// Query: `module` (a module outside the context history's set counts as "qa"), `window_id`
// (the current window), `provider_instance_id` (the current provider; when absent, the
// instance the project settings give the module's stage) and `limit` (an integer; 5 when
// absent, kept within 1 to 20). Answers list_context_history (session_history_service.h):
// {items, total, limit, has_more}. 404 "项目不存在" for an unregistered project; 422 for a
// limit that is not an integer.
//
// Mount the router with the read guard.
//
// Threads: the main thread builds the router; its handler runs on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router context_history_routes();

}  // namespace quorvanel
