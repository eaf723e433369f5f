// backend/builds/runtime_job_routes.h: the runtime preparation and launch routes.
//
//   POST /api/runtime/prepare/{project_id}         operate  {project_path?} -> {ok, task, status}
//   GET  /api/runtime/prepare/{project_id}/status  read     the project's prepare-status.json
//   POST /api/runtime/launch                       operate  {project_id, provider_kind, target_id?,
//                                                           project_path?, artifact_path?, build_config?}
//
// A preparation (prepare_runtime) is a task-box job of type "runtime_prepare" (one per project: a second start
// while one runs answers the running task and the current status file). Its cancel and input
// handlers are registered under the task id (runtime_task_cancel.h), so the task box's
// /api/tasks/{id}/cancel stops the running command's group and /api/tasks/{id}/stdin answers
// its prompt; every installer event becomes a task log line (a prompt a warning, a failure an
// error) and the number of providers done its progress. It ends needs_attention when the
// environment still needs something, cancelled, failed with the error, or success.
//
// A launch answers {success, session_id, target_id, message}, or 422 with {message, phase,
// target_id} as detail; 400 "project_path 未提供且无法从 project_id 解析" without a folder.
//
// Threads: the event loop (files on the worker pool).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "backend/http/router.h"
#include "backend/http/task.h"

namespace quorvanel::runtime_job_routes {

http::Router router();

// Starts the project's runtime preparation as a task-box job "runtime_prepare" in the folder
// given (used as it is): {scheduled: true, task, status} when it started one, {scheduled:
// false, task, status} when one was active already (status: the project's last
// prepare-status.json). Answers at once; the preparation runs on. The event loop.
http::Task<nlohmann::ordered_json> prepare_runtime(std::string project_id, std::string project_path);

}  // namespace quorvanel::runtime_job_routes
