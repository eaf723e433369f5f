/*
 * Turns the raw records of Claude Code, Codex and Gemini into one neutral form. A runner gets its
 * adapter from get_runtime_event_adapter and hands it raw JSON; tool calls from the three tools go
 * through make_call, which classifies the name and writes the summary, while results are cut to a
 * common length. Usage is brought to one meaning, input without cached tokens, by subtracting the
 * cache where the tool counts it in. Missing fields read as null instead of throwing, and a record
 * that is no object gives nullopt.
 */
#include "backend/agents/runtime_events/adapters.h"

#include <nlohmann/json.hpp>

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::runtime_events {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger runtime_events_log{"runtime_events"};

// Returns a reference into `record` or to a shared null, so the record must outlive the use of the
// result.
const oj& field_of(const oj& record, std::string_view key) {
  static const oj kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// Python's truth of a value (null, false, 0, "", [] and {} are false).
bool truthy(const oj& value) { return json_truthy(value); }

// The first truthy value of `keys`, else null.
const oj& first_truthy(const oj& record, std::initializer_list<std::string_view> keys) {
  // Empty strings and zeros are passed over like missing keys, so an empty `file_path` still lets
  // a filled `path` through.
  static const oj kNull;
  for (auto key : keys)
    if (const oj& v = field_of(record, key); truthy(v)) return v;
  return kNull;
}

// A value as text: strings as they are, null as empty, anything else as one-line JSON.
std::string as_text(const oj& value) { return json_text(value); }

// Numeric ids become text, so 7 gives "7"; only null or a missing field gives no id. An empty
// string stays an id.
std::optional<std::string> optional_id(const oj& value) {
  if (value.is_null()) return std::nullopt;
  return as_text(value);
}

// The cut goes through utf8_prefix so that it does not split a multi-byte character.
std::string result_prefix(const oj& value) { return std::string(utf8_prefix(as_text(value), kToolResultChars)); }

// The common end of the tool call mappings. The kind has to be set before the summary is made,
// since it decides which input fields the summary reads.
NormalizedToolCall make_call(std::string provider, std::optional<std::string> id, const std::string& name,
                             oj input) {
  NormalizedToolCall call;
  call.id = std::move(id);
  call.provider = std::move(provider);
  auto [kind, display] = classify_tool(name);
  call.kind = kind;
  call.display_name = std::move(display);
  // A nameless call keeps `raw_name` unset, which tells it apart from a call whose tool is merely
  // unknown.
  if (!name.empty()) call.raw_name = name;
  // Consumers can rely on `input` being an object: an array, string or null is replaced by {}.
  call.input = input.is_object() ? std::move(input) : oj::object();
  call.input_summary = generate_input_summary(call.kind, call.input);
  return call;
}

}  // namespace

// ---- Claude Code ----

std::optional<NormalizedToolCall> ClaudeRuntimeEventAdapter::normalize_tool_call(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  return make_call(provider, optional_id(field_of(raw, "id")), as_text(field_of(raw, "name")),
                   field_of(raw, "input"));
}

std::optional<NormalizedToolResult> ClaudeRuntimeEventAdapter::normalize_tool_result(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  NormalizedToolResult result;
  result.id = optional_id(field_of(raw, "tool_use_id"));
  result.provider = provider;
  const oj& is_error = field_of(raw, "is_error");
  // Only a literal true marks an error; a missing flag, null or the string "true" counts as
  // success.
  result.status = is_error.is_boolean() && is_error.get<bool>() ? "error" : "success";
  const oj& content = field_of(raw, "content");
  std::string text;
  // Content comes either as a list of blocks or as a plain value. From a list only the text blocks
  // are kept, one per line: text "a", an image, text "b" gives "a\nb".
  if (content.is_array()) {
    bool first = true;
    for (const auto& block : content) {
      if (!block.is_object() || text_field(block, "type") != "text") continue;
      // The flag, not an empty `text`, decides on the newline, so an empty first block still keeps
      // its line.
      if (!first) text += "\n";
      text += as_text(field_of(block, "text"));
      first = false;
    }
  } else {
    text = as_text(content);
  }
  result.result = utf8_prefix(text, kToolResultChars);
  return result;
}

std::optional<NormalizedUsage> ClaudeRuntimeEventAdapter::normalize_usage(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  NormalizedUsage usage;
  usage.provider = provider;
  // No subtraction here, unlike in the other two adapters: this count already excludes the cache,
  // and taking it off again would report too little.
  usage.input_tokens = _to_int(field_of(raw, "input_tokens"));
  usage.output_tokens = _to_int(field_of(raw, "output_tokens"));
  usage.cache_read_tokens = _to_int(field_of(raw, "cache_read_input_tokens"));
  usage.cache_creation_tokens = _to_int(field_of(raw, "cache_creation_input_tokens"));
  // Cache counts alone do not make a report here; input or output must be non-zero.
  if (usage.input_tokens == 0 && usage.output_tokens == 0) return std::nullopt;
  return usage;
}

// ---- Codex ----

std::optional<NormalizedToolCall> CodexRuntimeEventAdapter::normalize_tool_call(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  std::string item_type = as_text(field_of(raw, "item_type"));
  // The tool numbers its items ("item_3"); a call's item.started and item.completed share it.
  const std::optional<std::string> id = optional_id(field_of(raw, "id"));
  if (item_type == "command_execution") {
    const oj& command = field_of(raw, "command");
    // Only the command goes into the input, not the item's other fields such as its output or exit
    // code. A null command becomes "", which leaves the summary empty.
    NormalizedToolCall call = make_call(provider, id, item_type, oj{{"command", command.is_null() ? oj("") : command}});
    return call;
  }
  if (item_type == "file_read" || item_type == "file_write" || item_type == "file_edit") {
    // Either spelling of the path ends up under `file_path`, the key that the summary tries first.
    const oj& path = first_truthy(raw, {"file_path", "path"});
    return make_call(provider, id, item_type, oj{{"file_path", path.is_null() ? oj("") : path}});
  }
  // Other item types pass the whole flattened item on as input, `item_type` and `id` included.
  return make_call(provider, id, item_type, raw);
}

std::optional<NormalizedToolResult> CodexRuntimeEventAdapter::normalize_tool_result(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  NormalizedToolResult result;
  result.provider = provider;
  result.id = optional_id(field_of(raw, "id"));
  if (as_text(field_of(raw, "item_type")) == "command_execution") {
    const oj& code = field_of(raw, "exit_code");
    // Success needs a numeric exit code equal to 0. A missing or null code, as well as a code sent
    // as text, gives "error".
    result.status = code.is_number() && code.get<double>() == 0 ? "success" : "error";
    result.result = result_prefix(field_of(raw, "aggregated_output"));
  } else {
    // Items other than commands are reported as successful whatever they hold, as no status field
    // is read for them.
    result.status = "success";
    result.result = result_prefix(first_truthy(raw, {"content", "text"}));
  }
  return result;
}

std::optional<NormalizedUsage> CodexRuntimeEventAdapter::normalize_usage(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  NormalizedUsage usage;
  usage.provider = provider;
  int64_t total_input = _to_int(field_of(raw, "input_tokens"));
  usage.cache_read_tokens = _to_int(field_of(raw, "cached_input_tokens"));
  // Cached tokens are taken out of the total: 1000 input with 300 cached gives 700 input and 300
  // cache read, so adding the two does not count the cache twice.
  usage.input_tokens = _split_openai_input_tokens(total_input, usage.cache_read_tokens);
  usage.output_tokens = _to_int(field_of(raw, "output_tokens"));
  usage.reasoning_output_tokens = _to_int(field_of(raw, "reasoning_output_tokens"));
  // The cache is checked too, because a fully cached input, 300 of 300, leaves 0 here and would
  // otherwise be dropped when there is no output.
  if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0) return std::nullopt;
  return usage;
}

// ---- Gemini ----

std::optional<NormalizedToolCall> GeminiRuntimeEventAdapter::normalize_tool_call(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  // For the name, the id and the input alike, the order of the keys is the order of preference.
  std::string name = as_text(first_truthy(raw, {"tool_name", "name", "tool"}));
  const oj& id = first_truthy(raw, {"tool_id", "id"});
  return make_call(provider, optional_id(id), name, first_truthy(raw, {"parameters", "input", "args"}));
}

std::optional<NormalizedToolResult> GeminiRuntimeEventAdapter::normalize_tool_result(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  NormalizedToolResult result;
  result.id = optional_id(first_truthy(raw, {"tool_id", "id"}));
  result.provider = provider;
  const oj& status = field_of(raw, "status");
  // The tool's own status text goes through unchanged, so values other than "success" and "error"
  // can appear; "unknown" is used only when there is none.
  result.status = status.is_null() ? "unknown" : as_text(status);
  result.result = result_prefix(first_truthy(raw, {"output", "result"}));
  return result;
}

std::optional<NormalizedUsage> GeminiRuntimeEventAdapter::normalize_usage(const oj& raw) const {
  if (!raw.is_object()) return std::nullopt;
  // A `usage` line carries its counts itself; a `turn_complete` line under `usage`.
  const oj& nested = field_of(raw, "usage");
  // A `usage` that is not an object is ignored and the counts are looked for in the record itself.
  const oj& counts = nested.is_object() ? nested : raw;
  NormalizedUsage usage;
  usage.provider = provider;
  // _first_int takes the first non-zero count, so a key present with 0 does not hide a later
  // spelling that has the number.
  int64_t total_input =
      _first_int(counts, {"promptTokenCount", "prompt_tokens", "prompt_token_count", "input_tokens"});
  usage.output_tokens =
      _first_int(counts, {"candidatesTokenCount", "completion_tokens", "candidates_token_count", "output_tokens"});
  usage.cache_read_tokens = _first_int(counts, {"cachedContentTokenCount", "cache_read_tokens", "cacheReadTokens",
                                                "cached_tokens", "cache_read_input_tokens"});
  usage.input_tokens = _split_openai_input_tokens(total_input, usage.cache_read_tokens);
  if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0) return std::nullopt;
  return usage;
}

// ---- Null ----

std::optional<NormalizedToolCall> NullRuntimeEventAdapter::normalize_tool_call(const oj& raw) const {
  // field_of copes with a raw value that is no object, so logging the type works for any input.
  runtime_events_log()->warn("NullAdapter: 无法归一化 tool_call，provider 未注册: {}",
                             as_text(field_of(raw, "type")));
  return std::nullopt;
}

std::optional<NormalizedToolResult> NullRuntimeEventAdapter::normalize_tool_result(const oj&) const {
  runtime_events_log()->warn("NullAdapter: 无法归一化 tool_result，provider 未注册");
  return std::nullopt;
}

std::optional<NormalizedUsage> NullRuntimeEventAdapter::normalize_usage(const oj&) const {
  runtime_events_log()->warn("NullAdapter: 无法归一化 usage，provider 未注册");
  return std::nullopt;
}

const RuntimeEventAdapter& get_runtime_event_adapter(std::string_view provider_type) {
  // Made once, never destroyed: runners on any thread may hold them until the process ends.
  static const auto* claude = new ClaudeRuntimeEventAdapter();
  static const auto* anthropic = new ClaudeRuntimeEventAdapter();
  static const auto* codex = new CodexRuntimeEventAdapter();
  static const auto* openai = new CodexRuntimeEventAdapter();
  static const auto* gemini = new GeminiRuntimeEventAdapter();
  static const auto* null_adapter = new NullRuntimeEventAdapter();
  // The lower-case copy is used only for matching; the warning below shows the name as the caller
  // wrote it.
  std::string key = to_lower(provider_type);
  if (key == "claude") return *claude;
  if (key == "anthropic") return *anthropic;
  if (key == "codex") return *codex;
  if (key == "openai") return *openai;
  if (key == "gemini") return *gemini;
  runtime_events_log()->warn("未知 provider '{}'，使用 NullAdapter（事件将被丢弃）", std::string(provider_type));
  return *null_adapter;
}

}  // namespace quorvanel::runtime_events
