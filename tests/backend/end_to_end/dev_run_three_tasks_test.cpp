// A development run of three tasks end to end with the engine's own parts: the coding session
// (run_coder) runs the fake agent tool, the post-coder pipeline verifies every claimed task
// with the real stage gate over the project's build script, the fix loop runs the fake agent
// again, the evaluator talks to a loopback Messages server and the cross-model review runs the
// fake tool under a second provider instance. The fake writes code and the task list as a
// coding agent does: task 1 (a smoke-test task) is done right and accepted on its recorded test
// run, task 2 breaks the build once and is accepted after one fix, task 3 never builds and
// fails after three verdicts with its issue. Events reach the push socket /ws/{project_id};
// task states, test runs, issues and usage rows are read back from disk.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/issues/test_reporter.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/verification/evaluator.h"
#include "backend/orchestration/verification/stage_gate.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/local_http_server.h"
#include "tests/support/project_fixture.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using qvtest::out_step;

// The build fails while task 2's file says "broken" or task 3's file holds "BUG".
constexpr const char* kThreeTaskBuild =
    "if grep -q broken src/task2.py 2>/dev/null; then echo 'src/task2.py: SyntaxError: invalid syntax' >&2; exit 1; fi\n"
    "if grep -q BUG src/task3.py 2>/dev/null; then echo 'src/task3.py: NameError: BUG' >&2; exit 1; fi\n"
    "exit 0\n";

// The scenario of every start of the tool, told apart by the prompt it gets.
ordered_json three_task_scenario() {
  const ordered_json review = {{"score", 85}, {"summary", "结构清晰"}, {"issues", ordered_json::array()},
                               {"suggestions", ordered_json::array({"补充边界测试"})}};
  // Task 1, a smoke-test task: writes the tests, runs them, and marks its task done (the
  // platform takes that back and verifies the recorded run).
  ordered_json task1 = ordered_json::array(
      {qvtest::dev_run_write_step("tests/test_smoke.py", "def test_ok():\n    assert True\n"),
       out_step(qvtest::assistant_line(
           {qvtest::tool_use_block("t1", "Bash", {{"command", "python -m pytest -q tests/test_smoke.py"}})}, nullptr,
           "sess-1")),
       out_step(qvtest::tool_result_line("t1", "...\n3 passed in 0.12s")),
       {{"json_set", {{"path", ".kelvory/feature-list.json"}, {"id", "1"}, {"set", {{"passes", true}, {"status", "completed"}}}}}}});
  ordered_json fix = qvtest::dev_run_one_shot(ordered_json::array(), "已尝试修复");
  fix["by_prompt"] = ordered_json::array(
      {{{"contains", "src/task2.py"},
        {"scenario", qvtest::dev_run_one_shot(ordered_json::array({qvtest::dev_run_write_step("src/task2.py", "def two():\n    return 2\n")}), "已修复")}}});
  return ordered_json{
      {"by_prompt",
       ordered_json::array(
           {{{"contains", "请审查以下 feature"}, {"scenario", qvtest::dev_run_one_shot(ordered_json::array(), review.dump())}},
            {{"contains", "验证发现以下问题"}, {"scenario", fix}},
            {{"contains", "### Feature #1:"}, {"scenario", qvtest::dev_run_coding_turn(task1, "冒烟测试已通过", "sess-1")}},
            {{"contains", "### Feature #2:"},
             {"scenario", qvtest::dev_run_coding_turn(ordered_json::array({qvtest::dev_run_write_step("src/task2.py", "def two(:\n    broken\n")}),
                                      "任务 2 完成", "sess-2")}},
            {{"contains", "### Feature #3:"},
             {"scenario",
              qvtest::dev_run_coding_turn(ordered_json::array({qvtest::dev_run_write_step("src/task3.py", "def three():\n    return BUG\n")}),
                          "任务 3 完成", "sess-3")}}})}};
}

TEST(DevRunThreeTasks, AcceptedAfterAFixAndFailedAfterThreeVerdicts) {
  qvtest::use_offline_prices();
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  // Coding on instance A, code review bound to instance R: the review runs on the second one.
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}},
                                                        {{"id", "R"}, {"name", "R"}, {"type", "claude"}, {"model", "m"}}}),
                                 "A");
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json", {{"verification", {{"build_command", "sh build.sh"}}}});
  project.json(".kelvory/project-config.json", {{"stage_providers", {{"code_review", "R"}, {"coding", "A"}}}});
  project.write("build.sh", kThreeTaskBuild);
  task_lists::save_list(project.dir(), task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"description", "冒烟测试"}, {"category", "test"},
                                              {"priority", "P1"}, {"passes", false}},
                                             {{"id", 2}, {"description", "登录接口"}, {"priority", "P0"}, {"passes", false}},
                                             {{"id", 3}, {"description", "导出报表"}, {"priority", "P2"}, {"passes", false}}}));
  qvtest::FakeAgent agent;
  agent.set_scenario(three_task_scenario());

  std::atomic<int> evaluations{0};
  qvtest::LocalHttpServer messages{[&](const qvtest::SeenRequest&) {
    ++evaluations;
    return qvtest::Reply{.body = qvtest::evaluator_verdict_answer({{"passed", true}, {"score", 90}})};
  }};
  OrchestratorOptions options;
  options.independent_evaluator = qvtest::loopback_evaluator(messages.url(""));
  make_process_object<Orchestrator>(std::move(options));

  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/p3");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  StartOutcome started;
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> {
    started = co_await orchestrator().start_project("p3", project.dir(), "build it");
  }));
  ASSERT_TRUE(started.started) << started.error;

  // The socket's events until the run leaves "running" for good.
  std::optional<std::vector<ordered_json>> events = qvtest::dev_run_events_until_end(ws, "p3");
  ASSERT_TRUE(events) << "the run went silent";
  const std::vector<ordered_json>& sent = *events;

  // The run's steps, in order.
  // The selector takes the P0 task first, then the P1 smoke test, then the P2 task.
  const std::vector<std::pair<std::string, ordered_json>> steps = {
      {"feature_locked", {{"feature_id", 2}}},
      {"feature_unlocked", {{"feature_id", 2}, {"status", "awaiting_verification"}}},
      {"validation_start", {{"stage", "after_coder"}, {"feature_id", 2}}},
      {"validation_fix_start", {{"stage", "after_coder"}, {"feature_id", 2}, {"attempt", 1}}},
      {"validation_fix_passed", {{"feature_id", 2}, {"attempt", 1}}},
      {"validation_passed", {{"stage", "after_coder"}, {"feature_id", 2}}},
      {"evaluation_passed", {{"feature_id", 2}, {"score", 90}}},
      {"cross_review_start", {{"feature_id", "2"}, {"provider_instance_id", "R"}}},
      {"cross_review_result", {{"feature_id", "2"}, {"score", 85}, {"attempt", 1}}},
      {"features_completed", {{"features", {2}}}},
      {"feature_locked", {{"feature_id", 1}}},
      {"feature_unlocked", {{"feature_id", 1}, {"status", "awaiting_verification"}}},
      {"validation_start", {{"stage", "smoke_task"}, {"feature_id", 1}}},
      {"validation_passed", {{"stage", "smoke_task"}, {"feature_id", 1}}},
      {"features_completed", {{"features", {1}}}},
      {"feature_locked", {{"feature_id", 3}}},
      {"validation_fix_incomplete", {{"feature_id", 3}, {"attempt", 3}}},
      {"validation_warning", {{"feature_id", 3}, {"retry_count", 1}}},
      {"feature_locked", {{"feature_id", 3}}},
      {"validation_warning", {{"feature_id", 3}, {"retry_count", 2}}},
      {"feature_locked", {{"feature_id", 3}}},
      {"feature_failed", {{"feature_id", 3}, {"retry_count", 3}}},
  };

  EXPECT_EQ(qvtest::dev_run_missing_step(sent, steps), std::nullopt) << "missing, or out of order";
  auto count = [&](const std::string& type, const ordered_json& data) {
    return std::count_if(sent.begin(), sent.end(),
                         [&](const ordered_json& e) { return qvtest::dev_run_matches(e, type, data); });
  };
  EXPECT_EQ(count("validation_fix_start", {{"feature_id", 2}}), 1) << "one fix repaired task 2";
  EXPECT_EQ(count("validation_fix_start", {{"feature_id", 3}}), 9) << "three fix sessions before each of three verdicts";
  EXPECT_EQ(count("cross_review_start", nullptr), 1) << "only the P0 task is reviewed";
  EXPECT_EQ(evaluations.load(), 1) << "the test task and the P2 task are not evaluated";

  // The task list: two accepted, one failed for good with its errors.
  ordered_json stored = task_lists::load_list(project.dir(), task_lists::TaskList::feature);
  ASSERT_EQ(stored.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stored[i]["status"], "completed") << stored[i].dump();
    EXPECT_EQ(stored[i]["passes"], true);
    EXPECT_FALSE(stored[i].contains("session_id")) << "acceptance ends the agent conversation";
    EXPECT_FALSE(stored[i].contains("retry_count"));
  }
  EXPECT_EQ(stored[2]["status"], "failed");
  EXPECT_EQ(stored[2]["passes"], false);
  EXPECT_EQ(stored[2]["retry_count"], 3);
  ASSERT_TRUE(stored[2]["last_validation_errors"].is_array());
  EXPECT_NE(stored[2]["last_validation_errors"].dump().find("NameError"), std::string::npos);
  EXPECT_EQ(qvtest::read_file(project.dir() / "src/task2.py"), "def two():\n    return 2\n") << "the fix session's code";

  // The test run the coding session recorded for task 1, which its acceptance read.
  ordered_json runs = _load_test_runs(project.dir())["runs"];
  ASSERT_TRUE(runs.is_array());
  auto run = std::find_if(runs.begin(), runs.end(), [](const ordered_json& r) {
    const ordered_json id = r.value("feature_id", ordered_json());
    return id == "1" || id == 1;
  });
  ASSERT_NE(run, runs.end()) << runs.dump();
  EXPECT_EQ((*run)["source"], "agent");
  EXPECT_EQ((*run)["framework"], "pytest");
  EXPECT_GT((*run)["summary"]["passed"].get<int64_t>(), 0);
  EXPECT_EQ((*run)["summary"]["failed"], 0);

  // The failed task's issue.
  ordered_json issues = load_issues(project.dir())["reports"];
  auto failed_issue = std::find_if(issues.begin(), issues.end(), [](const ordered_json& i) {
    return i.value("title", "") == "Feature 3 验证失败（3 次重试后）";
  });
  ASSERT_NE(failed_issue, issues.end()) << issues.dump();
  EXPECT_EQ((*failed_issue)["source"], "verification");
  EXPECT_EQ((*failed_issue)["severity"], "error");

  // Usage rows (written behind the events): the five coding sessions, and the messages of the
  // ten fix sessions, whose tokens the summary counts.
  ordered_json summary;
  for (int i = 0; i < 500; ++i) {
    summary = usage_db::get_usage_summary({.project_id = "p3"});
    if (summary.value("sessions", int64_t{0}) >= 5 && summary.value("messages", int64_t{0}) >= 10) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(summary.value("sessions", int64_t{0}), 5) << summary.dump();
  EXPECT_GE(summary.value("messages", int64_t{0}), 10) << summary.dump();
  EXPECT_GE(summary.value("total_input_tokens", int64_t{0}), 10 * 50) << summary.dump();
  EXPECT_EQ(summary.value("tool_calls", int64_t{0}), 1) << "the smoke test's shell call";
  EXPECT_GT(summary.value("total_cost", 0.0), 0.0);
}

}  // namespace
}  // namespace quorvanel
