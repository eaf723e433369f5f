// bench/ws_backpressure_bench.cpp: a server with one WebSocket route, /ws/flood, that sends
// its client 64 KiB text messages from a worker thread until send_text() refuses one or
// `limit` MiB were queued. bench/ws_backpressure.sh connects a client that reads nothing
// and watches this process's memory.
// Usage: ws_backpressure_bench [limit_mib]  (prints "port N", then one line per flood)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/http/app.h"
#include "backend/http/websocket.h"

using namespace quorvanel;

namespace {

int bind_any_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t limit = (argc > 1 ? std::stoul(argv[1]) : 1024) * 1024 * 1024;
  http::App app;
  app.routes().websocket("/ws/flood", [limit](http::WebSocket ws) -> http::Task<void> {
    co_await ws.accept();
    auto flood = [ws, limit] {
      const std::string message(64 * 1024, 'x');
      size_t queued = 0;
      bool refused = false;
      while (queued < limit) {
        if (!ws.send_text(message)) {
          refused = true;
          break;
        }
        queued += message.size();
      }
      std::printf("queued %zu MiB, then %s\n", queued >> 20,
                  refused ? "send_text returned false" : "stopped at the limit");
      std::fflush(stdout);
    };
    co_await http::run_blocking(flood);
    while (co_await ws.receive()) {
    }
  });
  http::ServeOptions options;
  options.listen_fd = bind_any_loopback_port();
  options.on_listening = [](int port) {
    std::printf("port %d\n", port);
    std::fflush(stdout);
  };
  return http::serve(app, options);
}
