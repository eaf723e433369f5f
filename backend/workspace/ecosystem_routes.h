// backend/workspace/ecosystem_routes.h: per project, which agent tools are in use and whether their
// rendered files are present, and the manual re-render of every rendered file:
//   GET  /api/projects/{project_id}/ecosystem/status
//        {"platforms": {id: {"active", "instructions", "skills", "mcp"}}}, every registered
//        tool in registry order; each group "not_configured", "missing" or "synced", skills
//        also "empty" (a skills folder without any SKILL.md). Presence only: "synced" says
//        nothing about the content.
//   POST /api/projects/{project_id}/agent/sync   (operate)
//        {"synced_platforms": [ids], "errors": {id: [texts]}}; 500 "同步失败: <error>" when the
//        render as a whole fails (a failing tool only shows under `errors`).
//
// Mount the router with the read guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router ecosystem_routes();

}  // namespace quorvanel
