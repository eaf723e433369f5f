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

bool cli_is_error_result(const oj& line) {
  const oj& api_ms = runner_field(line, "duration_api_ms");
  return cli_true(runner_field(line, "is_error")) && api_ms.is_number() && api_ms.get<double>() == 0;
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
  if (type.empty()) type = "api_error";
  if (message.empty()) message = "Unknown error";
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
