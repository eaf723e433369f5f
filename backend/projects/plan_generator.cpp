#include "backend/projects/plan_generator.h"

#include <fstream>

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::plan_generator {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const NamedLogger plan_gen_log{"plan_generator"};

constexpr size_t kPlanMessages = 40;
constexpr size_t kPlanMessageChars = 1000;
constexpr size_t kPlanRefsPerMessage = 5;
constexpr size_t kPlanRefChars = 6000;
constexpr int kPlanAnswerTokens = 2400;
constexpr size_t kPlanFileReadLimit = 4u * 1024u * 1024u;

const char* const kPlanSystem =
    "你是软件项目规划助手。根据完整的对话上下文判断应当更新一个活跃 Plan 还是创建新 Plan，"
    "并且只输出严格的 JSON 对象，不要输出 Markdown 或任何解释。";

std::string plan_cut(std::string_view text, size_t chars) { return std::string(utf8_prefix(text, chars)); }

std::string plan_json_block(const ojson& value) { return value.dump(2, ' ', false, ojson::error_handler_t::replace); }

bool plan_text_given(const ojson& value) { return value.is_string() && !trim(value.get<std::string>()).empty(); }

std::string plan_first_text(const ojson& item, std::initializer_list<const char*> keys, const char* fallback) {
  for (const char* key : keys)
    if (plan_text_given(item.value(key, ojson()))) return item[key].get<std::string>();
  return fallback;
}

std::string plan_prompt(const ojson& meta, const ojson& messages, const ojson& active, const fs::path& project_dir) {
  std::vector<std::string> sections;
  if (meta.is_object() && meta.contains("tech_stack") && !is_empty_value(json::parse(meta["tech_stack"].dump())))
    sections.push_back("## 项目技术栈\n" + plan_json_block(meta["tech_stack"]));
  if (meta.is_object() && meta.contains("modules") && !is_empty_value(json::parse(meta["modules"].dump())))
    sections.push_back("## 项目模块\n" + plan_json_block(meta["modules"]));
  std::string conversation;
  for (const auto& m : messages) {
    std::string formatted = format_plan_message(project_dir, json::parse(m.dump()));
    if (formatted.empty()) continue;
    if (!conversation.empty()) conversation += "\n\n";
    conversation += formatted;
  }
  if (!conversation.empty()) sections.push_back("## 完整对话上下文\n" + conversation);
  std::string plans = "## 当前项目活跃 Plan\n";
  if (active.empty()) plans += "无";
  for (size_t i = 0; i < active.size(); ++i) {
    const ojson& p = active[i];
    ojson line;
    for (const char* key : {"plan_id", "title", "status", "updated_at", "source_ref"}) line[key] = p.value(key, ojson());
    plans += (i ? "\n- " : "- ") + dump_line(line);
  }
  sections.push_back(plans);
  sections.push_back(
      "## 判定规则\n"
      "1. 当用户的请求明显是在继续某个活跃 Plan 时，输出 action=update，并给出该 Plan 的 target_plan_id。\n"
      "2. 当请求是新的目标，或没有能安全匹配的 Plan 时，输出 action=create。\n"
      "3. 没有活跃 Plan 时必须输出 action=create。\n"
      "4. 无效的 target_plan_id 会被当作 create 处理，不要编造 Plan id。\n"
      "5. 依据完整对话上下文制定 Plan，而不只是最后一条消息。");
  sections.push_back(
      "## 输出 JSON Schema\n"
      "{\n"
      "  \"action\": \"update | create\",\n"
      "  \"target_plan_id\": \"plan-example 或空字符串\",\n"
      "  \"title\": \"简短的 Plan 标题\",\n"
      "  \"description\": \"Plan 描述\",\n"
      "  \"affected_files\": [\"src/example.py\"],\n"
      "  \"estimated_lines\": 120,\n"
      "  \"has_architecture_change\": false,\n"
      "  \"steps\": [\n"
      "    {\n"
      "      \"step_id\": \"s1\",\n"
      "      \"title\": \"步骤标题\",\n"
      "      \"description\": \"步骤描述\",\n"
      "      \"scope_files\": [\"src/example.py\"],\n"
      "      \"scope_modules\": [\"example\"],\n"
      "      \"acceptance_criteria\": [\"可验证的验收标准\"]\n"
      "    }\n"
      "  ]\n"
      "}");
  std::string out;
  for (const auto& s : sections) out += (out.empty() ? "" : "\n\n") + s;
  return out;
}

std::string plan_ask_provider(const fs::path& project_dir, const std::string& prompt, const PlanRequest& request) {
  VendorRequest call = _vendor_request_for(_get_provider_config(project_dir), kDefaultPlanModel);
  const std::string type = call.type;
  const std::string model = call.model;
  if (call.api_key.empty()) throw PlanGenerationError("未配置 API Key，无法生成 Plan");
  call.system = kPlanSystem;
  call.prompt = prompt;
  if (type == "claude") call.max_tokens = kPlanAnswerTokens;
  call.json_object = type == "openai" || type == "codex";
  call.retry_delays = request.retry_delays;
  call.wait = request.wait;
  VendorReply reply;
  try {
    reply = call_vendor(call);
  } catch (const VendorApiError& e) {
    if (!is_supported_vendor_type(type)) throw PlanGenerationError("暂不支持的 Plan provider 类型: " + type);
    throw;
  }
  if (type == "claude" && !request.project_id.empty()) {
    try {
      usage_db::record_sdk_usage(request.project_id, reply.body, model, "plan_generator");
    } catch (const std::exception& e) {
      plan_gen_log()->debug("记录 Plan 生成用量失败: {}", e.what());
    }
  }
  std::string text = trim(reply.text);
  if (text.empty()) throw PlanGenerationError("AI 未返回可解析的 Plan 内容");
  return text;
}

ojson plan_parse_answer(std::string text) {
  text = trim(text);
  if (text.starts_with("```")) {
    const size_t nl = text.find('\n');
    text = nl == std::string::npos ? text.substr(3) : text.substr(nl + 1);
    text = trim(text);
    if (text.ends_with("```")) text = trim(text.substr(0, text.size() - 3));
  }
  auto parsed = parse_ordered_json(text, 64);
  if (!parsed) throw PlanGenerationError("AI 返回非法 JSON，无法生成 Plan。原始: " + plan_cut(text, 300));
  if (!parsed->is_object()) throw PlanGenerationError("AI 返回格式错误，根节点必须是 JSON object");
  return std::move(*parsed);
}

ojson plan_text_list(const ojson& value) {
  if (value.is_string()) return ojson::array({value});
  if (!value.is_array()) return ojson::array();
  return value;
}

// Optional normalised facts of an answer: nullopt for not known.
std::optional<std::vector<std::string>> plan_affected_files(const ojson& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    if (!trim(text).empty()) out.push_back(text);
  }
  return out;
}

std::optional<int64_t> plan_estimated_lines(const ojson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string t = trim(value.get<std::string>());
    if (!t.empty() && (all_digits(t) || (t[0] == '-' && all_digits(t.substr(1))))) {
      try {
        return std::stoll(t);
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

std::optional<bool> plan_architecture_flag(const ojson& value) {
  if (value.is_null()) return std::nullopt;
  return json_truthy(value);
}

ojson plan_checked_steps(const ojson& answer) {
  const ojson steps = answer.value("steps", ojson());
  if (!steps.is_array() || steps.empty()) throw PlanGenerationError("AI 生成的 Plan 缺少有效 steps");
  ojson out = ojson::array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const ojson& step = steps[i];
    if (!step.is_object() || !plan_text_given(step.value("title", ojson())))
      throw PlanGenerationError("Step " + std::to_string(i + 1) + " 缺少 title 字段");
    ojson copy = step;
    for (const char* key : {"scope_files", "scope_modules", "acceptance_criteria"}) {
      if (!copy.contains(key) || copy[key].is_null()) continue;
      copy[key] = plan_text_list(copy[key]);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Generated steps keep the progress of the running plan's step with the same id.
ojson plan_merge_steps(const ojson& generated, const ojson& old_steps) {
  ojson merged = ojson::array();
  for (const auto& step : generated) {
    ojson copy = step;
    const std::string id = copy.contains("step_id") && !copy["step_id"].is_null()
                               ? (copy["step_id"].is_string() ? copy["step_id"].get<std::string>() : copy["step_id"].dump())
                               : std::string();
    if (!id.empty() && old_steps.is_array()) {
      for (const auto& old : old_steps) {
        if (!old.is_object() || !old.contains("step_id") || old["step_id"].is_null()) continue;
        const std::string old_id = old["step_id"].is_string() ? old["step_id"].get<std::string>() : old["step_id"].dump();
        if (old_id != id) continue;
        for (const char* key : {"status", "task_id", "execution_record", "sync_notes"}) {
          if (old.contains(key) && !old[key].is_null() && (!copy.contains(key) || copy[key].is_null())) copy[key] = old[key];
        }
        break;
      }
    }
    merged.push_back(std::move(copy));
  }
  return merged;
}

}  // namespace

json _get_provider_config(const fs::path& project_dir) {
  const auto instance_id = ProjectConfig(project_dir).get_effective_provider_instance_id("product_chat");
  if (!instance_id || instance_id->empty()) throw PlanGenerationError("未配置 provider，无法生成 Plan");
  auto provider = provider_instances().get_provider_config_by_id(*instance_id);
  if (!provider) throw PlanGenerationError("provider 配置不存在，无法生成 Plan");
  return *provider;
}

std::string _get_api_key(const json& provider_config) {
  std::string token = trim(text_field(provider_config, "auth_token"));
  return token.empty() ? trim(text_field(provider_config, "api_key")) : token;
}

std::string _extract_text_from_response(const json& answer, const std::string& provider_type) {
  return extract_vendor_text(answer, provider_type);
}

VendorRequest _vendor_request_for(const json& provider_config, const std::string& default_model) {
  VendorRequest call;
  call.type = provider_utils::instance_type(provider_config);
  call.model = trim(text_field(provider_config, "model"));
  if (call.model.empty()) call.model = default_model;
  call.api_key = _get_api_key(provider_config);
  call.key_is_bearer = !trim(text_field(provider_config, "auth_token")).empty();
  if (call.type != "gemini") call.base_url = trim(text_field(provider_config, "base_url"));
  return call;
}

std::string read_plan_reference(const fs::path& project_dir, const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(project_dir, ec);
  const fs::path target = fs::weakly_canonical(fs::path(path).is_absolute() ? fs::path(path) : project_dir / path, ec);
  if (ec || !path_is_within(root, target)) return "[跳过项目外引用: " + path + "]";
  if (!fs::is_regular_file(target, ec)) return "[文件不存在: " + path + "]";
  std::ifstream in(target, std::ios::binary);
  if (!in) return "[读取失败: " + path + ": 无法打开文件]";
  std::string bytes(kPlanFileReadLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return "[读取失败: " + path + ": 读取错误]";
  bytes.resize(static_cast<size_t>(in.gcount()));
  std::string text = to_valid_utf8(bytes);
  if (utf8_length(text) > kPlanRefChars)
    text = plan_cut(text, kPlanRefChars) + "\n\n... (截断，完整文件: " + path + ")";
  return text;
}

std::string format_plan_message(const fs::path& project_dir, const json& message) {
  if (!message.is_object()) return "";
  const ojson m = ojson::parse(message.dump());
  std::vector<std::string> parts;
  if (plan_text_given(m.value("content", ojson()))) parts.push_back(plan_cut(m["content"].get<std::string>(), kPlanMessageChars));
  const ojson mentions = m.value("mentions", ojson());
  if (mentions.is_array() && !mentions.empty()) {
    std::string block = "引用文档:";
    for (size_t i = 0; i < mentions.size() && i < kPlanRefsPerMessage; ++i) {
      const ojson& ref = mentions[i].is_object() ? mentions[i] : ojson::object();
      const std::string path = text_field(ref, "path");
      block += (i ? "\n\n" : "\n") + std::string("### @") + plan_first_text(ref, {"title", "path"}, "引用文档") + " (" + path +
               ")\n" + read_plan_reference(project_dir, path);
    }
    parts.push_back(block);
  }
  const ojson attachments = m.value("attachments", ojson());
  if (attachments.is_array() && !attachments.empty()) {
    std::string block = "附件:";
    for (size_t i = 0; i < attachments.size() && i < kPlanRefsPerMessage; ++i) {
      const ojson& a = attachments[i].is_object() ? attachments[i] : ojson::object();
      std::string body;
      if (plan_text_given(a.value("content", ojson()))) body = plan_cut(a["content"].get<std::string>(), kPlanRefChars);
      else if (!text_field(a, "path").empty()) body = read_plan_reference(project_dir, text_field(a, "path"));
      else body = "[附件元数据: " + plan_cut(dump_line(attachments[i]), 1000) + "]";
      block += (i ? "\n\n" : "\n") + std::string("### ") + plan_first_text(a, {"name", "path", "url"}, "附件") + "\n" + body;
    }
    parts.push_back(block);
  }
  if (parts.empty()) return "";
  std::string out = "[" + plan_first_text(m, {"role"}, "unknown") + "] ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

ojson generate_plan_from_context(const fs::path& project_dir, const PlanRequest& request) {
  const ojson meta = load_project_meta(project_dir).value_or(ojson::object());
  const ojson active = get_active_plans(project_dir, 5);
  ojson messages = ojson::array();
  if (!request.conversation_id.empty()) {
    const ConversationLoader& loader = process_object<PlanGeneratorHooks>().load_conversations;
    json loaded = loader ? loader(project_dir, request.module, request.conversation_id) : json::array();
    if (!loaded.is_array() || loaded.empty())
      throw PlanGenerationError("未找到对话窗口或对话为空: " + request.conversation_id);
    messages = ojson::parse(loaded.dump());
    if (!request.message_id.empty()) {
      std::optional<size_t> cut;
      for (size_t i = 0; i < messages.size() && !cut; ++i) {
        if (messages[i].is_object() && text_field(messages[i], "id") == request.message_id) cut = i + 1;
      }
      if (!cut) throw PlanGenerationError("未找到目标消息: " + request.message_id);
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*cut), messages.end());
    }
    if (messages.size() > kPlanMessages)
      messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kPlanMessages));
  }
  const std::string prompt = plan_prompt(meta, messages, active, project_dir);
  const ojson answer = plan_parse_answer(plan_ask_provider(project_dir, prompt, request));

  auto affected = plan_affected_files(answer.value("affected_files", ojson()));
  auto lines = plan_estimated_lines(answer.value("estimated_lines", ojson()));
  auto architecture = plan_architecture_flag(answer.value("has_architecture_change", ojson()));
  std::string action = to_lower(trim(text_field(answer, "action")));
  if (action.empty()) action = "create";
  const std::string target_id = trim(text_field(answer, "target_plan_id"));
  ojson steps = plan_checked_steps(answer);
  std::string title = text_field(answer, "title");
  if (trim(title).empty()) title = "AI Generated Plan";
  const std::string description = text_field(answer, "description");

  std::optional<ojson> target;
  if (!target_id.empty()) target = get_plan(project_dir, target_id);
  if (action == "update" && !target) {
    plan_gen_log()->warn("AI 要求更新不存在的 Plan {}，改为创建", target_id);
    action = "create";
  }
  if (action == "update") {
    if (text_field(*target, "status") == "in_progress") {
      if (!request.allow_update_in_progress) {
        ojson generated{{"title", title}, {"description", description}, {"steps", steps},
                        {"affected_files", affected ? ojson(*affected) : ojson::array()},
                        {"estimated_lines", lines ? ojson(*lines) : ojson()},
                        {"has_architecture_change", architecture ? ojson(*architecture) : ojson()}};
        return {{"requires_confirmation", true}, {"reason", "target_plan_in_progress"}, {"target_plan_id", target_id},
                {"target_plan_title", text_field(*target, "title")}, {"generated_plan", std::move(generated)}};
      }
      steps = plan_merge_steps(steps, target->value("steps", ojson::array()));
      if (!lines && (*target).value("estimated_lines", ojson()).is_number_integer()) lines = (*target)["estimated_lines"].get<int64_t>();
      if (!architecture && (*target).value("has_architecture_change", ojson()).is_boolean())
        architecture = (*target)["has_architecture_change"].get<bool>();
    }
    PlanChanges changes;
    changes.title = title;
    changes.description = description;
    changes.steps = steps;
    changes.affected_files = affected ? ojson(*affected) : ojson::array();
    changes.estimated_lines = lines;
    changes.has_architecture_change = architecture;
    auto updated = update_plan(project_dir, target_id, changes);
    if (!updated) throw PlanGenerationError("更新 Plan 失败: " + target_id);
    if (text_field(*updated, "status") == "draft" && should_auto_approve(*updated)) {
      if (auto approved = approve_plan(project_dir, target_id)) return *approved;
    }
    return *updated;
  }
  NewPlan plan;
  plan.title = title;
  plan.description = description;
  plan.steps = steps;
  plan.source = "conversation";
  plan.source_type = "conversation";
  plan.source_ref = request.conversation_id.empty() ? request.message_id : request.conversation_id;
  plan.affected_files = affected.value_or(std::vector<std::string>{});
  plan.estimated_lines = lines;
  plan.has_architecture_change = architecture;
  return create_plan(project_dir, plan);
}

}  // namespace quorvanel::plan_generator
