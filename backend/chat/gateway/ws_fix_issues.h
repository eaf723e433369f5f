// backend/chat/gateway/ws_fix_issues.h: the chat socket's `fix_issues` action: the issues
// selected in a window are routed to one execute-now fix task (route_issue_fix, on the pool),
// the window learns the result (`issue_fix_routed`), the issues are bound to the window
// ("executing", action "execute"), and when no fix run holds the project the fix queue starts:
// the engine's issue-fix run, its events bridged into the window for as long as it lasts
// (`window_id` and `origin` "harness" added). A fix queue that fails rolls its issues back.
//
// Threads: the event loop; the store work on the worker pool; the bridge's listener runs on
// the emitting thread and hands each event to the loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;

http::Task<void> chat_ws_fix_issues(std::shared_ptr<ChatSocket> s, nlohmann::ordered_json payload);

}  // namespace quorvanel
