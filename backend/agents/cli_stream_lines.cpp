#include "backend/agents/detail/cli_stream_lines.h"

#include "backend/agents/detail/runner_parts.h"

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {
using oj = nlohmann::ordered_json;
}  // namespace

bool cli_true(const oj& value) { return value.is_boolean() && value.get<bool>(); }

std::string cli_result_text(const oj& content) {
  if (!content.is_array()) return content.is_string() ? content.get<std::string>() : std::string();
  std::string text;
  bool first = true;
  for (const auto& block : content) {
    if (!block.is_object() || text_field(block, "type") != "text") continue;
    if (!first) text += "\n";
    text += text_field(block, "text");
    first = false;
  }
  return text;
}

bool cli_is_permission_denial(const std::string& text) {
  return text.find("requires approval") != std::string::npos || text.find("haven't granted") != std::string::npos;
}

namespace {

// The vendor's error in a result line: its status, or a result or error text that is an API
// error (the tool's own diagnostics of a cut turn left out).
bool cli_result_has_vendor_error(const oj& line) {
  if (runner_field(line, "api_error_status").is_number_integer()) return true;
  std::vector<std::string> texts = {json_text(runner_field(line, "result"))};
  if (const oj& list = runner_field(line, "errors"); list.is_array())
    for (const auto& e : list) texts.push_back(json_text(e));
  for (const std::string& text : texts) {
    if (trim(text).empty() || text.rfind("[ede_diagnostic]", 0) == 0) continue;
    if (to_lower(text).find("api error") != std::string::npos) return true;
    if (_classify_api_error(text).first != "unknown_error") return true;
  }
  return false;
}

}  // namespace

bool cli_is_error_result(const oj& line, bool after_interrupt) {
  if (!cli_true(runner_field(line, "is_error"))) return false;
  if (!after_interrupt) return true;
  return cli_result_has_vendor_error(line);
}

CLIAPIError cli_error_of_result(const oj& line, bool retried_by_tool, std::string_view empty_text) {
  std::string text = json_text(runner_field(line, "result"));
  if (trim(text).empty())
    if (const oj& list = runner_field(line, "errors"); list.is_array())
      for (const auto& e : list) text += (text.empty() ? "" : " ") + json_text(e);
  if (trim(text).empty()) text = empty_text;
  const oj& reported = runner_field(line, "api_error_status");
  const int status = reported.is_number_integer() ? reported.get<int>() : vendor_error_status(text);
  const std::optional<std::string> status_type = vendor_status_error_type(status);
  if (status_type == "invalid_request")
    return CLIAPIError("invalid_request", invalid_request_message(status, vendor_error_message(text)), text, 0,
                       retried_by_tool);
  auto [type, message] = _classify_api_error(text);
  if (type == "unknown_error" && status_type) type = *status_type;
  return CLIAPIError(type, message, text, 0, retried_by_tool);
}

bool cli_is_api_error_message(const oj& line) {
  const oj& error = runner_field(line, "error");
  return cli_true(runner_field(line, "is_api_error_message")) || (error.is_string() && !error.get<std::string>().empty()) ||
         error.is_object();
}

std::optional<std::string> cli_text_delta(const oj& line) {
  if (text_field(line, "type") != "stream_event") return std::nullopt;
  const oj& event = runner_field(line, "event");
  if (text_field(event, "type") != "content_block_delta") return std::nullopt;
  const oj& delta = runner_field(event, "delta");
  if (text_field(delta, "type") != "text_delta") return std::nullopt;
  return text_field(delta, "text");
}

oj cli_api_retry_data(const oj& line) {
  const oj& status_value = runner_field(line, "error_status");
  const int status = status_value.is_number_integer() ? status_value.get<int>() : 0;
  const oj& delay = runner_field(line, "retry_delay_ms");
  const std::string error = json_text(runner_field(line, "error"));
  std::string type = vendor_status_error_type(status).value_or("");
  if (type.empty()) type = error.empty() ? "upstream_error" : _classify_api_error(error).first;
  oj data = oj::object();
  data["error_type"] = type;
  data["message"] = status ? "模型 API 请求失败（" + std::to_string(status) + "），CLI 正在自动重试"
                           : std::string("模型 API 请求失败，CLI 正在自动重试");
  data["attempt"] = runner_field(line, "attempt");
  data["max_retries"] = runner_field(line, "max_retries");
  data["retry_delay_ms"] = delay;
  data["retry_in"] = delay.is_number() ? delay.get<double>() / 1000.0 : 0.0;
  data["error_status"] = status ? oj(status) : oj(nullptr);
  if (!error.empty()) data["detail"] = error;
  return data;
}

CLIAPIError cli_error_from_output(const std::string& output, std::string detail) {
  auto [classified_type, classified_message] = _classify_api_error(output);
  auto parsed = parse_ordered_json(trim(output));
  if (!parsed || !parsed->is_object()) return CLIAPIError(classified_type, classified_message, std::move(detail));
  const oj& error = runner_field(*parsed, "error");
  std::string type = text_field(*parsed, "type");
  if (type.empty()) type = text_field(error, "type");
  if (type.empty()) type = classified_type;
  std::string message = text_field(*parsed, "message");
  if (message.empty()) message = text_field(error, "message");
  if (message.empty()) message = utf8_prefix(output, 200);
  return CLIAPIError(type, message, std::move(detail));
}

std::pair<std::string, std::string> cli_error_line_fields(const oj& line) {
  const oj& error = runner_field(line, "error");
  std::string type, message;
  if (error.is_object()) {
    type = json_text(runner_field(error, "type"));
    if (type.empty()) type = json_text(runner_field(error, "code"));
    message = json_text(runner_field(error, "message"));
    if (message.empty()) message = json_text(runner_field(error, "error"));
  } else {
    type = json_text(runner_field(line, "code"));
    message = json_text(error);
  }
  if (message.empty()) message = "Unknown error";
  if (type.empty()) return _classify_api_error(message);
  return {type, message};
}

std::string cli_input_line(const oj& value) { return dump_line_ascii(value) + "\n"; }

oj cli_user_line(const oj& content, const std::optional<std::string>& parent_tool_use_id) {
  oj line = oj::object();
  line["type"] = "user";
  line["session_id"] = "";
  line["message"] = oj{{"role", "user"}, {"content", content}};
  line["parent_tool_use_id"] =
      parent_tool_use_id && !parent_tool_use_id->empty() ? oj(*parent_tool_use_id) : oj(nullptr);
  return line;
}

}  // namespace quorvanel
