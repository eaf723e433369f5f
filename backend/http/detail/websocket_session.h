// backend/http/detail/websocket_session.h: the WebSocket session an upgraded connection
// becomes (implemented in websocket.cpp, beside the WebSocket handle). Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/http/detail/server_state.h"

namespace quorvanel::http {
class Request;
class WebSocket;
template <class T>
class Task;
}  // namespace quorvanel::http

namespace quorvanel::http::detail {

// Takes over an upgrade request whose route was found and whose guards passed, with the
// bytes the HTTP session had read past the request (the first frames, when the client did
// not wait for the answer). `handler` is the route's WsHandler (websocket.h).
void start_websocket(boost::beast::tcp_stream stream, std::string already_read,
                     boost::beast::http::request<boost::beast::http::string_body> handshake,
                     std::unique_ptr<Request> request,
                     const std::function<Task<void>(WebSocket)>& handler, ServerState& server);

}  // namespace quorvanel::http::detail
