// The root-cause analysis: answer parsing (a table), the project outline, and analyze_issue
// through the fake agent tools: the read-only run, the stored analysis, the draft plan of an
// immediate issue and its events, the fallback for prose, Codex's read-only sandbox, and the
// records skipped without a run.
#include "backend/issues/fixes/issue_analysis.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include "backend/foundation/stores/issue_data.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/issues/analysis_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using issues_test::arg_after;
using issues_test::has_arg;
using issues_test::recorded_argv;

const ojson kFallbackTail = {{"affected_files", ojson::array()}, {"fix_suggestion", "请查看原始分析日志"}, {"priority", "medium"}};

ojson fallback(const std::string& root_cause) {
  ojson out = {{"root_cause", root_cause}};
  for (const auto& [k, v] : kFallbackTail.items()) out[k] = v;
  return out;
}

TEST(RootCauseAnswer, ParsingTakesTheOuterObjectOrFallsBack) {
  const std::string prose(600, 'p');
  const ojson object = {{"root_cause", "空指针"}, {"affected_files", {"src/a.py"}}, {"fix_suggestion", "判空"}, {"priority", "high"}};
  struct Case {
    const char* name;
    std::string answer;
    ojson expected;
  } cases[] = {
      {"prose around one object", "分析如下：\n" + object.dump() + "\n以上。", object},
      {"braces inside strings", R"({"root_cause": "a } b { c", "priority": "low"})",
       {{"root_cause", "a } b { c"}, {"priority", "low"}}},
      {"an object without root_cause", R"(x {"note": 1} y)", {{"note", 1}}},
      {"two objects, only the second with root_cause", R"({"a": 1} 然后 {"root_cause": "x"})",
       fallback(R"({"a": 1} 然后 {"root_cause": "x"})")},
      {"empty answer", "", fallback("分析结果解析失败")},
      {"blank answer", "  \n ", fallback("分析结果解析失败")},
      {"prose only, cut to 500 characters", prose, fallback(std::string(500, 'p'))},
      {"characters, not bytes", std::string(600, 'x').replace(499, 3, "根"), fallback(std::string(499, 'x') + "根")},
      {"a closing brace before the opening one", "} 没有 {", fallback("} 没有 {")},
      {"a deep run of brackets", std::string(200000, '{') + "}", fallback(std::string(500, '{'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_root_cause_answer(c.answer), c.expected);
  }
  EXPECT_TRUE(is_error_analysis({{"type", "error"}, {"error", "x"}}));
  EXPECT_FALSE(is_error_analysis({{"type", "error"}, {"error", ""}}));
  EXPECT_FALSE(is_error_analysis(object));
}

TEST(ProjectOutline, ListsFoldersWithoutHiddenAndToolFolders) {
  qvtest::ProjectFixture p;
  for (const char* f : {"src/app/x.txt", ".git/objects/y", "node_modules/lib/z", "web/__pycache__/c", "docs/d.md"}) p.write(f, "x");
  const std::string outline = root_cause_project_outline(p.dir());
  for (const char* line : {"./src", "./src/app", "./docs", "./web"}) EXPECT_NE(outline.find(line), std::string::npos) << outline;
  // As find has it: the tool folders themselves are listed, nothing inside them.
  for (const char* gone : {".git", "./node_modules/lib"}) EXPECT_EQ(outline.find(gone), std::string::npos) << outline;
  for (int i = 0; i < 150; ++i) p.write("many/d" + std::to_string(i) + "/f", "x");
  const std::string cut = root_cause_project_outline(p.dir());
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), static_cast<long>(PROJECT_OUTLINE_MAX_LINES) - 1);
  EXPECT_EQ(root_cause_project_outline(p.dir() / "missing"), PROJECT_OUTLINE_FAILED);
}

class IssueAnalysisTest : public ::testing::Test {
 protected:
  IssueAnalysisTest() {
    qvtest::use_provider("claude", "", "sk-test");
    make_process_object<IssueEngineHooks>(IssueEngineHooks{.emit = [this](const std::string&, const ojson& event) {
      std::lock_guard lock(mu_);
      engine_events_.push_back(event);
    }});
    server_ = std::make_unique<qvtest::AppServer>(app_);
  }

  std::string add(const std::string& title, const std::string& fix_mode, const std::string& source = "manual",
                  ojson suggestion = nullptr) {
    NewIssue issue;
    issue.source = source;
    issue.title = title;
    issue.description = title + "的描述";
    issue.fix_mode = fix_mode;
    issue.fix_suggestion = suggestion;
    return create_issue(p_.dir(), issue)["id"];
  }
  // The result, or the failure text; events through the callback.
  std::pair<ojson, std::string> analyze(const std::string& id, bool with_callback = true) {
    ojson result;
    std::string error;
    AnalysisEventCallback cb;
    if (with_callback)
      cb = [this](const std::string& type, const ojson& data) {
        std::lock_guard lock(mu_);
        events_.push_back({{"type", type}, {"data", data}});
      };
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      try {
        result = co_await analyze_issue("p1", p_.dir(), id, cb);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }, 60s));
    return {result, error};
  }
  ojson issue(const std::string& id) { return *get_issue(p_.dir(), id); }
  std::vector<ojson> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  qvtest::ProjectFixture p_;
  http::App app_;
  std::unique_ptr<qvtest::AppServer> server_;
  std::mutex mu_;
  std::vector<ojson> events_;
  std::vector<ojson> engine_events_;
};

TEST_F(IssueAnalysisTest, AnImmediateIssueIsAnalysedReadOnlyAndGetsADraftPlan) {
  qvtest::FakeAgent agent;
  p_.write("src/login.py", "def login(): pass\n");
  const ojson answer = {{"root_cause", "未校验空密码"}, {"affected_files", {"src/login.py"}}, {"fix_suggestion", "增加校验"}, {"priority", "high"}};
  agent.set_scenario(issues_test::claude_answer("我读了代码。\n" + answer.dump()));
  const std::string id = add("登录崩溃", "immediate");

  auto [result, error] = analyze(id);
  ASSERT_EQ(error, "");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["analysis"], answer);
  const ojson stored = issue(id);
  EXPECT_EQ(stored["status"], "analyzed");
  EXPECT_EQ(stored["ai_analysis"], answer);
  ASSERT_TRUE(result.contains("plan_id"));
  EXPECT_EQ(stored["plan_id"], result["plan_id"]);
  auto plan = get_plan(p_.dir(), result["plan_id"]);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["title"], "[Issue修复] 登录崩溃");
  EXPECT_EQ((*plan)["status"], "draft");
  EXPECT_EQ((*plan)["source_ref"], id);
  EXPECT_EQ((*plan)["description"], "问题描述: 登录崩溃的描述\n\n根因分析: 未校验空密码");
  EXPECT_EQ((*plan)["steps"][0]["description"], "增加校验\n涉及文件: src/login.py");

  std::vector<std::string> seen;
  for (const auto& e : events()) seen.push_back(e["type"].get<std::string>() + ":" + e["data"].value("status", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"issue_update:analyzing", "issue_update:analyzed", "plan_created:draft"}));
  EXPECT_EQ(events()[1]["data"]["ai_analysis"], answer);
  EXPECT_EQ(events()[2]["data"]["source"], "issue");
  EXPECT_TRUE(engine_events_.empty()) << "a callback takes the events in place of the engine";

  const auto args = recorded_argv(agent);
  EXPECT_EQ(arg_after(args, "--tools"), "Read,Grep,Glob");
  EXPECT_FALSE(has_arg(args, "--dangerously-skip-permissions"));
  const std::string prompt = agent.record().value("stdin", std::string()) + ojson(agent.record()["argv"]).dump();
  EXPECT_NE(prompt.find("- Issue ID: " + id), std::string::npos);
  EXPECT_NE(prompt.find("./src"), std::string::npos) << "the outline";
}

TEST_F(IssueAnalysisTest, ProseGivesTheFallbackAndADeferredIssueNoPlan) {
  qvtest::FakeAgent agent;
  agent.set_scenario(issues_test::claude_answer("我没有找到根因。"));
  const std::string id = add("偶发超时", "deferred");
  auto [result, error] = analyze(id, false);
  ASSERT_EQ(error, "");
  EXPECT_EQ(issue(id)["ai_analysis"], fallback("我没有找到根因。"));
  EXPECT_EQ(issue(id)["status"], "analyzed");
  EXPECT_FALSE(result.contains("plan_id"));
  EXPECT_TRUE(list_plans(p_.dir()).empty());
  ASSERT_EQ(engine_events_.size(), 2u) << "without a callback the engine gets the events";
  EXPECT_EQ(engine_events_[1]["type"], "issue_update");
}

TEST_F(IssueAnalysisTest, ACodexProviderRunsInItsReadOnlySandbox) {
  qvtest::use_provider("codex", "", "sk-codex");
  qvtest::FakeAgent agent("codex");
  agent.set_scenario(issues_test::codex_answer(R"({"root_cause": "r", "affected_files": [], "fix_suggestion": "f", "priority": "low"})"));
  const std::string id = add("导出失败", "deferred");
  auto [result, error] = analyze(id);
  ASSERT_EQ(error, "");
  EXPECT_EQ(issue(id)["ai_analysis"]["root_cause"], "r");
  const auto args = recorded_argv(agent);
  const bool sandboxed = arg_after(args, "--sandbox") == "read-only" || arg_after(args, "-c") == "sandbox_mode=\"read-only\"";
  EXPECT_TRUE(sandboxed) << ojson(args).dump();
  EXPECT_FALSE(has_arg(args, "--dangerously-bypass-approvals-and-sandbox")) << ojson(args).dump();
}

TEST_F(IssueAnalysisTest, SkippedAndMissingRecords) {
  qvtest::FakeAgent agent;
  agent.set_scenario(issues_test::claude_answer(R"({"root_cause": "r"})"));
  const std::string suggested = add("验证失败", "immediate", "verification", "改配置");
  auto [skipped, error] = analyze(suggested);
  ASSERT_EQ(error, "");
  EXPECT_EQ(skipped, (ojson{{"success", true}, {"issue_id", suggested}, {"skipped", true}}));
  EXPECT_EQ(issue(suggested)["status"], "analyzed");
  EXPECT_FALSE(agent.record().is_object()) << "no run for a verification issue with a suggestion";

  const std::string bare = add("验证失败2", "deferred", "verification");
  EXPECT_EQ(analyze(bare).second, "");
  EXPECT_TRUE(agent.record().is_object()) << "one without a suggestion is analysed";
  EXPECT_EQ(issue(bare)["ai_analysis"]["root_cause"], "r");

  EXPECT_EQ(analyze("issue_missing").second, "Issue issue_missing 不存在");
}

}  // namespace
}  // namespace quorvanel
