// How a development run ends, as the user sees it, on each agent tool as its users configure it
// (Claude Code, Codex, Gemini), through the application as it ships (every router of the mount
// table, the process-wide objects as start-up wires them), the dev events socket, the engine's
// own parts and the fake agent tool: a run with a failed task is no success in the task box;
// a run that a vendor's error failed leaves its task free to be edited; a pause while Codex or
// Gemini writes its answer stays a pause, and its resume completes the task.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// An agent tool as a project uses it: its provider instance, and the fake's answer of one
// session after `steps` (a coding session of Claude Code runs in its stream-JSON input mode,
// its fix sessions in print mode: the scenario holds both).
struct OutcomeAgent {
  const char* type;
  const char* model;
  ordered_json (*answer)(ordered_json steps, const std::string& text);
};

ordered_json claude_outcome_answer(ordered_json steps, const std::string& text) {
  ordered_json scenario = qvtest::dev_run_coding_turn(steps, text, "s1");
  scenario["steps"] = qvtest::dev_run_one_shot(steps, text)["steps"];
  return scenario;
}

const OutcomeAgent kOutcomeAgents[] = {{"claude", "claude-sonnet-4-6", claude_outcome_answer},
                                       {"codex", "gpt-5.2-codex", qvtest::dev_run_codex_one_shot},
                                       {"gemini", "gemini-2.5-pro", qvtest::dev_run_gemini_one_shot}};

ordered_json outcome_task(int id, const std::string& description) {
  return {{"id", id},         {"category", "backend"}, {"description", description},
          {"priority", "P1"}, {"depends_on", ordered_json::array()}, {"steps", {"实现"}},
          {"passes", false}};
}

class DevRunOutcomeRoutes : public ::testing::Test {
 protected:
  DevRunOutcomeRoutes() { qvtest::use_offline_prices(); }
  void TearDown() override {
    for (const std::string& id : started_) call("POST", "/api/projects/" + id + "/stop");
    server_.stop();
  }

  // The project's agent: one provider instance of its type, selected.
  static void use_agent(const OutcomeAgent& agent) {
    nlohmann::json instance = {{"id", "T"}, {"name", "T"}, {"type", agent.type}, {"model", agent.model}};
    if (std::string(agent.type) != "claude") instance["api_key"] = "sk-test";
    qvtest::set_provider_instances(nlohmann::json::array({instance}), "T");
  }
  ordered_json call(const std::string& method, const std::string& target, const ordered_json& body = nullptr) {
    return qvtest::dev_run_call(server_.port(), method, target, body);
  }
  // create-only, then confirm-tasks with `tasks`; the project id.
  std::string create_confirmed(const std::string& name, const ordered_json& tasks) {
    ordered_json created =
        call("POST", "/api/projects/create-only", {{"name", name}, {"path", folder(name).string()}, {"description", "一个服务"}});
    EXPECT_TRUE(created.contains("project_id")) << created.dump();
    const std::string id = created.value("project_id", "");
    started_.push_back(id);
    ordered_json confirmed = call("POST", "/api/projects/" + id + "/confirm-tasks", {{"tasks", tasks}});
    EXPECT_NE(confirmed.value("success", ordered_json(true)), false) << confirmed.dump();
    return id;
  }
  fs::path folder(const std::string& name) const { return scratch_.dir() / name; }
  void write_meta(const std::string& name, const ordered_json& verification) const {
    qvtest::write_file(folder(name) / ".kelvory" / "project-meta.json", ordered_json{{"verification", verification}}.dump());
  }
  // The tasks as GET /api/projects/{id}/features lists them.
  ordered_json features(const std::string& id) { return call("GET", "/api/projects/" + id + "/features")["features"]; }
  ordered_json feature(const std::string& id, int n) {
    for (const auto& task : features(id))
      if (task.value("id", 0) == n) return task;
    return nullptr;
  }
  // The project's newest dev_execution entry of the task box, as GET /api/tasks lists it.
  ordered_json dev_entry(const std::string& id) {
    ordered_json newest;
    for (const auto& task : call("GET", "/api/tasks").value("tasks", ordered_json::array()))
      if (task.value("project_id", "") == id && task.value("type", "") == "dev_execution") newest = task;
    return newest;
  }
  // Starts the project's run and answers the socket's events until it has ended.
  std::vector<ordered_json> run_to_end(const std::string& id) {
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    EXPECT_TRUE(ws.connected());
    EXPECT_TRUE(ws.receive_text().has_value());
    ordered_json started = call("POST", "/api/projects/" + id + "/start-execution");
    EXPECT_EQ(started["success"], true) << started.dump();
    std::optional<std::vector<ordered_json>> events = qvtest::dev_run_events_until_end(ws, id, 60s);
    EXPECT_TRUE(events) << "the run went silent";
    return events.value_or(std::vector<ordered_json>{});
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::ProjectFixture scratch_;
  std::vector<std::string> started_;
  qvtest::ShippedServer server_;
};

// One task passes its checks, the other fails at its third verdict: the run is completed, but
// its task-box entry needs the user's attention and names the counts, never success.
TEST_F(DevRunOutcomeRoutes, ARunWithAFailedTaskNeedsAttentionWithItsCounts) {
  for (const OutcomeAgent& agent : kOutcomeAgents) {
    SCOPED_TRACE(agent.type);
    use_agent(agent);
    qvtest::FakeAgent tool(agent.type);
    const std::string name = std::string("one-failed-") + agent.type;
    const std::string id = create_confirmed(name, ordered_json::array({outcome_task(1, "健康检查"), outcome_task(2, "导出接口")}));
    // The build breaks once the second task's session has left its mark.
    write_meta(name, {{"build_command", {"sh", "-c", "if [ -e broken ]; then echo 'error: red' >&2; exit 2; fi"}}});
    ProjectConfig(folder(name)).update(ordered_json{{"max_retries_per_feature", 10}});
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"}, {"scenario", agent.answer({}, "完成")}},
           {{"contains", "### Feature #2:"}, {"scenario", agent.answer({qvtest::dev_run_write_step("broken", "1")}, "完成")}},
           {{"contains", "验证发现以下问题"}, {"scenario", agent.answer({}, "已尝试修复")}}}}});

    const std::vector<ordered_json> sent = run_to_end(id);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "completed"}}));
    EXPECT_EQ(feature(id, 1)["status"], "completed");
    EXPECT_EQ(feature(id, 2)["status"], "failed");
    EXPECT_EQ(call("GET", "/api/projects/" + id + "/dev/snapshot")["status"], "completed");
    const ordered_json entry = dev_entry(id);
    EXPECT_EQ(entry["status"], "needs_attention") << entry.dump();
    EXPECT_EQ(entry["message"], "所有任务已处理：1 个任务通过，1 个任务失败") << entry.dump();
  }
}

// The vendor fails the coding session's requests (500, after the tool's own retries): the run
// ends failed and its task is no longer in progress, so the user can edit it at once.
TEST_F(DevRunOutcomeRoutes, ARunThatAVendorErrorFailedLeavesItsTaskFreeToEdit) {
  for (const OutcomeAgent& agent : kOutcomeAgents) {
    SCOPED_TRACE(agent.type);
    use_agent(agent);
    qvtest::FakeAgent tool(agent.type);
    const std::string name = std::string("vendor-500-") + agent.type;
    const std::string id = create_confirmed(name, ordered_json::array({outcome_task(1, "健康检查")}));
    write_meta(name, {{"build_command", {"true"}}});
    const ordered_json failing = {{"api_error", {{"status", 500}, {"message", "Internal server error"}, {"retries", 1}}}};
    ordered_json scenario = {{"steps", {failing}}, {"turns", {{failing}}}};
    tool.set_scenario({{"by_prompt", {{{"contains", "### Feature #1:"}, {"scenario", scenario}}}}});

    const std::vector<ordered_json> sent = run_to_end(id);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (ordered_json{{"type", "status"}, {"data", "failed"}}));
    EXPECT_EQ(dev_entry(id)["status"], "failed") << dev_entry(id).dump();
    EXPECT_NE(tool.record().dump().find("### Feature #1:"), std::string::npos) << "the coding session ran";
    for (const auto& task : features(id)) EXPECT_NE(task["status"], "in_progress") << task.dump();
    EXPECT_EQ(feature(id, 1)["status"], "pending");

    qvtest::HttpResponse edited =
        qvtest::http_request(server_.port(), "POST", "/api/projects/" + id + "/feature/1/update-description",
                             {{"Content-Type", "application/x-www-form-urlencoded"}}, "description=health+check+v2");
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(ordered_json::parse(edited.body).value("ok", false), true) << edited.body;
    EXPECT_EQ(feature(id, 1)["description"], "health check v2");
  }
}

// A pause while Codex or Gemini writes its answer ends the tool (neither can be interrupted
// and continued): the run ends paused with its task in hand, and the resume takes the task up
// again in a new session and completes it. (Claude Code's pause keeps its session: DevRunRoutes.)
TEST_F(DevRunOutcomeRoutes, APauseWhileTheAgentWritesStaysPausedAndItsResumeCompletes) {
  struct StreamCase {
    const char* type;
    ordered_json cut_steps;  // the tool's lines until the pause
  } cases[] = {
      {"codex",
       {qvtest::out_step({{"type", "thread.started"}, {"thread_id", "th-1"}}), qvtest::out_step({{"type", "turn.started"}}),
        qvtest::out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "写到一半"}}}}),
        {{"hang", true}}}},
      {"gemini",
       {qvtest::out_step({{"type", "init"}, {"session_id", "g-1"}, {"model", "gemini-2.5-pro"}}),
        qvtest::out_step({{"type", "message"}, {"role", "assistant"}, {"content", "写到一半"}, {"delta", true}}),
        {{"hang", true}}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.type);
    const OutcomeAgent& agent = *std::find_if(std::begin(kOutcomeAgents), std::end(kOutcomeAgents),
                                              [&](const OutcomeAgent& a) { return std::string(a.type) == c.type; });
    use_agent(agent);
    qvtest::FakeAgent tool(agent.type);
    const std::string name = std::string("paused-") + agent.type;
    const std::string id = create_confirmed(name, ordered_json::array({outcome_task(1, "健康检查")}));
    write_meta(name, {{"build_command", {"true"}}});
    tool.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"},
            {"scenario", {{"sequence", {{{"steps", c.cut_steps}}, agent.answer({}, "完成")}}}}}}}});
    qvtest::WsClient ws(server_.port(), "/ws/" + id);
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.receive_text().has_value());
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/start-execution")["success"], true);
    std::vector<ordered_json> sent;
    while (sent.empty() || sent.back().dump().find("写到一半") == std::string::npos) {
      std::optional<std::string> text = ws.receive_text(60s);
      ASSERT_TRUE(text) << "the coding session never wrote: " << ordered_json(sent).dump();
      sent.push_back(ordered_json::parse(*text));
    }

    EXPECT_EQ(call("POST", "/api/projects/" + id + "/pause"), (ordered_json{{"ok", true}, {"current_status", "paused"}}));
    ASSERT_TRUE(qvtest::dev_run_wait([&] { return !cli_task_manager().has_running_task(id, "dev"); }, 30s));
    EXPECT_EQ(orchestrator().get_project_status(id), "paused");
    for (const auto& e : sent) EXPECT_NE(e, (ordered_json{{"type", "status"}, {"data", "failed"}})) << "the pause failed the run";
    EXPECT_EQ(feature(id, 1)["status"], "in_progress") << "the paused run keeps its task for the resume";
    EXPECT_EQ(dev_entry(id)["status"], "needs_attention") << dev_entry(id).dump();

    ordered_json resumed = call("POST", "/api/projects/" + id + "/resume");
    EXPECT_EQ(resumed.value("current_status", ""), "running") << resumed.dump();
    std::optional<std::vector<ordered_json>> rest = qvtest::dev_run_events_until_end(ws, id, 60s);
    ASSERT_TRUE(rest && !rest->empty()) << "the resumed run went silent";
    sent.insert(sent.end(), rest->begin(), rest->end());
    EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"status", "paused"}, {"status", "running"}, {"status", "completed"}}),
              std::nullopt);
    for (const auto& e : sent) EXPECT_NE(e, (ordered_json{{"type", "status"}, {"data", "failed"}})) << "the run failed";
    EXPECT_EQ(feature(id, 1)["status"], "completed");
    EXPECT_EQ(dev_entry(id)["status"], "success") << dev_entry(id).dump();
  }
}

}  // namespace
}  // namespace quorvanel
