// backend/runtime/runtime_task_cancel.h: the runtime jobs behind task-box tasks of type
// "runtime_install" and "runtime_prepare", reached by the box's cancel and input routes.
//
// The install and preparation routes register, under the task-box task id, a cancel handler
// (sets the job's cancel flag and stops its current child) and an input handler (passes a line
// of user input to the waiting command), and unregister both when the job ends. The box's
// routes find them through the hooks register_runtime_task_job_hooks() gives the task box.
//
// Threads: registering and looking up from any thread (one lock); the handlers are called on
// the event loop, outside the lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

using RuntimeTaskCancelHandler = std::function<void()>;
// The input may answer a password prompt: handlers never log or store it.
using RuntimeTaskStdinHandler = std::function<http::Task<bool>(std::string input)>;

class RuntimeTaskCancelRegistry {
 public:
  void register_cancel_handler(const std::string& task_id, RuntimeTaskCancelHandler handler);
  // Dropping an absent handler is no failure.
  void unregister_cancel_handler(const std::string& task_id);
  // False without a handler; otherwise calls it (its failure reaches the caller) and true.
  bool cancel_runtime_task(const std::string& task_id);

  void register_stdin_handler(const std::string& task_id, RuntimeTaskStdinHandler handler);
  // A handler that answers at once.
  void register_stdin_handler(const std::string& task_id, std::function<bool(const std::string&)> handler);
  void unregister_stdin_handler(const std::string& task_id);
  // False without a handler; otherwise the handler's answer (its failure reaches the caller).
  http::Task<bool> send_runtime_task_stdin(std::string task_id, std::string input_text);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RuntimeTaskCancelHandler> cancel_;
  std::map<std::string, RuntimeTaskStdinHandler> stdin_;
};

// The process-wide registry.
RuntimeTaskCancelRegistry& runtime_task_cancel_registry();

// How the dependency installer (a library above this one) is reached: cancel and input by its
// job id; each answers whether the job took it.
struct InstallerJobHandlers {
  std::function<bool(const std::string& job_id)> cancel;
  std::function<bool(const std::string& job_id, const std::string& input)> send_stdin;
};
// Set once at start-up by the installer; until then an installer job is not reached.
void set_installer_job_handlers(InstallerJobHandlers handlers);

// Gives the task box the hooks of "runtime_install" and "runtime_prepare": a task with a
// `job_id` in its detail belongs to the dependency installer (through the handlers above);
// every other one goes to the handlers registered under its id.
void register_runtime_task_job_hooks();

}  // namespace quorvanel
