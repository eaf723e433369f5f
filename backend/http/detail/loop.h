// backend/http/detail/loop.h: the event loop and the server state (Asio inside; only the
// .cpp files of backend/http include this).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/http/app.h"

namespace quorvanel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The process-wide event loop (never destroyed; restarted by each serve()).
asio::io_context& io();

// A connection the server can close when it stops.
class Session {
 public:
  virtual ~Session() = default;
  // Graceful: finish the exchange in progress, then close. Forced: close now.
  virtual void shutdown(bool force) = 0;
};

struct ServerState {
  App& app;
  const ServeOptions& options;
  bool stopping = false;
  size_t max_connections = 0;  // ServeOptions::max_connections within the open-file limit
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void add(const std::shared_ptr<Session>& s) { sessions[s.get()] = s; }
  void remove(Session* s) { sessions.erase(s); }
};

// The server running on the loop, or nullptr (loop thread only).
ServerState* current_server();
void remove_session(Session* s);

// The path and query of a request target ("http://host/p?q" in absolute form gives "/p?q").
std::string_view target_path_and_query(std::string_view target);
// The path part of a request target, not decoded.
std::string_view target_path(std::string_view target);

// Builds our request from a parsed HTTP request.
std::unique_ptr<Request> make_request(bhttp::request<bhttp::string_body>& msg, const std::string& host,
                                      int port);
// Our response as a Beast message (buffer bodies only).
bhttp::response<bhttp::string_body> to_beast(const Response& res, unsigned version, bool keep_alive);

// Takes over an upgrade request whose route was found and whose guards passed, with the
// bytes the HTTP session had read past the request (the first frames, when the client did
// not wait for the answer).
void start_websocket(beast::tcp_stream stream, std::string already_read, bhttp::request<bhttp::string_body> handshake,
                     std::unique_ptr<Request> request, const WsHandler& handler, ServerState& server);

}  // namespace quorvanel::http::detail
