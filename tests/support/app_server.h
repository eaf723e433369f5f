// tests/support/app_server.h: runs an http::App in a background thread on 127.0.0.1:<free port>
// for the duration of a test (header-only: suites that use it link qv_http or more of the backend).
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "backend/http/app.h"
#include "backend/utils/loopback_socket.h"

namespace qvtest {

// A bound, not yet listening, close-on-exec socket on 127.0.0.1:`port` (0: any free port).
inline int bind_loopback(int port = 0) {
  quorvanel::LoopbackSocket socket(port);
  if (!socket.ok()) throw std::runtime_error("bind failed");
  return socket.release();
}

class AppServer {
 public:
  explicit AppServer(quorvanel::http::App& app, quorvanel::http::ServeOptions options = {}) {
    options.listen_fd = bind_loopback();
    std::promise<int> listening;
    auto ready = listening.get_future();
    auto user_hook = options.on_listening;
    options.on_listening = [&listening, user_hook](int port) {
      if (user_hook) user_hook(port);
      listening.set_value(port);
    };
    thread_ = std::thread([this, &app, options] { result_ = quorvanel::http::serve(app, options); });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      quorvanel::http::request_stop();
      thread_.join();
      throw std::runtime_error("the server did not start listening");
    }
    port_ = ready.get();
  }
  ~AppServer() { stop(); }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  int port() const { return port_; }
  // Stops the server and returns serve()'s result.
  int stop() {
    if (thread_.joinable()) {
      quorvanel::http::request_stop();
      thread_.join();
    }
    return result_;
  }

 private:
  std::thread thread_;
  int port_ = 0;
  int result_ = -1;
};

}  // namespace qvtest
