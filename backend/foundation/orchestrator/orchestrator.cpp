/*
 * Passes a project's events to its listeners and holds its run state and recent events, in three
 * maps keyed by project id under one mutex. An event given to `_emit` is stored for replay and the
 * listeners are copied under the lock; the calls follow after it is released. A registration knows
 * the hub only through a weak pointer and removes its listener by id. A run state has its own
 * lock, so the hub's covers just the lookup and replacement of its pointer.
 */
#include "backend/foundation/orchestrator/orchestrator.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "backend/foundation/orchestrator/project_state.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace detail {

// Shared with the registrations, so that one outliving the engine removes nothing.
struct OrchestratorHub {
  // The listener is held by shared_ptr so that `_emit` can copy the pointer and call it after the
  // entry has been removed.
  struct Entry {
    uint64_t id;
    std::shared_ptr<const Orchestrator::Listener> listener;
  };

  mutable std::mutex mu;
  // Ids start at 1 because 0 marks a registration that holds nothing.
  uint64_t next_id = 1;
  std::map<std::string, std::vector<Entry>> listeners;
  std::map<std::string, std::shared_ptr<ProjectState>> projects;
  std::map<std::string, std::deque<ordered_json>> replay;

  // Takes the hub's lock, so it must not be called with that lock held. An unknown project or id
  // changes nothing, and a list left empty is erased so that the map keeps no project without
  // listeners.
  void remove_listener(const std::string& project_id, uint64_t id) {
    std::lock_guard lock(mu);
    auto it = listeners.find(project_id);
    if (it == listeners.end()) return;
    std::erase_if(it->second, [id](const Entry& entry) { return entry.id == id; });
    if (it->second.empty()) listeners.erase(it);
  }
};

}  // namespace detail

namespace {

auto orchestrator_log() {
  static auto logger = get_logger("orchestrator");
  return logger;
}

}  // namespace

// Each level's type is checked before it is read, so an event of another shape throws nothing; it
// counts as not inline and goes into the replay cache.
bool is_chat_inline_event(const ordered_json& event) {
  if (!event.is_object()) return false;
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return false;
  auto scope = data->find("execution_scope");
  if (scope == data->end() || !scope->is_string()) return false;
  const auto& text = scope->get_ref<const std::string&>();
  return text == "chat_inline" || text == "issue_chat_inline" || text == "feature_chat_inline";
}

// ---- ListenerRegistration ----

Orchestrator::ListenerRegistration::ListenerRegistration(std::weak_ptr<detail::OrchestratorHub> hub,
                                                         std::string project_id, uint64_t id)
    : hub_(std::move(hub)), project_id_(std::move(project_id)), id_(id) {}

// The source's id becomes 0, so its destructor leaves the moved listener registered.
Orchestrator::ListenerRegistration::ListenerRegistration(ListenerRegistration&& other) noexcept
    : hub_(std::move(other.hub_)), project_id_(std::move(other.project_id_)), id_(std::exchange(other.id_, 0)) {}

Orchestrator::ListenerRegistration& Orchestrator::ListenerRegistration::operator=(ListenerRegistration&& other) noexcept {
  if (this != &other) {
    // The listener held so far is removed before the new one is taken over; without the self check
    // above, assigning a registration to itself would unregister it.
    reset();
    hub_ = std::move(other.hub_);
    project_id_ = std::move(other.project_id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Orchestrator::ListenerRegistration::~ListenerRegistration() { reset(); }

void Orchestrator::ListenerRegistration::reset() {
  if (id_ == 0) return;
  // When the engine is gone the weak pointer locks to null, and there is nothing left to remove.
  if (auto hub = hub_.lock()) hub->remove_listener(project_id_, id_);
  id_ = 0;
  hub_.reset();
}

// ---- Orchestrator ----

Orchestrator::Orchestrator() : hub_(std::make_shared<detail::OrchestratorHub>()) {}

Orchestrator::~Orchestrator() = default;

Orchestrator::ListenerRegistration Orchestrator::listener_context(const std::string& project_id, Listener listener) {
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard lock(hub_->mu);
  uint64_t id = hub_->next_id++;
  hub_->listeners[project_id].push_back({id, std::move(shared)});
  return ListenerRegistration(hub_, project_id, id);
}

// Events emitted by two threads at once may reach a listener at the same time or in another order
// than the cache holds them, because the calls run outside the lock.
void Orchestrator::_emit(const std::string& project_id, const ordered_json& event) {
  std::vector<std::shared_ptr<const Listener>> targets;
  {
    std::lock_guard lock(hub_->mu);
    if (!is_chat_inline_event(event)) {
      auto& cache = hub_->replay[project_id];
      // The cache keeps its own copy. With the limit of 2000, the 2001st event pushes out the
      // first.
      cache.push_back(event);
      while (cache.size() > DEV_REPLAY_LIMIT) cache.pop_front();
    }
    if (auto it = hub_->listeners.find(project_id); it != hub_->listeners.end())
      for (const auto& entry : it->second) targets.push_back(entry.listener);
  }
  // The mutex is not recursive, so calling listeners under it would deadlock as soon as one
  // registered, unregistered or emitted.
  for (const auto& listener : targets) {
    // The try sits inside the loop so that one failing listener does not keep the event from the
    // later ones.
    try {
      (*listener)(event);
    } catch (const std::exception& e) {
      orchestrator_log()->warn("a listener of project {} failed on an event: {}", project_id, e.what());
    } catch (...) {
      orchestrator_log()->warn("a listener of project {} failed on an event", project_id);
    }
  }
}

std::optional<ordered_json> Orchestrator::get_project_state(const std::string& project_id) const {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) return std::nullopt;
  ordered_json out;
  out["project_id"] = state->project_id();
  out["status"] = state->status();
  return out;
}

// A null state is handed back unregistered. Whoever still holds the replaced state keeps it alive
// through the shared_ptr, but lookups no longer find it.
std::shared_ptr<ProjectState> Orchestrator::register_project(std::shared_ptr<ProjectState> state) {
  if (!state) return state;
  std::lock_guard lock(hub_->mu);
  hub_->projects[state->project_id()] = state;
  return state;
}

std::shared_ptr<ProjectState> Orchestrator::ensure_project(const std::string& project_id,
                                                           const std::filesystem::path& project_dir) {
  std::lock_guard lock(hub_->mu);
  // Lookup and creation happen under one lock, so two threads asking for a new project get the
  // same state. For a project already held, `project_dir` is ignored.
  auto& slot = hub_->projects[project_id];
  if (!slot) slot = std::make_shared<ProjectState>(project_id, project_dir);
  return slot;
}

std::shared_ptr<ProjectState> Orchestrator::find_project(const std::string& project_id) const {
  std::lock_guard lock(hub_->mu);
  auto it = hub_->projects.find(project_id);
  return it == hub_->projects.end() ? nullptr : it->second;
}

// Replay and registration lock separately: a follower that registers first may see an event twice,
// one that reads the replay first may miss an event emitted in between.
std::vector<ordered_json> Orchestrator::replay(const std::string& project_id) const {
  std::lock_guard lock(hub_->mu);
  auto it = hub_->replay.find(project_id);
  if (it == hub_->replay.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void Orchestrator::clear_replay(const std::string& project_id) {
  std::lock_guard lock(hub_->mu);
  hub_->replay.erase(project_id);
}

Orchestrator& orchestrator() { return process_object<Orchestrator>(); }

}  // namespace quorvanel
