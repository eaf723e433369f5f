// tests/backend/runtime_routes/runtime_server_util.h: ending a runtime test that ran sessions on its
// own server: the project's runtime job is let finish, every registered session is stopped
// through the server's own DELETE route (a stop runs on the server's loop), then the server
// goes and the provider and session registries are emptied.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "tests/support/http_client.h"

namespace qvtest {

// `Server`: the test's server (AppServer, ShippedServer).
template <class Server>
void end_runtime_server(std::unique_ptr<Server>& server, const std::string& project_id) {
  for (int i = 0; i < 300 && quorvanel::cli_task_manager().has_running_task(project_id, quorvanel::RUNTIME_TASK_TYPE); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& e : quorvanel::get_session_registry().entries())
    http_request(server->port(), "DELETE", "/api/runtime/sessions/" + e.id);
  server.reset();
  quorvanel::runtime_provider_registry().reset_providers();
  quorvanel::reset_session_registry();
}

}  // namespace qvtest
