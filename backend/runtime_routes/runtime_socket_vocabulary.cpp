#include "backend/runtime_routes/runtime_socket_vocabulary.h"

#include <algorithm>
#include <array>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;

const NamedLogger runtime_vocabulary_log{"runtime_socket"};

constexpr std::array<std::string_view, 23> kReplayableRuntimeTypes = {
    "runtime_log",
    "generate_config_started",
    "generate_config_completed",
    "build_and_start_started",
    "build_and_start_completed",
    "start_started",
    "start_completed",
    "cancelled",
    "error",
    "operation_cancelled",
    "session_build_queued",
    "session_build_started",
    "session_build_progress",
    "session_starting",
    "session_started",
    "session_build_completed",
    "session_flash_log",
    "session_serial_log",
    "session_error",
    "runtime_verification_start",
    "runtime_verification_passed",
    "runtime_verification_warning",
    "runtime_verification_failed",
};

constexpr size_t kToolSummaryLimit = 220;

std::string vocabulary_text(const ojson& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A value of an event's data as the retry line shows it: a number as a number, a text as it is.
std::string retry_field(const ojson& data, const char* key, const std::string& fallback) {
  if (!data.is_object()) return fallback;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

ojson log_line(std::string line) { return ojson{{"type", "runtime_log"}, {"data", {{"line", std::move(line)}}}}; }

// The summary of a tool call's input.
std::string tool_summary(const ojson& data, const std::string& tool) {
  std::string summary = vocabulary_text(data, "input_summary");
  if (summary.empty()) {
    auto input = data.is_object() ? data.find("input") : data.end();
    if (input != data.end() && input->is_object()) {
      const std::string command = vocabulary_text(*input, "command");
      const std::string file = vocabulary_text(*input, "file_path");
      const std::string path = vocabulary_text(*input, "path");
      if (tool == "Bash" && !command.empty()) summary = "命令: " + command;
      else if (!file.empty()) summary = "文件: " + file;
      else if (!path.empty()) summary = "文件: " + path;
      else if (!input->empty()) {
        auto first = input->begin();
        summary = first.key() + ": " + (first->is_string() ? first->get<std::string>() : first->dump());
      }
    }
  }
  std::replace(summary.begin(), summary.end(), '\n', ' ');
  std::replace(summary.begin(), summary.end(), '\r', ' ');
  summary = trim(summary);
  if (utf8_length(summary) > kToolSummaryLimit) summary = std::string(utf8_prefix(summary, kToolSummaryLimit - 3)) + "...";
  return summary;
}

}  // namespace

std::optional<ojson> get_project_by_id(const std::string& project_id) {
  // The registry's own lookup (a damaged registry raises, a missing one is empty); a null
  // record counts as none.
  std::optional<ojson> record = project_data::get_project(project_id);
  if (record && record->is_null()) return std::nullopt;
  return record;
}

bool is_replayable_runtime_type(std::string_view type) {
  return std::find(kReplayableRuntimeTypes.begin(), kReplayableRuntimeTypes.end(), type) != kReplayableRuntimeTypes.end();
}

std::string runtime_tool_line(const ojson& data) {
  std::string tool;
  for (const char* key : {"display_name", "name", "raw_name"}) {
    tool = vocabulary_text(data, key);
    if (!tool.empty()) break;
  }
  if (tool.empty()) tool = "unknown";
  const std::string summary = tool_summary(data, tool);
  return "[工具调用] " + tool + (summary.empty() ? std::string() : " · " + summary);
}

std::optional<ojson> runtime_event_filter(const ojson& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string type = vocabulary_text(event, "type");
  const ojson data = event.contains("data") && event["data"].is_object() ? event["data"] : ojson::object();
  if (type == "agent_text") return log_line(vocabulary_text(data, "text"));
  if (type == "agent_start" || type == "session_start") return log_line("[runtime-docker] Agent 已启动");
  if (type == "api_retry") {
    std::string message = vocabulary_text(data, "message");
    if (message.empty()) message = "API 错误";
    return log_line("⚠️  " + message + "，" + retry_field(data, "retry_in", "0") + "s 后重试 (" +
                    retry_field(data, "attempt", "0") + "/" + retry_field(data, "max_retries", "5") + ")...");
  }
  if (type == "tool_call") return log_line(runtime_tool_line(data));
  if (type == "error") return ojson{{"type", "error"}, {"data", {{"message", vocabulary_text(data, "message")}}}};
  return std::nullopt;
}

RuntimeOutbox::RuntimeOutbox(std::string project_id, http::WebSocket own)
    : project_id_(std::move(project_id)), own_(std::move(own)) {
  if (const auth::TokenInfo* token = auth::request_token(own_.request())) caller_ = std::make_shared<const auth::TokenInfo>(*token);
}

void RuntimeOutbox::send(const std::string& type, ojson data) const {
  ojson message = ojson::object();
  message["type"] = type;
  message["data"] = std::move(data);
  CLITaskManager& slots = cli_task_manager();
  std::optional<http::WebSocket> bound = slots.attached_websocket(project_id_, RUNTIME_TASK_TYPE);
  const http::WebSocket& target = bound ? *bound : own_;
  bool delivered = false;
  if (!target.closed()) delivered = target.send_text(dump_compact(message));
  if (!delivered) {
    runtime_vocabulary_log()->debug("runtime socket of {} took no {} message", project_id_, type);
    if (bound) slots.detach_websocket(project_id_, RUNTIME_TASK_TYPE, target);
  }
  if (is_replayable_runtime_type(type)) slots.cache_event(project_id_, RUNTIME_TASK_TYPE, std::move(message));
}

void RuntimeOutbox::error(const std::string& message) const { send("error", ojson{{"message", message}}); }

}  // namespace quorvanel
