// http_fixture_server: routes for tests that need the framework in a process of its own.
// GET /ping answers "pong"; GET /stuck never returns. Prints "listening <port>" once it
// listens on 127.0.0.1 (a free port).
#include <cstdio>
#include <future>

#include "backend/http/app.h"
#include "tests/support/app_server.h"

using namespace quorvanel::http;

int main() {
  catch_stop_signals_early();
  auto app = std::make_unique<App>();
  app->routes().get("/ping", [](Request&) -> Task<Response> { co_return Response::text("pong"); });
  app->routes().get("/stuck", [](Request&) -> Response {
    std::promise<void> never;
    never.get_future().wait();
    return Response::text("never");
  });
  ServeOptions options;
  options.listen_fd = qvtest::bind_loopback();
  options.on_listening = [](int port) {
    std::printf("listening %d\n", port);
    std::fflush(stdout);
  };
  return serve_process(std::move(app), options);
}
