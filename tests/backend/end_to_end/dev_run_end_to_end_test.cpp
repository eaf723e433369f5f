// A development run end to end on a real server: a project of five tasks, the engine with a
// coding session that runs the fake agent tool in its stream-JSON mode and the stage gate
// verifying each claimed task; the first task is paused and resumed on the same agent child,
// the fifth keeps failing its build until the run pauses. The events reach a listener and the
// push socket /ws/{project_id} alike and in order; the statistics and the pause reason are on
// disk.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/task_selector.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using qvtest::out_step;

// The coding session as the real one runs it: the first executable task, its lock event, the
// agent's runner in the "dev" slot, one persistent agent run, the task claimed as done.
SessionResult dev_run_persistent_session(const SessionContext& ctx) {
  ordered_json tasks = task_lists::load_list(ctx.project_dir, task_lists::TaskList::feature);
  auto [task, why] = task_selector::get_next_feature_for_agent(task_selector::records_of(tasks), {}, {}, "agent_0");
  SessionResult result;
  result.summary = why;
  if (!task) return result;
  const ordered_json id = (*task)["id"];
  result.attempted_feature_id = id;
  ctx.on_event(ordered_json{{"type", "feature_locked"}, {"data", {{"feature_id", id}}}});
  auto runner = qvtest::session_coder_runner(ctx);
  runner->run_persistent("", "work on task " + id.dump());
  result.tokens_used = runner->tokens_used();
  result.features_completed = ordered_json::array({id});
  return result;
}

ordered_json dev_run_text(const std::string& text) { return out_step(qvtest::assistant_line({qvtest::text_block(text)})); }
ordered_json dev_run_result(const std::string& text) {
  return out_step(qvtest::result_line({{"result", text}, {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}));
}

using qvtest::dev_run_matches;
using qvtest::dev_run_on_loop;

TEST(DevRunEndToEnd, PauseAndResumeInPlaceThenARetryPauseReachTheSocketInOrder) {
  qvtest::use_offline_prices();
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json",
               {{"verification", {{"build_command", "test ! -e broken"}, {"test_command", "exit 0"}}}});
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= 5; ++id)
    tasks.push_back(ordered_json{{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id},
                                 {"passes", false}});
  task_lists::save_list(project.dir(), task_lists::TaskList::feature, tasks);
  ProjectConfig(project.dir()).update(ordered_json{{"max_retries_per_feature", 2}});

  // The first agent is paused at its first text and goes on after the resume; the next three
  // finish; from the fifth on the agent leaves a file that breaks the build.
  const ordered_json finishing = {{"turns", {{dev_run_text("done"), dev_run_result("done")}}}};
  qvtest::FakeAgent agent;
  agent.set_scenario(
      {{"sequence",
        {{{"turns",
           {{dev_run_text("part one"), {{"await", "interrupt"}}, dev_run_result("interrupted")},
            {dev_run_text("part two"), dev_run_result("done")}}},
          {"partial_messages", false}},
         finishing, finishing, finishing,
         {{"turns", {{{{"write", {{"path", "broken"}, {"text", "x"}}}}, dev_run_text("done"), dev_run_result("done")}}}}}}});

  OrchestratorOptions options;
  options.coding_session = dev_run_persistent_session;
  make_process_object<Orchestrator>(std::move(options));
  std::mutex mu;
  std::vector<ordered_json> heard;
  auto listening = orchestrator().listener_context("p1", [&](const ordered_json& e) {
    std::lock_guard lock(mu);
    heard.push_back(e);
  });

  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/p1");
  ASSERT_TRUE(ws.connected());
  ASSERT_EQ(ws.receive_text().value_or(""), R"({"type":"status","data":"idle"})");

  const auto on_loop = dev_run_on_loop;
  StartOutcome started;
  ASSERT_TRUE(on_loop([&]() -> http::Task<void> {
    started = co_await orchestrator().start_project("p1", project.dir(), "build it");
  }));
  ASSERT_TRUE(started.started) << started.error;

  // The socket's events until the run ends (its final status after the retry pause).
  std::vector<ordered_json> sent;
  bool paused = false, resumed = false, ended = false;
  while (!ended) {
    std::optional<std::string> text = ws.receive_text(60s);
    ASSERT_TRUE(text) << "the run went silent after " << sent.size() << " events";
    ordered_json event = ordered_json::parse(*text);
    sent.push_back(event);
    if (!paused && dev_run_matches(event, "agent_text", {{"text", "part one"}})) {
      orchestrator().pause_project("p1");
      paused = true;
    } else if (paused && !resumed && event["type"] == "agent_stats") {
      // The interrupt's result is in: the agent waits, paused, on its child.
      EXPECT_EQ(orchestrator().get_project_status("p1"), "paused");
      bool in_place = false;
      ASSERT_TRUE(on_loop([&]() -> http::Task<void> {
        in_place = orchestrator().resume_in_place("p1");
        co_return;
      }));
      EXPECT_TRUE(in_place);
      resumed = true;
    }
    // The pause's own status, then the run's final one.
    const ordered_json paused_status{{"type", "status"}, {"data", "paused"}};
    ended = sent.size() >= 3 && sent[sent.size() - 3]["type"] == "retry_exhausted" &&
            sent[sent.size() - 2] == paused_status && sent.back() == paused_status;
  }
  for (int i = 0; i < 500 && cli_task_manager().has_running_task("p1", "dev"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", "dev"));
  {
    // The run's own events reach both in one order; the memory extraction emits from a thread
    // of its own, so its events may fall between them differently: those are compared as a set.
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), sent.size());
    auto split = [](const std::vector<ordered_json>& events) {
      std::pair<std::vector<std::string>, std::multiset<std::string>> parts;
      for (const auto& e : events) {
        if (e.value("type", "").starts_with("memory_extraction"))
          parts.second.insert(e.dump());
        else
          parts.first.push_back(e.dump());
      }
      return parts;
    };
    const auto heard_parts = split(heard);
    const auto sent_parts = split(sent);
    ASSERT_EQ(heard_parts.first.size(), sent_parts.first.size());
    for (size_t i = 0; i < sent_parts.first.size(); ++i)
      EXPECT_EQ(heard_parts.first[i], sent_parts.first[i]) << "the listener and the socket saw event " << i << " alike";
    EXPECT_EQ(heard_parts.second, sent_parts.second);
  }

  // The steps of the run, in order, among its events.
  const std::vector<std::pair<std::string, ordered_json>> steps = {
      {"status", "running"},
      {"session_start", {{"session", 1}}},
      {"feature_locked", {{"feature_id", 1}}},
      {"agent_text", {{"text", "part one"}}},
      {"status", "paused"},
      {"agent_stats", nullptr},
      {"status", "running"},
      {"agent_start", {{"system_prompt_preview", "(resumed)"}}},
      {"agent_text", {{"text", "part two"}}},
      {"validation_passed", {{"stage", "after_coder"}, {"feature_id", 1}}},
      {"session_end", {{"session", 1}, {"features_completed", {1}}}},
      {"feature_locked", {{"feature_id", 2}}},
      {"validation_passed", {{"feature_id", 2}}},
      {"feature_locked", {{"feature_id", 3}}},
      {"validation_passed", {{"feature_id", 3}}},
      {"feature_locked", {{"feature_id", 4}}},
      {"validation_passed", {{"feature_id", 4}}},
      {"session_start", {{"session", 5}}},
      {"feature_locked", {{"feature_id", 5}}},
      {"validation_fix_start", {{"stage", "after_coder"}, {"feature_id", 5}, {"attempt", 1}}},
      {"validation_warning", {{"stage", "after_coder"}, {"feature_id", 5}, {"retry_count", 1}}},
      {"session_end", {{"session", 5}, {"features_completed", ordered_json::array()}}},
      {"feature_locked", {{"feature_id", 5}}},
      {"validation_warning", {{"feature_id", 5}, {"retry_count", 2}}},
      {"session_end", {{"session", 6}}},
      {"retry_exhausted", {{"feature_id", 5}, {"retries", 2}}},
      {"status", "paused"},
      {"status", "paused"}};
  size_t at = 0;
  for (const auto& [type, data] : steps) {
    while (at < sent.size() && !dev_run_matches(sent[at], type, data)) ++at;
    ASSERT_LT(at, sent.size()) << "missing, or out of order: " << type << " " << data.dump();
    ++at;
  }
  size_t spawned = 0;
  for (const auto& e : sent) spawned += e["type"] == "process_spawned";
  EXPECT_EQ(spawned, 6u) << "one agent child per session: the resume went on on the same child";

  // On disk: the statistics of six sessions, the pause reason, the tasks.
  int64_t tokens = 0;
  for (const auto& e : sent)
    if (e["type"] == "session_end") tokens += e["data"]["tokens_used"].get<int64_t>();
  EXPECT_GT(tokens, 0);
  ordered_json stats = dev_data::load_dev_stats(project.dir());
  EXPECT_EQ(stats["total_sessions"], 6);
  EXPECT_EQ(stats["total_tokens"], tokens);
  ASSERT_EQ(stats["history"].size(), 1u);
  EXPECT_EQ(stats["history"][0]["sessions"], 6);
  ordered_json reason = dev_data::load_pause_reason(project.dir());
  EXPECT_EQ(reason["reason"], "Feature #5 连续 2 次执行未通过，项目已暂停");
  EXPECT_EQ(reason["detail"]["type"], "retry_exhausted");
  EXPECT_EQ(reason["detail"]["feature_id"], 5);
  ordered_json stored = task_lists::load_list(project.dir(), task_lists::TaskList::feature);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i]["status"], "completed");
    EXPECT_EQ(stored[i]["passes"], true);
  }
  EXPECT_EQ(stored[4]["status"], "pending_retry");
  EXPECT_EQ(stored[4]["retry_count"], 2);
  EXPECT_FALSE(stored[4]["last_validation_errors"].empty());
  ordered_json shown = *orchestrator().get_project_state("p1");
  EXPECT_EQ(shown["status"], "paused");
  EXPECT_EQ(shown["total_sessions"], 6);
}

// The cost alert of a run: the agent's reported cost passes the threshold in the first
// session; the alert reaches the socket once, after that session's end, and is neither
// replayed nor logged.
TEST(DevRunEndToEnd, TheCostAlertReachesTheSocketOnceAfterTheSessionThatPassedTheThreshold) {
  qvtest::use_offline_prices();
  config().modify([](ConfigSettings& s) { s.cost_alert_threshold = 1.0; });
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json", {{"verification", {{"build_command", "true"}, {"test_command", "exit 0"}}}});
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= 2; ++id)
    tasks.push_back(ordered_json{{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id},
                                 {"passes", false}});
  task_lists::save_list(project.dir(), task_lists::TaskList::feature, tasks);
  auto costing = [](double usd) {
    return ordered_json{{"turns",
                         {{dev_run_text("done"),
                           out_step(qvtest::result_line({{"result", "done"},
                                                         {"total_cost_usd", usd},
                                                         {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}))}}}};
  };
  qvtest::FakeAgent agent;
  agent.set_scenario({{"sequence", {costing(1.5), costing(0.5)}}});
  OrchestratorOptions options;
  options.coding_session = dev_run_persistent_session;
  make_process_object<Orchestrator>(std::move(options));

  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/p1");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  StartOutcome started;
  ASSERT_TRUE(dev_run_on_loop([&]() -> http::Task<void> {
    started = co_await orchestrator().start_project("p1", project.dir(), "build it");
  }));
  ASSERT_TRUE(started.started) << started.error;

  // Until the run is completed and an alert came (it is checked behind the session's usage
  // rows, so it may follow the final status); then a little longer for a second one.
  std::vector<ordered_json> sent;
  auto count = [&](const std::string& type) {
    return std::count_if(sent.begin(), sent.end(), [&](const ordered_json& e) { return e["type"] == type; });
  };
  const ordered_json completed{{"type", "status"}, {"data", "completed"}};
  while (std::find(sent.begin(), sent.end(), completed) == sent.end() || count("cost_alert") == 0) {
    std::optional<std::string> text = ws.receive_text(60s);
    ASSERT_TRUE(text) << "the run went silent after " << sent.size() << " events";
    sent.push_back(ordered_json::parse(*text));
  }
  for (std::optional<std::string> text; (text = ws.receive_text(1s));) sent.push_back(ordered_json::parse(*text));

  ASSERT_EQ(count("cost_alert"), 1) << "once per run";
  auto first_end = std::find_if(sent.begin(), sent.end(), [](const ordered_json& e) { return e["type"] == "session_end"; });
  auto alert = std::find_if(sent.begin(), sent.end(), [](const ordered_json& e) { return e["type"] == "cost_alert"; });
  EXPECT_LT(first_end - sent.begin(), alert - sent.begin()) << "after the session that passed the threshold";
  EXPECT_EQ((*first_end)["data"]["session"], 1);
  EXPECT_GE((*alert)["data"]["estimated_cost"].get<double>(), 1.5);
  EXPECT_EQ((*alert)["data"]["threshold"], 1.0);
  EXPECT_EQ((*alert)["data"]["message"].get<std::string>().rfind("项目累计费用已达 $", 0), 0u);
  EXPECT_EQ(count("session_end"), 2);
  for (const auto& e : orchestrator().replay("p1")) EXPECT_NE(e["type"], "cost_alert") << "never replayed";
  orchestrator().flush_agent_log();
  for (const auto& line : orchestrator().get_recent_logs("p1")) EXPECT_NE(line["type"], "cost_alert") << "never logged";
  config().modify([](ConfigSettings& s) { s.cost_alert_threshold = 10.0; });
}

}  // namespace
}  // namespace quorvanel
