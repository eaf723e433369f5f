// backend/bridge/bridge_project_routes.h: the bridge's project lifecycle routes, a thin face
// of the project services for the outside agent (below the bridge prefix, under /projects).
//
//   GET    (prefix)                       read       list_projects
//   GET    /{project_id}                  read       get_project
//   POST   (prefix)                       operate    create_with_analysis {name, description, path}
//   POST   /{project_id}/confirm-tasks    operate    confirm_tasks {tasks}
//   POST   /{project_id}/start            operate    start_execution
//   POST   /{project_id}/pause            operate    pause
//   POST   /{project_id}/resume           operate    resume
//   POST   /{project_id}/stop             dangerous  stop (forced)
//   POST   /{project_id}/restart          dangerous  restart
//   GET    /{project_id}/snapshot         read       get_dev_snapshot
//   GET    /{project_id}/features         read       get_features
//   GET    /{project_id}/logs             read       the project log, ?lines= (default 500)
//   POST   /{project_id}/requirements     operate    add_requirement (multipart: requirement,
//                                                    files_info, a JSON list as text)
//   POST   /{project_id}/milestone/resume operate    releases a run waiting at a milestone gate
//   DELETE /{project_id}                  dangerous  delete, ?delete_files= (default false)
//
// Every route hands its request to the service the front end's own route calls and answers
// the service's object unchanged with HTTP 200, refusals such as {"error": "项目不存在"}
// included; the services look the project up themselves. A body that does not fit answers 422
// (a files_info that is no JSON list of objects included). The files named in files_info are
// read by the requirement analysis: one whose real path leaves the project folder is refused
// with 400 "File outside the project: <path>".
//
// Threads: the builder on the main thread; the control, creation and requirement handlers
// run on the event loop (the services move their file work to the pool), the reading ones on
// the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

http::Router bridge_project_routes();

}  // namespace quorvanel::bridge
