// Issue intake: the normalisation of answered issues (a table), the output rules, and the
// structured call through the fake `claude`: a read-only command line, the prompt, the
// normalised answer, and a stop that ends the agent's whole process group.
#include "backend/issues/fixes/issue_intake.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>

#include "backend/http/app.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/issues/analysis_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using issues_test::arg_after;
using issues_test::has_arg;
using issues_test::recorded_argv;

// A table-driven check of one issue at a time: a row builds a raw object holding just the field
// under test, runs it through normalize_intake_issue and compares a single key of the result. A
// new rule for a field needs only a new row.
TEST(IssueIntakeNormalisation, EachFieldFollowsItsRule) {
  const std::string long_title(200, 'x');
  // The title limit counts characters, not bytes: 119 'y' plus two Chinese characters is 121
  // characters, and the expected value keeps 120 of them, which is 122 bytes in UTF-8. A byte cut
  // at 120 would split the first Chinese character and leave invalid UTF-8.
  struct Case {
    const char* name;
    ojson raw;
    const char* key;
    ojson expected;
  } cases[] = {
      {"category trimmed and lower-cased", {{"category", "Bug "}}, "category", "bug"},
      {"unknown category", {{"category", "crash"}}, "category", "other"},
      {"unknown severity", {{"severity", "FATAL"}}, "severity", "warning"},
      {"known severity", {{"severity", " Critical"}}, "severity", "critical"},
      {"absent severity", ojson::object(), "severity", "warning"},
      {"long title cut to 120", {{"title", long_title}}, "title", std::string(120, 'x')},
      {"title cut in characters", {{"title", std::string(119, 'y') + "问题"}}, "title", std::string(119, 'y') + "问"},
      {"empty title", {{"title", "  "}}, "title", "待修复问题"},
      {"null title", {{"title", nullptr}}, "title", "待修复问题"},
      {"empty description takes the title", {{"title", "登录失败"}}, "description", "登录失败"},
      {"empty title and description", ojson::object(), "description", "待修复问题"},
      {"blank steps", {{"reproduction_steps", {" ", ""}}}, "reproduction_steps", {"根据来源内容复现该问题"}},
      {"steps trimmed", {{"reproduction_steps", {" 打开 ", "", "点击"}}}, "reproduction_steps", {"打开", "点击"}},
      {"issue code", {{"issue_code", "  Login_Fail "}}, "issue_code", "login_fail"},
      {"absent optional text", ojson::object(), "impact_scope", ""},
      {"fix suggestion trimmed", {{"fix_suggestion", " 判空 "}}, "fix_suggestion", "判空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is looked up in a fresh result, so a row says nothing about the other fields. A
    // description row with a title shows the fallback chain: an empty description takes the title,
    // and with both empty it takes the default title.
    EXPECT_EQ(normalize_intake_issue(c.raw)[c.key], c.expected);
  }
  // An empty object still yields the full set of eleven keys. ordered_json iterates in insertion
  // order, so this loop also pins the order in which the fields are written.
  const ojson keys = normalize_intake_issue(ojson::object());
  std::vector<std::string> order;
  for (const auto& [key, value] : keys.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"title", "description", "category", "severity", "reproduction_steps",
                                             "expected_result", "actual_result", "impact_scope", "fix_suggestion",
                                             "validation_suggestion", "issue_code"}));
}

// Four shapes have to be refused with the same text: an empty list, a missing key, a value that is
// no array, and null.
TEST(IssueIntakeNormalisation, TheOutputNeedsANonEmptyIssueList) {
  for (const ojson& bad : {ojson{{"issues", ojson::array()}}, ojson{{"summary", "x"}}, ojson{{"issues", "x"}}, ojson()}) {
    SCOPED_TRACE(bad.dump());
    try {
      normalize_intake_output(bad);
      // Reached only when the call above did not throw. The failure is not fatal, so the remaining
      // shapes are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "AI 未拆解出问题任务");
    }
  }
  // The refusal looks at the raw list, not at what survives. Three entries that are no objects are
  // dropped one by one, and the result is an empty array without an exception.
  EXPECT_EQ(normalize_intake_output(ojson{{"issues", {1, "x", nullptr}}}), ojson::array());
  EXPECT_EQ(normalize_intake_output(ojson{{"issues", {1, {{"title", "t"}}}}}).size(), 1u);
}

TEST(IssueIntakeNormalisation, TheSchemaAndThePromptCarryTheSource) {
  const ojson schema = issue_intake_schema();
  EXPECT_EQ(schema["required"], ojson::array({"issues"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  const ojson& item = schema["properties"]["issues"]["items"];
  EXPECT_EQ(item["properties"]["category"]["enum"].size(), 8u);
  // issue_code and impact_scope stay optional for the agent. The nine required names below are as
  // many as the eleven normalised keys less these two.
  EXPECT_FALSE(std::count(item["required"].begin(), item["required"].end(), "issue_code"));
  EXPECT_FALSE(std::count(item["required"].begin(), item["required"].end(), "impact_scope"));
  EXPECT_EQ(item["required"].size(), 9u);

  // The text is trimmed before it is cut. Of the 30014 characters here, trimming leaves 30010 and
  // the cut leaves 30000 letters; cutting first would spend two places on the leading blanks and
  // leave 29998.
  IssueIntakeRequest r{.project_id = "p1", .text = "  " + std::string(30010, 'a') + "  ", .module = "qa",
                       .doc_path = "docs/report.md"};
  const std::string m = issue_intake_user_message(r);
  // Ids that were not given keep their line with an empty value, so the header has the same five
  // lines for every request.
  EXPECT_NE(m.find("- project_id: p1\n- module: qa\n- doc_path: docs/report.md\n- source_message_id: \n- plan_id: \n"),
            std::string::npos);
  EXPECT_NE(m.find("\n内容：\n" + std::string(30000, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(m.find(std::string(30001, 'a')), std::string::npos) << "the text is cut at 30000 characters";
  EXPECT_EQ(m.back(), '\n');
}

// Runs the real intake coroutine on a server's loop against the fake agent. server_ is declared
// last and is therefore destroyed first, while the app, the project directory and the agent still
// exist.
class IssueIntakeRunTest : public ::testing::Test {
 protected:
  IssueIntakeRunTest() { server_ = std::make_unique<qvtest::AppServer>(app_); }

  // The intake's issues, or its failure text.
  std::pair<ojson, std::string> intake(IssueIntakeRequest request) {
    ojson issues;
    std::string error;
    // The coroutine writes both locals by reference, and they are read only after this call has
    // returned.
    EXPECT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
      // Exceptions are turned into text inside the coroutine. An empty error therefore means
      // success, and after a failure issues is still null.
      try {
        issues = co_await analyze_issue_intake(request);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }, 60s));
    return {issues, error};
  }

  qvtest::FakeAgent agent_;
  qvtest::TempDir project_;
  http::App app_;
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(IssueIntakeRunTest, AnAnswerIsNormalisedFromAReadOnlyCall) {
  // The second list entry is a plain string, so the answer mixes one usable issue with one that
  // has to be dropped.
  agent_.set_scenario({{"structured_output",
                        {{"issues",
                          {{{"title", " 登录按钮无响应 "}, {"description", "点击后无反应"}, {"category", "UX"},
                            {"severity", "FATAL"}, {"reproduction_steps", {"打开登录页", " "}}, {"issue_code", "Login_Btn"}},
                           "not an issue"}},
                         {"summary", "一个问题"}}}});
  auto [issues, error] = intake({.project_id = "p1", .project_dir = project_.path(), .text = "测试反馈：登录按钮点击无效",
                                 .module = "qa"});
  ASSERT_EQ(error, "");
  // Fatal on purpose: the checks below index the first issue.
  ASSERT_EQ(issues.size(), 1u) << issues.dump();
  EXPECT_EQ(issues[0]["title"], "登录按钮无响应");
  EXPECT_EQ(issues[0]["category"], "ux");
  EXPECT_EQ(issues[0]["severity"], "warning");
  EXPECT_EQ(issues[0]["reproduction_steps"], ojson::array({"打开登录页"}));
  EXPECT_EQ(issues[0]["issue_code"], "login_btn");

  const auto args = recorded_argv(agent_);
  EXPECT_FALSE(has_arg(args, "--dangerously-skip-permissions")) << "an analysis never bypasses the permissions";
  EXPECT_EQ(arg_after(args, "--disallowedTools"), READ_ONLY_DISALLOWED_TOOLS);
  EXPECT_EQ(arg_after(args, "--system-prompt"), ISSUE_INTAKE_SYSTEM_PROMPT);
  // The source text is looked for on the agent's standard input, while the system prompt above was
  // an argument.
  const std::string stdin_text = agent_.record()["stdin"];
  EXPECT_NE(stdin_text.find("测试反馈：登录按钮点击无效"), std::string::npos);
}

TEST_F(IssueIntakeRunTest, BlankTextEmptyAnswersAndAStop) {
  agent_.set_scenario({{"structured_output", {{"issues", ojson::array()}}}});
  EXPECT_EQ(intake({.project_dir = project_.path(), .text = " \n\t "}).second, "缺少可分析的内容");
  // This must come before the next call, which does start the agent and leaves a record.
  EXPECT_FALSE(agent_.record().is_object()) << "no agent run for blank text";
  EXPECT_EQ(intake({.project_dir = project_.path(), .text = "x"}).second, "AI 未拆解出问题任务");

  // A stop ends the agent and the process it started (its group).
  const auto pid_file = agent_.dir() / "grandchild.pid";
  // After writing the grandchild's pid the agent hangs, so nothing but the stop can end this run.
  agent_.set_scenario({{"steps", {{{"spawn_grandchild", {{"pid_file", pid_file.string()}}}}, {{"hang", true}}}}});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // The stop waits until the grandchild exists; otherwise there would be no process left to
    // check. After 20 seconds it is set regardless of the result, so the intake below cannot wait
    // for ever.
    qvtest::wait_for_pid_file(pid_file, 20s);
    stop = true;
  });
  auto [issues, error] = intake({.project_dir = project_.path(), .text = "x", .should_stop = [&] { return stop.load(); }});
  // The thread uses locals by reference, and destroying a std::thread that is still joinable
  // terminates the program.
  stopper.join();
  EXPECT_EQ(error, "已取消");
  const int grandchild = qvtest::wait_for_pid_file(pid_file, 1s);
  // Without a real pid the check below would prove nothing.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qvtest::process_gone_within(grandchild, 10s));
}

}  // namespace
}  // namespace quorvanel
