// A parallel development run end to end with the engine's own parts: three agents, each a
// real coding session (run_coder) running the fake agent tool in its stream-JSON mode, work on
// a project of six tasks in two batches; the post-coder pipeline verifies each batch's claims
// with the real stage gate. The first batch is paused while all three agents are at work and
// resumed in place, each agent on its own child. Every write of the task list (the sessions'
// and the pipeline's, three at once) goes through the list's lock: all six tasks end accepted.
// Events reach the push socket /ws/{project_id}.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using qvtest::out_step;

ordered_json parallel_run_text(const std::string& text) {
  return out_step(qvtest::assistant_line({qvtest::text_block(text)}));
}
ordered_json parallel_run_result(const std::string& text) {
  return out_step(qvtest::result_line({{"result", text}, {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}));
}

// Tasks 1 to 3 stop at an interrupt after their first text and finish after the resume; tasks
// 4 to 6 finish at once. Each writes its own source file.
ordered_json parallel_run_scenario() {
  ordered_json by_prompt = ordered_json::array();
  for (int id = 1; id <= 6; ++id) {
    const std::string n = std::to_string(id);
    ordered_json finish = ordered_json::array({{{"write", {{"path", "src/task" + n + ".py"}, {"text", "x = " + n + "\n"}}}},
                                               parallel_run_text("done " + n), parallel_run_result("done " + n)});
    ordered_json turns = id <= 3 ? ordered_json::array({ordered_json::array({parallel_run_text("part one " + n),
                                                                              {{"await", "interrupt"}},
                                                                              parallel_run_result("interrupted")}),
                                                        finish})
                                 : ordered_json::array({finish});
    by_prompt.push_back({{"contains", "### Feature #" + n + ":"},
                         {"scenario", {{"turns", turns}, {"partial_messages", false}}}});
  }
  return ordered_json{{"by_prompt", by_prompt}, {"partial_messages", false}};
}

size_t parallel_run_agents(const std::vector<ordered_json>& events, const std::string& type,
                           const std::string& text_prefix = "") {
  std::set<std::string> agents;
  for (const auto& e : events)
    if (e.value("type", "") == type &&
        (text_prefix.empty() || e["data"].value("text", "").rfind(text_prefix, 0) == 0))
      agents.insert(e.value("agent_id", ""));
  return agents.size();
}

TEST(DevRunParallel, ThreeAgentsSixTasksPausedAndResumedLoseNoUpdate) {
  qvtest::use_offline_prices();
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::use_only_instance(qvtest::provider_instance("inst-1", "claude", "Claude"));
  qvtest::ProjectFixture project;
  project.json(".kelvory/project-meta.json", {{"verification", {{"build_command", "exit 0"}}}});
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= 6; ++id)
    tasks.push_back(ordered_json{{"id", id}, {"description", "task " + std::to_string(id)}, {"priority", id},
                                 {"passes", false}});
  task_lists::save_list(project.dir(), task_lists::TaskList::feature, tasks);
  qvtest::FakeAgent agent;
  agent.set_scenario(parallel_run_scenario());
  make_process_object<Orchestrator>(OrchestratorOptions{});

  qvtest::ShippedServer server;
  qvtest::WsClient ws(server.port(), "/ws/pp");
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.receive_text().has_value());
  StartOutcome started;
  ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> {
    started = co_await orchestrator().start_project_parallel("pp", project.dir(), "build it", "create", 3);
  }));
  ASSERT_TRUE(started.started) << started.error;

  std::vector<ordered_json> sent;
  bool paused = false, resumed = false;
  for (;;) {
    std::optional<std::string> text = ws.receive_text(120s);
    ASSERT_TRUE(text) << "the run went silent after " << sent.size() << " events";
    sent.push_back(ordered_json::parse(*text));
    if (!paused && parallel_run_agents(sent, "agent_text", "part one") == 3) {
      EXPECT_EQ(cli_task_manager().get_task_info("pp", "dev").live_runners().size(), 3u);
      orchestrator().pause_project("pp");
      paused = true;
    } else if (paused && !resumed && parallel_run_agents(sent, "agent_stats") == 3) {
      // Every agent's interrupted turn is in: each waits, paused, on its child.
      EXPECT_EQ(orchestrator().get_project_status("pp"), "paused");
      bool in_place = false;
      ASSERT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> {
        in_place = orchestrator().resume_in_place("pp");
        co_return;
      }));
      ASSERT_TRUE(in_place);
      resumed = true;
    }
    const ordered_json& e = sent.back();
    if (e["type"] == "status" && e["data"] != "running" && e["data"] != "initializing" && e["data"] != "paused" &&
        !cli_task_manager().has_running_task("pp", "dev"))
      break;
  }
  ASSERT_TRUE(resumed);
  EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));

  const std::vector<std::pair<std::string, ordered_json>> steps = {
      {"parallel_mode", {{"max_parallel", 3}}},
      {"session_start", {{"session", 1}, {"parallel", true}}},
      {"status", "paused"},
      {"status", "running"},
      {"session_end", {{"session", 1}, {"parallel", true}}},
      {"session_start", {{"session", 2}, {"parallel", true}}},
      {"session_end", {{"session", 2}, {"parallel", true}}},
      {"status", "completed"}};
  EXPECT_EQ(qvtest::dev_run_missing_step(sent, steps), std::nullopt);
  EXPECT_EQ(parallel_run_agents(sent, "agent_text", "done"), 3u) << "three agents in each batch";
  EXPECT_EQ(parallel_run_agents(sent, "agent_start"), 3u);
  size_t spawned = 0;
  std::set<std::string> accepted;
  for (const auto& e : sent) {
    spawned += e["type"] == "process_spawned";
    if (e["type"] == "session_end")
      for (const auto& id : e["data"]["features_completed"]) accepted.insert(id.dump());
    if (e["type"] == "agent_text") {
      EXPECT_TRUE(e.contains("agent_id")) << e.dump();
    }
  }
  EXPECT_EQ(spawned, 6u) << "one child per session: the resumed agents went on on their own";
  EXPECT_EQ(accepted, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));

  // No update of the list was lost: every task is accepted, and the agents' code is there.
  ordered_json stored = task_lists::load_list(project.dir(), task_lists::TaskList::feature);
  ASSERT_EQ(stored.size(), 6u);
  for (const auto& task : stored) {
    EXPECT_EQ(task["status"], "completed") << task.dump();
    EXPECT_EQ(task["passes"], true) << task.dump();
    EXPECT_TRUE(std::filesystem::exists(project.dir() / ("src/task" + task["id"].dump() + ".py")));
  }
  EXPECT_TRUE(cli_task_manager().get_task_info("pp", "dev").live_runners().empty());
}

}  // namespace
}  // namespace quorvanel
