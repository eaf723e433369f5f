// backend/builds/install_routes.h: the install routes and the install socket.
//
//   GET  /api/system/install/plans              read     {plans} from a forced full check
//   POST /api/system/install/batch/auto-setup   operate  {job, phases, phase_labels}
//   POST /api/system/install/{dep_id}           operate  {job, task}: one install and its task-box task
//   GET  /api/system/install/{job_id}           read     {job}
//   WS   /ws/install/{job_id}                   operate  the job's events (replay, then live);
//                                                        {"action": "cancel"} and
//                                                        {"action": "stdin", "input": ...}
//
// Errors answer {"detail": text}; a missing prerequisite {"detail": {"message", "missing"}}.
// A single install gets a task-box task ("runtime_install") that a follower on the event loop
// keeps in step with the job every 2 seconds until the job ends; the one-click setup gets none.
// The socket is bound to the job's CLI task slot (job id, "install"); a later socket takes the
// binding over, and leaving never cancels the job.
//
// Threads: the checks and the job starts run on the worker pool; the task-box work, the
// follower and the socket on the event loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/http/router.h"

namespace quorvanel::install_routes {

// The follower's interval between two looks at the job.
inline constexpr std::chrono::milliseconds INSTALL_FOLLOW_INTERVAL{2000};
// Lines of the task's install log rebuilt from the job's cached events, at most.
inline constexpr size_t INSTALL_LOGS_FROM_EVENTS_LIMIT = 80;

// The REST routes (full paths, guards on each route) and the socket.
http::Router router();
http::Router ws_router();

// The install logs rebuilt from a job's cached socket events (the newest 80). With
// `with_prompts` an input request gives an entry too ({ts, status and kind "stdin_request",
// prompt, message}), as the runtime dependency install task shows them.
nlohmann::ordered_json _install_logs_from_cached_events(const std::vector<nlohmann::ordered_json>& events,
                                                        bool with_prompts = false);

// The task's detail panel: "安装任务" with 依赖 (the label, else the id), 状态, 运行时 and Job
// (the last two when not empty).
nlohmann::ordered_json install_detail_panels(const std::string& dep_id, const std::string& label,
                                             const std::string& status, const std::string& runtime,
                                             const std::string& job_id);

// The interval between two looks at a followed job (INSTALL_FOLLOW_INTERVAL unless a test set
// another).
std::chrono::milliseconds install_follow_interval();
// Tests: the follower's interval (nullopt: INSTALL_FOLLOW_INTERVAL).
void set_follow_interval_for_tests(std::optional<std::chrono::milliseconds> interval);

}  // namespace quorvanel::install_routes
