// backend/chat/chat_presets_routes.h: the chat presets of a project (chat_preset_service.h).
//
//   GET    /api/projects/{project_id}/chat-presets              {presets: [...]}
//   POST   /api/projects/{project_id}/chat-presets              {preset}           operate
//   PATCH  /api/projects/{project_id}/chat-presets/{preset_id}  {preset}           operate
//   DELETE /api/projects/{project_id}/chat-presets/{preset_id}  {ok, deleted_id}   operate
//
// The body of POST and PATCH is {title, content}, both texts that default to empty (so a
// PATCH always replaces both); another type answers 422. A failed text check or the preset
// limit answers 400, an unknown preset 404 "常用问题不存在", an unregistered project 404
// "项目不存在".
//
// Mount the router with the read guard; the changing routes carry the operate guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router chat_presets_routes();

}  // namespace quorvanel
