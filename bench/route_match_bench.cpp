// The cost of finding a route among all of the server's: serves either the whole application
// (app_shell::create_app, every router mounted) or an application with only two of its routes,
// GET /healthz and POST /api/tasks/{task_id}/actions/{action_id} (two path parameters, mounted
// last), taken over from the whole one with their handlers and guards, behind the same
// middleware. Prints "port N" on stderr once it listens and serves until SIGTERM; route_match_bench.sh
// loads both with wrk.
//
//   route_match_bench full|only
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/app/app_shell.h"
#include "backend/foundation/requests/request_middleware.h"
#include "backend/http/app.h"
#include "backend/utils/loopback_socket.h"

namespace {

using namespace quorvanel;

// An application with only the routes of `source` at these paths (in this order), behind the
// same middleware.
std::unique_ptr<http::App> only_routes(http::App& source, const std::vector<std::string>& paths) {
  auto app = std::make_unique<http::App>();
  app->set_cors({.allow_origins = {}, .allow_all_origins = false, .allow_credentials = true});
  install_request_middleware(*app);
  for (const auto& path : paths) {
    for (const auto& route : source.routes().routes()) {
      if (route.path != path || route.kind != http::RouteDef::Kind::http) continue;
      app->routes().add_route(route.methods, route.path, route.handler, route.guards);
      break;
    }
  }
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only = argc > 1 && std::strcmp(argv[1], "only") == 0;
  auto full = app_shell::create_app();
  std::unique_ptr<http::App> small;
  if (only) {
    small = only_routes(*full, {"/api/tasks/{task_id}/actions/{action_id}", "/healthz"});
    if (small->routes().routes().size() != 2) {
      std::fprintf(stderr, "route_match_bench: the two routes were not found\n");
      return 1;
    }
  }
  http::App& app = only ? *small : *full;
  std::fprintf(stderr, "route_match_bench: %zu routes\n", app.route_table().size());
  LoopbackSocket socket(0);
  if (!socket.ok()) return 1;
  http::ServeOptions options;
  options.listen_fd = socket.release();
  options.on_listening = [](int port) {
    std::fprintf(stderr, "port %d\n", port);
  };
  return http::serve(app, options);
}
