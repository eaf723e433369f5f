// backend/project_services/plan_routes.h: a project's plans over HTTP, router prefix `/api`.
//
//   GET  /projects/{project_id}/plans                 list (query source_ref, source_type filter)
//   GET  /plans?project_id=                           the same list, unfiltered
//   GET  /projects/{project_id}/plans/{plan_id}       one plan
//   POST /projects/{project_id}/plans                 create (a draft: no estimate given)
//   PUT  /projects/{project_id}/plans/{plan_id}       update title, description, status, steps
//   POST /projects/{project_id}/plans/{plan_id}/approve, /plans/{plan_id}/approve?project_id=
//   POST /projects/{project_id}/plans/{plan_id}/resync,  /plans/{plan_id}/resync?project_id=
//   POST /projects/{project_id}/plans/{plan_id}/convert  tasks, then the engine's run started
//   POST /plans/generate                              a plan from a chat window
//
// Mounted with the read guard; every changing route carries the operate guard itself. An
// unregistered project answers 404 "项目不存在", an unknown plan 404 "Plan not found".
//
// Convert and start: the tasks made are answered with `execution_triggered` and
// `execution_error`. Tasks of the issue queue announce their issues "executing" and start the
// engine's issue-fix run in the background; tasks of the feature queue start its resume-coding
// run (project_run_start.h), whose refusal (another run holds the project) is answered in
// `execution_error` with the tasks kept. A failed start never fails the request.
//
// Generate: `module` "assistant" reads the window of "qa"; the module must be a chat module and
// `conversation_id` one plain file name before either reaches a path (400 otherwise). A plan
// generated from a window is listed among that window's documents (ProjectServiceHooks); when
// that is not possible the answer carries `document_registered` false and `document_error`.
//
// Threads: the file, git and vendor work runs on the worker pool; convert starts the engine
// from the event loop.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router plan_routes();

}  // namespace quorvanel
