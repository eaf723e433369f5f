// backend/runtime/session_registry.h: every runtime session the session routes created, with
// the state its owner last recorded and the last error, found by id for status, logs and stop;
// the stage gate asks it whether a target has a running session.
//
// The registry never changes a state on its own: the session routes record "starting",
// "running", "error", "stopping" and "stopped" as the session moves.
//
// Threads: any thread (one lock); entries are handed out as copies that share the session.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/runtime_base.h"

namespace quorvanel {

struct SessionEntry {
  std::string id;  // a new UUID 4
  std::string provider_kind;
  std::string target_id;
  std::string project_id;
  std::shared_ptr<RuntimeSession> session;
  SessionState state = SessionState::kCreated;
  double created_at = 0.0;  // epoch seconds
  std::optional<std::string> error;
};

class SessionRegistry {
 public:
  // Stores a new entry (fresh id, "created", now) and returns it.
  SessionEntry register_session(std::shared_ptr<RuntimeSession> session, const std::string& provider_kind,
                                const std::string& target_id, const std::string& project_id);
  std::optional<SessionEntry> get(const std::string& session_id) const;
  // The project's entries in registration order.
  std::vector<SessionEntry> list_by_project(const std::string& project_id) const;
  bool remove(const std::string& session_id);
  // Sets the state and replaces the error (a call without one clears it); an unknown id is
  // ignored.
  void update_state(const std::string& session_id, SessionState state, std::optional<std::string> error = std::nullopt);
  // Every entry in registration order.
  std::vector<SessionEntry> entries() const;
  // Whether some entry drives `target_id` in state "running".
  bool has_running_session(const std::string& target_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionEntry> entries_;
};

// The process-wide registry, made empty on first use; reset_session_registry() discards it.
SessionRegistry& get_session_registry();
void reset_session_registry();

}  // namespace quorvanel
