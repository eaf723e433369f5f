// backend/http/detail/server_state.h: the server running on the loop and the connections it
// can close when it stops (implemented in server_state.cpp). Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

namespace quorvanel::http {

class App;
struct ServeOptions;

namespace detail {

// A connection the server can close when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Graceful: finish the exchange in progress, then close. Forced: close now.
  virtual void shutdown(bool force) = 0;
};

struct ServerState {
  App& app;
  const ServeOptions& options;
  bool stopping = false;
  size_t max_connections = 0;  // ServeOptions::max_connections within the open-file limit
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void add(const std::shared_ptr<Session>& s) { sessions[s.get()] = s; }
  void remove(Session* s) { sessions.erase(s); }
  // Shuts every open connection down (see Session::shutdown).
  void close_sessions(bool force);
};

// The server running on the loop, or nullptr.
ServerState* current_server();
void set_current_server(ServerState* server);
// Forgets a connection of the running server (called by a session that ends).
void remove_session(Session* s);

}  // namespace detail
}  // namespace quorvanel::http
