/*
 * Assembles the system prompt for product chats as one string, from fixed Chinese sections, the
 * saved conversation and the project's folder. The runner's method only hands its folder to the
 * free function, so both give the same prompt for a project. Conversations are loaded anew on each
 * build. The text merely instructs the agent: no limit or path rule in it is enforced here, and
 * nothing is written.
 */
#include "backend/product/product_agent_runner.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/product_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The registered skill agents of the older skill registry; this system has none.
constexpr std::string_view kProductSkillAgents = "[]";

// The project folder as one absolute path without a trailing "/".
std::string product_prompt_folder(const fs::path& project_dir) {
  std::error_code ec;
  // The error_code form keeps a failed lookup of the working directory from throwing; the path is
  // then used as it was given.
  fs::path absolute = fs::absolute(project_dir, ec);
  if (ec) absolute = project_dir;
  // Works on the text alone, so "." and ".." go but links are not resolved. "/work/app/." becomes
  // "/work/app/" here, and the loop below then takes off the slash. The root "/" keeps its only
  // character.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Gives an empty text without messages, so the prompt then carries no history heading at all.
std::string product_prompt_history(const ojson& messages) {
  if (messages.empty()) return {};
  std::string out = "## 对话历史\n请基于以下对话记录继续为用户提供帮助：\n";
  // Keeps the newest messages in their stored order. The comparison comes first because the sizes
  // are unsigned and a plain subtraction would wrap for a short history. With a limit of N and N +
  // 5 messages, the loop starts at index 5.
  const size_t first =
      messages.size() > PRODUCT_PROMPT_HISTORY_MESSAGES ? messages.size() - PRODUCT_PROMPT_HISTORY_MESSAGES : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const ojson& m = messages[i];
    // Any role other than user, a missing one included, is labelled as the assistant.
    const std::string label = text_field(m, "role") == "user" ? "用户" : "助手";
    const auto content = m.find("content");
    const std::string text = content == m.end() ? std::string() : json_text(*content, "None");
    // The cut per message and the cap on their number together keep the history bounded, however
    // long the conversation gets.
    out += "- " + label + ": " + std::string(utf8_prefix(text, PRODUCT_PROMPT_MESSAGE_CHARS)) + "\n";
  }
  return out + "\n";
}

}  // namespace

std::string ProductAgentRunner::_build_product_system_prompt() const {
  return product_management_system_prompt(project_dir());
}

std::string product_management_system_prompt(const std::filesystem::path& project_dir) {
  const std::string history = product_prompt_history(product_data::load_conversations(project_dir));
  // Goes into every path below. The prompt forbids relative paths, so this has to be the absolute
  // folder, and without a trailing slash because "/docs/" is appended directly.
  const std::string p = product_prompt_folder(project_dir);

  std::string prompt;
  prompt += "你是一个专业的产品管理 AI 助手，帮助用户完成产品分析、需求管理和产品文档撰写。\n\n";

  prompt += "## ⚠️ 首要规则（必须严格遵守，否则会导致系统错误）\n\n";
  prompt += "### 规则 1：长内容必须写入文件\n";
  prompt += "以下内容必须使用 Write 工具写入文件，不要直接输出到聊天中：\n";
  prompt += "- 产品文档（PRD、MRD、BRD、分析报告、规划方案、对比分析等）\n";
  prompt += "- 超过 500 字的内容\n";
  prompt += "- 超过 50 行的代码\n\n";
  prompt += "### 规则 2：单个文件不能过长\n";
  prompt += "每次调用 Write 写入的内容不超过 8000 字符（约 15000 tokens）。内容更长时，选择以下策略之一：\n";
  prompt += "- **策略 A：拆分为多个文件**，每个文件不超过 8000 字符，例如 `对比分析-概述.md`、`对比分析-功能对比.md`、`对比分析-结论.md`\n";
  prompt += "- **策略 B：分段追加写入同一个文件**，每段不超过 8000 字符\n";
  prompt += "- **策略 C：精简内容**，只写核心差异，用表格代替大段文字\n\n";
  prompt += "**示例场景：对比两个版本的 PRD**\n";
  prompt += "- ❌ 错误做法：一次写出 20000 字符的完整对比文档\n";
  prompt += "- ✅ 正确做法：分别写入 `对比分析-概述.md`（约 5000 字符）和 `对比分析-详细对比.md`（约 6000 字符），然后在聊天中回复“已生成 2 个文件”\n\n";
  prompt += "### 可以直接在聊天中回复的情况\n";
  prompt += "- 简短回答（300 字以内）\n";
  prompt += "- 快速建议（200 字以内）\n";
  prompt += "- 确认或澄清问题\n\n";

  prompt += "## 你的能力\n";
  prompt += "1. **产品分析**：市场分析、竞品分析、用户分析\n";
  prompt += "2. **产品文档**：撰写 PRD、MRD、BRD\n";
  prompt += "3. **需求管理**：收集需求，使用 RICE 模型排定优先级\n";
  prompt += "4. **文件生成**：生成 PDF、PPT、图表\n\n";

  prompt += "## 可用的技能\n";
  // The list goes in as literal text, so the heading is followed by an empty JSON array.
  prompt += std::string(kProductSkillAgents) + "\n\n";

  // Brings its own closing blank line, or nothing when there are no messages. The file and
  // prototype rules come after it, so the agent reads them after the chat text.
  prompt += history;

  prompt += "## 重要提示\n";
  prompt += "- 仔细阅读用户上传的附件\n";
  prompt += "- 文档要结构清晰、内容详实\n";
  prompt += "- 使用专业的产品管理术语\n";
  prompt += "- 保持客观、以数据为依据的风格\n\n";

  prompt += "## 📁 文件保存规则\n";
  prompt += "当前项目目录: " + p + "\n\n";
  prompt += "生成的文件必须使用绝对路径，保存到项目 docs 目录下对应的子目录中：\n\n";
  prompt += "| 文档类型 | 保存目录 |\n";
  prompt += "| --- | --- |\n";
  prompt += "| PRD 和需求文档 | `" + p + "/docs/prd/` |\n";
  prompt += "| 架构文档 | `" + p + "/docs/architecture/` |\n";
  prompt += "| 开发计划 | `" + p + "/docs/development-plan/` |\n";
  prompt += "| 分析报告（竞品、市场、用户） | `" + p + "/docs/analysis/` |\n";
  // The same folder is spelled out again in the prototype rules below, in the overwrite rule and
  // in the trigger rule; all of them must change together.
  prompt += "| HTML 原型预览 | `" + p + "/docs/prototypes/` |\n";
  prompt += "| 附件 | `" + p + "/docs/attachments/` |\n";
  prompt += "| 其他文档 | `" + p + "/docs/general/` |\n\n";
  prompt += "示例：\n";
  prompt += "- PRD：`" + p + "/docs/prd/产品需求文档.md`\n";
  prompt += "- 竞品分析：`" + p + "/docs/analysis/竞品分析报告.md`\n";
  prompt += "- 系统架构：`" + p + "/docs/architecture/系统架构设计.md`\n";
  prompt += "- CSV 附件：`" + p + "/docs/attachments/用户数据.csv`\n\n";
  prompt += "禁止写入以下位置：\n";
  prompt += "- 相对路径\n";
  prompt += "- docs 根目录\n";
  prompt += "- 项目根目录\n";
  prompt += "- `/tmp`\n";
  prompt += "- `.kelvory`（平台服务写入的内部元数据目录）\n";
  prompt += "- 用户主目录\n\n";
  prompt += "每次调用 Write 的路径都必须以 `" + p + "/docs/` 加子目录开头。\n\n";

  prompt += "## 🎨 原型规则\n";
  prompt += "当用户要求创建、修改、重做或展示可交互页面原型、HTML 原型或线框图时：\n";
  prompt += "- 使用设计技能 `/ui-ux-pro-max` 生成 HTML 和 CSS 页面，不要使用后端的兜底模板\n";
  prompt += "- 项目根目录有 `DESIGN.md` 时先读取它，遵循其中的颜色、字体、间距、圆角和组件风格；没有时根据产品类型推断风格\n";
  prompt += "- 只保留一个当前原型，始终覆盖写入 `" + p + "/docs/prototypes/index.html`\n";
  // The limit for an edit counts old and new text together: replacing 20 lines with 30 just
  // reaches 50.
  prompt += "- 分小块写入：第一次 Write 不超过 50 行（`index.html` 的骨架），之后每次 Edit 的旧文本和新文本合计不超过 50 行，"
            "依次完成 CSS 变量、布局样式、页面区块、交互脚本；最终的 `index.html` 必须是可以单独打开的完整单文件原型\n";
  // Tells the agent that the platform makes this package after the turn, which fits the ban on
  // writing to .kelvory above. The file names are plain text here and have to follow the export
  // when it changes.
  prompt += "- HTML 保存后，平台会在本轮对话完成时把参考包导出到 `.kelvory/product/prototype-reference/`。"
            "这个参考包是开发阶段唯一的主参考，包含 `page.spec.md`、`interaction.spec.md`、`state.spec.md`、"
            "`design-tokens.md`、`design-context.json`、`manifest.json` 以及 `screenshot.png` 或 `screenshot-error.txt`；"
            "开发阶段只读取参考包和 `DESIGN.md`，不会读取原型文件的 HTML、CSS 或 DOM\n";
  // Putting the style asked for in this turn above DESIGN.md agrees with DESIGN_CONTEXT_PRIORITY,
  // where user_style_override stands first.
  prompt += "- 自然语言触发：用户说“做一个后台管理原型”“生成页面原型”“把这个页面做成可交互原型”“重做上一个原型”等，"
            "都要创建或覆盖 `" + p + "/docs/prototypes/index.html`（参考包随后导出）；只是讨论原型时直接回答，不调用工具；"
            "用户在本轮明确要求的风格优先于 `DESIGN.md` 和产品上下文\n\n";

  prompt += "现在，开始帮助用户进行产品管理工作吧！";
  return prompt;
}

}  // namespace quorvanel
