// backend/projects/task_job_hooks.h: what the owners of task-box jobs can do to their jobs,
// by task type: stop one (cancel) and hand one a line of input (stdin).
//
// The task box only records a job's state; the cancel and input routes ask the job's owner
// through these hooks. Each owner registers its hooks where it is built (the CLI task slots
// for agent jobs, the development engine for dev_execution, the runtime and install jobs for
// their types); a type without an owner's hook is only marked cancelled. The hooks of
// runtime_install and runtime_prepare look at the task's `detail`: with a `job_id` the
// install job of that id is cancelled (the hook then answers true) or given the input, else
// the runtime job registered under the task id.
//
// Threads: register at start-up, before the server runs; the lookups from any thread (one
// lock); the hooks themselves run on the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

// (task snapshot) -> whether the owner reached the job (the runtime types answer false when
// their job has ended; the route then leaves the task as it is).
using TaskCancelHook = std::function<http::Task<bool>(nlohmann::ordered_json task)>;
// (task snapshot, input text) -> whether the job took the input. The text may answer a
// password prompt: hooks never log or store it.
using TaskInputHook = std::function<http::Task<bool>(nlohmann::ordered_json task, std::string input)>;

class TaskJobHooks {
 public:
  // A later registration for the same type replaces the earlier one.
  void register_cancel_hook(std::string task_type, TaskCancelHook hook);
  void register_input_hook(std::string task_type, TaskInputHook hook);
  // The registered hook, or an empty function.
  TaskCancelHook cancel_hook(const std::string& task_type) const;
  TaskInputHook input_hook(const std::string& task_type) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TaskCancelHook> cancel_;
  std::map<std::string, TaskInputHook> input_;
};

// The process-wide hooks (none registered by default).
TaskJobHooks& task_job_hooks();

}  // namespace quorvanel
