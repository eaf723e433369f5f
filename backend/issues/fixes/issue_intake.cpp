#include "backend/issues/fixes/issue_intake.h"

#include <algorithm>

#include "backend/foundation/settings/project_config.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
using ojson = nlohmann::ordered_json;

namespace {

// A field as trimmed text: absent or null read as "", other values as one-line JSON.
std::string intake_text(const ojson& record, const char* key) { return trim(json_text_at(record, key)); }

ojson intake_string_enum(std::span<const std::string_view> values) {
  ojson list = ojson::array();
  for (auto v : values) list.push_back(std::string(v));
  return ojson{{"type", "string"}, {"enum", list}};
}

}  // namespace

ojson issue_intake_schema() {
  const ojson text = {{"type", "string"}};
  ojson issue_properties = ojson::object();
  issue_properties["title"] = text;
  issue_properties["description"] = text;
  issue_properties["category"] = intake_string_enum(INTAKE_CATEGORIES);
  issue_properties["severity"] = intake_string_enum(INTAKE_SEVERITIES);
  issue_properties["reproduction_steps"] = {{"type", "array"}, {"items", text}};
  for (const char* key : {"expected_result", "actual_result", "impact_scope", "fix_suggestion",
                          "validation_suggestion", "issue_code"})
    issue_properties[key] = text;
  ojson issue = ojson::object();
  issue["type"] = "object";
  issue["properties"] = issue_properties;
  issue["required"] = {"title",         "description",     "category",       "severity",
                       "reproduction_steps", "expected_result", "actual_result", "fix_suggestion",
                       "validation_suggestion"};
  issue["additionalProperties"] = false;
  ojson schema = ojson::object();
  schema["type"] = "object";
  schema["properties"] = ojson::object();
  schema["properties"]["issues"] = {{"type", "array"}, {"items", issue}};
  schema["properties"]["summary"] = text;
  schema["required"] = {"issues"};
  schema["additionalProperties"] = false;
  return schema;
}

std::string intake_one_of(const ojson& value, std::span<const std::string_view> allowed, std::string_view fallback) {
  const std::string v = to_lower(trim(json_text(value)));
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : std::string(fallback);
}

ojson normalize_intake_issue(const ojson& raw) {
  std::string title(utf8_prefix(intake_text(raw, "title"), ISSUE_INTAKE_MAX_TITLE_CHARS));
  if (title.empty()) title = "待修复问题";
  std::string description = intake_text(raw, "description");
  if (description.empty()) description = title;
  ojson steps = ojson::array();
  if (auto it = raw.find("reproduction_steps"); it != raw.end() && it->is_array())
    for (const auto& step : *it)
      if (std::string s = trim(json_text(step)); !s.empty()) steps.push_back(s);
  if (steps.empty()) steps.push_back("根据来源内容复现该问题");
  const ojson none;
  ojson out = ojson::object();
  out["title"] = title;
  out["description"] = description;
  out["category"] = intake_one_of(raw.value("category", none), INTAKE_CATEGORIES, "other");
  out["severity"] = intake_one_of(raw.value("severity", none), INTAKE_SEVERITIES, "warning");
  out["reproduction_steps"] = steps;
  for (const char* key : {"expected_result", "actual_result", "impact_scope", "fix_suggestion", "validation_suggestion"})
    out[key] = intake_text(raw, key);
  out["issue_code"] = to_lower(intake_text(raw, "issue_code"));
  return out;
}

ojson normalize_intake_output(const ojson& output) {
  auto issues = output.is_object() ? output.find("issues") : output.end();
  if (!output.is_object() || issues == output.end() || !issues->is_array() || issues->empty())
    throw std::runtime_error("AI 未拆解出问题任务");
  ojson out = ojson::array();
  for (const auto& item : *issues)
    if (item.is_object()) out.push_back(normalize_intake_issue(item));
  return out;
}

std::string issue_intake_user_message(const IssueIntakeRequest& request) {
  const std::string text = trim(request.text);
  std::string m = "请分析以下内容，拆分为一个或多个问题修复任务。\n\n要求：\n";
  m += "- 只生成缺陷、回归、测试失败、运行时异常、交互问题、性能或安全问题。\n";
  m += "- 不要把新增产品需求写成 issue；如果内容没有明确问题，也要说明最接近的问题风险。\n";
  m += "- 每个 issue 必须包含可执行的复现步骤、预期结果、实际结果、修复建议和验证建议。\n";
  m += "- issue_code 要稳定、短小，使用英文小写、数字和下划线，用于去重。\n";
  m += "\n来源：\n";
  m += "- project_id: " + request.project_id + "\n";
  m += "- module: " + request.module + "\n";
  m += "- doc_path: " + request.doc_path + "\n";
  m += "- source_message_id: " + request.source_message_id + "\n";
  m += "- plan_id: " + request.plan_id + "\n";
  m += "\n内容：\n";
  m += std::string(utf8_prefix(text, ISSUE_INTAKE_MAX_TEXT_CHARS)) + "\n";
  return m;
}

http::Task<ojson> analyze_issue_intake(IssueIntakeRequest request) {
  if (trim(request.text).empty()) throw InvalidInputError("缺少可分析的内容");
  auto provider = [dir = request.project_dir] {
    return ProjectConfig(dir).get_effective_provider_instance_id("verification");
  };
  StructuredCallOptions options;
  options.provider_instance_id = co_await http::run_blocking(provider);
  options.should_stop = request.should_stop;
  options.project_id = request.project_id;
  options.on_event = request.on_event;
  options.read_only = true;
  std::string message = issue_intake_user_message(request);
  StructuredCallResult result = co_await run_cli_json_schema(request.project_dir, ISSUE_INTAKE_SYSTEM_PROMPT,
                                                             std::move(message), issue_intake_schema(), options);
  co_return normalize_intake_output(result.output);
}

}  // namespace quorvanel
