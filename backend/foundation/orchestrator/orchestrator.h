// backend/foundation/orchestrator/orchestrator.h: the development engine's event hub and run states.
//
// The development engine reports what a project's run does as events ({type, data, ...}).
// Whoever follows a project (the development push socket, a chat window running a task)
// registers a listener for it; `_emit` calls every listener of the project on the emitting
// thread and keeps the project's recent events in its replay cache, so that a socket that
// connects during a run can catch up. Events of executions started from a chat window
// (`is_chat_inline_event`) reach the listeners but stay out of the replay cache.
// The engine holds one run state (ProjectState) per project it runs or ran.
//
// This is the part of the engine its followers need; the engine's log and usage rows of each
// event are its own.
//
// Threads: any thread. One lock covers the listeners, the run states and the replay cache;
// listeners are called outside it. A listener may still be called once, on another thread,
// while its registration is being destroyed: what it captures must be shared state that
// outlives the registration (a shared_ptr), never a plain reference to the follower.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

class ProjectState;

// True when the event's `data` is an object whose `execution_scope` is "chat_inline",
// "issue_chat_inline" or "feature_chat_inline".
bool is_chat_inline_event(const nlohmann::ordered_json& event);

// Events kept per project in the replay cache (the oldest drop out first).
inline constexpr size_t DEV_REPLAY_LIMIT = 2000;

namespace detail {
struct OrchestratorHub;
}

class Orchestrator {
 public:
  using Listener = std::function<void(const nlohmann::ordered_json& event)>;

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
    friend class Orchestrator;
    ListenerRegistration(std::weak_ptr<detail::OrchestratorHub> hub, std::string project_id, uint64_t id);

    std::weak_ptr<detail::OrchestratorHub> hub_;
    std::string project_id_;
    uint64_t id_ = 0;
  };

  Orchestrator();
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Registers `listener` for the events of `project_id` for as long as the result lives.
  ListenerRegistration listener_context(const std::string& project_id, Listener listener);

  // Calls every listener of the project with the event, in registration order, on the
  // calling thread (a listener that throws is logged and skipped), after appending the event
  // to the project's replay cache unless it is a chat-inline event.
  void _emit(const std::string& project_id, const nlohmann::ordered_json& event);

  // nullopt when no run state is held for the project; else {project_id, status}.
  std::optional<nlohmann::ordered_json> get_project_state(const std::string& project_id) const;

  // The run states (`projects`): register_project puts `state` in place of the project's
  // earlier one (a new run); ensure_project returns the held one, or registers a new
  // ("idle", the given folder) when there is none; find_project returns null when none is held.
  std::shared_ptr<ProjectState> register_project(std::shared_ptr<ProjectState> state);
  std::shared_ptr<ProjectState> ensure_project(const std::string& project_id,
                                               const std::filesystem::path& project_dir);
  std::shared_ptr<ProjectState> find_project(const std::string& project_id) const;

  // The replay cache `dev_current_execution`: a copy of the project's recent events, oldest
  // first; clear_replay empties the project's list (a run start).
  std::vector<nlohmann::ordered_json> replay(const std::string& project_id) const;
  void clear_replay(const std::string& project_id);

 private:
  std::shared_ptr<detail::OrchestratorHub> hub_;
};

// The process-wide development engine.
Orchestrator& orchestrator();

}  // namespace quorvanel
