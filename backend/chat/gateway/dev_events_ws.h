// backend/chat/gateway/dev_events_ws.h: the development event push socket of the chat gateway.
//
//   WS /ws/{project_id}   read   {type "status", data <run status or "idle">}, then the project's
//                                replay cache in order, then every new event of the engine
//
// The development view follows a project's run through it. The socket checks its peer before
// the handshake, registers its listener with the development engine (orchestrator()) before it
// queues the status and the replay, so that no event emitted meanwhile is lost (one may arrive
// twice), and then sends its queue in order; only its send loop writes to the socket. Events of
// executions started from a chat window (is_chat_inline_event) are not sent. The listener hands
// each event to the socket's queue on the event loop (directly there, posted from any other
// thread); the queue holds at most DEV_EVENTS_QUEUE_LIMIT events, and a socket whose queue
// would grow past it is closed with 1013, so that the client reconnects and catches up from the
// replay. The queue is sent at the client's pace (the send loop waits while the connection's
// send queue is half full), so a replay larger than that send queue still arrives whole. Client frames are read and dropped, so that a closed socket is noticed at once and its
// listener removed.
//
// Its path has one free segment after "/ws/": it is mounted after every other socket of that
// form (the task box's "/ws/tasks").
//
// Threads: the main thread builds the routers; the handler runs on the event loop; the
// listener may be called on any thread.
#pragma once

#include <cstddef>

#include "backend/http/router.h"

namespace quorvanel {

// Events a push socket holds for sending (posted from other threads, or waiting on the loop).
inline constexpr size_t DEV_EVENTS_QUEUE_LIMIT = 4096;

// The push socket alone.
http::Router dev_events_ws_router();

// The chat gateway's socket router: the chat sockets (chat_ws_router), then the push socket.
http::Router chat_gateway_ws_router();

}  // namespace quorvanel
