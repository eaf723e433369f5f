/*
 * Holds the task box in memory: a list of task records guarded by mutex_, and bounded message
 * queues that carry changes to listeners. A mutating call finds its task, edits it and copies it
 * to JSON inside the lock, then leaves the lock and broadcasts the copy, because broadcast takes
 * mutex_ itself. Tasks start out active, normally end through complete_task, fail_task or
 * cancel_task, and can be reopened by a reset or a reactivation. An end whose target names a plan
 * is also reported to the plan store from the worker pool. Calls meant for the event loop go
 * through post, which needs set_loop to have run first.
 */
#include "backend/projects/task_queue_service.h"

#include <algorithm>

#include "backend/projects/task_definition_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/worker_pool.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger task_queue_log{"task_queue_service"};

// Builds a two-key message; box_message("task_removed", "task_id", id) gives {"type":
// "task_removed", "task_id": id}, with the type first because ordered_json keeps insertion order.
ordered_json box_message(const char* type, const char* key, ordered_json value) {
  ordered_json message;
  message["type"] = type;
  message[key] = std::move(value);
  return message;
}

// The key is stored inside the task's metadata, so this compares against whatever metadata was
// written last. Metadata that is no object, or a key that is no string, counts as no match.
bool box_has_dedupe_key(const TaskItem& task, const std::string& key) {
  if (!task.metadata.is_object()) return false;
  auto it = task.metadata.find("dedupe_key");
  return it != task.metadata.end() && it->is_string() && it->get<std::string>() == key;
}

// The types whose active tasks mark_stale_runtime_tasks_after_restart ends.
bool box_is_runtime_type(const std::string& type) {
  return type == "runtime_build" || type == "runtime_install" || type == "runtime_prepare";
}

// A message the drain keeps: one that carries a finished task, and the snapshot.
bool box_message_is_terminal(const ordered_json& message) {
  // Only messages with a task object can be terminal; "task_removed" and "plan_sync_failed" carry
  // none and so count as droppable when a listener is full.
  auto task = message.find("task");
  if (task == message.end() || !task->is_object()) return false;
  return is_terminal_task_status(text_field(*task, "status"));
}

// Passed to drain_and_put as its filter, which runs under the listener's lock, so it must not call
// back into the listener.
bool box_message_kept(const ordered_json& message) {
  return box_message_is_terminal(message) || text_field(message, "type") == "snapshot";
}

}  // namespace

// A status outside these four counts as active, unknown strings included. "needs_attention" is
// terminal here although reactivate_task can reopen such a task, so updates are refused until
// then.
bool is_terminal_task_status(std::string_view status) {
  return status == "success" || status == "failed" || status == "cancelled" || status == "needs_attention";
}

// The form that listeners and readers get. Unset optionals appear as null rather than being left
// out, and resumable is not part of the output.
ordered_json TaskItem::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["project_id"] = project_id;
  out["project_name"] = project_name;
  out["type"] = type;
  out["title"] = title;
  out["status"] = status;
  out["progress"] = progress;
  out["message"] = message;
  out["detail"] = detail;
  out["cancelable"] = cancelable;
  out["created_at"] = created_at;
  out["started_at"] = json_or_null<ordered_json>(started_at);
  out["completed_at"] = json_or_null<ordered_json>(completed_at);
  out["target"] = target;
  out["error"] = json_or_null<ordered_json>(error);
  out["requires_action"] = requires_action;
  out["primary_action"] = primary_action;
  out["action_resolved"] = action_resolved;
  out["display"] = display;
  out["steps"] = steps;
  out["actions"] = actions;
  out["metadata"] = metadata;
  out["logs"] = logs;
  out["detail_panels"] = detail_panels;
  return out;
}

std::string TaskCreation::id() const { return text_field(task, "id"); }

// ---- TaskListener ----

TaskListener::TaskListener(size_t capacity, Callbacks callbacks)
    : capacity_(std::max<size_t>(capacity, 1)), callbacks_(std::move(callbacks)) {}

// Gives false both for a full queue and for a dropped listener, leaving the queue as it was;
// broadcast decides what a refusal means.
bool TaskListener::put(ordered_json message) {
  {
    std::lock_guard lock(mutex_);
    if (dropped_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(message));
  }
  // Called after the lock is released, so the callback can call take() or size() on this listener
  // without waiting on a lock its own thread holds.
  if (callbacks_.on_message) callbacks_.on_message();
  return true;
}

// Does not wait: an empty queue gives nullopt. Messages queued before the listener was dropped can
// still be taken.
std::optional<ordered_json> TaskListener::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ordered_json message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

size_t TaskListener::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool TaskListener::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Makes room by discarding the queued messages that keep rejects, preserving the order of the
// rest. With capacity 3 and [running update, finished A, snapshot], the update goes and the new
// message becomes the third entry. With three finished tasks queued nothing can go, so the result
// is false.
bool TaskListener::drain_and_put(const std::function<bool(const ordered_json&)>& keep, ordered_json message) {
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return false;
    std::deque<ordered_json> queued;
    queued.swap(queue_);
    for (auto& m : queued) {
      if (queue_.size() >= capacity_) break;
      if (keep(m)) queue_.push_back(std::move(m));
    }
    // On this path the new message is not queued, but the filtering has already happened and the
    // kept messages stay available.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(message));
  }
  if (callbacks_.on_message) callbacks_.on_message();
  return true;
}

// The early return under the lock makes on_dropped run at most once, even when two broadcasts drop
// the same listener. From here on put and drain_and_put refuse everything.
void TaskListener::mark_dropped() {
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return;
    dropped_ = true;
  }
  if (callbacks_.on_dropped) callbacks_.on_dropped();
}

// ---- TaskQueueManager ----

// What a task's end hands to the plan write-back, copied under the lock.
struct TaskQueueManager::EndReport {
  std::string task_id;
  std::string project_id;
  std::string title;
  std::string status;
  // Empty when the task ended without an error.
  std::string error;
  // Read by plan_writeback for plan_id, plan_step_id, project_dir and deliberation_source.
  ordered_json target;
};

TaskQueueManager::TaskQueueManager(TaskQueueOptions options) : options_(std::move(options)) {}

// Time source for the timestamps set here and for the age check in cleanup, so a custom clock must
// use the same unit as max_finished_age.
double TaskQueueManager::now() const { return options_.clock ? options_.clock() : epoch_seconds(); }

// The caller must hold mutex_. The pointer leads into tasks_, so it must not be used after the
// lock is released or after the list has been changed.
TaskItem* TaskQueueManager::find_locked(const std::string& task_id) {
  for (auto& task : tasks_)
    if (task.id == task_id) return &task;
  return nullptr;
}

const TaskItem* TaskQueueManager::find_locked(const std::string& task_id) const {
  for (const auto& task : tasks_)
    if (task.id == task_id) return &task;
  return nullptr;
}

// Returns the active task that matches, with false, or a new one with true. Search and insertion
// share one lock, so two simultaneous requests cannot both create. Without a dedupe key an active
// task of the same project and type is enough for a match; with key "a", a task keyed "b" does not
// block a new one.
TaskCreation TaskQueueManager::create_or_get_task(const NewTask& request) {
  std::vector<std::string> removed;
  ordered_json snapshot;
  {
    std::lock_guard lock(mutex_);
    for (const auto& task : tasks_) {
      if (task.project_id != request.project_id || task.type != request.type) continue;
      if (is_terminal_task_status(task.status)) continue;
      if (request.dedupe_key && !box_has_dedupe_key(task, *request.dedupe_key)) continue;
      return {task.to_json(), false};
    }
    ordered_json metadata = request.metadata;
    if (request.dedupe_key) {
      // The key needs an object to live in, so metadata of another kind, null included, is
      // replaced by an empty object when a key is given.
      if (!metadata.is_object()) metadata = ordered_json::object();
      metadata["dedupe_key"] = *request.dedupe_key;
    }
    ordered_json variables;
    variables["project_id"] = request.project_id;
    variables["project_name"] = request.project_name;
    // Copied last, so a caller's variable named project_id or project_name replaces the one set
    // above for the definition. The new item still takes both from the request.
    if (request.variables.is_object())
      for (auto it = request.variables.begin(); it != request.variables.end(); ++it) variables[it.key()] = it.value();
    ordered_json overrides = ordered_json::object();
    if (request.title) overrides["title"] = *request.title;
    if (request.cancelable) overrides["cancelable"] = *request.cancelable;
    // Null means "not given by the caller" and is left out of the overrides, so it cannot be
    // mistaken for a wish to clear the field.
    auto give = [&](const char* key, const ordered_json& value) {
      if (!value.is_null()) overrides[key] = value;
    };
    give("target", request.target);
    give("display", request.display);
    give("steps", request.steps);
    give("actions", request.actions);
    give("metadata", metadata);
    give("logs", request.logs);
    give("detail_panels", request.detail_panels);
    ordered_json payload;
    try {
      // Runs while mutex_ is held, so the registry must not call back into this manager.
      payload = task_definition_registry().build_task_payload(request.type, variables, overrides);
    } catch (const std::exception& e) {
      task_queue_log()->warn("task definition of {} could not be built, using the caller's values: {}",
                             request.type, e.what());
      // A missing or broken definition does not stop the creation: the caller's values alone are
      // used, and fields absent from them become null below.
      payload = overrides;
    }
    // Finished twins make way for the new task.
    std::erase_if(tasks_, [&](const TaskItem& task) {
      bool twin = task.project_id == request.project_id && task.type == request.type &&
                  is_terminal_task_status(task.status) &&
                  (!request.dedupe_key || box_has_dedupe_key(task, *request.dedupe_key));
      // The ids are collected here because the task_removed messages can only go out once the lock
      // is released.
      if (twin) removed.push_back(task.id);
      return twin;
    });
    TaskItem item;
    item.id = uuid4();
    item.project_id = request.project_id;
    item.project_name = request.project_name;
    item.type = request.type;
    std::string title = text_field(payload, "title");
    // Keeps the title non-empty as long as the type is, also when the fallback payload holds none.
    item.title = title.empty() ? request.type : title;
    item.cancelable = json_truthy(payload.value("cancelable", ordered_json(false)));
    item.created_at = now();
    auto take = [&](const char* key) { return payload.value(key, ordered_json()); };
    item.target = take("target");
    item.display = take("display");
    item.steps = take("steps");
    item.actions = take("actions");
    item.metadata = take("metadata");
    item.logs = take("logs");
    item.detail_panels = take("detail_panels");
    item.requires_action = request.requires_action;
    item.primary_action = request.primary_action;
    // A task that asks for no action counts as resolved from the start.
    item.action_resolved = !request.requires_action;
    snapshot = item.to_json();
    tasks_.push_back(std::move(item));
  }
  // Removals are sent before the new task, so a listener that takes them in order drops the
  // finished twin before it sees its successor.
  for (const auto& id : removed) broadcast(box_message("task_removed", "task_id", id));
  broadcast_task(snapshot);
  return {std::move(snapshot), true};
}

// Changes only the fields that are set. Gives false for a terminal status, an unknown task or one
// that has already ended, so a late progress report cannot reopen or alter a finished task.
bool TaskQueueManager::update_task(const std::string& task_id, const TaskUpdate& update) {
  if (update.status && is_terminal_task_status(*update.status)) {
    task_queue_log()->warn("update_task refused the status {} of task {}: a task ends through complete_task or fail_task",
                           *update.status, task_id);
    return false;
  }
  ordered_json snapshot;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task || is_terminal_task_status(task->status)) return false;
    if (update.status) {
      task->status = *update.status;
      // Only the first change to "running" sets the start time; going back to "running" later
      // keeps it.
      if (*update.status == "running" && !task->started_at) task->started_at = now();
    }
    if (update.progress) task->progress = *update.progress;
    if (update.message) task->message = *update.message;
    if (update.detail) task->detail = *update.detail;
    if (update.detail_panels) task->detail_panels = *update.detail_panels;
    // Replaces the metadata as a whole, including the dedupe_key that create_or_get_task looks
    // for; a caller that wants to keep the key must pass it again.
    if (update.metadata) task->metadata = *update.metadata;
    snapshot = task->to_json();
  }
  broadcast_task(snapshot);
  return true;
}

// Updates one step of a task and mirrors the step's message and progress onto the task itself.
// Reporting step "build" at progress 0.4 therefore also sets the task's own progress to 0.4, not
// to a share over all steps.
bool TaskQueueManager::update_task_step(const std::string& task_id, const std::string& step_id,
                                        const std::string& status, const std::optional<std::string>& message,
                                        const std::optional<double>& progress,
                                        const std::optional<ordered_json>& detail) {
  const double at = now();
  ordered_json snapshot;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task || is_terminal_task_status(task->status)) return false;
    if (!task->steps.is_array()) task->steps = ordered_json::array();
    ordered_json* step = nullptr;
    for (auto& s : task->steps)
      if (s.is_object() && s.contains("id") && json_text(s["id"]) == step_id) {
        step = &s;
        break;
      }
    // An id the definition did not list gets a step of its own at the end, labelled with the id,
    // so callers may report steps that were not declared.
    if (!step) {
      ordered_json fresh;
      fresh["id"] = step_id;
      fresh["label"] = step_id;
      fresh["status"] = "pending";
      fresh["message"] = "";
      fresh["progress"] = nullptr;
      task->steps.push_back(std::move(fresh));
      // Taken after push_back because growing the array can move its elements.
      step = &task->steps.back();
    }
    (*step)["status"] = status;
    if (message) {
      (*step)["message"] = *message;
      task->message = *message;
    }
    if (progress) {
      (*step)["progress"] = *progress;
      task->progress = *progress;
    }
    if (detail) (*step)["detail"] = *detail;
    // Holds only for the first "running" of a step: a missing or null started_at counts as not
    // started. Later "running" reports keep the first time and leave the task's status alone.
    if (status == "running" && step->value("started_at", ordered_json()).is_null()) {
      (*step)["started_at"] = at;
      if (!task->started_at) task->started_at = at;
      task->status = "running";
    }
    // These statuses end the step, not the task; "skipped" is valid only for steps. Even when the
    // last step ends, the task stays active until complete_task or fail_task is called.
    if (status == "success" || status == "failed" || status == "skipped" || status == "cancelled" ||
        status == "needs_attention")
      (*step)["completed_at"] = at;
    snapshot = task->to_json();
  }
  broadcast_task(snapshot);
  return true;
}

// Unlike update_task this accepts ended tasks, so log lines that arrive after the end are still
// kept. Only an unknown task gives false.
bool TaskQueueManager::append_task_log(const std::string& task_id, const std::string& level,
                                       const std::string& message, const ordered_json& data) {
  ordered_json snapshot;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task) return false;
    if (!task->logs.is_array()) task->logs = ordered_json::array();
    ordered_json line;
    line["ts"] = now();
    line["level"] = level;
    line["message"] = message;
    // Null becomes {}, so readers find an object where the caller passed no data.
    line["data"] = data.is_null() ? ordered_json::object() : data;
    task->logs.push_back(std::move(line));
    // Drops the oldest lines once the limit is passed. At one line over, exactly one goes; a
    // longer list handed in at creation is cut to the limit by its first append.
    if (task->logs.size() > TASK_MAX_LOG_LINES)
      task->logs.erase(task->logs.begin(), task->logs.begin() + static_cast<std::ptrdiff_t>(task->logs.size() - TASK_MAX_LOG_LINES));
    snapshot = task->to_json();
  }
  broadcast_task(snapshot);
  return true;
}

// Ends a task as "success", "cancelled" or "needs_attention"; "failed" is refused because
// fail_task is the path that records an error. The first end wins: a second call finds a terminal
// status and returns false without a broadcast or write-back.
bool TaskQueueManager::complete_task(const std::string& task_id, const TaskCompletion& completion) {
  if (completion.status != "success" && completion.status != "cancelled" && completion.status != "needs_attention") {
    task_queue_log()->warn("complete_task refused the status {} of task {}", completion.status, task_id);
    return false;
  }
  ordered_json snapshot;
  EndReport report;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task) {
      task_queue_log()->warn("complete_task: task {} not found", task_id);
      return false;
    }
    if (is_terminal_task_status(task->status)) {
      task_queue_log()->info("complete_task: task {} already ended as {}", task_id, task->status);
      return false;
    }
    task->status = completion.status;
    // Set for all three statuses, so a cancelled task also shows full progress when it ends here,
    // whereas cancel_task leaves the progress as it was.
    task->progress = 1.0;
    task->completed_at = now();
    if (!completion.target.is_null()) task->target = completion.target;
    if (completion.message) task->message = *completion.message;
    if (completion.detail_panels) task->detail_panels = *completion.detail_panels;
    if (completion.metadata) task->metadata = *completion.metadata;
    // Both conditions are needed: reactivate_task looks only at "needs_attention" tasks, so the
    // flag is cleared for the other ends.
    task->resumable = completion.resumable && completion.status == "needs_attention";
    task->requires_action = completion.requires_action;
    // An explicit action wins; otherwise a required action points to the completion's target. With
    // neither, the action set at creation stays.
    if (!completion.primary_action.is_null()) {
      task->primary_action = completion.primary_action;
    } else if (completion.requires_action && !completion.target.is_null()) {
      task->primary_action = completion.target;
    }
    task->action_resolved = !completion.requires_action;
    snapshot = task->to_json();
    // Copied after the target was replaced, so the write-back uses the plan named by the
    // completion, if it gave a target.
    report = {task->id, task->project_id, task->title, task->status, task->error.value_or(""), task->target};
  }
  task_queue_log()->info("task {} ({}) of project {} ended: {}", task_id, text_field(snapshot, "type"),
                         report.project_id, report.status);
  broadcast_task(snapshot);
  // May remove the task that has just ended, for instance when max_finished is 0. The steps around
  // it work on snapshot and report, which are copies, so they do not need the record any more.
  cleanup();
  plan_writeback(std::move(report));
  return true;
}

// Ends a task as "failed". Progress and message keep their last values, showing how far it got,
// and the finished tasks are not cleaned up here.
bool TaskQueueManager::fail_task(const std::string& task_id, const std::string& error) {
  ordered_json snapshot;
  EndReport report;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task) {
      task_queue_log()->warn("fail_task: task {} not found", task_id);
      return false;
    }
    if (is_terminal_task_status(task->status)) {
      task_queue_log()->info("fail_task: task {} already ended as {}", task_id, task->status);
      return false;
    }
    task->status = "failed";
    task->completed_at = now();
    task->error = error;
    snapshot = task->to_json();
    report = {task->id, task->project_id, task->title, task->status, error, task->target};
  }
  // Only this log line cuts the error to its first 100; the task and the report carry it in full.
  task_queue_log()->warn("task {} ({}) of project {} failed: {}", task_id, text_field(snapshot, "type"),
                         report.project_id, utf8_prefix(error, 100));
  broadcast_task(snapshot);
  plan_writeback(std::move(report));
  return true;
}

// Marks the record only; the work itself is not interrupted here. A job can notice the
// cancellation because its later update_task and update_task_step calls return false.
bool TaskQueueManager::cancel_task(const std::string& task_id) {
  ordered_json snapshot;
  EndReport report;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task) return false;
    if (is_terminal_task_status(task->status)) {
      task_queue_log()->info("cancel_task: task {} already ended as {}", task_id, task->status);
      return false;
    }
    // Checked after the terminal test; a task not marked cancelable is refused without a log line.
    if (!task->cancelable) return false;
    task->status = "cancelled";
    task->completed_at = now();
    task->message = "已取消";
    snapshot = task->to_json();
    report = {task->id, task->project_id, task->title, task->status, task->error.value_or(""), task->target};
  }
  broadcast_task(snapshot);
  plan_writeback(std::move(report));
  return true;
}

// Works on ended tasks too, since actions are often asked for at the end. Returns true and
// broadcasts again when the action was already resolved; false means unknown task or no action
// required. Once resolved, a finished task becomes eligible for cleanup.
bool TaskQueueManager::resolve_task_action(const std::string& task_id) {
  ordered_json snapshot;
  {
    std::lock_guard lock(mutex_);
    TaskItem* task = find_locked(task_id);
    if (!task || !task->requires_action) return false;
    task->action_resolved = true;
    snapshot = task->to_json();
  }
  broadcast_task(snapshot);
  return true;
}

// Resolves the open actions of all matching tasks and returns how many changed; already resolved
// ones are skipped, so a repeated call gives 0.
int TaskQueueManager::resolve_project_task_action(const std::string& project_id, const std::string& task_type) {
  std::vector<ordered_json> snapshots;
  {
    std::lock_guard lock(mutex_);
    for (auto& task : tasks_) {
      if (task.project_id != project_id || task.type != task_type) continue;
      if (!task.requires_action || task.action_resolved) continue;
      task.action_resolved = true;
      snapshots.push_back(task.to_json());
    }
  }
  for (const auto& s : snapshots) broadcast_task(s);
  return static_cast<int>(snapshots.size());
}

// Puts the first task in list order whose status is in the given set back to "running" and returns
// its id, or nullopt if none matches. The end time, error and progress are cleared, while logs,
// steps and started_at remain.
std::optional<std::string> TaskQueueManager::reset_project_tasks(const std::string& project_id,
                                                                 const std::string& task_type,
                                                                 const std::set<std::string>& statuses,
                                                                 const std::string& message) {
  ordered_json snapshot;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    for (auto& task : tasks_) {
      if (task.project_id != project_id || task.type != task_type || !statuses.count(task.status)) continue;
      task.status = "running";
      task.resumable = false;
      task.progress = 0.0;
      task.completed_at.reset();
      task.error.reset();
      task.message = message;
      snapshot = task.to_json();
      id = task.id;
      break;
    }
  }
  if (id.empty()) return std::nullopt;
  broadcast_task(snapshot);
  task_queue_log()->info("task {} ({}) of project {} reset to running", id, task_type, project_id);
  return id;
}

// Reopens the most recently created "needs_attention" task that was completed as resumable. Of
// created_at 10 and 20 the one with 20 is chosen; on a tie the earlier entry in the list stays.
std::optional<std::string> TaskQueueManager::reactivate_task(const std::string& project_id,
                                                             const std::string& task_type) {
  ordered_json snapshot;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    TaskItem* newest = nullptr;
    for (auto& task : tasks_) {
      if (task.project_id != project_id || task.type != task_type || task.status != "needs_attention" ||
          !task.resumable)
        continue;
      if (!newest || task.created_at > newest->created_at) newest = &task;
    }
    if (!newest) return std::nullopt;
    newest->status = "running";
    // Uses up the permission: the task cannot be reactivated again until a new complete_task marks
    // it resumable.
    newest->resumable = false;
    newest->completed_at.reset();
    newest->error.reset();
    newest->message = "执行中";
    snapshot = newest->to_json();
    id = newest->id;
  }
  broadcast_task(snapshot);
  task_queue_log()->info("task {} ({}) of project {} reactivated", id, task_type, project_id);
  return id;
}

// Ends the active runtime tasks directly rather than through complete_task, so no plan write-back
// starts. Call it before new runtime tasks begin, because it cannot tell them from those left by
// the earlier process.
int TaskQueueManager::mark_stale_runtime_tasks_after_restart() {
  std::vector<ordered_json> snapshots;
  {
    std::lock_guard lock(mutex_);
    const double at = now();
    for (auto& task : tasks_) {
      if (!box_is_runtime_type(task.type) || is_terminal_task_status(task.status)) continue;
      task.status = "needs_attention";
      task.completed_at = at;
      task.message = "后端进程已重启，原运行时任务状态已失效，请重新执行";
      task.cancelable = false;
      snapshots.push_back(task.to_json());
    }
  }
  for (const auto& s : snapshots) {
    broadcast_task(s);
    task_queue_log()->warn("runtime task {} ({}) of a previous backend process marked stale", text_field(s, "id"),
                           text_field(s, "type"));
  }
  return static_cast<int>(snapshots.size());
}

ordered_json TaskQueueManager::get_all_tasks() const {
  std::lock_guard lock(mutex_);
  ordered_json out = ordered_json::array();
  for (const auto& task : tasks_) out.push_back(task.to_json());
  return out;
}

std::optional<ordered_json> TaskQueueManager::get_task(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  const TaskItem* task = find_locked(task_id);
  if (!task) return std::nullopt;
  return task->to_json();
}

// Gives the first active match in list order and ignores dedupe keys, so with several keyed tasks
// running it does not say which key was found.
std::optional<std::string> TaskQueueManager::find_active_task_id(const std::string& project_id,
                                                                 const std::string& task_type) const {
  std::lock_guard lock(mutex_);
  for (const auto& task : tasks_)
    if (task.project_id == project_id && task.type == task_type && !is_terminal_task_status(task.status))
      return task.id;
  return std::nullopt;
}

// A null listener is ignored. Adding the same one twice makes it receive messages twice;
// remove_listener takes out both entries.
void TaskQueueManager::add_listener(const std::shared_ptr<TaskListener>& listener) {
  if (!listener) return;
  std::lock_guard lock(mutex_);
  listeners_.push_back(listener);
}

void TaskQueueManager::remove_listener(const std::shared_ptr<TaskListener>& listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
}

void TaskQueueManager::broadcast_task(const ordered_json& snapshot) {
  broadcast(box_message("task_updated", "task", snapshot));
}

// Works on a copy of the listener list, so put and its callbacks run without mutex_ and may call
// the manager. A listener removed meanwhile can still get this one message.
void TaskQueueManager::broadcast(const ordered_json& message) {
  std::vector<std::shared_ptr<TaskListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  std::vector<std::shared_ptr<TaskListener>> dropped;
  const bool terminal = box_message_is_terminal(message);
  for (const auto& listener : listeners) {
    if (listener->put(message)) continue;
    // Losing an intermediate update is accepted: the next task_updated carries the whole task
    // again. A finished task may have no later message, so it takes the draining path below.
    if (!terminal) {
      task_queue_log()->debug("a task box listener is full; dropped one {} message", text_field(message, "type"));
      continue;
    }
    if (!listener->drain_and_put(box_message_kept, message)) dropped.push_back(listener);
  }
  if (dropped.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& listener : dropped) std::erase(listeners_, listener);
  }
  for (const auto& listener : dropped) {
    task_queue_log()->warn("a task box listener could not take a finished task even after draining its queue; dropped");
    listener->mark_dropped();
  }
}

// Removes finished tasks that are too old, then the oldest ones beyond max_finished. Tasks with an
// unresolved action are no candidates and do not count towards the limit. Takes mutex_ itself, so
// callers must have released it.
void TaskQueueManager::cleanup() {
  std::lock_guard lock(mutex_);
  const double at = now();
  std::vector<const TaskItem*> candidates;
  for (const auto& task : tasks_)
    if (is_terminal_task_status(task.status) && task.completed_at && (!task.requires_action || task.action_resolved))
      candidates.push_back(&task);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TaskItem* a, const TaskItem* b) { return *a->completed_at < *b->completed_at; });
  std::set<std::string> remove;
  size_t kept = candidates.size();
  for (const TaskItem* task : candidates) {
    if (at - *task->completed_at > options_.max_finished_age) {
      remove.insert(task->id);
      --kept;
    }
  }
  for (const TaskItem* task : candidates) {
    // With max_finished 2 and five candidates, one of them too old, kept is 4 on entry. The old
    // one is already in the set and changes nothing; the next two bring kept to 2 and the loop
    // stops.
    if (kept <= options_.max_finished) break;
    if (remove.insert(task->id).second) --kept;
  }
  if (remove.empty()) return;
  // The candidates point into tasks_, so the erasing works by id and comes after their last use.
  std::erase_if(tasks_, [&](const TaskItem& task) { return remove.count(task.id) > 0; });
  task_queue_log()->debug("task box clean-up removed {} finished tasks", remove.size());
}

// Maps a task status to the ledger's; "cancelled" and "needs_attention" give an empty view, which
// plan_writeback takes as nothing to report.
std::string_view deliberation_feedback_status(std::string_view task_status) {
  if (task_status == "success" || task_status == "completed") return "execution_completed";
  if (task_status == "failed") return "execution_failed";
  if (task_status == "running" || task_status == "in_progress") return "execution_started";
  return {};
}

// Queues the reports of an ended task on the worker pool, so the caller does not wait for the plan
// store. Does nothing unless the target is an object with a plan_id.
void TaskQueueManager::plan_writeback(EndReport report) {
  if (!report.target.is_object()) return;
  std::string plan_id = text_field(report.target, "plan_id");
  if (plan_id.empty()) return;
  if (!options_.plan_writeback && !options_.deliberation_feedback) {
    task_queue_log()->debug("task {} ended with plan {}, but no plan store takes write-backs", report.task_id, plan_id);
    return;
  }
  // Holds copies of the report and both callbacks, since the job runs after this call has
  // returned. It also holds this, so the manager must outlive the queued jobs.
  auto job = [this, report, plan_id, writeback = options_.plan_writeback,
              feedback = options_.deliberation_feedback] {
    std::string project_dir = text_field(report.target, "project_dir");
    if (writeback) {
      try {
        PlanWritebackRequest request{project_dir, plan_id, text_field(report.target, "plan_step_id"), report.status,
                                     report.task_id, report.title};
        PlanSyncFailedCallback on_failed = [this, project_id = report.project_id](ordered_json payload) {
          if (!payload.is_object()) payload = ordered_json::object();
          payload["project_id"] = project_id;
          ordered_json message = box_message("plan_sync_failed", "data", std::move(payload));
          // The failure may be reported on a worker thread, so the broadcast is posted to the
          // loop; before set_loop it is dropped with a warning.
          post([this, message] { broadcast(message); });
        };
        std::string level = writeback(request, on_failed);
        if (level == "L2" || level == "L3" || level == "L4" || level == "L5")
          task_queue_log()->warn("plan write-back of task {} (plan {}) degraded to {}", report.task_id, plan_id, level);
      } catch (const std::exception& e) {
        task_queue_log()->warn("plan write-back of task {} (plan {}) failed: {}", report.task_id, plan_id, e.what());
      }
    }
    ordered_json source = report.target.value("deliberation_source", ordered_json());
    const std::string_view ledger_status = deliberation_feedback_status(report.status);
    // Independent of the write-back above: each has its own try block, so an exception there does
    // not keep the ledger report from being sent. It needs a truthy deliberation_source in the
    // target.
    if (feedback && json_truthy(source) && !ledger_status.empty()) {
      try {
        feedback({project_dir, source, std::string(ledger_status), report.task_id, plan_id, report.error,
                  "task_queue.writeback"});
      } catch (const std::exception& e) {
        task_queue_log()->debug("decision ledger report of task {} failed: {}", report.task_id, e.what());
      }
    }
  };
  // A full pool loses the report; it is not tried again, and the task's own end stands.
  if (!worker_pool().post(job))
    task_queue_log()->warn("plan write-back of task {} not run: the worker pool is full", report.task_id);
}

// ---- the loop ----

void TaskQueueManager::set_loop(LoopPoster poster) {
  std::lock_guard lock(loop_mutex_);
  poster_ = std::move(poster);
}

bool TaskQueueManager::has_loop() const {
  std::lock_guard lock(loop_mutex_);
  return static_cast<bool>(poster_);
}

// Copies the poster and calls it without the lock, so a poster that runs the job at once can post
// again. True means the job was handed over, not that it has run.
bool TaskQueueManager::post(std::function<void()> job) {
  LoopPoster poster;
  {
    std::lock_guard lock(loop_mutex_);
    poster = poster_;
  }
  if (!poster) {
    task_queue_log()->warn("the task box has no event loop yet; a call from a worker thread was dropped");
    return false;
  }
  poster(std::move(job));
  return true;
}

// Reads only status, progress, message and detail from the JSON; values of the wrong kind are
// skipped, so {"progress": "0.5"} changes nothing. True says the update was queued; an unknown or
// ended task shows only later, when update_task runs and its result is discarded.
bool TaskQueueManager::update_task_threadsafe(const std::string& task_id, const ordered_json& fields) {
  TaskUpdate update;
  if (fields.is_object()) {
    if (auto it = fields.find("status"); it != fields.end() && it->is_string()) update.status = it->get<std::string>();
    if (auto it = fields.find("progress"); it != fields.end() && it->is_number()) update.progress = it->get<double>();
    if (auto it = fields.find("message"); it != fields.end() && it->is_string()) update.message = it->get<std::string>();
    if (auto it = fields.find("detail"); it != fields.end() && !it->is_null()) update.detail = *it;
  }
  // Checked before posting so the caller learns of the refusal at once, which it could not from
  // the queued call.
  if (update.status && is_terminal_task_status(*update.status)) {
    task_queue_log()->warn("update_task_threadsafe refused the status {} of task {}: use complete_task or fail_task",
                           *update.status, task_id);
    return false;
  }
  // Captures copies of the id and the update, because the caller's arguments may be gone when the
  // loop runs the job.
  return post([this, task_id, update] { update_task(task_id, update); });
}

TaskQueueManager& task_queue() { return process_object<TaskQueueManager>(); }

}  // namespace quorvanel
