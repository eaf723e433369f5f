// backend/http/detail/listener.h: the listening socket of a running server (implemented in
// listener.cpp). Loop thread only.
#pragma once

#include <cstddef>
#include <memory>

#include "backend/http/detail/server_state.h"

namespace quorvanel::http::detail {

// Accepts connections and hands each to an HTTP session. Out of descriptors (EMFILE, ENFILE)
// it pauses accepting for 100 ms; a connection beyond ServerState::max_connections is closed
// as soon as it is accepted. Either is logged at most once a second.
class Listener {
 public:
  virtual ~Listener() = default;
  // Listens with the server's backlog and starts accepting; answers the port.
  virtual int listen() = 0;
  // Stops accepting and closes the socket.
  virtual void close() = 0;
};

// A listener on the bound TCP socket `fd` (it owns the socket from now on).
std::shared_ptr<Listener> make_listener(ServerState& server, int fd);

// Connections at most: ServeOptions::max_connections, and the open-file limit less a reserve
// for the files, pipes and databases of everything else.
size_t connection_cap(const ServeOptions& options);

}  // namespace quorvanel::http::detail
