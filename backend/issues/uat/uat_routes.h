// backend/issues/uat/uat_routes.h: the acceptance routes under /api/uat/{project_id}.
//
//   GET    /status                           {ok, has_plan, progress, error_count}
//   GET    /plan                             {ok, data}; 404 "验收计划不存在"
//   GET    /errors?status=                   {ok, data, count}
//   GET    /summary                          {ok, data}
//   POST   /steps/batch                      {step_ids, action} -> {ok, updated}
//   POST   /steps/{step_id}                  {passed, notes} -> {ok, message}
//   POST   /errors                           a new error report; its analysis is queued
//   POST   /errors/{error_id}/screenshot     multipart field `file` (at most
//                                            UAT_SCREENSHOT_MAX_BYTES, else 413)
//   POST   /errors/{error_id}/create-fix-task {fix_mode, scheduled_at}: an analysed report
//                                            becomes fix work (see below)
//   DELETE /plan
// Every route needs the read guard of its mount; the changing ones the operate guard too.
// An unregistered project answers 404 "项目不存在".
//
// A fix task: "immediate" hands the requirement to the engine's requirement addition
// (IssueEngineHooks::add_requirement, detached) while no development run holds the "dev"
// slot, else (or when the addition fails or is not available) writes the task into
// `bug-task-list.json` under the list's lock; "deferred" needs `scheduled_at` (ISO 8601 with
// "Z" or an offset, else 400) and files a deferred issue (source "uat") that the deferred
// issue scheduler triggers when its time comes; the report keeps its `issue_id`.
//
// Screenshots are named "<error id>_<n><ext>", n one more than the error's screenshots so
// far; the name is claimed exclusively and counted up while taken, and the bytes reach it
// through a temporary file, so two uploads at once never share a file.
//
// Threads: the handlers on the worker pool, except those that start jobs (the event loop,
// their file work on the pool).
#pragma once

#include <cstddef>

#include "backend/http/router.h"

namespace quorvanel {

inline constexpr size_t UAT_SCREENSHOT_MAX_BYTES = 10 * 1024 * 1024;

http::Router uat_routes();

}  // namespace quorvanel
