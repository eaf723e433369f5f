// backend/chat/gateway/ws_execute_now.h: a chat window hands its request to controlled execution:
// the client action `execute_now` and the approved issue plan (PlanExecutionHooks, ws_plan_response.h).
//
// Execute now checks that no execution of the project would run beside it (the slots of
// chat_inline_conflicting_slots, first running one named in the refusal), runs the runtime
// preflight when a runtime validation is asked, writes the task (enqueue_chat_execute_now, on
// the pool), tells the window (`chat_execute_routed`, the queued `harness_event`, an
// `issue_update` per issue) and starts the run:
//   - inline (the default): the task runs in the project's chat slot of its queue
//     (chat_inline_slot), the engine's coder on a thread of its own and the post-coder
//     pipeline after it, then the validation tasks its validation plan queued; every event of
//     the run carries the slot's execution scope, so the engine keeps it out of agent.log and
//     the replay buffer and the development push socket never sends it; the window sees them
//     through the harness bridge (ws_harness_bridge.h). The run ends with the coder's summary
//     as an assistant message and `agent_end` "harness_complete"; the agent's process is gone
//     on every way out (a cancel of the slot reaches the coder's runner, which is bound to it);
//   - queued: the engine's issue-fix run (bridged into the window) or resume_coding.
// A second inline execution of a busy slot leaves its task in the list.
//
// Threads: the event loop; file work on the worker pool, the coder on a thread of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/chat/gateway/ws_plan_response.h"
#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;

// The slot and execution scope of an inline run of a queue: "issue" -> "chat-inline-issue" /
// "issue_chat_inline", "chat" -> "chat-inline" / "chat_inline", anything else ->
// "chat-inline-feature" / "feature_chat_inline".
struct ChatInlineSlot {
  std::string slot;
  std::string scope;
};
ChatInlineSlot chat_inline_slot(std::string_view target_queue);
// The slots whose running task blocks an inline execution of the queue, in the order checked.
const std::vector<std::string>& chat_inline_conflicting_slots(std::string_view target_queue);

// The queued message: "[coder] <label>已启动 Coder 执行（<kind>，执行任务 <id>[，Issue：a, b]），执行完成
// 后进入 StageGate 验证。"; the kind "Issue 修复" (issue), "聊天执行" (chat) or "开发".
std::string chat_execute_queued_message(std::string_view route_label, std::string_view target_queue,
                                        std::string_view task_id, const std::vector<std::string>& issue_ids);

inline constexpr const char* EXECUTE_NOW_BUSY_TEXT =
    "当前已有执行任务在运行，不能再次立即执行；请等待完成或先停止当前执行。";
inline constexpr const char* EXECUTE_NOW_PREFLIGHT_TEXT = "运行时预检失败，无法执行 E2E。";

struct ChatExecuteNowRequest {
  std::string window_id;
  std::string message;
  std::string message_id;
  std::string target_queue;
  std::string execution_mode = "inline";
  std::vector<std::string> issue_ids;
  bool runtime_validation = false;
  std::string route_label;
  nlohmann::ordered_json deliberation_source = nlohmann::ordered_json::object();
};
// Runs once the task is queued (before an inline run starts, after a queued one started), with
// the queued record.
using ChatExecuteNowHook = std::function<http::Task<void>(std::shared_ptr<ChatSocket>, nlohmann::ordered_json record)>;

// Execute now (see the file comment); the queued record, or nothing when it was refused (the
// window was told why).
http::Task<std::optional<nlohmann::ordered_json>> chat_execute_now(std::shared_ptr<ChatSocket> socket,
                                                                   ChatExecuteNowRequest request,
                                                                   ChatExecuteNowHook hook = {});

// The client action `execute_now` (window_id, message, message_id, client_message_id,
// target_queue, execution_mode, issue_ids, runtime_validation, deliberation_source): route
// label "聊天立即执行", and the user's message stored in the window's conversation.
http::Task<void> chat_ws_execute_now(std::shared_ptr<ChatSocket> socket, nlohmann::ordered_json payload);

// The hand-off of approved issue plans to execute now (service_wiring fills it).
PlanExecutionHooks chat_plan_execution_hooks();

}  // namespace quorvanel
