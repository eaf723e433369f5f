// backend/projects/task_action_service.h: the actions the front end may run on a task of the
// task box (POST /api/tasks/{task_id}/actions/{action_id}), looked up by task type and
// action id.
//
// Threads: register_action() at start-up, before the server runs; execute() on the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "backend/http/task.h"

namespace quorvanel {

// (task snapshot, payload object) -> an object with `ok` and, on failure, `error`.
using TaskActionHandler =
    std::function<http::Task<nlohmann::ordered_json>(nlohmann::ordered_json task, nlohmann::ordered_json payload)>;

class TaskActionRegistry {
 public:
  // The handler of one action of one task type (a later one replaces it).
  void register_action(std::string task_type, std::string action_id, TaskActionHandler handler);

  // Runs the handler registered for the snapshot's `type` (empty text when missing) and the
  // action id; without one answers {"ok": false, "error": "未注册任务操作: <type>.<action id>"}.
  http::Task<nlohmann::ordered_json> execute(nlohmann::ordered_json task, std::string action_id,
                                             nlohmann::ordered_json payload);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, TaskActionHandler> handlers_;
};

// The process-wide registry (no handler is registered by default).
TaskActionRegistry& task_action_registry();

}  // namespace quorvanel
