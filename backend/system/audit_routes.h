// backend/system/audit_routes.h: a project's code audit reports.
//
// GET /api/projects/{project_id}/audit/reports (no guard: the list shows ids and summaries)
// answers {reports}; GET /api/projects/{project_id}/audit/reports/{report_id} (read guard)
// answers one report with its content; the id is one plain file name, anything else 400.
// An unknown project is 404 "项目不存在"; a project without a path has no reports.
// Mount without a router-level guard.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router audit_routes();

}  // namespace quorvanel
