// backend/orchestration/prompt_routes.h: two small route families of a project's workspace
// pages (implemented in prompt_routes.cpp):
//   - the agent prompts (/api/projects/{project_id}/prompts/{prompt_type}): the initializer and
//     coder prompts, `initializer.md` and `coder.md` of the prompts folder (PROMPTS_DIR), one
//     file for every project; the project id only has to be registered. Saving one commits
//     only that file, and only when it lies in the project's git repository: the user's other
//     work is never swept into the commit.
//   - the model API errors the backend kept for a project (/api/projects/{project_id}/errors),
//     over the error store.
// Mount both with the read guard; the errors' delete carries the operate guard itself, the
// prompt update the dangerous one (it changes what every project's agents run with) and is
// refused (409) when the prompts folder or the file is a link. HTTP errors answer {"detail"}.
//
// Threads: the main thread builds the routers; their handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

// The prompts router, prefix "/api/projects/{project_id}/prompts".
http::Router prompt_routes();
// The errors router, prefix "/api/projects".
http::Router error_routes();

}  // namespace quorvanel
