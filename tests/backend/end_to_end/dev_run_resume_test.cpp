// The resume runs end to end with the engine's own parts: the coding session (run_coder) runs
// the fake agent tool, the post-coder pipeline verifies with the real stage gate over the
// project's build script, events reach the push socket /ws/{project_id}. A resumed project is
// paused in the middle of its task and resumed in place until it completes; a force stop of a
// second resume leaves no agent process; an issue-fix run fixes an executing issue.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/issue_writeback.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

TEST(DevRunResume, PauseAndResumeInPlaceFinishAForceStopLeavesNoAgentAndAnIssueIsFixed) {
  qvtest::DevRunSetup setup;
  const auto dir = setup.project.dir();
  task_lists::save_list(dir, task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"description", "登录接口"}, {"priority", "P1"}, {"passes", false}}}));
  NewIssue bug;
  bug.source = "user";
  bug.title = "按钮无响应";
  bug.description = "点击保存按钮无响应";
  bug.status = "executing";
  const ordered_json issue = create_issue(dir, bug);
  _ensure_issue_task_exists(dir, issue);

  // Task 1 takes two turns: the pause lands in the first, the resume runs the second.
  ordered_json first = qvtest::dev_run_coding_turn(
      {{{"sleep_ms", 1500}}, qvtest::dev_run_write_step("src/login.py", "def login():\n    return True\n")}, "第一轮完成",
      "sess-1")["turns"][0];
  ordered_json second = qvtest::dev_run_coding_turn({}, "登录接口完成", "sess-1")["turns"][0];
  qvtest::FakeAgent agent;
  agent.set_scenario(
      {{"by_prompt",
        {{{"contains", "按钮无响应"}, {"scenario", qvtest::dev_run_coding_turn({}, "按钮已修复", "sess-fix")}},
         {{"contains", "### Feature #1:"}, {"scenario", {{"turns", {first, second}}}}},
         {{"contains", "### Feature #2:"},
          {"scenario", {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s2"}}),
                                    {{"hang", true}}}}}}}}}}});
  make_process_object<Orchestrator>(OrchestratorOptions{});
  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/e2e");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());

  // 1. Resume, pause mid-task, resume in place: the run completes.
  StartOutcome started;
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> { started = co_await orchestrator().resume_coding("e2e", dir); }));
  ASSERT_TRUE(started.started) << started.error;
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return !agent.record().is_null(); }, 30s)) << "the agent did not start";
  const int first_pid = agent.record()["pid"].get<int>();
  orchestrator().pause_project("e2e");
  EXPECT_EQ(orchestrator().get_project_status("e2e"), "paused");
  std::this_thread::sleep_for(2s);  // the agent ends its turn and waits
  bool resumed = false;
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> {
    resumed = orchestrator().resume_in_place("e2e");
    co_return;
  }));
  EXPECT_TRUE(resumed) << "the paused agent process is alive and goes on";
  std::optional<std::vector<ordered_json>> sent = qvtest::dev_run_events_until_end(ws, "e2e");
  ASSERT_TRUE(sent) << "the run went silent";
  EXPECT_EQ(qvtest::dev_run_missing_step(*sent, {{"status", "running"},
                                                 {"session_start", {{"session", 1}}},
                                                 {"feature_locked", {{"feature_id", 1}}},
                                                 {"status", "paused"},
                                                 {"status", "running"},
                                                 {"validation_passed", {{"stage", "after_coder"}, {"feature_id", 1}}},
                                                 {"session_end", {{"session", 1}, {"features_completed", {1}}}},
                                                 {"status", "completed"}}),
            std::nullopt);
  EXPECT_EQ(orchestrator().get_project_status("e2e"), "completed");
  EXPECT_TRUE(task_lists::task_passes(task_lists::load_list(dir, task_lists::TaskList::feature)[0]));
  EXPECT_TRUE(qvtest::process_gone_within(first_pid, 10s));

  // 2. A second task whose agent hangs: a force stop ends the run and its agent's group.
  task_lists::modify_list(dir, task_lists::TaskList::feature, [](ordered_json& tasks) {
    tasks.push_back({{"id", 2}, {"description", "导出报表"}, {"priority", "P1"}, {"passes", false}});
    return true;
  });
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> { started = co_await orchestrator().resume_coding("e2e", dir); }));
  ASSERT_TRUE(started.started) << started.error;
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent.record()["pid"].get<int>() != first_pid; }, 30s));
  const int hung_pid = agent.record()["pid"].get<int>();
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> { co_await orchestrator().force_stop("e2e"); }));
  // The socket's events up to the stop's own status event (phase 1's last events come first).
  std::vector<ordered_json> stop_events;
  ASSERT_TRUE(qvtest::dev_run_wait(
      [&] {
        std::optional<std::string> text = ws.receive_text(100ms);
        if (text) stop_events.push_back(ordered_json::parse(*text));
        return qvtest::dev_run_missing_step(stop_events, {{"execution_cancelled", {{"reason", "manual"}}},
                                                          {"status", "stopped"}}) == std::nullopt;
      },
      30s));
  EXPECT_EQ(qvtest::dev_run_missing_step(stop_events, {{"feature_locked", {{"feature_id", 2}}},
                                                       {"execution_cancelled", {{"reason", "system_cancel"}}},
                                                       {"execution_cancelled", {{"reason", "manual"}}},
                                                       {"status", "stopped"}}),
            std::nullopt);
  EXPECT_TRUE(qvtest::process_gone_within(hung_pid, 10s)) << "no agent process survives the stop";
  EXPECT_TRUE(qvtest::live_group_members(hung_pid).empty());
  EXPECT_EQ(orchestrator().get_project_status("e2e"), "stopped");

  // 3. The issue-fix run: one session on the issue's task, verified and accepted; no issue is
  // queued, so the chain ends with feature_resume.
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> { co_await orchestrator().resume_bug_fix("e2e", dir); }));
  std::vector<ordered_json> fix_events;
  ASSERT_TRUE(qvtest::dev_run_wait(
      [&] {
        std::optional<std::string> text = ws.receive_text(100ms);
        if (text) fix_events.push_back(ordered_json::parse(*text));
        return !fix_events.empty() && fix_events.back()["type"] == "feature_resume";
      },
      60s));
  const std::string issue_id = issue["id"];
  EXPECT_EQ(qvtest::dev_run_missing_step(fix_events, {{"status", "running"},
                                                     {"issue_fix_start", {{"issue_id", issue_id}}},
                                                     {"issue_update", {{"issue_id", issue_id}, {"status", "executing"}}},
                                                     {"session_start", {{"session", 1}}},
                                                     {"session_end", {{"session", 1}, {"features_completed", {issue_id}}}},
                                                     {"session_start", {{"session", 2}}},
                                                     {"status", "completed"},
                                                     {"feature_resume", ordered_json::object()}}),
            std::nullopt);
  ordered_json issue_tasks = task_lists::load_list(dir, task_lists::TaskList::issue);
  const ordered_json* fixed = task_lists::find_task(issue_tasks, issue_id);
  ASSERT_NE(fixed, nullptr) << issue_tasks.dump();
  EXPECT_TRUE(task_lists::task_passes(*fixed));
  EXPECT_FALSE(cli_task_manager().has_running_task("e2e", "issue-fix"));
}

}  // namespace
}  // namespace quorvanel
