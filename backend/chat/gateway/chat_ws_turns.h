// backend/chat/gateway/chat_ws_turns.h: the road of one user message on a chat socket, from the decoded
// frame to the moment the text reaches the window's agent: window choice, context history
// items, queueing behind a running turn, the "/image" commands (the image API turn runs in the
// project's "product" task slot), the full message with attachments and mentions, the hidden
// chat-memory block, the resume choice and the budget check, the stored user message, and the
// send task that starts, restarts or interrupts the window's runner.
//
// Threads: the event loop; every file read or write and every runner start, send and stop
// runs on the worker pool and is awaited.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;

// The system prompt builder of a chat module (a fixed short text for a module without one).
std::function<std::string(const std::filesystem::path&, bool)> chat_module_system_prompt(std::string_view module);

// Handles one user message frame (a frame without a known action that has `message`).
http::Task<void> handle_user_message(std::shared_ptr<ChatSocket> socket, nlohmann::ordered_json frame);

}  // namespace quorvanel
