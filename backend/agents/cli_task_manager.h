// backend/agents/cli_task_manager.h: the CLI task slots, where every long job of the backend
// that runs an agent tool (or another long child process) runs.
//
// `cli_task_manager()` keeps one slot per key (a project id; the dependency installer uses its
// install job id) and task type ("dev", "issue-fix", "product_gen", "testing", "uat",
// "runtime", "install", "chat-inline", ...). A slot lets at most one job of its kind run,
// binds the job's runner so that a cancel reaches its child's process tree, records every
// runner event in the trace store and the usage database, keeps a replay cache of the events
// for a WebSocket that connects later, forwards events to the WebSocket bound to the slot and
// is freed at the job's end. Sockets only bind and unbind: the job outlives them.
//
//   http::Task<void> test_job(CliJob job, std::filesystem::path dir, std::string task) {
//     auto runner = std::make_shared<CLIAgentRunner>(dir, cli_task_manager().create_on_event(job),
//                                                    cli_task_manager().get_should_stop_callback(job));
//     cli_task_manager().bind_runner(job, runner);
//     auto run = [runner, task] { return runner->run("", task); };
//     co_await http::run_blocking(run);
//     cli_task_manager().cleanup_task(job);
//   }
//   // on the loop (the job is a coroutine function, not a capturing lambda):
//   bool started = cli_task_manager().run_background_task(project_id, "testing", [dir, task](CliJob job) {
//     return test_job(job, dir, task);
//   });
//
// Jobs: taking a slot (create_runner, run_background_task) gives the job a CliJob, numbered by
// the slot's generation. What a job does to its slot afterwards (binding its runner, its
// events' state changes and cache writes, its clean-up) goes through that CliJob and changes
// nothing once the slot was freed and taken by a newer job. A job's stop flag is its own: a
// cancel sets it for good, and a runner the job binds after the cancel is killed at once.
//
// Background tasks: the loop's coroutines cannot be interrupted from outside, so cancelling a
// background task asks it to stop (BackgroundTask::cancel_requested, and the job's stop flag
// that its runner polls) and waits up to 5 s for its end.
//
// Threads: everything from any thread unless marked (loop): one lock guards the slots and
// their caches; it is never held while a runner is killed, a callback runs, SQLite is written
// or a socket is sent to. The event callbacks run on the runners' threads; they reach a socket
// only by handing the send to the event loop. kill_all_tasks_sync runs on the calling thread
// (the stop-signal step and the shutdown step call it on ordinary threads, never inside a
// signal handler; the exit hook at process exit).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/task.h"
#include "backend/http/websocket.h"

namespace quorvanel {

class AgentRunner;
struct RunnerEvent;

// The runner event types whose socket messages enter the replay cache.
inline constexpr std::array<std::string_view, 11> CACHEABLE_EVENT_TYPES = {
    "error",       "skill_end",      "tool_call",        "agent_text", "turn_start", "agent_stats",
    "agent_usage", "skill_start",    "tool_result",      "system_message", "command_detected",
};
// The replay cache keeps the newest this many messages of a job: a socket that connects late
// needs the recent course of the job, while a job of many hours would otherwise hold every
// message it ever sent in memory.
inline constexpr size_t CLI_TASK_MAX_CACHED_EVENTS = 5000;
// How long cancel_task waits for a cancelled background task.
inline constexpr std::chrono::milliseconds CLI_TASK_CANCEL_WAIT{5000};

// The slot states; the last four are terminal.
inline constexpr std::array<std::string_view, 4> CLI_TASK_TERMINAL_STATES = {"failed", "cancelled", "completed",
                                                                             "timed_out"};

// The handle of a background job on the event loop.
class BackgroundTask {
 public:
  bool done() const { return done_.load(); }
  // Set by a cancel; the job ends itself as soon as it sees it (or its stop flag).
  bool cancel_requested() const { return cancel_requested_.load(); }
  void request_cancel() { cancel_requested_ = true; }
  void _mark_done() { done_ = true; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_requested_{false};
};

// One job's hold on a slot (copies share it).
class CliJob {
 public:
  CliJob() = default;
  const std::string& key() const;
  const std::string& task_type() const;
  uint64_t generation() const;
  // The job's stop flag: set by a cancel of its slot, never cleared.
  bool should_stop() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend class CLITaskManager;
  explicit CliJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Turns a runner event (as an object) into the socket message; nullopt: neither cached nor sent.
using CliEventFilter = std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json& event)>;

// What a slot holds (a copy, for readers).
struct CliTaskSlot {
  std::string project_id;  // the key
  std::string task_type;
  // "" (none), "running" (taken, no background task), or "background".
  std::string task;
  std::shared_ptr<BackgroundTask> background;
  bool should_stop = false;
  std::shared_ptr<AgentRunner> runner;
  std::shared_ptr<AgentRunner> fix_runner;
  // Every live runner of a job that runs several agents at once (add_runner), oldest first;
  // `runner` is the one added last.
  std::vector<std::shared_ptr<AgentRunner>> runners;
  std::deque<nlohmann::ordered_json> cached_events;
  std::optional<http::WebSocket> websocket;
  // Hands a send to the loop that owns the socket.
  std::function<void(std::function<void()>)> loop;
  CliEventFilter event_filter;
  std::optional<double> started_at;  // epoch seconds
  std::string created_at;            // local ISO times, "" when unset
  std::string ended_at;
  std::string last_event_at;
  std::string trace_id = "-";
  std::string state = "idle";
  std::string runner_mode = "-";
  std::string window_id = "-";
  std::string last_error;
  // The job that holds the slot (0: none yet).
  uint64_t generation = 0;
  // Fields callers add (the inline chat execution: task_id, target_queue, execution_scope).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // `runner` and `runners`, each once (the fix runner not among them).
  std::vector<std::shared_ptr<AgentRunner>> live_runners() const;
};

class CLITaskManager {
 public:
  CLITaskManager();
  ~CLITaskManager();
  CLITaskManager(const CLITaskManager&) = delete;
  CLITaskManager& operator=(const CLITaskManager&) = delete;

  // ---- Slots ----
  // A copy of the slot, created in state "idle" when missing.
  CliTaskSlot get_task_info(const std::string& key, const std::string& task_type = "default");
  // (Re)initialises the slot for a new job: trace id (given, else the slot's, else the trace
  // context's, else "-"), runner mode, window id, state; created_at kept; ended_at and
  // last_error cleared. Records no trace event.
  void register_task(const std::string& key, const std::string& task_type = "default",
                     const std::optional<std::string>& trace_id = std::nullopt, const std::string& runner_mode = "-",
                     const std::string& window_id = "-", const std::string& state = "created");
  // Sets the state (and the times, the failure reason); records "state_transition" in the
  // slot's trace when `emit` and the slot has a trace id.
  void transition_state(const std::string& key, const std::string& task_type, const std::string& state,
                        const std::string& reason = "", bool emit = true);
  // Notes a structured trace event: last_event_at, trace_id, and the message of an "error".
  void append_event(const std::string& key, const std::string& task_type, const nlohmann::ordered_json& event);
  // {project_id, task_type, trace_id, state, runner_mode, window_id, created_at, started_at,
  // ended_at, last_event_at, last_error}.
  nlohmann::ordered_json snapshot_task(const std::string& key, const std::string& task_type = "default");
  // The snapshots of every slot.
  std::vector<nlohmann::ordered_json> snapshot_all();
  // Whether a job holds the slot: the marker, or a background task not done. Creates nothing.
  bool has_running_task(const std::string& key, const std::string& task_type = "default") const;
  std::optional<double> get_started_at(const std::string& key, const std::string& task_type = "default") const;
  // A field of the caller's own in the slot.
  void set_extra(const std::string& key, const std::string& task_type, const std::string& field,
                 nlohmann::ordered_json value);

  // ---- Jobs ----
  // Takes the slot for a job that the caller runs itself, binding `runner` (may be empty);
  // an empty CliJob when a job of the kind still runs ("项目 %s 的 %s 任务已在运行").
  CliJob create_runner(const std::string& key, const std::string& task_type = "default",
                       std::shared_ptr<AgentRunner> runner = nullptr);
  // Binds the job's runner (and the fix runner of a verification fix attempt); a runner bound
  // after the job was cancelled is killed at once. Nothing for a job that lost its slot but
  // the kill.
  void bind_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner);
  void bind_fix_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner);
  // A job that runs several agents at once keeps each live runner in the slot: add_runner
  // adds one (and makes it the slot's `runner`), remove_runner takes it out at its agent's
  // end (`runner` falls back to the newest one left). A cancel, a pause or a resume reaches
  // every one. A runner added after the job was cancelled is killed at once.
  void add_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner);
  void remove_runner(const CliJob& job, const std::shared_ptr<AgentRunner>& runner);
  // A callable that answers the job's stop flag (for the runner's should_stop).
  std::function<bool()> get_should_stop_callback(const CliJob& job) const;
  // The runner event callback of the job (Algorithm: trace store, usage database, state,
  // filter, replay cache, forward); `filter` is stored in the slot.
  std::function<void(const RunnerEvent&)> create_on_event(const CliJob& job, CliEventFilter filter = {});
  // The job's final state: the given one, else the current one; anything but a terminal
  // state becomes "completed"; the reason is the slot's last_error. Nothing once the job lost
  // its slot.
  void finish_task(const CliJob& job, const std::optional<std::string>& final_state = std::nullopt);
  // Ends the job normally: final state (the given one, else the current one when terminal,
  // else "completed"), then the slot freed (task, runner, started_at cleared, replay cache
  // emptied; the socket stays bound). Nothing once a newer job holds the slot.
  void cleanup_task(const CliJob& job, const std::optional<std::string>& final_state = std::nullopt);
  // (loop) Takes the slot and starts the job made by `job` on the loop; false (and `job` never
  // called) when a job of the kind still runs. The replay cache is emptied first.
  bool run_background_task(const std::string& key, const std::string& task_type,
                           std::function<http::Task<void>(CliJob)> job);
  // (loop) Cancels the slot's job: stop flag, runners woken and killed (on a worker thread),
  // a background task asked to stop and waited for up to 5 s, the slot freed ("cancelled").
  // The job loses its hold at once, so its own clean-up meanwhile changes nothing. False
  // when no slot exists.
  http::Task<bool> cancel_task(std::string key, std::string task_type = "default");

  // ---- Sockets and the replay cache ----
  // Binds the socket; its sends are handed to the event loop through `post` (default: the
  // backend's loop).
  void attach_websocket(const std::string& key, const std::string& task_type, http::WebSocket socket,
                        std::function<void(std::function<void()>)> post = {});
  // Unbinds the slot's socket (only `socket` when given and bound); the job keeps running.
  void detach_websocket(const std::string& key, const std::string& task_type,
                        const std::optional<http::WebSocket>& socket = std::nullopt);
  // The socket bound to the slot, when one is (creates nothing).
  std::optional<http::WebSocket> attached_websocket(const std::string& key, const std::string& task_type) const;
  std::vector<nlohmann::ordered_json> get_cached_events(const std::string& key, const std::string& task_type) const;
  void clear_cached_events(const std::string& key, const std::string& task_type);
  // Appends a message of the caller's own (unfiltered) to the replay cache.
  void cache_event(const std::string& key, const std::string& task_type, nlohmann::ordered_json message);
  // Hands a message of the caller's own to the socket bound to the slot (through its loop;
  // not awaited); nothing when none is bound or it has closed.
  void send_to_websocket(const std::string& key, const std::string& task_type, const nlohmann::ordered_json& message);

  // (loop) The shared socket loop of the runtime, testing and acceptance-test sockets: binds the
  // socket, `on_init`, the replay while a job runs, then messages until the socket closes (the
  // cancel actions cancel the job; others go to `on_new_message` unless a job runs and the
  // task type takes no interleaved messages); at the end the socket is unbound and closed.
  struct ConversationLoopOptions {
    std::function<http::Task<void>(http::WebSocket)> on_init;
    std::function<http::Task<void>(std::string action)> on_cancel;
    std::set<std::string> cancel_actions = {"cancel"};
    bool send_cached_events = true;
  };
  http::Task<void> run_conversation_loop(std::string key, std::string task_type, http::WebSocket socket,
                                         std::function<http::Task<void>(nlohmann::json message)> on_new_message,
                                         ConversationLoopOptions options);

  // Kills every bound runner's process tree and asks every unfinished background task to stop.
  void kill_all_tasks_sync();

 private:
  CliTaskSlot& slot_locked(const std::string& key, const std::string& task_type);
  const CliTaskSlot* find_locked(const std::string& key, const std::string& task_type) const;
  bool running_locked(const CliTaskSlot& slot) const;
  // The state change of transition_state under the lock; the trace event to record after it.
  std::optional<nlohmann::ordered_json> transition_locked(CliTaskSlot& slot, const std::string& state,
                                                          const std::string& reason, bool emit);
  void record_transition(const std::optional<nlohmann::ordered_json>& event, const CliTaskSlot& copy);
  void free_slot_locked(CliTaskSlot& slot);
  void on_event(const std::shared_ptr<CliJob::State>& job, const RunnerEvent& event);
  void forward(const std::string& key, const std::string& task_type, const nlohmann::ordered_json& message);
  // Whether `job` still holds its slot.
  bool holds_locked(const std::shared_ptr<CliJob::State>& job) const;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, std::string>, CliTaskSlot> slots_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<CliJob::State>> jobs_;
  uint64_t next_generation_ = 0;
};

// The process-wide slots; the first use also registers the process-exit hook that kills every
// slot's runner.
CLITaskManager& cli_task_manager();

}  // namespace quorvanel
