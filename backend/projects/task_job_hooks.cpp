/*
 * Holds two maps from task type to hook, one for cancelling and one for input, behind a single
 * mutex.
 */
#include "backend/projects/task_job_hooks.h"

#include "backend/utils/process_object.h"

namespace quorvanel {

void TaskJobHooks::register_cancel_hook(std::string task_type, TaskCancelHook hook) {
  std::lock_guard lock(mutex_);
  cancel_[std::move(task_type)] = std::move(hook);
}

void TaskJobHooks::register_input_hook(std::string task_type, TaskInputHook hook) {
  std::lock_guard lock(mutex_);
  input_[std::move(task_type)] = std::move(hook);
}

// Returns a copy, so the caller awaits the hook after the lock is released. For an unknown type
// the empty function tests false, and callers must check it before calling.
TaskCancelHook TaskJobHooks::cancel_hook(const std::string& task_type) const {
  std::lock_guard lock(mutex_);
  auto it = cancel_.find(task_type);
  return it == cancel_.end() ? TaskCancelHook() : it->second;
}

TaskInputHook TaskJobHooks::input_hook(const std::string& task_type) const {
  std::lock_guard lock(mutex_);
  auto it = input_.find(task_type);
  return it == input_.end() ? TaskInputHook() : it->second;
}

TaskJobHooks& task_job_hooks() { return process_object<TaskJobHooks>(); }

}  // namespace quorvanel
