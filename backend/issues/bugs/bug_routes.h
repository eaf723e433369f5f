// backend/issues/bugs/bug_routes.h: the bug routes under /api/bugs/{project_id}: filing a bug
// (its analysis starts in the background), listing and reading bugs (after each bug under fix
// took its issue's state), sending one to fixing (as an issue fix, bugs/bug_fix.h), deleting
// one, cancelling a queued fix and stopping the bug fixes.
//
// Access: every route needs the scope "read" (the mount's guard), those that change anything
// "operate". The project must be registered (404 "项目不存在"); a bug the store lacks answers
// 404 "Bug {id} 不存在"; a refused value or state 400; a fix task the engine is working on
// 409; any other failure 500 with its text.
//
// Threads: the store work of every route runs on the worker pool; the analysis and the fix
// run are handed to the event loop, and the routes answer before they do anything.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router bug_routes();

}  // namespace quorvanel
