/*
 * Turns events from AI runs into log lines of a task. One half builds events: emit_task_log and
 * the emit_cli_json_schema_events overloads walk a result and hand each event to a callback. The
 * other half consumes them: the callback made by make_task_queue_event_handler normalizes an event
 * to level, message and data, mirrors it to the process log with secrets masked, and passes it to
 * the task box. Exceptions stop at the callback and at the append, so a logging failure does not
 * break the run being logged.
 */
#include "backend/projects/task_queue_log_bridge.h"

#include <nlohmann/json.hpp>

#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/secret_mask.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

// Limits given to utf8_prefix: this one for AI text in a message, the next for each bulky data
// field and the raw preview, the last for the data part of a mirrored line.
constexpr size_t kBridgeTextChars = 300;
constexpr size_t kBridgeCompactChars = 500;
constexpr size_t kBridgeMirrorChars = 800;

const NamedLogger bridge_log{"task_queue_log_bridge"};

// Gives null for a missing key and for a value that is no object, so calls can be nested: looking
// up `content` in a missing `message` is simply null.
ordered_json bridge_field(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? ordered_json(nullptr) : *it;
}

// A value as text the way a message shows it ("" for null).
std::string bridge_text(const ordered_json& value) { return json_text(value); }

// Shortens the four fields that can grow large and copies the rest unchanged. Whatever its type,
// such a field becomes a string of one-line JSON: "abc" turns into text that includes its quotes,
// and an object cut at the limit may no longer parse.
ordered_json bridge_compact(const ordered_json& data) {
  ordered_json out = data;
  for (const char* key : {"input", "output", "result", "content"}) {
    auto it = out.find(key);
    if (it == out.end()) continue;
    *it = std::string(utf8_prefix(dump_line(*it), kBridgeCompactChars));
  }
  return out;
}

ordered_json bridge_line(std::string level, std::string message, ordered_json data) {
  ordered_json line;
  line["level"] = std::move(level);
  line["message"] = std::move(message);
  // Readers of the line can rely on `data` being an object; null, lists and plain values are
  // replaced by {}.
  line["data"] = data.is_object() ? std::move(data) : ordered_json::object();
  return line;
}

ordered_json bridge_event(const char* type, ordered_json data) {
  ordered_json event;
  event["type"] = type;
  event["data"] = std::move(data);
  return event;
}

// A throwing callback costs one event. The loops that walk a result go on with the next block.
void bridge_deliver(const TaskEventCallback& callback, const ordered_json& event) {
  try {
    callback(event);
  } catch (const std::exception& e) {
    bridge_log()->debug("a task event callback failed: {}", e.what());
  } catch (...) {
    bridge_log()->debug("a task event callback failed");
  }
}

void bridge_text_line(const TaskEventCallback& callback, const ordered_json& text) {
  if (!text.is_string()) return;
  std::string trimmed = trim(text.get<std::string>());
  if (trimmed.empty()) return;
  emit_task_log(callback, "info", "AI 输出: " + std::string(utf8_prefix(trimmed, kBridgeTextChars)));
}

// Names a JSON type as Python does. Its caller handles arrays beforehand, so the default branch is
// a fallback.
const char* bridge_kind_name(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::object: return "dict";
    case ordered_json::value_t::string: return "str";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::null: return "NoneType";
    default: return "list";
  }
}

// Writes one line to the process log. Masking runs over the assembled text, so it covers the
// message as well as the data. The level is compared in lower case, and an unknown one is logged
// as info.
void bridge_mirror(const std::string& task_id, const ordered_json& line) {
  std::string level = to_lower(text_field(line, "level"));
  std::string data(utf8_prefix(dump_line(bridge_field(line, "data")), kBridgeMirrorChars));
  std::string text =
      mask_secrets("[task_box] task_id=" + task_id + " message=" + text_field(line, "message") + " data=" + data);
  auto log = bridge_log();
  if (level == "error" || level == "fatal") log->error("{}", text);
  else if (level == "warn" || level == "warning") log->warn("{}", text);
  else if (level == "debug") log->debug("{}", text);
  else log->info("{}", text);
}

}  // namespace

// Maps an event to {level, message, data}, or to nullopt when there is nothing to show: an unknown
// type, a blank message or text, or a phase change without a phase. Events other than task_log
// have a fixed level, which is debug for tool results and info for the rest.
std::optional<ordered_json> normalize_task_log_event(const ordered_json& event) {
  std::string type = text_field(event, "type");
  ordered_json data = bridge_field(event, "data");
  // Events with missing or odd data are treated as having none, so the lookups and bridge_compact
  // below can expect an object.
  if (!data.is_object()) data = ordered_json::object();
  if (type == "task_log") {
    std::string message = trim(bridge_text(bridge_field(data, "message")));
    if (message.empty()) return std::nullopt;
    // The sender's level is kept as written; an absent or empty one becomes info.
    std::string level = bridge_text(bridge_field(data, "level"));
    return bridge_line(level.empty() ? "info" : level, message, bridge_field(data, "data"));
  }
  if (type == "agent_start") return bridge_line("info", "AI 开始执行", bridge_compact(data));
  if (type == "agent_end") return bridge_line("info", "AI 执行完成", bridge_compact(data));
  if (type == "agent_text") {
    std::string text = trim(bridge_text(bridge_field(data, "text")));
    // `content` is used when `text` is blank: text "  " with content "hi" gives "AI 输出: hi".
    if (text.empty()) text = trim(bridge_text(bridge_field(data, "content")));
    if (text.empty()) return std::nullopt;
    return bridge_line("info", "AI 输出: " + std::string(utf8_prefix(text, kBridgeTextChars)), ordered_json::object());
  }
  if (type == "tool_call") {
    // Tries `name`, then `tool`, then the literal word tool, so the message is never left without
    // a name.
    std::string name = bridge_text(bridge_field(data, "name"));
    if (name.empty()) name = bridge_text(bridge_field(data, "tool"));
    if (name.empty()) name = "tool";
    return bridge_line("info", "调用工具: " + name, bridge_compact(data));
  }
  if (type == "tool_result") return bridge_line("debug", "工具返回", bridge_compact(data));
  if (type == "phase_change") {
    std::string phase = bridge_text(bridge_field(data, "phase"));
    if (phase.empty()) return std::nullopt;
    return bridge_line("info", "阶段: " + phase, bridge_compact(data));
  }
  return std::nullopt;
}

// The mirror line is written on the calling thread, and the append is handed to the box through
// run_threadsafe. Events that normalize to nothing leave no trace in either place. The result of
// the hand-over is dropped, so callers do not learn whether the line was stored.
void append_event_to_task_threadsafe(const std::string& task_id, const ordered_json& event) noexcept {
  try {
    auto line = normalize_task_log_event(event);
    if (!line) return;
    bridge_mirror(task_id, *line);
    std::string level = text_field(*line, "level");
    std::string message = text_field(*line, "message");
    ordered_json data = (*line)["data"];
    (void)task_queue().run_threadsafe([task_id, level, message, data](TaskQueueManager& box) {
      box.append_task_log(task_id, level, message, data);
    });
  } catch (const std::exception& e) {
    // Logging can throw too, and an exception leaving a noexcept function would end the process.
    try {
      bridge_log()->debug("task log line of {} not appended: {}", task_id, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// The handler owns its copy of the id, so it may outlive the string it was made from.
TaskEventCallback make_task_queue_event_handler(std::string task_id) {
  return [task_id = std::move(task_id)](const ordered_json& event) { append_event_to_task_threadsafe(task_id, event); };
}

// Does nothing for an empty callback. Null data becomes {}; other values go into the event as they
// are and are checked when the event is normalized.
void emit_task_log(const TaskEventCallback& callback, const std::string& level, const std::string& message,
                   const ordered_json& data) {
  if (!callback) return;
  ordered_json payload;
  payload["level"] = level;
  payload["message"] = message;
  payload["data"] = data.is_null() ? ordered_json::object() : data;
  bridge_deliver(callback, bridge_event("task_log", std::move(payload)));
}

void emit_task_log(const TaskEventCallback& callback, const std::string& level, const std::string& message) {
  emit_task_log(callback, level, message, ordered_json::object());
}

// Used when the result is plain text: one warning with the start of that text, and no events for
// single messages.
void emit_cli_json_schema_events(const CliRawTextResult& raw, const TaskEventCallback& callback) {
  if (!callback) return;
  ordered_json data;
  data["raw_preview"] = std::string(utf8_prefix(raw.text, kBridgeCompactChars));
  emit_task_log(callback, "warning", "AI 输出非标准 JSON，进入结构化提取兜底", data);
}

// Walks a list of messages in order and emits events for assistant text, tool calls, tool results
// and the final result. Other message types and entries that are no objects are skipped. A result
// that is no list gives one debug line naming its type.
void emit_cli_json_schema_events(const ordered_json& result, const TaskEventCallback& callback) {
  if (!callback) return;
  if (!result.is_array()) {
    emit_task_log(callback, "debug", std::string("AI 返回类型: ") + bridge_kind_name(result));
    return;
  }
  for (const auto& message : result) {
    if (!message.is_object()) continue;
    std::string type = text_field(message, "type");
    if (type == "assistant") {
      ordered_json content = bridge_field(bridge_field(message, "message"), "content");
      // Assistant content is either one string or a list of blocks; blocks other than text and
      // tool_use are passed over.
      if (content.is_string()) {
        bridge_text_line(callback, content);
      } else if (content.is_array()) {
        for (const auto& block : content) {
          std::string kind = text_field(block, "type");
          if (kind == "text") {
            bridge_text_line(callback, bridge_field(block, "text"));
          } else if (kind == "tool_use") {
            ordered_json data;
            std::string name = bridge_text(bridge_field(block, "name"));
            data["name"] = name.empty() ? "tool" : name;
            data["tool_use_id"] = bridge_field(block, "id");
            data["input"] = bridge_field(block, "input");
            bridge_deliver(callback, bridge_event("tool_call", std::move(data)));
          }
        }
      }
    } else if (type == "user") {
      ordered_json content = bridge_field(bridge_field(message, "message"), "content");
      // Plain text from the user is not logged; tool results arrive as blocks in a list.
      if (!content.is_array()) continue;
      for (const auto& block : content) {
        if (text_field(block, "type") != "tool_result") continue;
        ordered_json data;
        data["tool_use_id"] = bridge_field(block, "tool_use_id");
        data["is_error"] = bridge_field(block, "is_error");
        data["content"] = bridge_field(block, "content");
        bridge_deliver(callback, bridge_event("tool_result", std::move(data)));
      }
    } else if (type == "result") {
      ordered_json is_error = bridge_field(message, "is_error");
      // A real boolean true is needed to count as failed. A missing or null is_error, or the
      // string "true", is reported as completed.
      bool failed = is_error.is_boolean() && is_error.get<bool>();
      ordered_json data;
      // Figures absent from the message are stored as null, so the three keys are present in each
      // such line.
      data["duration_ms"] = bridge_field(message, "duration_ms");
      data["cost_usd"] = bridge_field(message, "total_cost_usd");
      data["subtype"] = bridge_field(message, "subtype");
      emit_task_log(callback, failed ? "error" : "info", failed ? "AI 结构化调用失败" : "AI 结构化调用完成", data);
    }
  }
}

}  // namespace quorvanel
