// backend/http/websocket.h: the server side of one WebSocket connection.
//
// The handler gets the WebSocket before the handshake is answered: it may reject() it with an
// HTTP status, or co_await accept(). After that it receives messages with receive() and sends
// with send_text()/send_json(), which are thread-safe: messages are queued and written in
// order by the loop. When the handler returns, an open socket is closed with 1000.
// WebSocket is a handle: copies refer to the same connection.
//
// Limits (ServeOptions): the send queue holds at most ws_max_send_queue_bytes for a client
// that reads slowly, and a client that falls further behind is closed with 1013; reading
// pauses while the handler leaves ws_max_inbox_bytes untaken; the server pings every
// ws_ping_interval and closes a socket that sent no frame for ws_idle_timeout; the TCP
// connection ends at most ws_close_timeout after the closing handshake began.
//
// Threads: send_text(), send_binary(), send_json(), closed() and id() from any thread; everything
// else from the connection's handler, on the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/http/request.h"
#include "backend/http/task.h"

namespace quorvanel::http {

namespace ws_close {
inline constexpr int normal = 1000;
inline constexpr int going_away = 1001;
inline constexpr int protocol_error = 1002;
inline constexpr int unsupported_data = 1003;
inline constexpr int policy_violation = 1008;
inline constexpr int message_too_big = 1009;
inline constexpr int internal_error = 1011;
inline constexpr int service_restart = 1012;
inline constexpr int try_again_later = 1013;
}  // namespace ws_close

struct WsMessage {
  std::string data;
  bool binary = false;
};

// Raised by receive_json() for a message that is not valid JSON or nests deeper than
// kMaxJsonDepth levels.
class InvalidMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
class WsSession;
}

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<detail::WsSession> session);

  // The handshake request (path parameters, query, headers, client address).
  Request& request() const;

  // Answers the handshake with an HTTP error ({"detail": detail}) instead of accepting;
  // only before accept(). Browsers report such a socket as closed.
  void reject(int status = 403, std::string detail = {});
  // Completes the handshake. Throws ClientDisconnected when the client has gone.
  Task<void> accept();

  // The next message; nullopt once the connection is closed (by either side or an error).
  Task<std::optional<WsMessage>> receive();
  // The next message parsed as JSON; nullopt once closed; InvalidMessage for bad JSON.
  Task<std::optional<nlohmann::json>> receive_json();

  // Queue a message (any thread). False when the socket is closed or closing, and when the
  // message would take the send queue past its limit: the client has fallen too far behind,
  // the message is dropped and the socket closed with 1013 (queued messages that have not
  // started are dropped too). An empty queue takes any one message, however large.
  bool send_text(std::string text) const;
  bool send_binary(std::string data) const;
  bool send_json(const nlohmann::json& value) const;  // compact, non-ASCII kept

  // For a handler that sends many messages in a row: whether the send queue is at most half
  // full (or the socket closed or closing), and a wait until it is. Waiting there between
  // messages keeps a burst from overrunning the queue while the client reads at its pace.
  // The handler's flow only.
  bool has_send_room() const;
  Task<void> send_room();

  // Sends a close frame after the queued messages and waits for the closing handshake.
  // Before accept() it rejects the handshake with HTTP 403 instead.
  Task<void> close(int code = ws_close::normal, std::string reason = {});

  bool accepted() const;
  // True once the connection is closed or closing.
  bool closed() const;
  // The code of the close frame the peer sent (0 when none).
  int peer_close_code() const;

  // A number unique to this connection within the process.
  uint64_t id() const;
  bool operator==(const WebSocket& other) const { return session_ == other.session_; }

 private:
  std::shared_ptr<detail::WsSession> session_;
};

// A WebSocket route's handler (Router::websocket).
using WsHandler = std::function<Task<void>(WebSocket)>;

}  // namespace quorvanel::http
