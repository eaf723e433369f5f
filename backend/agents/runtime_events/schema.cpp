/*
 * Holds the rules behind the neutral records: which kind a raw tool name has, how an input is
 * summed up in a short line, how loosely typed counts become integers, and how records are written
 * as JSON for emitting. Adapters classify a name first, then make the summary from the resulting
 * kind, and finally to_emit_data lays the finished record out. The functions share only a constant
 * table. Unknown names and unusable counts are not errors: they give the unknown kind and 0.
 */
#include "backend/agents/runtime_events/schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::runtime_events {
namespace {

using oj = nlohmann::ordered_json;

// One row of the lookup table. `name` must be lower case, as classify_tool compares it with the
// lowered raw name.
struct ToolNameRow {
  std::string_view name;
  ToolKind kind;
};

// The lower-case raw tool names of the three agent tools and their kinds.
constexpr std::array<ToolNameRow, 31> kToolKindMap = {{
    {"bash", ToolKind::kShell},          {"shell", ToolKind::kShell},
    {"terminal", ToolKind::kShell},      {"run_shell_command", ToolKind::kShell},
    {"command_execution", ToolKind::kShell}, {"execute_command", ToolKind::kShell},
    {"read", ToolKind::kRead},           {"read_file", ToolKind::kRead},
    {"readfile", ToolKind::kRead},       {"cat", ToolKind::kRead},
    {"file_read", ToolKind::kRead},      {"write", ToolKind::kWrite},
    {"write_file", ToolKind::kWrite},    {"writefile", ToolKind::kWrite},
    {"create_file", ToolKind::kWrite},   {"file_write", ToolKind::kWrite},
    {"edit", ToolKind::kEdit},           {"edit_file", ToolKind::kEdit},
    {"editfile", ToolKind::kEdit},       {"patch", ToolKind::kEdit},
    {"patch_file", ToolKind::kEdit},     {"replace", ToolKind::kEdit},
    {"file_edit", ToolKind::kEdit},      {"grep", ToolKind::kSearch},
    {"glob", ToolKind::kSearch},         {"search", ToolKind::kSearch},
    {"search_file", ToolKind::kSearch},  {"search_files", ToolKind::kSearch},
    {"find", ToolKind::kSearch},         {"find_files", ToolKind::kSearch},
    {"list_dir", ToolKind::kSearch},
}};

}  // namespace

// The switch names every kind and has no default, so a compiler can warn when a new kind is added
// but not handled here.
std::string_view tool_kind_text(ToolKind kind) {
  switch (kind) {
    case ToolKind::kShell: return "shell";
    case ToolKind::kRead: return "read";
    case ToolKind::kWrite: return "write";
    case ToolKind::kEdit: return "edit";
    case ToolKind::kSearch: return "search";
    case ToolKind::kMcp: return "mcp";
    case ToolKind::kWeb: return "web";
    case ToolKind::kUnknown: break;
  }
  return "unknown";
}

// The unknown kind has no name of its own, since classify_tool shows the raw tool name instead.
// All kinds used in kToolKindMap need one, because the result is dereferenced there without a
// check.
std::optional<std::string_view> kind_display_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::kShell: return "Bash";
    case ToolKind::kRead: return "Read";
    case ToolKind::kWrite: return "Write";
    case ToolKind::kEdit: return "Edit";
    case ToolKind::kSearch: return "Search";
    case ToolKind::kMcp: return "MCP";
    case ToolKind::kWeb: return "Web";
    case ToolKind::kUnknown: break;
  }
  return std::nullopt;
}

// The id is written under both `id` and `tool_use_id`, and the display name under both
// `display_name` and `name`; a change to one has to reach its twin. ordered_json keeps the keys in
// the order they are set here.
oj to_emit_data(const NormalizedToolCall& call) {
  oj data = oj::object();
  data["id"] = json_or_null<oj>(call.id);
  data["provider"] = call.provider;
  data["kind"] = tool_kind_text(call.kind);
  data["display_name"] = call.display_name;
  data["raw_name"] = json_or_null<oj>(call.raw_name);
  data["input_summary"] = call.input_summary;
  data["name"] = call.display_name;
  data["input"] = call.input;
  data["tool_use_id"] = json_or_null<oj>(call.id);
  return data;
}

oj to_emit_data(const NormalizedToolResult& result) {
  oj data = oj::object();
  data["id"] = json_or_null<oj>(result.id);
  data["provider"] = result.provider;
  data["status"] = result.status;
  data["result"] = result.result;
  // The same doubled id as in a call, so a reader can match result and call by either key.
  data["tool_use_id"] = json_or_null<oj>(result.id);
  return data;
}

oj to_emit_data(const NormalizedUsage& usage) {
  oj data = oj::object();
  data["provider"] = usage.provider;
  data["input_tokens"] = usage.input_tokens;
  data["output_tokens"] = usage.output_tokens;
  data["cache_read_tokens"] = usage.cache_read_tokens;
  data["cache_creation_tokens"] = usage.cache_creation_tokens;
  data["reasoning_output_tokens"] = usage.reasoning_output_tokens;
  return data;
}

std::pair<ToolKind, std::string> classify_tool(std::string_view raw_name) {
  if (raw_name.empty()) return {ToolKind::kUnknown, "工具调用"};
  constexpr std::string_view kMcpPrefix = "mcp__";
  // Tested on the raw name before lowering, so the prefix must be in lower case and the server and
  // tool names keep their spelling.
  if (raw_name.substr(0, kMcpPrefix.size()) == kMcpPrefix) {
    std::string_view rest = raw_name.substr(kMcpPrefix.size());
    // Split at the first "__" only: "mcp__files__read__all" gives "MCP files.read__all", and
    // "mcp__files" without a second part gives "MCP files".
    auto split = rest.find("__");
    if (split != std::string_view::npos)
      return {ToolKind::kMcp, "MCP " + std::string(rest.substr(0, split)) + "." +
                                  std::string(rest.substr(split + 2))};
    return {ToolKind::kMcp, "MCP " + std::string(rest)};
  }
  std::string lower = to_lower(raw_name);
  // Whole names are compared, not parts: "Bash" matches "bash" and becomes shell, while
  // "bash_tool" matches no row and comes back as unknown under its own name.
  for (const auto& row : kToolKindMap)
    if (row.name == lower) return {row.kind, std::string(*kind_display_name(row.kind))};
  return {ToolKind::kUnknown, std::string(raw_name)};
}

// Known kinds show just the field that matters and give an empty text when it is missing; they do
// not fall back to JSON. Only the web and unknown kinds reach the end, where the whole input is
// shown as JSON cut to 100.
std::string generate_input_summary(ToolKind kind, const nlohmann::ordered_json& input) {
  switch (kind) {
    case ToolKind::kShell: {
      std::string command = text_field(input, "command");
      return command.empty() ? std::string() : "命令: " + std::string(utf8_prefix(command, 80));
    }
    case ToolKind::kRead:
    case ToolKind::kWrite:
    case ToolKind::kEdit: {
      // Paths are shown in full, unlike commands and patterns, which are cut.
      std::string path = text_field(input, "file_path");
      if (path.empty()) path = text_field(input, "path");
      return path.empty() ? std::string() : "文件: " + path;
    }
    case ToolKind::kMcp: {
      // Server and tool are read from the input's own fields, not from the "mcp__" name.
      std::string server = text_field(input, "server");
      return server.empty() ? std::string() : server + " → " + text_field(input, "tool");
    }
    case ToolKind::kSearch: {
      std::string pattern = text_field(input, "pattern");
      if (pattern.empty()) pattern = text_field(input, "query");
      return pattern.empty() ? std::string() : "搜索: " + std::string(utf8_prefix(pattern, 60));
    }
    case ToolKind::kWeb:
    case ToolKind::kUnknown: break;
  }
  return std::string(utf8_prefix(dump_line(input), 100));
}

// Never reports a bad value: null, arrays, objects and text that is no whole number all count as
// 0, so a caller cannot tell these from a real zero.
int64_t _to_int(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }
  if (value.is_number_float()) {
    // Fractions are cut towards zero, 3.9 to 3 and -3.9 to -3. The bound lies just under 2^63,
    // about 9.223e18, because casting a double outside the int64_t range is undefined; such
    // values, infinities and NaN give 0.
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string text = trim(value.get_ref<const std::string&>());
    std::string_view digits = text;
    bool negative = false;
    // One leading sign is taken off, so " -42 " is trimmed, read as 42 and negated. "12.5" gives 0
    // because of the point.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Eighteen digits are at most 999999999999999999, which fits in int64_t, so stoll cannot
    // overflow. Longer texts give 0, even when leading zeros make them long.
    if (!all_digits(digits) || digits.size() > 18) return 0;
    int64_t n = std::stoll(std::string(digits));
    return negative ? -n : n;
  }
  return 0;
}

int64_t _first_int(const nlohmann::ordered_json& record, std::initializer_list<std::string_view> keys) {
  if (!record.is_object()) return 0;
  for (std::string_view key : keys) {
    auto it = record.find(key);
    if (it == record.end()) continue;
    // Zero means "keep looking": {"prompt_tokens": 0, "input_tokens": 12} gives 12 when both keys
    // are asked for in that order. The final 0 therefore covers both no key and only zeros.
    if (int64_t n = _to_int(*it); n != 0) return n;
  }
  return 0;
}

int64_t _split_openai_input_tokens(int64_t total_input, int64_t cached_input) {
  // The inner max keeps a negative cache count from raising the input, the outer one keeps the
  // result from going below 0: 1000 with 300 cached gives 700, 200 with 300 cached gives 0.
  return std::max<int64_t>(total_input - std::max<int64_t>(cached_input, 0), 0);
}

}  // namespace quorvanel::runtime_events
