// backend/chat/testing_chat_routes.h: the chats of the testing and the acceptance pages (the
// windows of the module "testing_chat" under /api/testing/{project_id}, of "uat_chat" under
// /api/uat/{project_id}), each with the slot of its module's name:
//
//   GET  /chat/status?window_id=     {status "processing" | "idle", windows: the module's
//        window list, started_at: epoch seconds of the project's CLI task slot
//        of the module, only while processing and when the slot has one}; processing when a
//        live runner of the module's windows (only that window's with window_id) is in a turn
//   POST /chat/clear                 operate; deletes every window of the module (each
//        window's runner stopped, its conversation file removed); {success: true}
//   GET  /chat/conversations?offset=0&limit=20
//        {conversations: the messages of the first window, oldest first, from position
//        offset, at most limit of them; total: how many it holds}; {[], 0} without windows
//
// The project id must be one plain path component (400 otherwise); an unknown project
// answers 404 "项目不存在" (testing_route_support.h, as the other testing routes).
//
// Mount each router with the read guard, right after its page's routes; the changing route
// carries the operate guard.
//
// Threads: the main thread builds the router; each handler is one job of the worker pool
// (the window store, the conversation files and the project registry are files).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router testing_chat_routes();
http::Router uat_chat_routes();

}  // namespace quorvanel
