// backend/project_services/task_queue_run_start.h: starting the development engine on the
// tasks just written to a queue (a converted plan, a window document sent to execution).
//
//   TaskQueueRunStart started = co_await start_task_queue_run(id, dir, "issue", tasks);
//
// The issue queue announces the tasks' issues "executing" and starts the engine's issue-fix run
// detached (triggered at once); any other queue starts resume_coding and waits for its ready
// signal at most RUN_READY_WAIT (project_run_start.h): a refusal within that time is the
// error, a start still going on counts as triggered. A refused start is logged.
//
// Threads: the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

struct TaskQueueRunStart {
  bool triggered = false;
  std::optional<std::string> error;
};

// `queue` "issue" for the issue task list, anything else for the coder's lists; `tasks` the
// task records written (their issue ids are announced for the issue queue).
http::Task<TaskQueueRunStart> start_task_queue_run(std::string project_id, std::filesystem::path project_dir,
                                                   std::string queue, nlohmann::ordered_json tasks);

}  // namespace quorvanel
