/*
 * Keeps the pointer to the running server, null when there is none, and closes its sessions
 * through strong references taken first, since a session that ends removes itself from the map
 * being walked.
 */
#include "backend/http/detail/server_state.h"

#include <vector>

namespace quorvanel::http::detail {
namespace {
ServerState* g_server = nullptr;  // loop thread only
}  // namespace

void ServerState::close_sessions(bool force) {
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [ptr, weak] : sessions)
    if (auto sp = weak.lock()) live.push_back(std::move(sp));
  for (auto& sp : live) sp->shutdown(force);
}

ServerState* current_server() { return g_server; }

void set_current_server(ServerState* server) { g_server = server; }

void remove_session(Session* s) {
  if (g_server) g_server->remove(s);
}

}  // namespace quorvanel::http::detail
