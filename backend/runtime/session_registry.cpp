/*
 * Keeps session entries in one vector and searches it from the front under a single mutex. Lookups
 * copy entries out while the lock is held, so a caller's copy goes stale once update_state changes
 * the stored one, though both still point to the same session object. State changes therefore have
 * to go through update_state, by id.
 */
#include "backend/runtime/session_registry.h"

#include <algorithm>

#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

SessionEntry SessionRegistry::register_session(std::shared_ptr<RuntimeSession> session,
                                               const std::string& provider_kind, const std::string& target_id,
                                               const std::string& project_id) {
  SessionEntry entry{.id = uuid4(),
                     .provider_kind = provider_kind,
                     .target_id = target_id,
                     .project_id = project_id,
                     .session = std::move(session),
                     .state = SessionState::kCreated,
                     .created_at = epoch_seconds(),
                     .error = std::nullopt};
  std::lock_guard lock(mutex_);
  // The vector gets its own copy, so changing the returned entry does not touch the registry.
  entries_.push_back(entry);
  return entry;
}

std::optional<SessionEntry> SessionRegistry::get(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.id == session_id) return entry;
  return std::nullopt;
}

std::vector<SessionEntry> SessionRegistry::list_by_project(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  std::vector<SessionEntry> out;
  for (const auto& entry : entries_)
    if (entry.project_id == project_id) out.push_back(entry);
  return out;
}

// Drops the registry's share of the session without stopping it; the object lives on while a
// copied entry or another owner holds it. False means the id was unknown.
bool SessionRegistry::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const SessionEntry& e) { return e.id == session_id; }) > 0;
}

void SessionRegistry::update_state(const std::string& session_id, SessionState state,
                                   std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.id != session_id) continue;
    entry.state = state;
    // Moving inside the loop is sound because the method returns right after the first match.
    entry.error = std::move(error);
    return;
  }
}

std::vector<SessionEntry> SessionRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool SessionRegistry::has_running_session(const std::string& target_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const SessionEntry& e) {
    // A target whose only entry is still in the created state gives false.
    return e.target_id == target_id && e.state == SessionState::kRunning;
  });
}

SessionRegistry& get_session_registry() { return process_object<SessionRegistry>(); }

void reset_session_registry() { reset_process_object<SessionRegistry>(); }

}  // namespace quorvanel
