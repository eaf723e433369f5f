// backend/issues/uat/uat_ws.h: the acceptance socket /ws/uat/{project_id}.
//
// The client asks for the acceptance agent's jobs ({"action": "generate_plan",
// "milestone_domain"?}, {"action": "analyze_error", "error_id"}, {"action": "fix_error",
// "error_id"}) and stops the running one ({"action": "stop"}: "task_stopped"). Jobs run in
// the project's CLI task slot "uat" (uat_jobs.h): they outlive the socket, and a socket that
// connects while one runs first gets its cached messages. While a job runs, other requests
// are ignored (logged). Refusals: "任务已在运行", "缺少 error_id 参数", "项目不存在".
//
// Threads: the event loop (the socket and the jobs' coroutines); the agent on a thread of
// each job's own.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router uat_ws_router();

}  // namespace quorvanel
