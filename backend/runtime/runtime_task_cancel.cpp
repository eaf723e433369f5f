/*
 * Keeps one cancel handler and one input handler per task id and connects them to the task box's
 * hooks. A hook first looks at the task's detail: a `job_id` there sends the request to the
 * installer's handlers, otherwise the task's own id is looked up in the registry. The two tables
 * share the registry's mutex, while the installer's handlers sit in a holder with its own. Both
 * kinds are copied out under the lock and called after it is released.
 */
#include "backend/runtime/runtime_task_cancel.h"

#include <nlohmann/json.hpp>

#include "backend/projects/task_job_hooks.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"

namespace quorvanel {

namespace {

// A task of the desktop dependency installer names its job in its detail.
bool runtime_task_is_installer_job(const nlohmann::ordered_json& task) {
  auto detail = task.find("detail");
  return detail != task.end() && detail->is_object() && !text_field(*detail, "job_id").empty();
}

}  // namespace

void RuntimeTaskCancelRegistry::register_cancel_handler(const std::string& task_id, RuntimeTaskCancelHandler handler) {
  std::lock_guard lock(mutex_);
  // A second registration under the same id replaces the first.
  cancel_[task_id] = std::move(handler);
}

void RuntimeTaskCancelRegistry::unregister_cancel_handler(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  cancel_.erase(task_id);
}

bool RuntimeTaskCancelRegistry::cancel_runtime_task(const std::string& task_id) {
  RuntimeTaskCancelHandler handler;
  {
    // The inner block releases the lock before the call: the mutex is not recursive, so a handler
    // that unregisters itself would otherwise deadlock. The copy also stays callable when another
    // thread erases the entry meanwhile.
    std::lock_guard lock(mutex_);
    auto it = cancel_.find(task_id);
    // An entry holding an empty function counts as absent, since calling it would throw
    // std::bad_function_call.
    if (it == cancel_.end() || !it->second) return false;
    handler = it->second;
  }
  handler();
  return true;
}

void RuntimeTaskCancelRegistry::register_stdin_handler(const std::string& task_id, RuntimeTaskStdinHandler handler) {
  std::lock_guard lock(mutex_);
  stdin_[task_id] = std::move(handler);
}

void RuntimeTaskCancelRegistry::register_stdin_handler(const std::string& task_id,
                                                       std::function<bool(const std::string&)> handler) {
  // Wrapped as a coroutine, so both overloads fill the same table.
  register_stdin_handler(task_id, RuntimeTaskStdinHandler([handler = std::move(handler)](std::string input) -> http::Task<bool> {
                           co_return handler(input);
                         }));
}

void RuntimeTaskCancelRegistry::unregister_stdin_handler(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  stdin_.erase(task_id);
}

http::Task<bool> RuntimeTaskCancelRegistry::send_runtime_task_stdin(std::string task_id, std::string input_text) {
  RuntimeTaskStdinHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = stdin_.find(task_id);
    if (it == stdin_.end() || !it->second) co_return false;
    // The copy lives in this coroutine's frame until the await below ends. The wrapped lambda
    // relies on that, because its coroutine reads the captured handler through the closure.
    handler = it->second;
  }
  co_return co_await handler(std::move(input_text));
}

RuntimeTaskCancelRegistry& runtime_task_cancel_registry() { return process_object<RuntimeTaskCancelRegistry>(); }

namespace {

struct InstallerHandlersHolder {
  std::mutex mutex;
  InstallerJobHandlers handlers;
};
InstallerHandlersHolder& installer_handlers() { return process_object<InstallerHandlersHolder>(); }

InstallerJobHandlers current_installer_handlers() {
  auto& h = installer_handlers();
  std::lock_guard lock(h.mutex);
  return h.handlers;
}

// Call it after runtime_task_is_installer_job() answered true: `[]` on a const object needs the
// key to exist.
std::string installer_job_id(const nlohmann::ordered_json& task) { return text_field(task["detail"], "job_id"); }

}  // namespace

void set_installer_job_handlers(InstallerJobHandlers handlers) {
  auto& h = installer_handlers();
  std::lock_guard lock(h.mutex);
  h.handlers = std::move(handlers);
}

void register_runtime_task_job_hooks() {
  for (const char* type : {"runtime_install", "runtime_prepare"}) {
    task_job_hooks().register_cancel_hook(type, [](nlohmann::ordered_json task) -> http::Task<bool> {
      if (runtime_task_is_installer_job(task)) {
        auto handlers = current_installer_handlers();
        // An unset handler gives false here instead of throwing.
        co_return handlers.cancel && handlers.cancel(installer_job_id(task));
      }
      co_return runtime_task_cancel_registry().cancel_runtime_task(text_field(task, "id"));
    });
    task_job_hooks().register_input_hook(type, [](nlohmann::ordered_json task, std::string input) -> http::Task<bool> {
      if (runtime_task_is_installer_job(task)) {
        auto handlers = current_installer_handlers();
        co_return handlers.send_stdin && handlers.send_stdin(installer_job_id(task), input);
      }
      co_return co_await runtime_task_cancel_registry().send_runtime_task_stdin(text_field(task, "id"), std::move(input));
    });
  }
}

}  // namespace quorvanel
