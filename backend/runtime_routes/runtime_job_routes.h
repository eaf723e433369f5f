// backend/runtime_routes/runtime_job_routes.h: the execution plan, preparation, step and launch routes
// of the runtime session router (prefix /api/runtime, mounted beside it with the read guard;
// the POST routes add the operate scope).
//
//   POST /api/runtime/execution-plan          {project_id, project_path?, feature_id?} -> the plan
//   POST /api/runtime/execution-plan/apply    same body -> {updated, plan}
//   POST /api/runtime/prepare                 same body (feature_id ignored) -> {scheduled, task, status}
//   GET  /api/runtime/prepare-status          ?project_id=&project_path= -> prepare-status.json
//   POST /api/runtime/steps/run               same body -> {status, plan, run}
//   POST /api/runtime/steps/rerun-pending     same body -> {status, plan, run}
//   GET  /api/runtime/steps/status            ?project_id=&project_path= -> step-execution.json
//   GET  /api/runtime/steps/logs              ?project_id=&project_path=&tail=1..2000 (200) -> {logs}
//   POST /api/runtime/launch                  {project_id, provider_kind, target_id?, project_path?,
//                                             artifact_path?, build_config?}
//                                             -> {success, session_id, target_id, message}
//
// Every route works in the folder runtime_project_path.h resolves. Step runs hold the request
// open while the steps run (a manual step's wait included). A launch the orchestrator reports
// failed answers 422 with {message, phase, target_id} as detail.
//
// A preparation (prepare_runtime) is a task-box job of type "runtime_prepare" (one per project:
// a second start while one is active answers that task, scheduled false, and starts nothing).
// Its cancel and input handlers are registered under the task id (runtime_task_cancel.h) for
// as long as it runs, so the task box's /api/tasks/{id}/cancel stops the running command's
// group and /api/tasks/{id}/stdin answers its prompt; every installer event becomes a task log
// line (a prompt a warning, a failure an error), every progress report of the preparation the
// task's progress, message, detail and panel. It ends needs_attention when the environment
// still needs something, cancelled, failed with the error (the status file then says
// "failed"), or success.
//
// Threads: the event loop (files, the registry and the step files on the worker pool).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "backend/http/router.h"
#include "backend/http/task.h"

namespace quorvanel::runtime_job_routes {

http::Router router();

// Starts the project's runtime preparation in the folder given (used as it is): {scheduled:
// true, task, status} when it started one, {scheduled: false, task, status} when one was
// active already (status: the project's preparation status before this start). Answers at
// once; the preparation runs on. The event loop.
http::Task<nlohmann::ordered_json> prepare_runtime(std::string project_id, std::string project_path);

// The task's progress for one report of the preparation: done / total kept within 0.05 and
// 0.95 while the report says "running", else 0.95 (total: total_providers, else the number
// of providers, else 1; done: current_index, else the number of providers).
double prepare_progress(const nlohmann::ordered_json& report);
// "正在准备 {kind} / {dependency}", "正在准备 {kind}" or "正在检测并安装可自动安装的依赖".
std::string prepare_message(const nlohmann::ordered_json& report);

}  // namespace quorvanel::runtime_job_routes
