// backend/agents/detail/cli_stream_lines.h: reading and writing the Claude Code tool's
// stream-JSON lines, shared by the runner's one-shot, persistent and interactive modes.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/detail/runner_parts.h"

namespace quorvanel {

inline constexpr const char* kCliStoppedByUserText = "\n\n[用户已停止执行]";
inline constexpr const char* kCliEmptyErrorResultText = "CLI API 请求失败（可能是 API 密钥耗尽或代理服务不可用）";
inline constexpr const char* kCliPermissionEventText =
    "CLI 权限跳过未生效，所有写操作被拒绝。请检查 Claude Code CLI 版本或权限配置。";
inline constexpr const char* kCliPermissionErrorText =
    "CLI 权限跳过未生效（--dangerously-skip-permissions），所有写操作被拒绝，请升级 Claude Code CLI 或检查权限配置";
inline constexpr int kCliMaxPermissionDenials = 5;

bool cli_true(const nlohmann::ordered_json& value);
// A tool result's content: its text, or the texts of its "text" blocks joined by newlines.
std::string cli_result_text(const nlohmann::ordered_json& content);
// "requires approval" or "haven't granted" in a tool result.
bool cli_is_permission_denial(const std::string& text);
// An error result: `is_error` true (the tool's running `duration_api_ms` says nothing about
// it: a vendor's refusal after answered requests has API time too). After an interrupt the
// tool ends the cut turn with `is_error` true as well (subtype "error_during_execution", its
// one error an "[ede_diagnostic] ..." line), and without API time when it cut the process's
// first request while that still streamed: then only a result that carries a vendor error
// (`api_error_status`, or an API error's text) is one.
bool cli_is_error_result(const nlohmann::ordered_json& line, bool after_interrupt = false);
// The model error of an error result: a request the vendor refused (`api_error_status`, else a
// status in the text, of vendor_status_error_type "invalid_request") is "invalid_request" with
// the vendor's message; anything else the classified text (an unrecognised one of a known
// status takes that status's type); `detail` the result text (else its `errors`, else
// `empty_text`).
CLIAPIError cli_error_of_result(const nlohmann::ordered_json& line, bool retried_by_tool,
                                std::string_view empty_text = kCliEmptyErrorResultText);
// The assistant line the tool makes of a failed request (its `error`, or
// `is_api_error_message`): its text is the error, no reply.
bool cli_is_api_error_message(const nlohmann::ordered_json& line);
// The text of a "stream_event" line that adds text to the reply (a text delta); none for any
// other line.
std::optional<std::string> cli_text_delta(const nlohmann::ordered_json& line);
// The "api_retry" event data of the tool's retry notice (a system line of subtype
// "api_retry"): `attempt`, `max_retries`, `retry_delay_ms`, `retry_in` (seconds),
// `error_status`, `error_type` and `message`.
nlohmann::ordered_json cli_api_retry_data(const nlohmann::ordered_json& line);

// The model error of a non-zero exit with error output: the output's own type and message
// when it is a JSON object, else the classified ones; `detail` as given.
CLIAPIError cli_error_from_output(const std::string& output, std::string detail);
// (type, message) of an "error" line: the `error` object's `type` (else `code`) and `message`
// (else `error`); a non-object `error` gives the line's `code` and the error as text; a line
// without a type gets the classified type and message of its message ("Unknown error" for
// none).
std::pair<std::string, std::string> cli_error_line_fields(const nlohmann::ordered_json& line);

// One input line for the tool: the value as one-line JSON with every non-ASCII character
// escaped, and a newline.
std::string cli_input_line(const nlohmann::ordered_json& value);
// A user message line; with a non-empty `parent_tool_use_id`, the answer to that question.
nlohmann::ordered_json cli_user_line(const nlohmann::ordered_json& content,
                                     const std::optional<std::string>& parent_tool_use_id = std::nullopt);

}  // namespace quorvanel
