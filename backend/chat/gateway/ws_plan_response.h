// backend/chat/gateway/ws_plan_response.h: the answers to plan questions on a chat socket.
//
// The client action `plan_response` answers the window's open plan question (ws_plan.h): the
// answer either continues planning (the window's plan runner, restored when it is gone, is
// sent the choice), or, once the user approves the final execution, restarts the window's
// runner in normal mode with a visible summary of the plan conversation, or hands an approved
// issue plan to controlled execution (PlanExecutionHooks).
//
// Threads: the event loop. Registry and file work runs on the worker pool and is awaited.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;

// The client action `plan_response` (window_id, choice, question_id, optional intent,
// native, issue_ids).
http::Task<void> handle_plan_response(std::shared_ptr<ChatSocket> socket, nlohmann::ordered_json payload);

// Stops the window's plan-mode runner and starts a normal one that continues from a visible
// summary of the conversation, then sends it `prompt`; `source` names the caller in the
// `agent_start` that announces it.
http::Task<void> _restart_plan_runner_and_execute(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                                  std::string prompt, std::string source);

// The hand-off of an approved issue plan to controlled execution.
struct PlanExecutionRequest {
  std::string window_id;
  std::string message;
  std::string source_message_id;
  std::string target_queue = "issue";
  std::string execution_mode = "inline";
  std::vector<std::string> issue_ids;
  bool runtime_validation = false;
  std::string route_label;
};
// What the gateway takes from the execution side: a process-wide record
// (backend/utils/process_object.h). `execute` answers whether the execution started; without
// it every hand-off is refused and the window is told so (PLAN_EXECUTION_UNAVAILABLE_TEXT).
struct PlanExecutionHooks {
  std::function<http::Task<bool>(std::shared_ptr<ChatSocket> socket, PlanExecutionRequest request)> execute;
};
inline constexpr std::string_view PLAN_EXECUTION_UNAVAILABLE_TEXT = "受控执行暂不可用，已确认的 Issue 方案未能交给执行";

}  // namespace quorvanel
