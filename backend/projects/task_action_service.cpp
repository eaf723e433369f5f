/*
 * Maps a pair of task type and action id to a handler and awaits the one that fits a task
 * snapshot. One mutex guards the map in both registration and lookup.
 */
#include "backend/projects/task_action_service.h"

#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
using nlohmann::ordered_json;

void TaskActionRegistry::register_action(std::string task_type, std::string action_id, TaskActionHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{std::move(task_type), std::move(action_id)}] = std::move(handler);
}

http::Task<ordered_json> TaskActionRegistry::execute(ordered_json task, std::string action_id, ordered_json payload) {
  std::string type = text_field(task, "type");
  // The handler is copied out so that the lock ends with the inner block. Awaiting it under the
  // lock would keep the mutex held while the coroutine is suspended.
  TaskActionHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find({type, action_id});
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    ordered_json refused;
    refused["ok"] = false;
    refused["error"] = "未注册任务操作: " + type + "." + action_id;
    co_return refused;
  }
  co_return co_await handler(std::move(task), std::move(payload));
}

TaskActionRegistry& task_action_registry() { return process_object<TaskActionRegistry>(); }

}  // namespace quorvanel
