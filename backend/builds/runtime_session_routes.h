// backend/builds/runtime_session_routes.h: the runtime session routes (mounted with the read
// guard).
//
//   GET /api/runtime/import-run-plan?project_id=   -> {success true, plan}
//       404 "项目不存在" for a project missing from the registry; {success false, error
//       "导入运行计划不存在"} while the import was never confirmed; 500 for a damaged plan;
//       422 without project_id.
//
// Threads: the event loop mounts it; the handlers run on the worker pool (file reads).
#pragma once

#include "backend/http/router.h"

namespace quorvanel::runtime_session_routes {

http::Router router();

}  // namespace quorvanel::runtime_session_routes
