// backend/agents/runner_event.h: the record every agent runner hands to its `on_event`.
//
// A RunnerEvent carries the event type, its data (always an object) and where it comes
// from: the trace id of the emitting thread, the session, the chat window, the task type,
// the runner mode and the runner ("cli_runner", "codex_runner", "gemini_runner"). to_json()
// gives exactly these eight keys, the form the usage store, the task slots and the sockets
// take.
//
// Threads: any thread (a value type).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace quorvanel {

// The event types of the runners, in the order of the catalogue. "result" comes from the
// Codex and Gemini runners only; subclasses may emit more types of their own.
inline constexpr std::array<std::string_view, 19> RUNNER_EVENT_TYPES = {
    "agent_start",    "process_spawned", "turn_start",        "agent_text",  "tool_call",
    "tool_result",    "agent_usage",     "agent_stats",       "system_message", "error",
    "stderr_summary", "process_exited",  "provider_fallback", "api_retry",   "turn_complete",
    "plan_question",  "plan_start",      "plan_end",          "result",
};

struct RunnerEvent {
  std::string type;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  std::string trace_id = "-";
  std::string session_id = "-";
  std::string window_id = "-";
  std::string task_type = "unknown";
  std::string runner_mode = "oneshot";
  std::string source = "cli_runner";

  // {type, data, trace_id, session_id, window_id, task_type, runner_mode, source}.
  nlohmann::ordered_json to_json() const;
};

// Receives every event of a runner, on the thread that emits it.
using RunnerEventCallback = std::function<void(const RunnerEvent&)>;
// Polled to stop a run; true asks the runner to stop.
using StopCallback = std::function<bool()>;

}  // namespace quorvanel
