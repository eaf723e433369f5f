#include "backend/issues/uat/uat_agent_runner.h"

#include <algorithm>
#include <map>
#include <vector>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger uat_agent_log{"uat_agent"};

// The most of the folder tree's output kept.
constexpr size_t kUatTreeCaptureBytes = 1 << 20;
constexpr size_t kUatStructureLines = 100;

// A JSON file of the project, or nullopt (missing, too large, unparsable).
std::optional<ojson> uat_read_json(const fs::path& file) {
  bool truncated = false;
  std::optional<std::string> text = read_file_prefix(file, uat_data::kUatMaxFileBytes, &truncated);
  if (!text || truncated) return std::nullopt;
  return parse_ordered_json(*text);
}

// A JSON file of the project's data folder, read as above.
std::optional<ojson> uat_read_json(const SystemPath& file) {
  bool truncated = false;
  std::optional<std::string> text = system_files::read_prefix(file, uat_data::kUatMaxFileBytes, &truncated);
  if (!text || truncated) return std::nullopt;
  return parse_ordered_json(*text);
}

std::string uat_chars(std::string_view text, size_t count) { return std::string(utf8_prefix(text, count)); }

// The first fenced block's content: `json_only` only a fence marked json (any letter case).
std::optional<std::string> uat_fence_content(std::string_view text, bool json_only) {
  size_t from = 0;
  while ((from = text.find("```", from)) != std::string_view::npos) {
    size_t body = from + 3;
    if (json_only) {
      if (text.size() < body + 4 || !iequals(text.substr(body, 4), "json")) {
        from = body;
        continue;
      }
      body += 4;
    }
    const size_t close = text.find("```", body);
    if (close == std::string_view::npos) return std::nullopt;
    return trim(text.substr(body, close - body));
  }
  return std::nullopt;
}

const char* const kUatPlanExample = R"({
  "modules": [
    {
      "id": "MOD_USER",
      "name": "用户管理",
      "description": "用户注册、登录和个人信息管理",
      "priority": "high",
      "order": 1,
      "sub_modules": [
        {
          "id": "SUBMOD_REGISTER",
          "name": "用户注册",
          "description": "新用户注册账号",
          "steps": [
            {
              "id": "STEP_REG_001",
              "order": 1,
              "action": "打开注册页面，输入用户名 testuser、邮箱 test@example.com 和密码 Test1234",
              "expected": "表单校验通过，没有出现错误提示"
            },
            {
              "id": "STEP_REG_002",
              "order": 2,
              "action": "点击“注册”按钮",
              "expected": "页面提示“注册成功”，并跳转到登录页面"
            }
          ]
        }
      ]
    }
  ]
})";

}  // namespace

std::string pick_plan_json_text(std::string_view answer) {
  if (auto fenced = uat_fence_content(answer, true)) return *fenced;
  if (auto fenced = uat_fence_content(answer, false)) return *fenced;
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return std::string(answer.substr(open, close - open + 1));
  return std::string(answer);
}

UATAgentRunner::UATAgentRunner(fs::path project_dir, RunnerEventCallback on_event, StopCallback should_stop,
                               uat_data::UatWriteGuard may_write)
    : CLIAgentRunner(std::move(project_dir), std::move(on_event), std::move(should_stop), {}, "uat_agent"),
      may_write_(std::move(may_write)) {}

uat_data::UatWriteGuard UATAgentRunner::write_guard() const {
  return [this] { return !should_stop() && (!may_write_ || may_write_()); };
}

void UATAgentRunner::progress(const std::string& message, double value) {
  _emit("progress", ojson{{"message", message}, {"progress", value}});
}

void UATAgentRunner::emit_failure(const std::string& action, const std::string& message) {
  _emit("error", ojson{{"action", action}, {"message", message}});
}

// ---- context ----

std::string UATAgentRunner::requirements_summary() const {
  const SystemPath file = SystemPath::data(project_dir(), "product/conversations.json");
  if (!system_files::exists(file)) return "（未找到产品需求文档）";
  std::optional<ojson> doc = uat_read_json(file);
  if (!doc || !doc->is_object()) {
    uat_agent_log()->warn("读取需求失败: {}", file.display());
    return "（读取需求失败: " + std::string(doc ? "not an object" : "unreadable") + "）";
  }
  const ojson messages = doc->value("conversations", ojson::array());
  if (!messages.is_array() || messages.empty()) return "（产品需求为空）";
  std::vector<std::string> lines;
  const size_t first = messages.size() > 5 ? messages.size() - 5 : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const ojson& message = messages[i];
    const std::string role = text_field(message, "role", "user");
    const std::string content = uat_chars(text_field(message, "content"), 200);
    lines.push_back((role == "user" ? "需求: " : "说明: ") + content);
  }
  return join(lines, "\n\n");
}

std::string UATAgentRunner::project_structure() const {
  try {
    ChildOptions options;
    options.cwd = project_dir();
    options.timeout = std::chrono::seconds(5);
    options.kill_grace = std::chrono::milliseconds(500);
    options.max_capture_bytes = kUatTreeCaptureBytes;
    CommandResult result = run_command({"find", ".", "-type", "d", "-not", "-path", "*/.*", "-not", "-path",
                                        "*/node_modules/*", "-not", "-path", "*/__pycache__/*"},
                                       project_command_options(subprocess_options(options)));
    if (result.timed_out) return "（分析项目结构失败: timed out after 5 seconds）";
    if (result.exit_code != 0) return "（分析项目结构失败）";
    std::vector<std::string> lines;
    std::string out = trim(result.stdout_text);
    size_t from = 0;
    while (from <= out.size() && lines.size() < kUatStructureLines) {
      const size_t end = out.find('\n', from);
      lines.push_back(out.substr(from, end == std::string::npos ? std::string::npos : end - from));
      if (end == std::string::npos) break;
      from = end + 1;
    }
    return join(lines, "\n");
  } catch (const std::exception& e) {
    return std::string("（分析项目结构失败: ") + e.what() + "）";
  }
}

std::string UATAgentRunner::tech_stack() const {
  std::vector<std::string> labels;
  if (std::optional<ojson> pkg = uat_read_json(project_dir() / "package.json"); pkg && pkg->is_object()) {
    auto has = [&](const char* name) {
      for (const char* section : {"dependencies", "devDependencies"})
        if (auto it = pkg->find(section); it != pkg->end() && it->is_object() && it->contains(name)) return true;
      return false;
    };
    for (auto [key, label] : {std::pair{"react", "React"}, {"vue", "Vue"}, {"next", "Next.js"}, {"express", "Express"}})
      if (has(key)) labels.push_back(label);
  }
  bool truncated = false;
  if (auto req = read_file_prefix(project_dir() / "requirements.txt", uat_data::kUatMaxFileBytes, &truncated)) {
    const std::string lower = to_lower(*req);
    for (auto [key, label] : {std::pair{"fastapi", "FastAPI"}, {"django", "Django"}, {"flask", "Flask"}})
      if (lower.find(key) != std::string::npos) labels.push_back(label);
  }
  return labels.empty() ? "通用 Web 应用" : join(labels, ", ");
}

std::string UATAgentRunner::milestone_context(const std::optional<std::string>& milestone_domain) const {
  std::optional<ojson> meta = uat_read_json(SystemPath::data(project_dir(), "project-meta.json"));
  if (!meta || !meta->is_object() || !(*meta).contains("milestones") || !(*meta)["milestones"].is_array()) return "";
  std::vector<ojson> milestones;
  for (const auto& m : (*meta)["milestones"]) {
    if (!m.is_object()) continue;
    if (milestone_domain && text_field(m, "domain") != *milestone_domain) continue;
    milestones.push_back(m);
  }
  if (milestones.empty()) return "";
  std::map<std::string, std::vector<ojson>> by_domain;
  ojson features = ojson::array();
  try {
    features = task_lists::load_list(project_dir(), task_lists::TaskList::feature);
  } catch (const std::exception& e) {
    uat_agent_log()->warn("读取功能列表失败: {}", e.what());
  }
  for (const auto& f : features) {
    const std::string domain = text_field(f, "milestone_domain");
    if (!domain.empty()) by_domain[domain].push_back(f);
  }
  std::vector<std::string> lines = {"# 里程碑与功能清单", ""};
  for (const auto& m : milestones) {
    const std::string domain = text_field(m, "domain");
    lines.push_back("## 里程碑: " + (domain.empty() ? json_text(m.value("id", ojson(""))) : domain));
    if (const std::string d = text_field(m, "description"); !d.empty()) lines.push_back("描述: " + d);
    auto it = by_domain.find(domain);
    if (it == by_domain.end() || it->second.empty()) {
      lines.push_back("  （暂无功能）");
    } else {
      for (const auto& f : it->second)
        lines.push_back("  - [" + text_field(f, "status", "pending") + "] " + text_field(f, "name", "未命名功能"));
    }
    lines.push_back("");
  }
  return join(lines, "\n");
}

std::string UATAgentRunner::plan_prompt(const std::optional<std::string>& milestone_domain) const {
  return plan_prompt(milestone_domain, requirements_summary(), project_structure());
}

std::string UATAgentRunner::plan_prompt(const std::optional<std::string>& milestone_domain,
                                        const std::string& requirements, const std::string& structure) const {
  const std::string context = milestone_context(milestone_domain);
  std::string p = "你是一个专业的测试工程师,负责为软件项目生成用户验收测试计划。\n\n";
  p += "# 项目信息\n- 项目名称: " + project_dir().filename().string() + "\n- 技术栈: " + tech_stack() + "\n";
  if (!context.empty()) p += "\n" + context + "\n";
  p += "\n# 产品需求\n" + requirements + "\n\n# 项目代码结构\n" + structure + "\n\n";
  p += "# 你的任务\n生成分层的用户验收测试计划，帮助非技术用户手动验证项目的各项功能。\n\n";
  if (!context.empty()) {
    p += "## 里程碑结构要求\n"
         "- 每个里程碑对应一个模块(module)\n"
         "- 里程碑下的每个功能对应一个子模块(sub_module)\n"
         "- 只为状态为 done 或 dev_done 的功能编写测试步骤\n"
         "- 第一个里程碑的模块 priority 为 \"high\"，其余为 \"medium\"\n\n";
  }
  p += "## 输出格式要求\n"
       "输出一个 JSON 结构：\n"
       "- modules: 主要功能区域\n"
       "- sub_modules: 模块下的具体功能\n"
       "- steps: 测试步骤，每个步骤包含：\n"
       "  - id: 格式为 \"STEP_XXX_YYY\"\n"
       "  - order: 从 1 开始的序号\n"
       "  - action: 用户要做的操作（简单、口语化）\n"
       "  - expected: 预期结果（可观察、可检查）\n\n";
  p += "## 测试步骤设计原则\n"
       "1. 使用日常语言，不要使用技术术语\n"
       "2. 每个步骤只包含一个操作\n"
       "3. 预期结果必须是用户能直接看到的\n"
       "4. 步骤顺序符合真实用户的使用流程\n"
       "5. 覆盖正常流程、边界情况和错误处理\n\n";
  p += std::string("## 示例\n```json\n") + kUatPlanExample + "\n```\n\n";
  p += "重要: 只输出纯 JSON 对象，不要使用代码块包裹，也不要任何解释，从 { 开始到 } 结束。";
  return p;
}

ojson UATAgentRunner::parse_plan_answer(const std::string& answer) const {
  const std::string picked = pick_plan_json_text(answer);
  std::optional<ojson> plan;
  std::string parse_error = "not a JSON object";
  try {
    plan = parse_ordered_json_or_throw(picked, kMaxJsonDepth);
  } catch (const std::exception& e) {
    parse_error = e.what();
  }
  if (!plan || !plan->is_object()) {
    const SystemPath debug = uat_data::uat_dir(project_dir()).child("debug_response.txt");
    try {
      system_files::write(debug, "原始响应:\n" + answer + "\n\n提取的JSON:\n" + picked);
    } catch (const std::exception& e) {
      uat_agent_log()->warn("写入调试信息失败: {}", e.what());
    }
    uat_agent_log()->error("解析 AI 返回的 JSON 失败: {}", parse_error);
    throw std::runtime_error("解析 AI 返回的 JSON 失败: " + parse_error + "\n调试信息已保存到: " + debug.display());
  }
  (*plan)["version"] = "1.0";
  (*plan)["generated_at"] = local_isoformat();
  (*plan)["source"] = ojson{{"requirements_file", ".kelvory/product/conversations.json"}, {"code_analysis_completed", true}};
  if (auto modules = plan->find("modules"); modules != plan->end() && modules->is_array()) {
    for (auto& module : *modules) {
      if (!module.is_object() || !module.contains("sub_modules") || !module["sub_modules"].is_array()) continue;
      for (auto& sub : module["sub_modules"]) {
        if (!sub.is_object() || !sub.contains("steps") || !sub["steps"].is_array()) continue;
        for (auto& step : sub["steps"]) {
          if (!step.is_object()) continue;
          if (!step.contains("status")) step["status"] = "pending";
          if (!step.contains("tested_at")) step["tested_at"] = nullptr;
          if (!step.contains("notes")) step["notes"] = "";
          if (!step.contains("error_report_id")) step["error_report_id"] = nullptr;
        }
      }
    }
  }
  return std::move(*plan);
}

ojson UATAgentRunner::parse_analysis_answer(const std::string& answer) {
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  std::optional<ojson> parsed;
  if (open != std::string::npos && close != std::string::npos && close > open)
    parsed = parse_ordered_json(std::string_view(answer).substr(open, close - open + 1), kMaxJsonDepth);
  if (parsed && parsed->is_object() && !parsed->empty()) {
    if (!parsed->contains("related_task_id")) (*parsed)["related_task_id"] = nullptr;
    return std::move(*parsed);
  }
  ojson fallback = ojson::object();
  fallback["error_category"] = "bug";
  fallback["root_cause"] = answer.empty() ? std::string("分析结果解析失败") : uat_chars(answer, 500);
  fallback["affected_files"] = ojson::array();
  fallback["suggested_fix"] = "请查看原始分析日志";
  fallback["severity"] = "medium";
  fallback["related_task_id"] = nullptr;
  return fallback;
}

// ---- jobs ----

ojson UATAgentRunner::generate_acceptance_plan(const std::optional<std::string>& milestone_domain) {
  try {
    progress("正在读取产品需求...", 0.1);
    const std::string requirements = requirements_summary();
    progress("正在分析项目结构...", 0.3);
    const std::string structure = project_structure();
    progress("正在生成验收计划...", 0.5);
    const std::string prompt = plan_prompt(milestone_domain, requirements, structure);
    RunOptions options;
    options.max_turns = 5;
    options.allowed_tools = std::vector<std::string>{"Read", "Grep", "Glob"};
    options.read_only = true;
    const std::string answer = run("", prompt, options);
    if (should_stop()) throw uat_data::UatJobStoppedError();
    if (trim(answer).empty()) throw std::runtime_error("AI 未返回任何内容，可能任务被取消或执行失败");
    progress("正在解析验收计划...", 0.8);
    ojson plan = parse_plan_answer(answer);
    progress("正在保存验收计划...", 0.9);
    uat_data::save_acceptance_plan(project_dir(), plan, write_guard());
    const ojson stats = plan["statistics"];
    _emit("done", ojson{{"action", "generate_plan"}, {"success", true}, {"total_modules", stats["total_modules"]},
                        {"total_steps", stats["total_steps"]}});
    return plan;
  } catch (const std::exception& e) {
    uat_agent_log()->error("生成验收计划失败: {}", e.what());
    emit_failure("generate_plan", e.what());
    throw;
  }
}

ojson UATAgentRunner::analyze_error(const std::string& error_id) {
  std::optional<ojson> report = uat_data::find_error_report(project_dir(), error_id);
  if (!report) throw uat_data::UatStoreError("错误 " + error_id + " 不存在");
  const auto guard = write_guard();
  try {
    uat_data::ErrorStatusFields analyzing;
    analyzing.ai_analysis = "正在分析中...";
    uat_data::update_error_status(project_dir(), error_id, "analyzing", analyzing, guard);
    _emit("analysis_started", ojson{{"error_id", error_id}});
    progress("正在分析错误...", 0.1);
    if (should_stop()) throw uat_data::UatJobStoppedError();
    const ojson logs = report->value("error_logs", ojson(nullptr));
    std::string prompt = "你是一个代码分析专家。请分析以下 UAT 测试错误，找出根本原因。\n\n## 错误信息\n";
    prompt += "- 错误 ID: " + text_field(*report, "id") + "\n";
    prompt += "- 测试步骤: " + text_field(*report, "step_description") + "\n";
    prompt += "- 错误类型: " + text_field(*report, "error_type") + "\n";
    prompt += "- 用户描述: " + text_field(*report, "user_description") + "\n";
    prompt += "- 错误日志:\n" + (logs.is_null() ? std::string("（无）") : json_text(logs)) + "\n\n";
    prompt += "## 项目结构\n" + project_structure() + "\n\n";
    prompt +=
        "## 任务\n"
        "请使用 Read、Grep、Glob 工具阅读相关源代码，找出错误的根本原因。然后直接输出以下 JSON 对象（不要使用代码块）：\n"
        "{\n"
        "  \"error_category\": \"bug\",\n"
        "  \"root_cause\": \"根本原因的详细说明\",\n"
        "  \"affected_files\": [\"src/example.py\", \"src/other.py\"],\n"
        "  \"suggested_fix\": \"修复建议\",\n"
        "  \"severity\": \"high\"\n"
        "}\n\n"
        "- error_category: bug | unfinished_feature | configuration | environment\n"
        "- severity: high | medium | low\n\n"
        "重要：你只能使用 Read、Grep、Glob 工具读取文件，不要修改任何代码。";
    progress("AI 正在读取代码文件...", 0.3);
    RunOptions options;
    options.max_turns = 10;
    options.allowed_tools = std::vector<std::string>{"Read", "Grep", "Glob"};
    options.read_only = true;
    const std::string answer = run("", prompt, options);
    if (should_stop()) throw uat_data::UatJobStoppedError();
    progress("正在解析分析结果...", 0.8);
    const ojson analysis = parse_analysis_answer(answer);
    uat_data::update_error_analysis(project_dir(), error_id, analysis, guard);
    _emit("analysis_complete", ojson{{"error_id", error_id}, {"analysis", analysis}});
    _emit("done", ojson{{"action", "analyze_error"}, {"success", true}, {"error_id", error_id}, {"analysis", analysis}});
    return ojson{{"success", true}, {"error_id", error_id}, {"analysis", analysis}};
  } catch (const std::exception& e) {
    uat_agent_log()->error("分析错误失败: {}", e.what());
    try {
      uat_data::ErrorStatusFields failed;
      failed.ai_analysis = std::string("分析失败: ") + e.what();
      uat_data::update_error_status(project_dir(), error_id, "pending", failed, guard);
    } catch (const std::exception& write_failure) {
      uat_agent_log()->error("更新错误状态失败: {}", write_failure.what());
    }
    emit_failure("analyze_error", e.what());
    throw;
  }
}

ojson UATAgentRunner::analyze_and_fix_error(const std::string& error_id) {
  const auto guard = write_guard();
  bool marked = false;
  try {
    progress("正在读取错误信息...", 0.1);
    std::optional<ojson> report = uat_data::find_error_report(project_dir(), error_id);
    if (!report) throw uat_data::UatStoreError("错误 " + error_id + " 不存在");
    uat_data::update_error_status(project_dir(), error_id, "fixing", {}, guard);
    marked = true;
    progress("正在分析错误...", 0.3);
    auto field = [&](const char* key) {
      const ojson value = report->value(key, ojson(nullptr));
      return value.is_null() ? std::string("N/A") : json_text(value);
    };
    std::string prompt = "你是一个专业的调试工程师,负责分析和修复软件缺陷。\n\n# 错误信息\n";
    prompt += "- 测试步骤: " + field("step_description") + "\n";
    prompt += "- 用户描述: " + field("user_description") + "\n";
    prompt += "- 错误类型: " + field("error_type") + "\n";
    prompt += "- 错误日志: " + field("error_logs") + "\n\n";
    prompt +=
        "# 你的任务\n"
        "1. 根据错误信息分析问题原因\n"
        "2. 定位需要修改的文件\n"
        "3. 直接修复这些文件\n"
        "4. 确认修复后的逻辑正确\n\n"
        "# 注意事项\n"
        "- 使用 Read 工具读取文件\n"
        "- 使用 Edit 工具修改文件\n"
        "- 修复完成后简要说明修复内容\n\n"
        "请开始分析并修复错误。";
    progress("正在修复代码...", 0.6);
    RunOptions options;
    options.max_turns = 10;
    options.allowed_tools = std::vector<std::string>{"Read", "Edit", "Write", "Grep", "Glob", "Bash"};
    const std::string answer = run("", prompt, options);
    if (should_stop()) throw uat_data::UatJobStoppedError();
    progress("正在更新错误状态...", 0.9);
    uat_data::ErrorStatusFields fixed;
    fixed.ai_analysis = "AI 已完成代码修复";
    fixed.fix_description = uat_chars(answer, 500);
    fixed.modified_files = ojson::array();
    // The fix run itself runs no tests: the result says so instead of claiming a pass.
    fixed.test_result = ojson{{"passed", nullptr}, {"ran", false}, {"message", "修复后尚未运行测试"}};
    uat_data::update_error_status(project_dir(), error_id, "fixed", fixed, guard);
    _emit("done", ojson{{"action", "fix_error"}, {"success", true}, {"error_id", error_id},
                        {"fix_description", uat_chars(answer, 200)}});
    return ojson{{"success", true}, {"error_id", error_id}, {"fix_description", answer}};
  } catch (const uat_data::UatJobStoppedError& e) {
    emit_failure("fix_error", e.what());
    throw;
  } catch (const std::exception& e) {
    uat_agent_log()->error("修复错误失败: {}", e.what());
    if (marked) {
      try {
        uat_data::ErrorStatusFields failed;
        failed.ai_analysis = std::string("修复失败: ") + e.what();
        uat_data::update_error_status(project_dir(), error_id, "failed", failed, guard);
      } catch (const std::exception& write_failure) {
        uat_agent_log()->error("更新错误状态失败: {}", write_failure.what());
      }
    }
    emit_failure("fix_error", e.what());
    throw;
  }
}

}  // namespace quorvanel
