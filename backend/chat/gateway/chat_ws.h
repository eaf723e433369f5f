// backend/chat/gateway/chat_ws.h: the chat sockets of the chat modules.
//
// One socket per open chat view carries every window of its module: the client lists,
// creates, switches, renames and deletes windows, pages through a conversation and sends
// user messages as JSON actions ({action, ...}); the server answers with {type, data}
// messages and forwards the window runners' events, each with the window's id. Windows,
// conversations and runners belong to the window manager and outlive sockets; a socket's
// own state (pending turns, queued messages, snapshots) goes with it.
//
//   /ws/product/{project_id}       module product
//   /ws/assistant/{project_id}     module qa
//   /ws/issue-chat/{project_id}    module issue_chat
//   /ws/testing-chat/{project_id}  module testing_chat
//   /ws/uat-chat/{project_id}      module uat_chat
//
// Every socket checks its peer before the handshake (local, or a token of scope "operate").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/router.h"

namespace quorvanel {

// Messages of a conversation a window view carries.
inline constexpr int INITIAL_CONVERSATION_LIMIT = 20;
// The largest client frame handled; a larger one (up to the socket's own limit) is refused
// with an error and the socket goes on.
inline constexpr size_t MAX_WS_MESSAGE_BYTES = 10485760;

// The refusal text of a frame of `bytes` bytes: "消息过大（<KB> KB），最大允许 10 MB".
std::string oversized_frame_text(size_t bytes);

// The five chat sockets.
http::Router chat_ws_router();

}  // namespace quorvanel
