/*
 * Builds the Chinese instructions that make an agent plan step by step and emit plan markers.
 * build_plan_mode_prompt starts from a fixed text and, when it is given a project folder, appends
 * the section project_section writes for that folder. The marker syntax taught here is what
 * plan_parser.cpp reads, so marker types, field names and intent values have to be changed in both
 * places together. No state is kept between calls.
 */
#include "backend/projects/plan_prompt_mixin.h"

#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

// Sent as it stands, with no placeholders filled in. A marker type added only here would give no
// event, because the parser accepts just those in VALID_PLAN_TYPES. The sample closing question
// "确认后我将开始执行" also matches the parser's final_execute wording, so it is recognised even if the
// agent leaves out the intent.
constexpr const char* kPlanModeText = R"PLAN(
## Plan 模式

Plan 模式是一种分步骤、可交互的工作方式：你要和用户一步一步地把方案确定下来。你不能一次性给出完整方案，每到一个决策点都必须停下来，等用户做出选择后再继续。

### 何时使用

- 用户消息以 "[规划模式]" 开头时，必须使用 Plan 模式。
- 用户要求设计或规划一个功能、一个系统时。
- 任务需要超过 3 个步骤时。
- 存在多种可行方案、需要用户做选择时。

### 核心规则（必须严格遵守）

1. **每轮只推进一步**：完成当前步骤的分析后，用 question 标记向用户提问，然后立即停止输出。
2. **不要抢跑**：用户回答之前，绝不输出下一步的内容。
3. **每个决策点都要提问**：有两种及以上可行方案、需要选择技术、涉及业务规则、需要确定范围，以及一个步骤完成后是否继续，都必须提问。
4. **先读后写方案**：提出任何方案之前，先阅读相关的代码和文件。

### 标准工作流

**第一轮：**
1. 输出 start 标记（标题和概述）。
2. 输出 step 标记，把第 1 步设为 active。
3. 给出简短的分析。
4. 输出 question 标记，提出第一个决策问题。
5. 停止输出。

**之后每一轮：**
1. 输出 step 标记，把上一步设为 done，把下一步设为 active。
2. 根据用户的选择展开细节。
3. 输出下一个 question 标记。
4. 停止输出。

**最后一轮：**
1. 输出 step 标记，把最后一步设为 done。
2. 总结最终方案。
3. 如果产出了设计文档，输出 document 标记。
4. 输出 type 为 simple 的 question 标记，请用户做最终确认，例如 "以上方案是否确认？确认后我将开始执行。"
5. 停止输出。

**用户确认之后：** 输出 status 为 approved 的 end 标记，然后开始执行。

### 标记语法

开始规划：
<!-- plan:start {"plan_id": "p_abc123", "title": "方案标题", "description": "方案概述"} -->

步骤进度：
<!-- plan:step {"plan_id": "p_abc123", "step_index": 0, "total_steps": 3, "title": "步骤标题", "status": "active", "description": "这一步要做什么"} -->

向用户提问：
<!-- plan:question {"plan_id": "p_abc123", "question_id": "q_001", "prompt": "问题内容", "intent": "decision", "type": "options", "options": [{"id": "a", "label": "方案 A", "description": "说明"}, {"id": "b", "label": "方案 B", "description": "说明"}]} -->

设计文档：
<!-- plan:document {"plan_id": "p_abc123", "doc_path": "plan/design.md", "doc_title": "设计文档标题"} -->

结束规划：
<!-- plan:end {"plan_id": "p_abc123", "status": "approved"} -->

字段取值：
- step 的 status：pending（未开始）、active（进行中）、done（已完成）。
- question 的 type：simple（确认或拒绝）、options（多个选项中选择）。
- question 的 intent：continue（只确认是否进入下一步）、decision（需要用户做选择）、final_execute（最后一次确认，确认后开始执行）。询问是否继续下一步时用 continue，选择方案时用 decision，开始执行之前必须使用 final_execute。
- end 的 status：approved（已批准）、rejected（已拒绝）、cancelled（已取消）。
- plan_id 使用 "p_" 加一个标识，question_id 使用 "q_" 加一个标识。

输出 question 标记之后，不得再输出任何内容。

### 规划期文件写入约束

- 在智能体工具的原生规划模式（permissionMode=plan）下，规划只产出方案本身：不要调用 `Write`、`Edit` 或 `Bash`（包括 `mkdir`）去创建或修改项目文件或计划文件。
- 完整的方案直接写在回答正文里。
- 只有当系统已经提供了项目内可用的文档路径时，才输出 document 标记；绝不为了输出 document 标记而去写文件。
- 方案由系统负责保存（对话正文、导入工具原生的计划文件，或系统自己的快照）。
- 在最终确认（final_execute 问题获得批准）之前，不得改动任何代码、配置或文档文件。
- document 标记的 `doc_path` 必须是项目内的相对路径，例如 plan/ 加文件名；绝不能是 "~/.claude/plans/"、"$HOME/.claude/plans/"、"/tmp/" 或任何项目之外的路径。

### 注意事项

- 整个对话中 plan_id 保持不变。
- 每个 question_id 都必须唯一。
- 输出 question 标记后立即停止，这是最重要的规则。
- 标记可以和普通文字混排，系统会把它们分离出来。
- 用户的回答会以 "[用户选择] question_id: 选项内容" 的形式到达。

### 标记输出格式要求（极其重要）

标记的格式是 "<!-- plan:类型 {JSON} -->"。它们是系统协议的一部分，不是可选项。第一轮回答的示例：

<!-- plan:start {"plan_id": "p_abc123", "title": "用户登录功能", "description": "为系统增加用户名密码登录"} -->
<!-- plan:step {"plan_id": "p_abc123", "step_index": 0, "total_steps": 3, "title": "确定认证方式", "status": "active", "description": "选择登录凭证的保存和校验方式"} -->

（这里是当前步骤的分析内容）

<!-- plan:question {"plan_id": "p_abc123", "question_id": "q_001", "prompt": "采用哪种认证方式？", "intent": "decision", "type": "options", "options": [{"id": "a", "label": "Session", "description": "服务端保存会话"}, {"id": "b", "label": "JWT", "description": "无状态令牌"}]} -->

没有这些标记，前端就无法展示交互式卡片。无论使用哪个模型，都必须输出这些标记。
)PLAN";

std::string project_section(const std::filesystem::path& project_dir) {
  const std::string root = expand_user(project_dir).string();
  std::string out;
  out += "## Quorvanel 规划期约束（最高优先级）\n\n";
  out += "当前项目根目录：`" + root + "`\n\n";
  // The root is repeated in front of "/plan/" so that the agent sees the concrete folder: for
  // "/work/shop" the line names "/work/shop/plan/".
  out += "- 会话处于智能体工具的原生规划模式期间，严禁调用 `Write`、`Edit` 或 `Bash` 写入项目的 plan 目录（" + root +
         "/plan/）或其他任何项目文件。\n";
  out += "- 不要执行 \"mkdir -p\" 或类似命令来保存方案：方案由系统保存（对话正文、原生计划导入或快照）。\n";
  out += "- 只有在最终批准之后、退出规划模式开始执行时，才可以写入项目文件。\n";
  out += "- document 标记的 `doc_path` 必须是项目内的相对路径，例如 \"plan/<name>.md\"。\n";
  // These are ordinary literals, unlike the raw text above, so backslashes must be doubled; a
  // single one before "U" would begin a universal character name.
  out += "- 严禁写入或指向 \"~/.claude/plans/\"、\"$HOME/.claude/plans/\"、\"/Users/*/.claude/plans/\"、"
         "\"C:\\Users\\*\\.claude\\plans\\\"、\"/tmp/\" 或任何项目之外的路径。\n";
  out += "- 智能体工具默认会把计划放在 \"~/.claude/plans/\"，请忽略该默认路径：规划期间什么都不要保存，进入执行后只使用项目内的路径。\n";
  return out;
}

}  // namespace

std::string build_plan_mode_prompt(const std::optional<std::filesystem::path>& project_dir) {
  std::string out = trim(kPlanModeText);
  // An empty path is treated like no path. With an empty root the section would name "/plan/", a
  // folder at the top of the file system.
  if (project_dir && !project_dir->empty()) out += "\n\n" + project_section(*project_dir);
  // Removes the line break that ends the section, so the prompt has no trailing whitespace with or
  // without a project; the blank line between the two parts is kept.
  return trim(out);
}

}  // namespace quorvanel
