// The system prompts of the chat modules in a real project folder: each module's main shape,
// the plan-mode instructions of a "/plan" turn, the project data files of the assistant, and
// the test-run summary and newest report of the testing chat (a bad file named, not fatal).
#include "backend/chat/gateway/ws_module_prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "backend/projects/plan_prompt_mixin.h"
#include "backend/product/product_agent_runner.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own temporary root and an empty project in it, so a section of a prompt shows
// up only when the test itself wrote the data behind it.
class ModulePromptsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_); }
  void write(const std::string& rel, const std::string& text) const { qvtest::write_file(project_ / rel, text); }
  std::string dir() const { return project_.string(); }

  // Must stay declared before project_, whose initializer calls root_.path(); members are built in
  // declaration order.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
};

TEST_F(ModulePromptsTest, EachModuleHasItsShapeAndPlanModeOnlyWhenAsked) {
  using Builder = std::function<std::string(const fs::path&, bool)>;
  // Compared as a whole sentence: the qa and testing prompts carry it word for word, the issue
  // prompt must not.
  const std::string long_rule = "长内容请使用 Write 工具写入文件，在聊天中只给出不超过 500 字的摘要和文件路径";
  const std::string path_section = "\n## 项目路径\n项目根目录: `" + dir() + "`";
  struct Case {
    std::string module;
    Builder build;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"product", build_product_system_prompt, {"产品管理 AI 助手", "当前项目目录: "}, {"## 项目路径"}},
      {"qa",
       build_assistant_system_prompt,
       {"项目助手", "- Read", "- Grep", "- Glob", "- Bash", long_rule, path_section},
       {"## 项目数据文件", "## 测试运行结果"}},
      {"issue_chat",
       build_issue_system_prompt,
       {"问题管理助手", "Harness/StageGate", "新建、切换、重命名或删除对话"},
       {"## 项目路径", long_rule}},
      {"testing_chat",
       build_testing_system_prompt,
       {"测试管理助手", "- Write", "- Edit", long_rule, path_section, "\n## 测试运行结果\n暂无测试运行记录。"},
       {"## 测试报告"}},
  };
  // Built for the same project folder as the prompts, since the loop compares the text exactly.
  const std::string plan = build_plan_mode_prompt(project_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string prompt = c.build(project_, false);
    for (const auto& part : c.present) EXPECT_TRUE(holds(prompt, part)) << part;
    for (const auto& part : c.absent) EXPECT_FALSE(holds(prompt, part)) << part;
    EXPECT_FALSE(holds(prompt, plan));
    // Full equality, not a search: the plan flag may only append a blank line and the plan text. A
    // change elsewhere in the prompt, or a different separator, fails here.
    EXPECT_EQ(c.build(project_, true), prompt + "\n\n" + plan);
  }
  // The call without a second argument has to mean "no plan mode", giving the product runner's own
  // prompt unchanged.
  EXPECT_EQ(build_product_system_prompt(project_), product_management_system_prompt(project_));
  EXPECT_EQ(_project_mcp_tools()[0], "mcp__quorvanel-platform__prepare_prototype_design_context");
  EXPECT_EQ(_project_mcp_tools()[1], "mcp__quorvanel-platform__export_prototype_reference");
  EXPECT_EQ(_maybe_append_plan_prompt("p", false, project_), "p");
}

TEST_F(ModulePromptsTest, AssistantListsTheProjectDataThatExists) {
  fs::create_directories(project_ / ".kelvory");
  // An empty data folder gives no heading at all, rather than a heading with an empty list.
  EXPECT_FALSE(holds(build_assistant_system_prompt(project_), "## 项目数据文件"));
  write(".kelvory/feature-list.json", "[]");
  fs::create_directories(project_ / ".kelvory" / "testing");
  // A plain file where a folder is expected: the expected ending has no line for it, so existence
  // alone is not enough to be listed.
  write(".kelvory/uat", "a file, not the folder");
  const std::string meta = dir() + "/.kelvory/";
  // Matching the end of the prompt fixes the order of the two entries and shows that nothing
  // follows them.
  EXPECT_TRUE(build_assistant_system_prompt(project_).ends_with(
      "\n## 项目数据文件\n- `" + meta + "feature-list.json` — 功能列表\n- `" + meta + "testing/` — 测试运行数据"));
}

TEST_F(ModulePromptsTest, TestingPromptSummarisesTheLatestRun) {
  // Twelve failures with 150-character errors go past both limits of the summary: 10 tests listed,
  // 100 characters of each error.
  json failed = json::array();
  for (int i = 1; i <= 12; ++i) {
    failed.push_back({{"name", "t" + std::to_string(i)}, {"status", "failed"}, {"error", std::string(150, 'e')}});
  }
  // A passed test behind the failures; the expected text ends at t10, so listing it would break
  // the match.
  failed.push_back({{"name", "fine"}, {"status", "passed"}});
  // The last element counts as the latest run. The first two have timestamps that are not dates,
  // and "jest" in the first must not reach the prompt. The summary leaves out the skipped count,
  // which is then shown as 0.
  const json runs = {{"runs",
                      {{{"timestamp", "old"}, {"framework", "jest"}, {"summary", {{"total", 1}}}},
                       {{"timestamp", "older"}},
                       {{"timestamp", "2026-12-01T10:00:00"},
                        {"framework", "pytest"},
                        {"summary", {{"total", 13}, {"passed", 1}, {"failed", 12}}},
                        {"duration", 3.5},
                        {"tests", failed}}}}};
  write(".kelvory/testing/test-runs.json", runs.dump());
  const std::string file = dir() + "/.kelvory/testing/test-runs.json";
  std::string expected = "\n## 测试运行结果\n文件路径: `" + file +
                         "`\n共 3 次运行记录\n\n最近一次运行 (2026-12-01T10:00:00):\n- 框架: pytest\n"
                         "- 总计: 13, 通过: 1, 失败: 12, 跳过: 0\n- 耗时: 3.5\n失败的测试:";
  for (int i = 1; i <= 10; ++i) expected += "\n- t" + std::to_string(i) + ": " + std::string(100, 'e');
  const std::string prompt = build_testing_system_prompt(project_);
  EXPECT_TRUE(prompt.ends_with(expected)) << prompt;
  // Searches for t11 because "- t1" is also the start of the "- t10" line and would match a
  // correct prompt.
  EXPECT_FALSE(holds(prompt, "- t11"));
  EXPECT_FALSE(holds(prompt, "jest"));

  // A run without its fields.
  write(".kelvory/testing/test-runs.json", R"({"runs": [{}]})");
  EXPECT_TRUE(holds(build_testing_system_prompt(project_),
                    "共 1 次运行记录\n\n最近一次运行 (未知):\n- 框架: 未知\n- 总计: 0, 通过: 0, 失败: 0, 跳过: 0\n"
                    "- 耗时: 未知"));
}

TEST_F(ModulePromptsTest, TestingPromptNamesAnEmptyOrBadRunFile) {
  const std::string file = dir() + "/.kelvory/testing/test-runs.json";
  // The first case is a valid file with no runs and has a message of its own; the others share the
  // "read failed" text. In the last one the first run is a fine object, but the latest is the
  // number 3, and that alone decides.
  struct Case {
    std::string name, content, expected;
  } cases[] = {
      {"empty list", R"({"runs": []})", "文件路径: `" + file + "`\n暂无运行记录。"},
      {"not JSON", "{broken", "文件路径: `" + file + "`（读取失败，请用 Read 工具查看）"},
      {"not an object", "[1, 2]", "文件路径: `" + file + "`（读取失败，请用 Read 工具查看）"},
      {"runs not a list", R"({"runs": {"a": 1}})", "文件路径: `" + file + "`（读取失败，请用 Read 工具查看）"},
      {"latest run not an object", R"({"runs": [{}, 3]})",
       "文件路径: `" + file + "`（读取失败，请用 Read 工具查看）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(".kelvory/testing/test-runs.json", c.content);
    const std::string prompt = build_testing_system_prompt(project_);
    EXPECT_TRUE(prompt.ends_with("\n## 测试运行结果\n" + c.expected)) << prompt;
  }
}

TEST_F(ModulePromptsTest, TestingPromptPointsAtTheNewestReport) {
  const fs::path reports = project_ / ".kelvory" / "testing" / "reports";
  write(".kelvory/testing/reports/notes.txt", "not markdown");
  EXPECT_FALSE(holds(build_testing_system_prompt(project_), "## 测试报告"));
  write(".kelvory/testing/reports/a.md", "a");
  write(".kelvory/testing/reports/b.md", "b");
  write(".kelvory/testing/reports/c.MD", "not .md");
  // Times are set by hand, since files written in quick succession may get equal ones. b.md is
  // written later and sorts later but is an hour older, so only the time can pick a.md. notes.txt
  // and c.MD are newer than both and would win if the exact ".md" ending were not checked.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(reports / "a.md", now);
  fs::last_write_time(reports / "b.md", now - std::chrono::hours(1));
  fs::last_write_time(reports / "notes.txt", now + std::chrono::hours(1));
  fs::last_write_time(reports / "c.MD", now + std::chrono::hours(1));
  EXPECT_TRUE(build_testing_system_prompt(project_).ends_with(
      "\n## 测试报告\n报告目录: `" + reports.string() + "`\n最新报告: `" + (reports / "a.md").string() +
      "`（需要时用 Read 工具查看详情）"));
}


// The data folder, its testing folder or the run file a link out of the project: the prompts
// never carry the outside files' text, and nothing outside changes.
TEST_F(ModulePromptsTest, PromptsNeverReadThroughALinkOutOfTheProject) {
  // The marker sits in the framework field because the testing prompt prints that field; a
  // followed link would show it.
  const json runs = {{"runs", {{{"timestamp", "t"}, {"framework", "OUTSIDE-SECRET"}}}}};
  for (const std::string linked : {".kelvory", ".kelvory/testing", ".kelvory/testing/test-runs.json"}) {
    SCOPED_TRACE(linked);
    qvtest::TempDir outside;
    // What is left of the path below the link: "testing/test-runs.json" for ".kelvory",
    // "test-runs.json" for ".kelvory/testing", and "." when the run file itself is the link. In
    // that last case the target is a file, otherwise a folder.
    const fs::path rest = fs::path(".kelvory/testing/test-runs.json").lexically_relative(linked);
    const fs::path target = rest == "." ? outside.path() / "test-runs.json" : outside.path() / "data";
    qvtest::write_file(rest == "." ? target : target / rest, runs.dump());
    // Here the marker is the file name, because the prompt shows a report's path and not its text.
    if (rest != ".") qvtest::write_file(target / rest.parent_path() / "reports/OUTSIDE-SECRET.md", "r");
    // Clears the link of the previous pass; remove_all deletes a symlink itself and does not
    // descend into its target. Then only the parent is created, as create_symlink fails when the
    // link's own path exists.
    fs::remove_all(project_ / ".kelvory");
    fs::create_directories((project_ / linked).parent_path());
    fs::create_symlink(target, project_ / linked);
    // Taken after the outside files are in place, so a difference can only come from building the
    // prompts.
    const auto before = qvtest::tree_snapshot(outside.path());
    for (const std::string& prompt : {build_testing_system_prompt(project_), build_assistant_system_prompt(project_)})
      EXPECT_FALSE(holds(prompt, "OUTSIDE-SECRET")) << prompt;
    EXPECT_EQ(qvtest::tree_snapshot(outside.path()), before);
  }
}

}  // namespace
}  // namespace quorvanel
