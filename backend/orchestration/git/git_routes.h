// backend/orchestration/git/git_routes.h: the git routes of a project (prefix /api/projects):
// status, pre-push check, push, pull, diff, log, commit, staging, discarding and the proposed
// commit message. Mounted with the read guard; the changing routes carry the operate guard, the
// two discard routes the dangerous one. An unknown project answers 200 {"error": "项目不存在"}.
//
// Every handler runs on the worker pool (each calls git).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router git_routes();

}  // namespace quorvanel
