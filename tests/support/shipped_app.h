// tests/support/shipped_app.h: the application as it ships, served on 127.0.0.1 for one test:
// app_shell::create_app (every router of the mount table with its guards and in its order, the
// process-wide objects as start-up wires them) with the task box bound to the server's loop, as
// its start-up step binds it; the deployment mode is the environment's, as the test set it
// (header-only: suites that use it link the whole backend).
//
//   qvtest::ShippedServer server;                      // or with an adjustment:
//   qvtest::ShippedServer server([](quorvanel::http::App& app) {
//     qvtest::take_peer_from_header(app, "x-test-peer");
//   });
//   qvtest::http_get(server.port(), "/api/projects");
#pragma once

#include <functional>
#include <memory>

#include "backend/app/app_shell.h"
#include "backend/http/app.h"
#include "backend/projects/task_queue_service.h"
#include "tests/support/app_server.h"
#include "tests/support/test_support.h"

namespace qvtest {

class ShippedServer {
 public:
  // `adjust`: run on the application once start-up has wired the process-wide objects, before
  // the server listens: a test's fake for an outside part, a hook taken away, a middleware.
  // `options`: the server's limits (the listening socket is the helper's).
  explicit ShippedServer(const std::function<void(quorvanel::http::App&)>& adjust = {},
                         quorvanel::http::ServeOptions options = {}) {
    app_ = quorvanel::app_shell::create_app(
        {.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    if (adjust) adjust(*app_);
    quorvanel::task_queue().set_loop(quorvanel::http::post_to_loop);
    server_ = std::make_unique<AppServer>(*app_, std::move(options));
  }

  int port() const { return server_->port(); }
  quorvanel::http::App& app() { return *app_; }
  // Stops the server (before the test's own objects go).
  void stop() { server_->stop(); }

 private:
  TempDir files_;
  std::unique_ptr<quorvanel::http::App> app_;
  std::unique_ptr<AppServer> server_;
};

}  // namespace qvtest
