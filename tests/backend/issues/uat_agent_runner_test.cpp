// The acceptance agent: picking and parsing the plan and analysis answers, the context pieces
// of the prompts read from a small project, and jobs over the fake agent tool that fail
// (an answer without JSON, an unknown report, a stop before the run).
#include "backend/issues/uat/uat_agent_runner.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Three picks are told apart. A fence tagged JSON, in upper case too, gives its inner text and
// hides the prose before it and the untagged fence after it. With no fence the text from the outer
// braces is taken, nested object included. With neither, the answer comes back unchanged, so the
// caller still has text to try to parse and to log.
TEST(UatAnswerParsing, PlanTextIsPickedFromFenceThenBraces) {
  struct Case {
    const char* answer;
    const char* picked;
  };
  const std::vector<Case> cases = {
      {"前言\n```JSON\n{\"a\": 1}\n```\n```\n{\"b\": 2}\n```", "{\"a\": 1}"},
      {"```\n{\"b\": 2}\n```", "{\"b\": 2}"},
      {"计划如下 {\"a\": {\"b\": 1}} 以上", "{\"a\": {\"b\": 1}}"},
      {"没有 JSON", "没有 JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_plan_json_text(c.answer), c.picked) << c.answer;
}

// The fallback keeps the answer itself as root_cause, so a reader still sees what the agent said;
// only an empty answer gets a fixed text. An empty object "{}" parses but says nothing, so it
// falls back just like the broken one.
TEST(UatAnswerParsing, AnalysisFallsBackWhenNoObjectParses) {
  // 600 characters go in and 500 are expected back: the fallback cuts the root cause there.
  const std::string long_text(600, 'x');
  struct Case {
    std::string answer;
    std::string root_cause;
  };
  const std::vector<Case> cases = {
      {"", "分析结果解析失败"},
      {long_text, std::string(500, 'x')},
      {"结论 {} 完", "结论 {} 完"},
      {"结论 {broken 完", "结论 {broken 完"},
  };
  for (const auto& c : cases) {
    ojson analysis = UATAgentRunner::parse_analysis_answer(c.answer);
    EXPECT_EQ(analysis["root_cause"], c.root_cause);
    EXPECT_EQ(analysis["error_category"], "bug");
    EXPECT_EQ(analysis["severity"], "medium");
    EXPECT_EQ(analysis["suggested_fix"], "请查看原始分析日志");
    EXPECT_EQ(analysis["related_task_id"], nullptr);
  }
  // An object that parses is kept as it is: the unknown key stays and the other fallback fields
  // are not filled in. Only related_task_id is added, as null. ordered_json compares keys in
  // order, so this also checks that it comes last.
  ojson parsed = UATAgentRunner::parse_analysis_answer(R"(分析：{"root_cause": "r", "extra": 1} 完)");
  EXPECT_EQ(parsed, (ojson{{"root_cause", "r"}, {"extra", 1}, {"related_task_id", nullptr}}));
}

class UatAgentTest : public ::testing::Test {
 protected:
  // The settings are made in the fixture's constructor, so they are in place again before each
  // test makes its runner.
  UatAgentTest() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "c1"}, {"type", "claude"}, {"name", "Claude"}}}), "c1");
  }
  // The callback holds `this`, so a runner must not outlive the fixture. It takes the lock because
  // events may arrive on a thread other than the test's.
  UATAgentRunner runner(StopCallback stop = {}) {
    return UATAgentRunner(p_.dir(), [this](const RunnerEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }, std::move(stop));
  }
  // Copies the matching events under the lock, so the caller can look at them without holding it.
  std::vector<RunnerEvent> events_of(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<RunnerEvent> out;
    for (const auto& e : events_)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // The fake tool prints the text twice, as an assistant message and as the closing result line,
  // so the run ends normally and a failure can only come from what the text says.
  void answer_with(const std::string& text) {
    agent_.set_scenario({{"steps", ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                                                 qvtest::out_step(qvtest::result_line({{"result", text}}))})}});
  }
  qvtest::ProjectFixture p_;
  qvtest::FakeAgent agent_;
  std::mutex mu_;
  std::vector<RunnerEvent> events_;
};

// Defaults fill gaps and never replace: step A has only an id and gets the other four fields, step
// B keeps its status and notes. Unknown top-level keys survive as well.
TEST_F(UatAgentTest, PlanAnswerGetsItsStepDefaults) {
  ojson plan = runner().parse_plan_answer(
      R"({"modules": [{"id": "M", "sub_modules": [{"id": "S", "steps": [{"id": "A"}, {"id": "B", "status": "passed", "notes": "n"}]}]}], "extra": 1})");
  EXPECT_EQ(plan["version"], "1.0");
  EXPECT_EQ(plan["extra"], 1);
  EXPECT_EQ(plan["source"]["requirements_file"], ".kelvory/product/conversations.json");
  const ojson& steps = plan["modules"][0]["sub_modules"][0]["steps"];
  // The whole object is compared, so a further default field, or another order of the fields,
  // would fail here.
  EXPECT_EQ(steps[0], (ojson{{"id", "A"}, {"status", "pending"}, {"tested_at", nullptr}, {"notes", ""}, {"error_report_id", nullptr}}));
  EXPECT_EQ(steps[1]["status"], "passed");
  EXPECT_EQ(steps[1]["notes"], "n");
}

// One runner is used while the files change under it, so the pieces must be read from disk at each
// call and not kept from the first one.
TEST_F(UatAgentTest, ContextPiecesFromTheProject) {
  UATAgentRunner r = runner();
  EXPECT_EQ(r.requirements_summary(), "（未找到产品需求文档）");
  EXPECT_EQ(r.tech_stack(), "通用 Web 应用");
  EXPECT_EQ(r.milestone_context(std::nullopt), "");

  // A file without messages is told apart from a missing file.
  p_.json(".kelvory/product/conversations.json", {{"conversations", ojson::array()}});
  EXPECT_EQ(r.requirements_summary(), "（产品需求为空）");
  ojson messages = ojson::array();
  // Seven messages in all, of which the last five are kept: m0 and m1 drop out. The seventh has no
  // role and is taken as the user's, and its 210 characters are cut to 200.
  for (int i = 0; i < 6; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  messages.push_back({{"content", std::string(210, 'z')}});
  p_.json(".kelvory/product/conversations.json", {{"conversations", messages}});
  EXPECT_EQ(r.requirements_summary(), "需求: m2\n\n说明: m3\n\n需求: m4\n\n说明: m5\n\n需求: " + std::string(200, 'z'));

  // React comes out first although express is listed first, so the order is that of the detection
  // and not of the file. Next.js is found among the devDependencies, and a version suffix in
  // requirements.txt does not hide FastAPI.
  p_.json("package.json", {{"dependencies", {{"express", "4"}, {"react", "18"}}}, {"devDependencies", {{"next", "14"}}}});
  p_.write("requirements.txt", "FastAPI==0.1\nflask\n");
  EXPECT_EQ(r.tech_stack(), "React, Next.js, Express, FastAPI, Flask");

  // Features join a milestone where milestone_domain equals its domain. Feature 2 has neither name
  // nor status and shows the defaults of both; feature 3 has no domain and is left out. The second
  // milestone has no description, so that line is missing, and no features, so a placeholder
  // stands in.
  p_.json(".kelvory/project-meta.json",
          {{"milestones", {{{"id", "m1"}, {"domain", "auth"}, {"description", "登录"}}, {{"id", "m2"}, {"domain", "pay"}}}}});
  p_.json(".kelvory/feature-list.json",
          ojson::array({{{"id", 1}, {"name", "注册"}, {"status", "done"}, {"milestone_domain", "auth"}}, {{"id", 2}, {"milestone_domain", "auth"}},
                        {{"id", 3}, {"name", "无域"}}}));
  EXPECT_EQ(r.milestone_context(std::nullopt),
            "# 里程碑与功能清单\n\n## 里程碑: auth\n描述: 登录\n  - [done] 注册\n  - [pending] 未命名功能\n\n## 里程碑: pay\n  （暂无功能）\n");
  // A filter that matches no milestone gives an empty context, and the prompt then leaves out its
  // section on milestone structure too.
  EXPECT_EQ(r.milestone_context(std::string("none")), "");
  EXPECT_NE(r.plan_prompt(std::string("pay")).find("## 里程碑结构要求"), std::string::npos);
  EXPECT_EQ(r.plan_prompt(std::string("none")).find("## 里程碑结构要求"), std::string::npos);

  // Empty files are enough here, since they bring their directories into being.
  p_.write("src/app/x.txt", "");
  p_.write("node_modules/lib/y.txt", "");
  p_.write(".hidden/z.txt", "");
  const std::string tree = r.project_structure();
  EXPECT_NE(tree.find("./src/app"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("node_modules/lib"), std::string::npos) << tree;
  EXPECT_EQ(tree.find(".hidden"), std::string::npos) << tree;
}

// Three ways to fail, which differ in what they leave behind: a debug file and an "error" event,
// an exception alone, or an untouched report.
TEST_F(UatAgentTest, FailedJobsStoreNothing) {
  answer_with("抱歉，我做不到。");
  EXPECT_THROW(runner().generate_acceptance_plan(), std::runtime_error);
  EXPECT_FALSE(uat_data::load_acceptance_plan(p_.dir()));
  const std::string debug = qvtest::read_file(uat_data::uat_dir(p_.dir()).child("debug_response.txt").resolved());
  // Both halves are equal because picking returns a text without JSON unchanged.
  EXPECT_EQ(debug, "原始响应:\n抱歉，我做不到。\n\n提取的JSON:\n抱歉，我做不到。");
  // ASSERT stops the test on an empty list, on which back() below would be undefined.
  ASSERT_EQ(events_of("error").size(), 1u);  // the run itself went well
  EXPECT_EQ(events_of("error").back().data["action"], "generate_plan");
  EXPECT_EQ(events_of("error").back().task_type, "uat_agent");

  // An unknown report: raised at once, no "error" event.
  events_.clear();
  // EXPECT_THROW checks only the type; the message matters here as well, so it is caught by hand.
  // FAIL() covers the case where nothing is thrown.
  try {
    runner().analyze_error("ERR_404");
    FAIL();
  } catch (const uat_data::UatStoreError& e) {
    EXPECT_STREQ(e.what(), "错误 ERR_404 不存在");
  }
  EXPECT_TRUE(events_of("error").empty());

  // Stopped before the run: the report is not touched by the stopped job.
  const std::string id = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}});
  // The flag is still false while the runner is made and is set before the job starts. The
  // callback reads it by reference, so the job must ask again when it runs.
  bool stop = false;
  UATAgentRunner stopped = runner([&stop] { return stop; });
  stop = true;
  EXPECT_THROW(stopped.analyze_error(id), uat_data::UatJobStoppedError);
  EXPECT_EQ((*uat_data::find_error_report(p_.dir(), id))["status"], "pending");
}

}  // namespace
}  // namespace quorvanel
