// backend/utils/loopback_socket.h: TCP sockets bound to 127.0.0.1, for finding a free port,
// holding one, or handing a bound socket to a server.
//
// Any thread may use these; one LoopbackSocket belongs to one thread at a time.
#pragma once

#include <chrono>

namespace quorvanel {

struct LoopbackBindOptions {
  // SO_REUSEADDR before the bind, as the servers bind: connections of an earlier server in
  // TIME_WAIT then do not make the port look busy.
  bool reuse_address = true;
  // listen() with this backlog after the bind; 0 binds only.
  int listen_backlog = 0;
};

// A close-on-exec TCP socket bound to 127.0.0.1 (and listening when asked), closed when the
// object goes away. Never throws: ok() says whether the bind (and listen) worked.
class LoopbackSocket {
 public:
  // `port` 0 binds any free port (see port()).
  explicit LoopbackSocket(int port, const LoopbackBindOptions& options = {});
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return error_ == 0; }
  // The errno value of the failed step, 0 when ok.
  int error() const { return error_; }
  // The bound port (the one the system chose for 0); 0 when the bind failed.
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Hands the descriptor over (the object no longer closes it).
  int release();

 private:
  int fd_ = -1;
  int port_ = 0;
  int error_ = 0;
};

// True when 127.0.0.1:port can be bound (and listened on, with a backlog) at this moment; the
// socket is closed again at once. On false, `error` (when given) receives the errno value.
bool loopback_port_bindable(int port, const LoopbackBindOptions& options = {}, int* error = nullptr);

// True when something accepts a TCP connection on 127.0.0.1:port within `limit` (the socket is
// closed again at once).
bool loopback_port_answers(int port, std::chrono::milliseconds limit);

}  // namespace quorvanel
