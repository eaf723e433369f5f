// The plan-mode instructions and their project section.
#include "backend/projects/plan_prompt_mixin.h"

#include <gtest/gtest.h>

#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

// Checks the text that build_plan_mode_prompt returns, with and without a project folder, by
// searching it for fixed fragments. The first test pins the order of the headings and the absence
// of a project section. The second requires the folder variant to be the plain prompt with a
// section appended.
bool prompt_holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PlanModePrompt, FixedSectionsInOrder) {
  std::string prompt = build_plan_mode_prompt();
  size_t last = 0;
  for (const char* heading : {"## Plan 模式", "### 何时使用", "### 核心规则（必须严格遵守）", "### 标准工作流",
                              "### 标记语法", "### 规划期文件写入约束", "### 注意事项",
                              "### 标记输出格式要求（极其重要）"}) {
    SCOPED_TRACE(heading);
    size_t at = prompt.find(heading);
    ASSERT_NE(at, std::string::npos);
    // find gives the first occurrence, so it is the first appearances that must follow this order;
    // a heading repeated later in the text goes unnoticed.
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_EQ(prompt.rfind("## Plan 模式", 0), 0u) << "trimmed";
  for (const char* part : {"[规划模式]", "plan:start", "plan:step", "plan:question", "plan:document", "plan:end",
                           "final_execute", "以上方案是否确认？确认后我将开始执行。", "[用户选择] question_id: 选项内容",
                           "permissionMode=plan", "<!-- plan:类型 {JSON} -->"})
    EXPECT_TRUE(prompt_holds(prompt, part)) << part;
  EXPECT_FALSE(prompt_holds(prompt, "Quorvanel 规划期约束")) << "no project section without a folder";
  // Planning never asks for the plan to be written to a file.
  for (const char* part : {"使用 Write", "用 Write", "每个决策点写入", "写入计划文件"})
    EXPECT_FALSE(prompt_holds(prompt, part)) << part;
}

TEST(PlanModePrompt, ProjectSectionBindsDocumentsToTheProject) {
  std::string prompt = build_plan_mode_prompt(std::filesystem::path("/tmp/my-project"));
  // The expected prefix comes from the call without a folder, so a change to the fixed sections
  // can't make the two variants drift apart.
  EXPECT_TRUE(prompt_holds(prompt, build_plan_mode_prompt() + "\n\n## Quorvanel 规划期约束（最高优先级）"));
  for (const char* part : {"`/tmp/my-project`", "/tmp/my-project/plan/", "plan/<name>.md", "plan:document",
                           "~/.claude/plans/", "严禁写入", "忽略该默认路径"})
    EXPECT_TRUE(prompt_holds(prompt, part)) << part;
  EXPECT_NE(prompt.back(), '\n');

  // The project path must appear expanded, while the ~/.claude/plans/ checked above stays literal.
  std::string home = build_plan_mode_prompt(std::filesystem::path("~/work/app"));
  EXPECT_TRUE(prompt_holds(home, "`" + (qvtest::home() / "work/app").string() + "`")) << "a leading ~ is the home folder";
}

}  // namespace
}  // namespace quorvanel
