// backend/projects/task_queue_service.h: the task box, the one in-memory list of every long
// job of every project (development runs, requirement generation, added requirements, window
// intake, import analysis, runtime build, install and prepare jobs).
//
// The box only keeps state: the owner of a job creates its entry, reports steps, progress, log
// lines and the end here, and does the real cancelling itself. Every change is broadcast to
// the listeners (the /ws/tasks sockets) as {"type": "task_updated", "task": snapshot}; a
// finished twin replaced by a new task as {"type": "task_removed", "task_id"}; a plan
// write-back that could not record a task's end as {"type": "plan_sync_failed", "data"}.
// Nothing is written to disk: a restarted backend starts with an empty box.
//
// Terminal statuses are success, failed, cancelled and needs_attention; a task is active
// while its status is none of them. The first end of a task wins; updates of a finished task
// are ignored (log lines are still appended). At most 200 finished tasks without an open
// required action are kept, none older than 86400 s (checked after each completion).
//
// Threads: the box lives on the event loop: its operations run there (one lock also guards
// the state, so a test may drive a box from its own thread while no loop runs it). Worker
// threads reach it only through update_task_threadsafe() and run_threadsafe(), which queue
// the work onto the loop handed over by set_loop() (never inline, also when called on the
// loop). Listener queues are filled on the loop and emptied by their consumers.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvanel {

inline constexpr size_t TASK_LISTENER_QUEUE_SIZE = 256;
inline constexpr size_t TASK_MAX_FINISHED = 200;
inline constexpr double TASK_MAX_FINISHED_AGE_SECONDS = 86400;
inline constexpr size_t TASK_MAX_LOG_LINES = 200;

// success, failed, cancelled, needs_attention.
bool is_terminal_task_status(std::string_view status);

// One entry of the box. to_json() is the snapshot clients see: these keys in this order,
// unset values as null.
struct TaskItem {
  std::string id;
  std::string project_id;
  std::string project_name;
  std::string type;
  std::string title;
  std::string status = "pending";
  double progress = 0.0;
  std::string message;
  nlohmann::ordered_json detail;  // null or the job owner's object
  bool cancelable = false;
  double created_at = 0;
  std::optional<double> started_at;
  std::optional<double> completed_at;
  nlohmann::ordered_json target;  // {route, tab, focus, ...}; plan links (plan_id, ...)
  std::optional<std::string> error;
  bool requires_action = false;
  nlohmann::ordered_json primary_action;
  bool action_resolved = true;
  nlohmann::ordered_json display;
  nlohmann::ordered_json steps;
  nlohmann::ordered_json actions;
  nlohmann::ordered_json metadata;  // holds `dedupe_key` when one was given
  nlohmann::ordered_json logs;      // [{ts, level, message, data}], newest 200
  nlohmann::ordered_json detail_panels;
  // The end may be taken up again by reactivate_task (a paused run's); not in the snapshot.
  bool resumable = false;

  nlohmann::ordered_json to_json() const;
};

// A listener: a bounded queue of messages owned by its consumer. The box puts without
// waiting; `on_message` runs after each message put (on the broadcasting thread), and
// `on_dropped` once when the box drops the listener because it could not take a message
// that ends a task even after the drain.
// Threads: any thread (one lock).
class TaskListener {
 public:
  struct Callbacks {
    std::function<void()> on_message;
    std::function<void()> on_dropped;
  };
  explicit TaskListener(size_t capacity = TASK_LISTENER_QUEUE_SIZE, Callbacks callbacks = {});

  // False when the queue is full.
  bool put(nlohmann::ordered_json message);
  // The oldest message, or nullopt.
  std::optional<nlohmann::ordered_json> take();
  size_t size() const;
  size_t capacity() const { return capacity_; }
  bool dropped() const;

 private:
  friend class TaskQueueManager;
  // Takes every queued message out, puts back those `keep` accepts (in order, stopping when
  // full), then `message`; false when it still does not fit.
  bool drain_and_put(const std::function<bool(const nlohmann::ordered_json&)>& keep, nlohmann::ordered_json message);
  void mark_dropped();

  const size_t capacity_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::ordered_json> queue_;
  bool dropped_ = false;
};

// What a creator gives create_or_get_task. Unset (null, nullopt) values are not given.
struct NewTask {
  std::string project_id;
  std::string project_name;
  std::string type;
  std::optional<std::string> title;
  std::optional<bool> cancelable;
  nlohmann::ordered_json target;
  bool requires_action = false;
  nlohmann::ordered_json primary_action;
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();  // for the definition templates
  std::optional<std::string> dedupe_key;
  nlohmann::ordered_json display;
  nlohmann::ordered_json steps;
  nlohmann::ordered_json actions;
  nlohmann::ordered_json metadata;
  nlohmann::ordered_json logs;
  nlohmann::ordered_json detail_panels;
};

struct TaskCreation {
  nlohmann::ordered_json task;  // the snapshot of the new or the existing task
  bool created = false;
  std::string id() const;
};

// The fields update_task may change; unset ones stay.
struct TaskUpdate {
  std::optional<std::string> status;  // a terminal status is refused: ends go through complete/fail
  std::optional<double> progress;
  std::optional<std::string> message;
  std::optional<nlohmann::ordered_json> detail;
  std::optional<nlohmann::ordered_json> detail_panels;
  std::optional<nlohmann::ordered_json> metadata;
};

struct TaskCompletion {
  std::string status = "success";  // success, cancelled or needs_attention
  nlohmann::ordered_json target;   // null: keep
  std::optional<std::string> message;
  bool requires_action = false;
  nlohmann::ordered_json primary_action;  // null: the new target when requires_action, else keep
  std::optional<nlohmann::ordered_json> detail_panels;
  std::optional<nlohmann::ordered_json> metadata;
  // Only a needs_attention end given as resumable is taken up again by reactivate_task.
  bool resumable = false;
};

// What the plan store is asked to record when a task with a plan link ends.
struct PlanWritebackRequest {
  std::string project_dir;
  std::string plan_id;
  std::string plan_step_id;
  std::string status;  // success, failed, cancelled, needs_attention
  std::string task_id;
  std::string title;
};
// Reports a sync that failed: {plan_id, plan_step_id, task_id, reason}; any thread.
using PlanSyncFailedCallback = std::function<void(nlohmann::ordered_json payload)>;
// Records the end in the plan; answers the write-back level ("L1" ... "L5"). Runs on the
// worker pool.
using PlanWritebackHook = std::function<std::string(const PlanWritebackRequest&, const PlanSyncFailedCallback&)>;

// What the decision ledger of a deliberation is told when a task from it ends.
struct DeliberationFeedbackRequest {
  std::string project_dir;
  nlohmann::ordered_json source;  // the target's deliberation_source
  std::string status;             // deliberation_feedback_status of the task's status
  std::string task_id;
  std::string plan_id;
  std::string failure_summary;
  std::string received_from;  // "task_queue.writeback"
};
// The ledger status a task status reports: "execution_completed" for success or completed,
// "execution_failed" for failed, "execution_started" for running or in_progress, "" (no
// report) for any other.
std::string_view deliberation_feedback_status(std::string_view task_status);
// Answers whether it was recorded. Runs on the worker pool.
using DeliberationFeedbackHook = std::function<bool(const DeliberationFeedbackRequest&)>;

struct TaskQueueOptions {
  std::function<double()> clock;  // epoch seconds (default: the system clock)
  size_t max_finished = TASK_MAX_FINISHED;
  double max_finished_age = TASK_MAX_FINISHED_AGE_SECONDS;
  PlanWritebackHook plan_writeback;                // unset until the plan store gives it
  DeliberationFeedbackHook deliberation_feedback;  // unset until the decision ledger gives it
};

// Hands a job to the event loop (thread-safe, never runs it inline).
using LoopPoster = std::function<void(std::function<void()>)>;

class TaskQueueManager {
 public:
  explicit TaskQueueManager(TaskQueueOptions options = {});
  TaskQueueManager(const TaskQueueManager&) = delete;
  TaskQueueManager& operator=(const TaskQueueManager&) = delete;

  // ---- operations (the event loop) ----

  // The first active task of the project and type (with a dedupe key: the first whose
  // metadata holds the same key), created = false and nothing changed; else a new task from
  // the type's definition with the given values over it, after removing the finished twins
  // (those of the project and type, with a key only those holding it), each announced by
  // "task_removed" before the new task's "task_updated".
  TaskCreation create_or_get_task(const NewTask& request);
  // Changes the given fields of an active task; a status of "running" stamps started_at once.
  // False (nothing changed) for an unknown or finished task and for a terminal status.
  bool update_task(const std::string& task_id, const TaskUpdate& update);
  // Sets one step of an active task (created on first report, labelled by its id); a message
  // or progress goes to the task too; "running" the first time stamps the step's and the
  // task's start and makes the task running; success, failed, skipped, cancelled and
  // needs_attention stamp the step's end.
  bool update_task_step(const std::string& task_id, const std::string& step_id, const std::string& status,
                        const std::optional<std::string>& message = std::nullopt,
                        const std::optional<double>& progress = std::nullopt,
                        const std::optional<nlohmann::ordered_json>& detail = std::nullopt);
  // Appends {ts, level, message, data} (finished tasks too); the newest 200 lines stay.
  bool append_task_log(const std::string& task_id, const std::string& level, const std::string& message,
                       const nlohmann::ordered_json& data = nullptr);
  // Ends an active task; then the clean-up and the plan write-back run.
  bool complete_task(const std::string& task_id, const TaskCompletion& completion = {});
  // Ends an active task as failed with the error (message and progress stay).
  bool fail_task(const std::string& task_id, const std::string& error);
  // Marks an active, cancelable task cancelled ("已取消"); stopping the job is the caller's.
  bool cancel_task(const std::string& task_id);
  // Marks the task's required action taken; false when unknown or none is required.
  bool resolve_task_action(const std::string& task_id);
  // The same for every task of the project and type with an open required action; their number.
  int resolve_project_task_action(const std::string& project_id, const std::string& task_type);
  // The first task of the project and type whose status is in `statuses` becomes running again.
  std::optional<std::string> reset_project_tasks(
      const std::string& project_id, const std::string& task_type,
      const std::set<std::string>& statuses = {"pending", "running", "needs_attention"},
      const std::string& message = "执行中");
  // The newest needs_attention task of the project and type that ended resumable becomes
  // running ("执行中"); any other end stays as it is.
  std::optional<std::string> reactivate_task(const std::string& project_id, const std::string& task_type);
  // Active runtime_build, runtime_install and runtime_prepare tasks become needs_attention.
  int mark_stale_runtime_tasks_after_restart();

  nlohmann::ordered_json get_all_tasks() const;
  std::optional<nlohmann::ordered_json> get_task(const std::string& task_id) const;
  std::optional<std::string> find_active_task_id(const std::string& project_id, const std::string& task_type) const;

  void add_listener(const std::shared_ptr<TaskListener>& listener);
  void remove_listener(const std::shared_ptr<TaskListener>& listener);  // unknown: nothing

  // ---- from any thread ----

  // Binds the event loop (start-up, before mark_stale_runtime_tasks_after_restart).
  void set_loop(LoopPoster poster);
  bool has_loop() const;

  // Queues update_task on the loop with only `status`, `progress`, `message` and `detail` of
  // `fields`; a terminal status is refused (warning). False when nothing was queued (refused,
  // or no loop yet: dropped with a warning).
  bool update_task_threadsafe(const std::string& task_id, const nlohmann::ordered_json& fields);

  // Queues `op(box)` on the loop; the future gives its result (wait with a time limit: a loop
  // that has stopped runs nothing). nullopt, and `op` discarded, while no loop is bound.
  template <class F>
  auto run_threadsafe(F op) -> std::optional<std::future<std::invoke_result_t<F&, TaskQueueManager&>>> {
    using R = std::invoke_result_t<F&, TaskQueueManager&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool queued = post([this, promise, op = std::move(op)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          op(*this);
          promise->set_value();
        } else {
          promise->set_value(op(*this));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) return std::nullopt;
    return future;
  }

 private:
  struct EndReport;
  double now() const;
  bool post(std::function<void()> job);
  void broadcast(const nlohmann::ordered_json& message);
  void broadcast_task(const nlohmann::ordered_json& snapshot);
  void cleanup();
  void plan_writeback(EndReport report);
  TaskItem* find_locked(const std::string& task_id);
  const TaskItem* find_locked(const std::string& task_id) const;

  TaskQueueOptions options_;
  mutable std::mutex mutex_;
  std::vector<TaskItem> tasks_;  // insertion order
  std::vector<std::shared_ptr<TaskListener>> listeners_;
  mutable std::mutex loop_mutex_;
  LoopPoster poster_;
};

// The process-wide box.
TaskQueueManager& task_queue();

}  // namespace quorvanel
