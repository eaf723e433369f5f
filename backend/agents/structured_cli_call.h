// backend/agents/structured_cli_call.h: one answer of a model in a fixed JSON shape, through
// one print-mode run of the Claude Code tool with a JSON schema.
//
// _run_cli_json_schema starts `claude --print --output-format stream-json --json-schema ...`
// in the project folder (a process group of its own, the runner's environment and settings
// file), writes the user message to its standard input from a thread of its own, reads the
// output lines and answers the result's `structured_output` with a cost record. When the
// output holds no usable answer, the text the run produced goes to the extraction fallback:
// one model call through the vendor API client, dispatched by the provider instance's type.
//
//   StructuredCallOptions o{.should_stop = stop, .project_id = id, .on_event = emit};
//   StructuredCallResult r = _run_cli_json_schema(dir, system, message, schema, o);
//   r.output;     // the object the schema asked for
//   r.cost;       // {input_tokens, output_tokens, total_cost_usd, model}
//
// Bounds: the schema and a system prompt up to STRUCTURED_CALL_ARG_LIMIT bytes go on the
// command line; a longer system prompt goes in a private file (--system-prompt-file), a longer
// schema is refused. The whole run has a time-out; a stop or the time-out sends SIGTERM to the
// group and SIGKILL after the grace, and the child is reaped before the call returns. Output
// lines, the messages kept and the error output are bounded.
//
// Events reach `on_event` through the task log bridge of the task box, which lies above the
// runners: start-up hands it in through StructuredCallHooks (backend/app/service_wiring.cpp).
// Without hooks the call sends no events.
//
// Threads: _run_cli_json_schema and _extract_json_via_llm block (child process, HTTP): any
// thread but the event loop. run_cli_json_schema is awaited on the event loop and runs the
// call on a thread of its own. `on_event` and `should_stop` are called from the call's threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

using StructuredEventCallback = std::function<void(const nlohmann::ordered_json& event)>;

// What the call takes from the task log bridge: a process-wide record
// (backend/utils/process_object.h).
struct StructuredCallHooks {
  // emit_task_log: one progress line {level, message, data}.
  std::function<void(const StructuredEventCallback&, const std::string& level, const std::string& message,
                     const nlohmann::ordered_json& data)>
      emit_log;
  // emit_cli_json_schema_events for one output message (a list of one) ...
  std::function<void(const nlohmann::ordered_json& messages, const StructuredEventCallback&)> emit_messages;
  // ... and for the raw-text outcome.
  std::function<void(const std::string& raw_text, const StructuredEventCallback&)> emit_raw;
};

// The call was stopped by `should_stop`.
class StructuredCallCancelled : public std::runtime_error {
 public:
  StructuredCallCancelled() : std::runtime_error("已取消") {}
};

// The tools a read-only structured run refuses ("--disallowedTools").
inline constexpr const char* READ_ONLY_DISALLOWED_TOOLS = "Bash,Write,Edit,MultiEdit,NotebookEdit";

// The longest schema or system prompt passed as one command-line argument (the kernel refuses
// a single argument over 128 KiB).
inline constexpr size_t STRUCTURED_CALL_ARG_LIMIT = 100 * 1024;
// The most output messages kept of one run, and the most bytes of raw output text.
inline constexpr size_t STRUCTURED_CALL_MAX_MESSAGES = 20000;
inline constexpr size_t STRUCTURED_CALL_MAX_RAW_BYTES = 4u * 1024u * 1024u;

struct StructuredCallOptions {
  std::optional<std::string> provider_instance_id;
  std::function<bool()> should_stop;  // may be empty
  std::string project_id;             // "" when none
  StructuredEventCallback on_event;   // may be empty
  // The run may read the project but neither change it nor run commands: permissions are not
  // bypassed and the writing and command tools are refused (READ_ONLY_DISALLOWED_TOOLS).
  bool read_only = false;
  // The whole run, from the start to the exit.
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
  // Between SIGTERM and SIGKILL of a stopped or timed-out run.
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // The watchdog's stop check; a heartbeat line after every fifth.
  std::chrono::milliseconds watchdog_interval{std::chrono::seconds(3)};
  // The extraction fallback: waits after failed attempts 1 to 4 (five attempts), and the
  // vendor client's own retries within one attempt.
  std::vector<std::chrono::milliseconds> fallback_waits{std::chrono::seconds(5), std::chrono::seconds(10),
                                                        std::chrono::seconds(15), std::chrono::seconds(20)};
  std::vector<std::chrono::milliseconds> fallback_client_retries{std::chrono::seconds(1), std::chrono::seconds(2)};
  // How a fallback wait is spent (tests); default: sleeps, ending early when should_stop says so.
  std::function<void(std::chrono::milliseconds)> wait;
};

struct StructuredCallResult {
  nlohmann::ordered_json output;  // a non-empty object
  // {input_tokens, output_tokens, total_cost_usd, model}; model "fallback" (counts 0) when the
  // answer came from the extraction fallback.
  nlohmann::ordered_json cost;
};

// The run (see the file comment). Throws StructuredCallCancelled, CLINotFoundError when the
// tool is missing, and std::runtime_error with the texts:
//   "CLI 无输出 (exit N): " + start of the error output; "CLI 失败且无可提取内容 (exit N)";
//   "CLI 输出异常且 LLM fallback 提取失败"; "CLI 返回列表中未找到 type=result 消息，共 N 条";
//   "CLI 未返回 structured_output，result keys: [...]"; "AI 结构化调用超时 (N 秒)";
//   "JSON schema 过长 (N 字节)，无法通过命令行传递".
StructuredCallResult _run_cli_json_schema(const std::filesystem::path& project_dir, const std::string& system_prompt,
                                          const std::string& user_message, const nlohmann::ordered_json& schema,
                                          const StructuredCallOptions& options = {});

// The same, awaited on the event loop; the run goes on a thread of its own.
http::Task<StructuredCallResult> run_cli_json_schema(std::filesystem::path project_dir, std::string system_prompt,
                                                     std::string user_message, nlohmann::ordered_json schema,
                                                     StructuredCallOptions options = {});

// The extraction fallback: the instance (given, else the selected one) asked to extract the
// schema's data from the first 8000 characters of `raw_text`; up to five attempts. Nothing
// without an instance, its record, a key or a model, or after the fifth failure. Blocks.
std::optional<nlohmann::ordered_json> _extract_json_via_llm(const std::string& raw_text,
                                                            const nlohmann::ordered_json& schema,
                                                            const StructuredCallOptions& options);

// The text of all assistant text blocks (or text contents) and non-blank result texts,
// joined by "\n".
std::string _extract_assistant_text(const nlohmann::ordered_json& messages);

// Adds input_tokens, output_tokens and total_cost_usd of `add` to `running` (missing or null
// counts as 0), takes its model when not empty; answers `running`.
nlohmann::ordered_json& _merge_cost_info(nlohmann::ordered_json& running, const nlohmann::ordered_json& add);

// A cost record with zero counts and `model`.
nlohmann::ordered_json structured_cost_record(const std::string& model = "");

}  // namespace quorvanel
