// backend/orchestration/git/git_branch_routes.h: the branch routes of a project (prefix
// /api/projects/{project_id}/branches): list, create, switch, delete, merge, conflicts, resolve,
// batch delete, abort and the AI merge. Mounted with the read guard; the changing routes carry
// the operate guard. An unknown project answers 200 {"ok": false, "error": "项目不存在"}.
//
// Every handler runs on the worker pool (each calls git; the AI merge also waits for the vendor).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router git_branch_routes();

}  // namespace quorvanel
