// backend/agents/runtime_events/schema.h: the neutral form of tool calls, tool results and token
// usage that every runner puts into its events, whichever agent tool reported them.
//
// The three agent tools name tools and count tokens each their own way; the adapters
// (adapters.h) map a tool's raw record into these records, and the runner puts the record's
// event data (to_emit_data) into a `tool_call`, `tool_result` or `agent_usage` event.
//
// Threads: any thread (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel::runtime_events {

// The semantic kind of a tool. No rule produces kWeb today; it is kept for the tools that
// will report it.
enum class ToolKind { kShell, kRead, kWrite, kEdit, kSearch, kMcp, kWeb, kUnknown };

// "shell", "read", "write", "edit", "search", "mcp", "web", "unknown".
std::string_view tool_kind_text(ToolKind kind);
// The display name of a kind ("Bash", "Read", ...); nullopt for kUnknown, whose display name
// classify_tool decides case by case.
std::optional<std::string_view> kind_display_name(ToolKind kind);

struct NormalizedToolCall {
  std::optional<std::string> id;        // the tool's call id (Codex has none)
  std::string provider;                 // "claude", "codex" or "gemini"
  ToolKind kind = ToolKind::kUnknown;
  std::string display_name;
  std::optional<std::string> raw_name;  // none when the tool gave an empty name
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  std::string input_summary;
};

struct NormalizedToolResult {
  std::optional<std::string> id;  // the id of the call it answers
  std::string provider;
  std::string status;             // "success", "error", or what the tool reported
  std::string result;             // at most the first 500 characters of the output
};

struct NormalizedUsage {
  std::string provider;
  int64_t input_tokens = 0;           // input not read from the cache
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t reasoning_output_tokens = 0;  // counted into neither the total nor the cost
};

// Most characters of a tool's output a result carries.
inline constexpr size_t kToolResultChars = 500;

// The event data, keys in this order:
//   call:   id, provider, kind, display_name, raw_name, input_summary, name, input, tool_use_id
//   result: id, provider, status, result, tool_use_id
//   usage:  provider, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,
//           reasoning_output_tokens
// (`name` and `tool_use_id` repeat the display name and the id for older readers.)
nlohmann::ordered_json to_emit_data(const NormalizedToolCall& call);
nlohmann::ordered_json to_emit_data(const NormalizedToolResult& result);
nlohmann::ordered_json to_emit_data(const NormalizedUsage& usage);

// (kind, display name) of a raw tool name: empty -> (unknown, "工具调用"); "mcp__server__tool"
// -> (mcp, "MCP server.tool"), "mcp__rest" -> (mcp, "MCP rest"); a name of the tool table
// (any case) -> its kind and the kind's display name; anything else -> (unknown, the name).
std::pair<ToolKind, std::string> classify_tool(std::string_view raw_name);

// One short line describing a call's input (lengths in characters):
//   shell: "命令: " + the first 80 of `command`; read, write, edit: "文件: " + `file_path`,
//   else `path`; mcp: server + " → " + tool; search: "搜索: " + the first 60 of `pattern`, else
//   `query`; web and unknown: the input as one-line JSON, its first 100. Empty text when the
//   field is missing.
std::string generate_input_summary(ToolKind kind, const nlohmann::ordered_json& input);

// Whole numbers of raw records: a number (fractions cut towards zero) or a text of digits;
// anything else (absent, null, false, other text) is 0.
int64_t _to_int(const nlohmann::ordered_json& value);
// The first of `keys`, in order, whose value converts to a non-zero number; 0 when none does.
int64_t _first_int(const nlohmann::ordered_json& record, std::initializer_list<std::string_view> keys);
// Input that was not read from the cache: max(total - max(cached, 0), 0).
int64_t _split_openai_input_tokens(int64_t total_input, int64_t cached_input);

}  // namespace quorvanel::runtime_events
