// backend/orchestration/event_bus.h: the development engine's one way out for every step of
// a run: `_emit`.
//
// An event is a JSON object {type, data, optional origin, optional agent_id}. For each event
// `_emit`, in this order: takes the locked task of a `feature_locked` event into the run
// state, hands the `agent.log` line to the log writer (not for chat-inline events, nor for a
// project without a run state), records the usage row (types the usage store counts), keeps
// the event in the project's replay buffer (2000 events, replayable types only, never
// chat-inline ones), runs the cost alert check after `session_end`, calls the status hook
// for `status` events and then every listener of the project in registration order. Each side
// path is guarded by itself: a failure is logged and the others still run.
//
// Never blocking the loop: the `agent.log` lines go to one writer thread (a queue bounded in
// bytes, lines batched per file; it also trims the file); a usage row of an event emitted on
// the event loop goes to a serial queue run on the worker pool, and the cost alert's usage
// query after `session_end` runs behind that session's rows in the same queue. On any other
// thread both run at once on that thread.
//
// When the log writer is behind, an emit off the event loop waits for room in its queue (for
// at most `log_queue_wait`), which slows the agent's reader down instead of losing lines; one
// on the loop never waits, nor does any emit after a wait in vain until the writer moves on. A line that finds no room is dropped and counted
// (dropped_log_lines), and the file gets a `log_lines_dropped` line {dropped_lines} where the
// lines are missing.
//
//   auto registration = engine.listener_context(project_id, [queue](const ordered_json& e) {
//     queue->offer(e.dump());          // hand over to the socket's loop, never send here
//   });
//   engine._emit(project_id, {{"type", "status"}, {"data", "running"}});
//
// Threads: any thread. One lock covers the listener registry and the replay buffers; the
// listeners are called outside it, on the emitting thread. A listener may still be called
// once, on another thread, while its registration is being destroyed: what it captures must
// be shared state that outlives the registration (a shared_ptr), never a plain reference.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class ProjectState;

// The three scopes of executions started from a chat window.
inline constexpr std::array<std::string_view, 3> CHAT_INLINE_EXECUTION_SCOPES = {"chat_inline", "issue_chat_inline",
                                                                                 "feature_chat_inline"};
// True when the event's `data` is an object whose `execution_scope` is one of them.
bool is_chat_inline_event(const nlohmann::ordered_json& event);

// Events kept per project in the replay buffer (the oldest drop out first).
inline constexpr size_t _EVENT_CACHE_MAXLEN = 2000;
// The event types the replay buffer keeps.
inline constexpr std::array<std::string_view, 38> REPLAYABLE_EVENT_TYPES = {
    "status", "error", "api_error", "retry_exhausted",
    "session_start", "session_end", "agent_start", "agent_end", "turn_start", "agent_text", "tool_call",
    "tool_result", "agent_stats", "agent_usage", "system_message",
    "feature_locked", "feature_unlocked", "feature_updated", "features_completed", "requirement_added",
    "memory_injection", "memory_extraction", "memory_extraction_skipped",
    "validation_start", "validation_passed", "validation_failed", "validation_warning", "evaluation_start",
    "evaluation_passed", "evaluation_warning",
    "milestone_checkpoint", "milestone_resumed", "milestone_validation_success", "milestone_validation_failed",
    "runtime_target_waiting", "runtime_step_execution_start", "runtime_step_execution_done",
    "runtime_step_execution_failed"};
bool is_replayable_event_type(std::string_view type);

// The `agent.log` line of an event: {timestamp, project_id, type, data, origin?, label?},
// a `seed_account` password in `data` masked as "***".
nlohmann::ordered_json agent_log_line(const std::string& project_id, const nlohmann::ordered_json& event,
                                      const std::string& timestamp);

struct EventBusOptions {
  // Called for every `status` event with the project id and the status text.
  std::function<void(const std::string& project_id, const std::string& status)> on_status_change;
  // Bytes of `agent.log` lines waiting for the writer (the writer holds at most as much again
  // while it writes them).
  size_t log_queue_bytes = 8u << 20;
  // How long an emit off the event loop waits for room before its line is dropped.
  std::chrono::milliseconds log_queue_wait{2000};
  // Usage rows and cost checks waiting in the serial queue; beyond it one is dropped.
  size_t usage_queue_limit = 20000;
};

namespace detail {
struct EventHub;
struct AgentLogQueue;
struct UsageQueue;
}  // namespace detail

class EventBus {
 public:
  using Listener = std::function<void(const nlohmann::ordered_json& event)>;
  using ListenerId = uint64_t;

  // Holds one listener registered; destroying it (or reset()) removes the listener.
  class ListenerRegistration {
   public:
    ListenerRegistration() = default;
    ListenerRegistration(ListenerRegistration&& other) noexcept;
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;
    ~ListenerRegistration();

    void reset();
    bool active() const { return id_ != 0; }

   private:
    friend class EventBus;
    ListenerRegistration(std::weak_ptr<detail::EventHub> hub, std::string project_id, ListenerId id);

    std::weak_ptr<detail::EventHub> hub_;
    std::string project_id_;
    ListenerId id_ = 0;
  };

  explicit EventBus(EventBusOptions options = {});
  virtual ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Emits one event (see the file comment). Never throws for a failure of its side paths.
  void _emit(const std::string& project_id, const nlohmann::ordered_json& event);

  // Appends the listener to the project's list (the same function may be added twice) and
  // answers its id; remove_listener removes that entry (an unknown id is ignored).
  ListenerId add_listener(const std::string& project_id, Listener listener);
  void remove_listener(const std::string& project_id, ListenerId id);
  // Registers the listener for as long as the result lives (also through an error or a
  // cancellation of the scope that holds it).
  ListenerRegistration listener_context(const std::string& project_id, Listener listener);
  size_t listener_count(const std::string& project_id) const;

  // The replay buffer `dev_current_execution` of the project: a copy, oldest first.
  std::vector<nlohmann::ordered_json> replay(const std::string& project_id) const;
  // An empty buffer for the project (every run start).
  void reset_replay(const std::string& project_id);

  // Waits until every `agent.log` line handed over so far is written (tests, benchmarks, the
  // shutdown); any thread but the event loop.
  void flush_agent_log();
  // Waits until the usage rows and cost checks queued so far have run; any thread but the
  // event loop.
  void flush_usage();
  // Lines the log writer dropped because its queue was full.
  uint64_t dropped_log_lines() const;
  // Usage rows and cost checks dropped because their queue was full or the pool refused them.
  uint64_t dropped_usage_jobs() const;
  // Lines the log writer has written (the `log_lines_dropped` lines included), and those
  // waiting for it (not those it is writing).
  uint64_t written_log_lines() const;
  size_t queued_log_lines() const;

 protected:
  // The registered run state of the project, or null.
  virtual std::shared_ptr<ProjectState> _run_state_for(const std::string& project_id) const = 0;

 private:
  void write_log_line(const std::shared_ptr<ProjectState>& state, const std::string& project_id,
                      const nlohmann::ordered_json& event);
  void record_usage(const std::string& project_id, const nlohmann::ordered_json& event);
  void check_cost_alert(const std::shared_ptr<ProjectState>& state, const std::string& project_id);
  void call_listeners(const std::string& project_id, const nlohmann::ordered_json& event);

  const EventBusOptions options_;
  std::shared_ptr<detail::EventHub> hub_;
  std::shared_ptr<detail::AgentLogQueue> log_queue_;
  std::shared_ptr<detail::UsageQueue> usage_queue_;
};

}  // namespace quorvanel
