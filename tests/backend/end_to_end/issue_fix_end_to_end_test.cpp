// Issue fixing end to end with the engine's own parts and the fake agent: an issue filed over
// HTTP and sent to fixing becomes one execute-now task, the engine's issue-fix run fixes it
// (events on the push socket /ws/{project_id}), validation is enqueued and the fix accepted by
// hand, a plan is drawn from the issue; an issue chat window's fix_issues routes two more issues
// to one fix task whose agent hangs, a further issue triggered meanwhile is cancelled out of the
// queue, and stop-fix ends the hung agent.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/app/service_wiring.h"
#include "backend/chat/gateway/chat_ws.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using task_lists::TaskList;

// Every path is put under the routes of project e2e, so callers pass only the tail, such as
// "/issues/" + id + "/trigger-fix". A status other than 200 records a failure but lets the test go
// on. Parsing runs without exceptions: a body that is not JSON gives a discarded value, and a
// caller that then looks up a field in it throws there.
ojson http_call(int port, const std::string& method, const std::string& path, const ojson& body = nullptr) {
  // A null body is sent as an empty string, because dumping it would send the text null.
  auto r = qvtest::http_request(port, method, "/api/issues/e2e" + path, {{"Content-Type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  return ojson::parse(r.body, nullptr, false);
}

// Reads the socket until `done` holds for the events so far (or `limit` passes).
bool events_until(qvtest::WsClient& ws, std::vector<ojson>& events, const std::function<bool()>& done,
                  std::chrono::seconds limit) {
  // Each poll takes at most one event and then asks `done`, so a condition on events.back() sees
  // every event in turn and none is skipped. `done` also runs when the 2 s receive brought
  // nothing, so it must cope with an empty `events` unless an earlier call filled it. Events pile
  // up across calls.
  return qvtest::dev_run_wait(
      [&] {
        if (auto text = ws.receive_text(2s)) events.push_back(ojson::parse(*text));
        return done();
      },
      limit);
}

// The three stages share one project, server, socket and event list, and each builds on the state
// the one before left. `setup` is declared first so that the project directory and the environment
// outlive the server and the sockets, which are destroyed before it.
TEST(IssueFixEndToEnd, TriggerFixRunsTheEngineAndTheWindowsFixIssuesIsStoppedByStopFix) {
  qvtest::DevRunSetup setup;
  const auto dir = setup.project.dir();
  // Requests and sockets name the project only by its id, so e2e has to be registered with its
  // directory before the first of them.
  project_data::save_projects(ojson{{"e2e", {{"name", "E"}, {"path", dir.string()}}}});
  qvtest::FakeAgent agent;
  // The agent's behaviour is chosen by the issue title found in the prompt. A's title gives one
  // finished turn that writes no file; the null steps become an array at the first push_back. B's
  // title gives an init line and then a hang. C's title matches neither entry, as its fix is never
  // meant to start.
  agent.set_scenario(
      {{"by_prompt",
        {{{"contains", "保存按钮无响应"}, {"scenario", qvtest::dev_run_coding_turn({}, "保存按钮已修复", "sess-fix")}},
         {{"contains", "导出卡死"},
          {"scenario", {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s2"}}),
                                    {{"hang", true}}}}}}}}}}});
  make_process_object<Orchestrator>(OrchestratorOptions{});
  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/e2e");
  ASSERT_TRUE(ws.connected());
  // The message sent on connecting is taken off here, so that `events` begins with what the fix
  // causes. The socket is open before the trigger, or early events could be missed.
  ASSERT_TRUE(ws.receive_text().has_value());

  // 1. File, trigger: one execute-now task, the issue executing, the engine's run fixes it.
  const std::string a = http_call(server.port(), "POST", "/issues",
                                  {{"title", "保存按钮无响应"}, {"description", "点击保存无反应"}, {"source", "verification"}})["issue"]["id"];
  ojson triggered = http_call(server.port(), "POST", "/issues/" + a + "/trigger-fix");
  // The task carries the issue's own id, which is why later lookups in the issue task list use `a`
  // directly.
  EXPECT_EQ(triggered["task_id"], a);
  ojson tasks = task_lists::load_list(dir, TaskList::issue);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["source_type"], "issue_execute_now");
  EXPECT_EQ((*get_issue(dir, a))["feature_id"], a);
  std::vector<ojson> events;
  // The emptiness check guards the first poll, which may time out with nothing received.
  // feature_resume is the last step expected below, so once it arrives the whole sequence can be
  // checked.
  ASSERT_TRUE(events_until(ws, events, [&] { return !events.empty() && events.back()["type"] == "feature_resume"; }, 90s))
      << ::testing::PrintToString(qvtest::chat_types(events));
  EXPECT_EQ(qvtest::dev_run_missing_step(events, {{"issue_update", {{"issue_id", a}, {"status", "executing"}}},
                                                  {"harness_event", {{"message", "[harness] Issue 修复队列已启动"}}},
                                                  {"issue_fix_start", {{"issue_id", a}}},
                                                  {"session_end", {{"features_completed", {a}}}},
                                                  {"feature_resume", nullptr}}),
            std::nullopt);
  // The two stores differ on purpose at this point: the task already passes, while the issue still
  // waits for verification and becomes fixed only through the acceptance in the next stage.
  EXPECT_EQ((*get_issue(dir, a))["status"], "awaiting_verification");
  EXPECT_TRUE(task_lists::task_passes(*task_lists::find_task(task_lists::load_list(dir, TaskList::issue), a)));

  // 2. Validation enqueued once, the fix accepted by hand: the issue is fixed.
  ojson enqueued = http_call(server.port(), "POST", "/issue-tasks/validation/enqueue", {{"issue_ids", {a}}});
  EXPECT_EQ(enqueued["updated_originals"], ojson::array({a}));
  // Either 0 or 1 created tasks is accepted here; what matters is that one issue never yields two.
  EXPECT_LE(enqueued["total_created"].get<int>(), 1);
  ojson accepted = http_call(server.port(), "POST", "/issue-tasks/validation/manual-accept", {{"issue_ids", {a}}});
  EXPECT_EQ(accepted["accepted"], ojson::array({a}));
  EXPECT_EQ((*get_issue(dir, a))["status"], "fixed");
  // The stored status is read first, as the event may arrive later. events.back() needs no guard
  // because the first stage left events in the list.
  ASSERT_TRUE(events_until(ws, events, [&] { return qvtest::dev_run_matches(events.back(), "issue_update", {{"issue_id", a}, {"status", "fixed"}}); }, 10s));
  ojson plan = http_call(server.port(), "POST", "/generate-plan", {{"issue_ids", {a}}});
  EXPECT_EQ(plan["status"], "draft");
  EXPECT_EQ(plan["title"], "[Issue 修复] 保存按钮无响应");

  // 3. An issue chat window fixes issues B and D in one task (its agent hangs); C, triggered
  // meanwhile, waits in the queue and is cancelled out of it; stop-fix ends the agent.
  const std::string b = http_call(server.port(), "POST", "/issues",
                                  {{"title", "导出卡死"}, {"description", "导出时卡住"}, {"source", "verification"}})["issue"]["id"];
  const std::string d = http_call(server.port(), "POST", "/issues",
                                  {{"title", "导出进度不动"}, {"description", "进度条停在 0%"}, {"source", "verification"}})["issue"]["id"];
  const std::string c = http_call(server.port(), "POST", "/issues",
                                  {{"title", "图标模糊"}, {"description", "高分屏模糊"}, {"source", "verification"}})["issue"]["id"];
  // The record shows the latest agent start, so A's pid is kept to tell when another agent has
  // replaced it.
  const int fixed_pid = agent.record()["pid"].get<int>();
  // Held by pointer so that the window's connection can be closed before the end of the test.
  auto chat = std::make_unique<qvtest::WsClient>(server.port(), "/ws/issue-chat/e2e");
  ASSERT_TRUE(chat->connected());
  ASSERT_EQ(qvtest::chat_next(*chat)["type"], "window_list");
  const std::string window = qvtest::chat_next(*chat)["data"]["window_id"];
  // An empty id list is answered with a message and starts nothing; the same window then takes the
  // real request.
  chat->send_text(ojson{{"action", "fix_issues"}, {"issue_ids", ojson::array()}, {"window_id", window}}.dump());
  EXPECT_EQ(qvtest::chat_next(*chat)["data"]["message"], "issue_ids 为空");
  chat->send_text(ojson{{"action", "fix_issues"}, {"issue_ids", {b, d}}, {"window_id", window}}.dump());
  auto seen = qvtest::chat_until(*chat, {"issue_fix_routed"});
  ASSERT_EQ(seen.back()["type"], "issue_fix_routed") << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(seen.back()["data"]["route"], "execute_now");
  EXPECT_EQ(seen.back()["data"]["issue_ids"], (ojson{b, d}));
  EXPECT_TRUE(seen.back()["data"]["plan"].is_null());
  // One task covers both issues, so its id is taken from the reply instead of being assumed to
  // equal an issue id.
  const ojson fix_task = seen.back()["data"]["execute_now"]["task_id"];
  seen = qvtest::chat_until(*chat, {"harness_event"});
  EXPECT_EQ(seen.back()["data"]["event"], "[coder] queued");
  EXPECT_EQ(seen.back()["data"]["issue_ids"], (ojson{b, d}));
  EXPECT_EQ(seen.back()["data"]["task_id"], fix_task);
  // `seen` now holds only what came after issue_fix_routed, up to the queued event. Both status
  // updates must lie in that span, in the order the ids were sent.
  auto announced = qvtest::chat_all_of(seen, "issue_update");
  ASSERT_EQ(announced.size(), 2u) << ::testing::PrintToString(qvtest::chat_types(seen));
  // This compares the whole object, and ordered_json also compares field order, so an added or
  // moved field fails it.
  EXPECT_EQ(announced[0]["data"], (ojson{{"issue_id", b}, {"status", "executing"}, {"title", "导出卡死"}, {"window_id", window}}));
  EXPECT_EQ(announced[1]["data"]["issue_id"], d);
  for (const auto& id : {b, d}) {
    ojson bound = *get_issue(dir, id);
    EXPECT_EQ(bound["active_chat_window_id"], window) << id;
    EXPECT_EQ(bound["active_chat_action"], "execute") << id;
  }
  // A changed pid proves that the hanging agent has started. Its pid must be read before stop-fix,
  // since the checks at the end look for that process.
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent.record()["pid"].get<int>() != fixed_pid; }, 60s)) << "B's agent did not start";
  const int hung_pid = agent.record()["pid"].get<int>();
  seen = qvtest::chat_until(*chat, {"issue_fix_start"}, 30s);
  EXPECT_EQ(seen.back()["type"], "issue_fix_start") << "the engine's events are bridged into the window";
  EXPECT_EQ(seen.back()["origin"], "harness");
  EXPECT_EQ(seen.back()["window_id"], window);

  // The fix run holds the project: the issue waits behind it.
  ojson queued = http_call(server.port(), "POST", "/issues/" + c + "/trigger-fix");
  EXPECT_EQ(queued["status"], "queued_for_fix");
  EXPECT_EQ((*get_issue(dir, c))["status"], "queued_for_fix");
  EXPECT_TRUE(cli_task_manager().has_running_task("e2e", "issue-fix"));
  EXPECT_NE(task_lists::find_task(task_lists::load_list(dir, TaskList::issue), c), nullptr);
  http_call(server.port(), "POST", "/issues/" + c + "/cancel-fix");
  EXPECT_EQ(task_lists::find_task(task_lists::load_list(dir, TaskList::issue), c), nullptr);
  // Cancelling removes the task and also moves the issue out of queued_for_fix, to analyzed.
  EXPECT_EQ((*get_issue(dir, c))["status"], "analyzed");

  http_call(server.port(), "POST", "/stop-fix");
  EXPECT_TRUE(qvtest::process_gone_within(hung_pid, 15s)) << "no agent process survives stop-fix";
  // The agent's process group is checked as well, so a child that outlived the agent would be
  // noticed.
  EXPECT_TRUE(qvtest::live_group_members(hung_pid).empty());
  EXPECT_FALSE(cli_task_manager().has_running_task("e2e", "issue-fix"));
  for (const auto& id : {b, d}) {
    const std::string after = (*get_issue(dir, id))["status"];
    // Both end states are accepted for the stopped issues; what is ruled out is that they stay
    // executing.
    EXPECT_TRUE(after == "cancelled" || after == "analyzed") << id << ": " << after;
  }
  // The client disconnects first, then the window runners are shut down, both while the server and
  // the project directory still exist.
  chat.reset();
  window_manager().runners().shutdown();
}

}  // namespace
}  // namespace quorvanel
