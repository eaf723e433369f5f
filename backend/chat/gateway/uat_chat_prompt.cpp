#include "backend/chat/gateway/uat_chat_prompt.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/chat/gateway/ws_module_prompts.h"
#include "backend/issues/uat/uat_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kUatChatBase =
    "你是一个验收测试助手，帮助用户进行用户验收测试（UAT）。\n"
    "\n"
    "你的职责：\n"
    "1. 帮助生成和管理验收计划\n"
    "2. 引导用户逐步完成验收步骤\n"
    "3. 分析验收测试中发现的问题\n"
    "4. 提供修复建议并创建 Bug 任务\n"
    "5. 生成验收报告和进度总结\n"
    "\n"
    "你可以使用以下工具：\n"
    "- Read: 读取项目文件和验收计划\n"
    "- Write: 创建或修改验收相关文件\n"
    "- Edit: 编辑已有文件\n"
    "- Bash: 执行命令（如启动应用进行验收）\n"
    "- Grep: 搜索代码\n"
    "- Glob: 查找文件\n"
    "\n"
    "注意事项：\n"
    "- 基于项目的验收计划和功能列表回答\n"
    "- 关注用户体验和功能完整性\n"
    "- 发现问题时给出清晰的复现步骤\n"
    "\n"
    "长内容处理规则（非常重要）：\n"
    "- 不要在聊天中输出很长的文档、大段代码或完整文件内容\n"
    "- 长内容请使用 Write 工具写入文件\n"
    "- 聊天中只给出要点摘要（500 字以内）和文件路径\n"
    "- 简短回答（1000 字以内）直接回复";

constexpr std::string_view kUatUnreadable = "（读取失败，请用 Read 工具查看）";

bool uat_prompt_exists(const SystemPath& path) { return system_files::exists(path); }

// The parsed file, or nullopt when it can't be read or parsed.
std::optional<ojson> uat_prompt_read(const SystemPath& path) {
  bool truncated = false;
  std::optional<std::string> text = system_files::read_prefix(path, uat_data::kUatMaxFileBytes, &truncated);
  if (!text || truncated) return std::nullopt;
  return parse_ordered_json(*text);
}

std::string uat_prompt_path(const fs::path& path) { return "`" + path.string() + "`"; }
std::string uat_prompt_path(const SystemPath& path) { return "`" + path.display() + "`"; }

void uat_plan_section(const fs::path& project_dir, std::vector<std::string>& lines) {
  const SystemPath file = uat_data::plan_file(project_dir);
  lines.insert(lines.end(), {"", "## 验收计划"});
  if (!uat_prompt_exists(file)) {
    lines.push_back("尚未生成验收计划。");
    return;
  }
  std::optional<ojson> plan = uat_prompt_read(file);
  if (!plan || !plan->is_object()) {
    lines.push_back("文件路径: " + uat_prompt_path(file) + std::string(kUatUnreadable));
    return;
  }
  std::vector<std::string> modules;
  size_t total = 0, passed = 0, failed = 0;
  const ojson listed = plan->value("modules", ojson::array());
  for (const auto& module : listed.is_array() ? listed : ojson::array()) {
    size_t steps = 0, ok = 0;
    const ojson subs = module.is_object() ? module.value("sub_modules", ojson::array()) : ojson::array();
    for (const auto& sub : subs.is_array() ? subs : ojson::array()) {
      const ojson list = sub.is_object() ? sub.value("steps", ojson::array()) : ojson::array();
      for (const auto& step : list.is_array() ? list : ojson::array()) {
        ++steps;
        const std::string status = text_field(step, "status");
        if (status == "passed") ++ok;
        else if (status == "failed") ++failed;
      }
    }
    total += steps;
    passed += ok;
    modules.push_back("- " + text_field(module, "name", "未命名") + " (" + std::to_string(ok) + "/" +
                      std::to_string(steps) + ")");
  }
  lines.push_back("文件路径: " + uat_prompt_path(file));
  lines.push_back("当前进度: 共 " + std::to_string(total) + " 步骤 — ✅ " + std::to_string(passed) + " 通过, ❌ " +
                  std::to_string(failed) + " 失败, ⏳ " + std::to_string(total - passed - failed) + " 待验证");
  lines.push_back("模块列表:");
  lines.insert(lines.end(), modules.begin(), modules.end());
}

void uat_errors_section(const fs::path& project_dir, std::vector<std::string>& lines) {
  const SystemPath file = uat_data::errors_file(project_dir);
  lines.insert(lines.end(), {"", "## 错误报告"});
  if (!uat_prompt_exists(file)) {
    lines.push_back("暂无错误报告。");
    return;
  }
  std::optional<ojson> doc = uat_prompt_read(file);
  const ojson* reports = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("reports");
    static const ojson kNone = ojson::array();
    if (it == doc->end()) reports = &kNone;
    else if (it->is_array()) reports = &*it;
  }
  if (!reports) {
    lines.push_back("文件路径: " + uat_prompt_path(file) + std::string(kUatUnreadable));
    return;
  }
  lines.push_back("文件路径: " + uat_prompt_path(file));
  if (reports->empty()) {
    lines.push_back("暂无错误报告。");
    return;
  }
  // Counts by status, in the order the statuses first occur.
  std::vector<std::pair<std::string, size_t>> counts;
  for (const auto& report : *reports) {
    const std::string status = text_field(report, "status", "pending");
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == status; });
    if (it == counts.end()) counts.emplace_back(status, 1);
    else ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [status, n] : counts) parts.push_back(std::to_string(n) + " " + status);
  lines.push_back("共 " + std::to_string(reports->size()) + " 个错误 (" + join(parts, ", ") + ")");
  lines.push_back("最近的错误:");
  const size_t first = reports->size() > UAT_PROMPT_RECENT_ERRORS ? reports->size() - UAT_PROMPT_RECENT_ERRORS : 0;
  for (size_t i = first; i < reports->size(); ++i) {
    const ojson& report = (*reports)[i];
    std::string words = text_field(report, "user_description");
    if (words.empty()) words = text_field(report, "description");
    if (words.empty()) words = "未知";
    lines.push_back("- [" + text_field(report, "status", "pending") + "] " +
                    std::string(utf8_prefix(words, UAT_PROMPT_DESCRIPTION_CHARS)));
  }
}

}  // namespace

std::string build_uat_system_prompt(const fs::path& project_dir, bool include_plan) {
  std::vector<std::string> lines{std::string(kUatChatBase), "", "## 项目路径",
                                 "项目根目录: " + uat_prompt_path(project_dir)};
  uat_plan_section(project_dir, lines);
  uat_errors_section(project_dir, lines);
  const SystemPath features = SystemPath::data(project_dir, "feature-list.json");
  if (uat_prompt_exists(features))
    lines.insert(lines.end(), {"", "## 功能列表", "文件路径: " + uat_prompt_path(features) + "（需要时用 Read 工具查看详情）"});
  return _maybe_append_plan_prompt(join(lines, "\n"), include_plan, project_dir);
}

}  // namespace quorvanel
