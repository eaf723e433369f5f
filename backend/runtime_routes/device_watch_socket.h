// backend/runtime_routes/device_watch_socket.h: the device socket `/ws/runtime/{project_id}/devices`,
// served from the runtime ws_router (runtime_ws_routes.cpp).
//
// Access: a loopback peer or a bearer token of scope read (else the handshake is refused).
// An unknown project gets {"type": "error", "data": {"message": "项目不存在"}} and is closed.
// Otherwise the socket joins the project's device watcher session, one poll cycle runs at
// once, and from then on it receives the session's `device_change` messages (device_watcher.h).
// A frame {"action": "refresh"} runs one more cycle; every other frame is ignored. A cycle of
// its own that fails (a damaged run plan) ends the socket; leaving removes it from the session.
//
// Threads: the event loop.
#pragma once

#include "backend/http/task.h"
#include "backend/http/websocket.h"

namespace quorvanel {

http::Task<void> runtime_device_websocket(http::WebSocket ws);

}  // namespace quorvanel
