// backend/projects/task_queue_log_bridge.h: the progress of long jobs as log lines of their
// task-box task.
//
// Jobs pass make_task_queue_event_handler(task id) as the `on_event` of their runner or
// structured CLI call. Each event is normalised into a line {level, message, data}, mirrored
// into the backend log (with secrets masked: see secret_mask.h) and appended to the task on
// the event loop. Events the bridge produces: "task_log" {level, message, data}, "tool_call"
// {name, tool_use_id, input}, "tool_result" {tool_use_id, is_error, content}.
//
// Threads: any thread. The bridge keeps no state: normalising and logging run on the calling
// thread, the append is queued onto the loop (never awaited), so one task's lines keep the
// order their events arrived in. Before start-up binds the loop the lines are dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvanel {

using TaskEventCallback = std::function<void(const nlohmann::ordered_json& event)>;

// A callback that hands every event to append_event_to_task_threadsafe with the task id.
TaskEventCallback make_task_queue_event_handler(std::string task_id);

// Normalises the event and, when it gives a line, logs "[task_box] task_id=... message=...
// data=..." (the data as one-line JSON cut to 800 characters; error for "error" and
// "fatal", warning for "warn" and "warning", debug for "debug", info otherwise) and queues
// append_task_log of the task box. Never throws, never waits.
void append_event_to_task_threadsafe(const std::string& task_id, const nlohmann::ordered_json& event) noexcept;

// Hands {"type": "task_log", "data": {level, message, data or {}}} to the callback; nothing
// without one; an exception of the callback is only logged (debug).
void emit_task_log(const TaskEventCallback& callback, const std::string& level, const std::string& message,
                   const nlohmann::ordered_json& data);
void emit_task_log(const TaskEventCallback& callback, const std::string& level, const std::string& message);

// The raw-text result of a structured CLI call: output that held no JSON messages.
struct CliRawTextResult {
  std::string text;
};

// Turns what a structured CLI call produced into events for the callback (nothing without
// one). A raw-text result gives one warning line "AI 输出非标准 JSON，进入结构化提取兜底" with
// {raw_preview: its first 500 characters}; a value that is no list one debug line
// "AI 返回类型: " + its kind (dict, str, int, float, bool, NoneType); a list of messages:
// assistant text as "AI 输出: " lines and tool uses as "tool_call", tool results of user
// messages as "tool_result", and the result message as "AI 结构化调用完成" (info) or
// "AI 结构化调用失败" (error) with {duration_ms, cost_usd, subtype}.
void emit_cli_json_schema_events(const CliRawTextResult& raw, const TaskEventCallback& callback);
void emit_cli_json_schema_events(const nlohmann::ordered_json& result, const TaskEventCallback& callback);

// The task log line {level, message, data} of a runner or bridge event, or nullopt for
// events that make none (empty messages, unknown types).
std::optional<nlohmann::ordered_json> normalize_task_log_event(const nlohmann::ordered_json& event);

}  // namespace quorvanel
