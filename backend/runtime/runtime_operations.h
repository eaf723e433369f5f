// backend/runtime/runtime_operations.h: long runtime actions (run an artifact on a target,
// build a session artifact, build and run) as records the front end reads and cancels.
//
// A record carries its status and everything a cancel must stop: the cancel event the work
// watches, the cancel callback of the moment (a build pipeline's cancel), the child process of
// the moment and the task that runs the action. A cancel sets the event, awaits the callback
// (its failure ignored), ends the child's whole process group (SIGTERM, then SIGKILL after
// 3 s, so gradle daemons and ninja children go with it) and cancels the task; it never sets
// a final status: the action records "cancelled" when the cancellation reaches it.
// Operations are never removed.
//
// Threads: the registry from any thread (one lock; operations are handed out as copies that
// share the cancel event, the task and the child); cancel() on the event loop (the group is
// ended on the worker pool).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

// The task that runs an action, as a cancel sees it.
struct RuntimeTaskHandle {
  std::function<bool()> finished;
  std::function<void()> cancel;
};

using RuntimeCancelCallback = std::function<http::Task<void>()>;

// "failed", "cancelled", "completed"; every other status is active.
bool is_terminal_operation_status(const std::string& status);

struct RuntimeOperation {
  std::string id;
  std::string project_id;
  std::string kind;  // "session_run_artifact", "session_build_artifact", "session_build_and_run"
  std::string target_id;
  std::string status = "queued";  // queued, running, cancel_requested, completed, failed, cancelled
  std::string message;
  // Set by a cancel; the action's work watches it (from any thread).
  std::shared_ptr<std::atomic<bool>> cancel_event = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RuntimeTaskHandle> task;
  std::shared_ptr<ChildProcess> current_proc;
  RuntimeCancelCallback cancel_callback;
  double created_at = 0.0;
  double updated_at = 0.0;

  bool cancelled() const { return cancel_event && cancel_event->load(); }
  // operation_id, project_id, kind, target_id, status, message, created_at, updated_at,
  // cancelled; the task, process and callback never leave the process.
  nlohmann::ordered_json to_dict() const;
};

class RuntimeOperationRegistry {
 public:
  // How long a cancel waits for the child's group after SIGTERM before SIGKILL.
  explicit RuntimeOperationRegistry(std::chrono::milliseconds kill_grace = std::chrono::seconds(3));

  RuntimeOperation create(const std::string& project_id, const std::string& kind, const std::string& target_id = "");
  std::optional<RuntimeOperation> get(const std::string& operation_id) const;
  // The project's operations that are not terminal (of `kind` when given), in creation order.
  std::vector<RuntimeOperation> get_project_active(const std::string& project_id,
                                                   const std::optional<std::string>& kind = std::nullopt) const;
  // Sets status and message, refreshes updated_at; nullopt for an unknown id.
  std::optional<RuntimeOperation> update(const std::string& operation_id, const std::string& status,
                                         const std::string& message = "");
  void complete(const std::string& operation_id, const std::string& status = "completed",
                const std::string& message = "");
  // Store (null: clear) and refresh updated_at; an unknown id is ignored.
  void attach_task(const std::string& operation_id, std::shared_ptr<RuntimeTaskHandle> task);
  void set_process(const std::string& operation_id, std::shared_ptr<ChildProcess> process);
  void set_cancel_callback(const std::string& operation_id, RuntimeCancelCallback callback);
  // False for an unknown or terminal operation; otherwise the cancel sequence above, true.
  http::Task<bool> cancel(std::string operation_id);

 private:
  template <class F>
  std::optional<RuntimeOperation> change(const std::string& operation_id, F&& apply);

  std::chrono::milliseconds kill_grace_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, RuntimeOperation> operations_;
};

// The one process-wide registry.
RuntimeOperationRegistry& runtime_operations();

}  // namespace quorvanel
