// Development runs end to end through the engine's start and the dev events socket, with the
// engine's own initializer and milestone check: the fake agent tool (as `claude`) scaffolds an
// empty folder, codes the tasks and repairs a milestone; the real stage gate checks the
// scaffold, every task's build and each milestone's smoke test against a loopback server
// standing in for the project's running front end; the evaluator talks to a loopback
// Messages server. Task states and milestone outcomes are read back from disk.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/issues/test_reporter.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/verification/evaluator.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/utils/process_object.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/local_http_server.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The files of a scaffold the after-initializer gate accepts, its front end on `port` (its
// back end on `backend_port`, else the port after it).
std::vector<std::pair<std::string, std::string>> scaffold_files(int port, const ordered_json& milestones,
                                                                std::optional<int> backend_port = std::nullopt) {
  const ordered_json meta = {
      {"architecture", "前端 + 后端"},
      {"tech_stack", {{"frontend", {{"framework", "react"}}}, {"backend", {{"framework", "fastapi"}}}}},
      {"structure", {{"frontend_root", "frontend"}, {"backend_root", "backend"}}},
      {"verification", {{"build_command", {"true"}}, {"test_command", {"true"}}}},
      {"milestones", milestones},
      {"runtime_services", {"frontend", "backend"}}};
  const std::string p = std::to_string(port);
  const int backend = backend_port.value_or(port + 1);
  return {{".kelvory/project-meta.json", meta.dump(2)},
          {".kelvory/allocated-ports.json", ordered_json{{"frontend", port}, {"backend", backend}}.dump()},
          {"docker-compose.yml",
           "services:\n  frontend:\n    ports: ['${FRONTEND_PORT}:80']\n  backend:\n    ports: ['${BACKEND_PORT}:8000']\n"},
          {".env", "FRONTEND_PORT=" + p + "\nBACKEND_PORT=" + std::to_string(backend) + "\n"},
          {".gitignore", "node_modules/\n.env\n__pycache__/\n"},
          {"package.json", "{}"},
          {"backend/main.py", "print('ok')\n"}};
}

ordered_json milestone(const std::string& domain, const std::string& path, ordered_json depends_on, ordered_json ids) {
  return {{"id", domain},     {"name", "里程碑 " + domain}, {"domain", domain},
          {"description", ""}, {"feature_count", ids.size()}, {"required_features", ids},
          {"depends_on", depends_on}, {"smoke_tests", {{{"type", "frontend"}, {"path", path}}}}};
}

ordered_json task(int id, const std::string& domain) {
  return {{"id", id},          {"category", "backend"}, {"description", "功能 " + std::to_string(id)},
          {"priority", "P2"},  {"depends_on", ordered_json::array()}, {"steps", {"实现"}},
          {"passes", false},   {"milestone_domain", domain}};
}

class DevRunMilestones : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}), "A");
    // The project's services are the loopback server; docker is never asked.
    set_docker_search({.path = (scratch_.dir() / "no-docker").string(), .candidates = std::vector<std::string>{}});
    OrchestratorOptions options;
    options.independent_evaluator = qvtest::loopback_evaluator(messages_.url(""));
    make_process_object<Orchestrator>(std::move(options));
  }
  void TearDown() override { reset_docker_search(); }

  // Starts the run and answers its socket events until it ended.
  std::vector<ordered_json> run(const std::string& project_id, const fs::path& dir, const std::string& prompt) {
    qvtest::ShippedServer server;
    qvtest::WsClient ws(server.port(), "/ws/" + project_id);
    EXPECT_TRUE(ws.connected());
    EXPECT_TRUE(ws.receive_text().has_value());
    StartOutcome started;
    EXPECT_TRUE(qvtest::dev_run_on_loop([&]() -> http::Task<void> {
      started = co_await orchestrator().start_project(project_id, dir, prompt);
    }));
    EXPECT_TRUE(started.started) << started.error;
    std::optional<std::vector<ordered_json>> events = qvtest::dev_run_events_until_end(ws, project_id);
    EXPECT_TRUE(events) << "the run went silent";
    return events.value_or(std::vector<ordered_json>{});
  }

  qvtest::EnvGuard resources_{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::ProjectFixture scratch_;
  qvtest::FakeAgent agent_;
  // The front end: "/b" answers 500 until the repair wrote `fixed-b` into `dir_`.
  fs::path dir_;
  qvtest::LocalHttpServer front_{[this](const qvtest::SeenRequest& r) {
    if (r.target.rfind("/b", 0) == 0 && !fs::exists(dir_ / "fixed-b")) return qvtest::Reply{.status = 500, .body = "no"};
    return qvtest::Reply{.status = 200, .body = "ok"};
  }};
  qvtest::LocalHttpServer messages_{[](const qvtest::SeenRequest&) {
    return qvtest::Reply{.body = qvtest::evaluator_verdict_answer({{"passed", true}, {"score", 90}})};
  }};
};

TEST_F(DevRunMilestones, AnEmptyFolderAndARequirementBecomeAnInitializedProject) {
  dir_ = scratch_.dir() / "todo-app";
  ordered_json steps = ordered_json::array();
  // The platform allocates the ports, not the agent: the scaffold has none yet.
  for (const auto& [path, text] : scaffold_files(front_.port(), ordered_json::array({milestone("core", "/", ordered_json::array(), {1})})))
    if (path != ".kelvory/allocated-ports.json") steps.push_back(qvtest::dev_run_write_step(path, text));
  steps.push_back(qvtest::dev_run_write_step(".kelvory/feature-list.json", ordered_json::array({task(1, "core")}).dump(2)));
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "请根据以下需求初始化一个全新的项目"}, {"scenario", qvtest::dev_run_one_shot(steps, "脚手架已完成")}},
         {{"contains", "### Feature #1:"},
          {"scenario", qvtest::dev_run_coding_turn({qvtest::dev_run_write_step("backend/todo.py", "x = 1\n")},
                                                   "完成", "s1")}}}}});
  const std::vector<ordered_json> sent = run("init-e2e", dir_, "做一个待办应用");

  EXPECT_EQ(qvtest::dev_run_missing_step(sent, {{"status", "initializing"},
                                                {"validation_start", {{"stage", "after_initializer"}}},
                                                {"validation_passed", {{"stage", "after_initializer"}}},
                                                {"feature_locked", {{"feature_id", 1}}},
                                                {"features_completed", {{"features", {1}}}},
                                                {"service_launch_failed", nullptr},
                                                {"status", "completed"}}),
            std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir_ / ".git"));
  EXPECT_TRUE(fs::exists(dir_ / ".gitignore"));
  ordered_json stored = task_lists::load_list(dir_, task_lists::TaskList::feature);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["status"], "completed");
  // Its milestone is due, but no port is allocated and nothing runs yet: it stays unpassed.
  EXPECT_FALSE(get_passed_domains(dir_).count("core"));
}

TEST_F(DevRunMilestones, TenTasksOverTwoMilestonesWithOneMilestoneRepaired) {
  dir_ = scratch_.dir() / "shop";
  const ordered_json milestones = ordered_json::array({milestone("M-a", "/a", ordered_json::array(), {1, 2, 3, 4, 5}),
                                                       milestone("M-b", "/b", ordered_json::array({"M-a"}),
                                                                 {6, 7, 8, 9, 10})});
  for (const auto& [path, text] : scaffold_files(front_.port(), milestones)) {
    fs::create_directories((dir_ / path).parent_path());
    qvtest::write_file(dir_ / path, text);
  }
  ordered_json tasks = ordered_json::array();
  for (int id = 1; id <= 10; ++id) tasks.push_back(task(id, id <= 5 ? "M-a" : "M-b"));
  task_lists::save_list(dir_, task_lists::TaskList::feature, tasks);
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "里程碑 M-b 验证前检查失败"},
          {"scenario", qvtest::dev_run_one_shot({qvtest::dev_run_write_step("fixed-b", "ok")}, "已修复")}},
         {{"contains", "### Feature #"},
          {"scenario", qvtest::dev_run_coding_turn({qvtest::dev_run_write_step("backend/f.py", "x = 1\n")},
                                                   "完成", "s")}}}}});
  const std::vector<ordered_json> sent = run("ms-e2e", dir_, "继续开发");

  EXPECT_EQ(qvtest::dev_run_missing_step(
                sent, {{"milestone_validation_success", {{"milestone_domain", "M-a"}}},
                       {"validation_failed", {{"stage", "before_milestone"}}},
                       {"validation_fix_start", {{"stage", "before_milestone"}}},
                       {"validation_fix_passed", {{"stage", "before_milestone"}}},
                       {"milestone_validation_success", {{"milestone_domain", "M-b"}}},
                       {"status", "completed"}}),
            std::nullopt);
  auto count = [&](const std::string& type, const ordered_json& data) {
    return std::count_if(sent.begin(), sent.end(),
                         [&](const ordered_json& e) { return qvtest::dev_run_matches(e, type, data); });
  };
  EXPECT_EQ(count("validation_fix_start", {{"stage", "before_milestone"}}), 1) << "one repair";
  EXPECT_EQ(count("milestone_blocked", nullptr), 0);
  // Every task of M-a was accepted before the first task of M-b was taken.
  size_t last_a = 0, first_b = sent.size();
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i]["type"] != "feature_locked") continue;
    const int id = sent[i]["data"]["feature_id"].get<int>();
    if (id <= 5) last_a = i;
    else first_b = std::min(first_b, i);
  }
  EXPECT_LT(last_a, first_b);
  for (const auto& t : task_lists::load_list(dir_, task_lists::TaskList::feature))
    EXPECT_EQ(t["status"], "completed") << t.dump();
  EXPECT_EQ(get_passed_domains(dir_), (std::set<std::string>{"M-a", "M-b"}));
}

// A milestone's smoke tests as its gate runs them in a development run: the API entry answered
// 502 fails the gate with its issue; once the repair is in, the same entry answered 404 passes
// (the service runs), and the device entries without their own settings are skipped without
// an issue, so the milestone passes.
TEST_F(DevRunMilestones, ASmokeEntryAnswered404PassesAndEntriesWithoutTheirSettingsAreSkipped) {
  dir_ = scratch_.dir() / "api";
  qvtest::LocalHttpServer api{[this](const qvtest::SeenRequest&) {
    return qvtest::Reply{.status = fs::exists(dir_ / "fixed-api") ? 404 : 502, .body = "x"};
  }};
  ordered_json m = milestone("M-api", "/", ordered_json::array(), {1});
  m["smoke_tests"] = {"GET /api/health", {{"type", "serial"}}, {{"type", "sim_result"}}, {{"type", "adb_shell"}}};
  for (const auto& [path, text] : scaffold_files(front_.port(), ordered_json::array({m}), api.port())) {
    fs::create_directories((dir_ / path).parent_path());
    qvtest::write_file(dir_ / path, text);
  }
  task_lists::save_list(dir_, task_lists::TaskList::feature, ordered_json::array({task(1, "M-api")}));
  agent_.set_scenario(
      {{"by_prompt",
        {{{"contains", "里程碑 M-api 验证前检查失败"},
          {"scenario", qvtest::dev_run_one_shot({qvtest::dev_run_write_step("fixed-api", "ok")}, "已修复")}},
         {{"contains", "### Feature #"},
          {"scenario", qvtest::dev_run_coding_turn({qvtest::dev_run_write_step("backend/f.py", "x = 1\n")},
                                                   "完成", "s")}}}}});
  const std::vector<ordered_json> sent = run("smoke-e2e", dir_, "继续开发");

  const std::string url = "http://localhost:" + std::to_string(api.port()) + "/api/health";
  EXPECT_EQ(qvtest::dev_run_missing_step(
                sent, {{"validation_failed",
                        {{"stage", "before_milestone"}, {"issues", {"[Smoke tests] API smoke test 失败: GET " + url + " (HTTP 502)"}}}},
                       {"validation_fix_passed", {{"stage", "before_milestone"}}},
                       {"milestone_validation_success", {{"milestone_domain", "M-api"}}},
                       {"status", "completed"}}),
            std::nullopt);
  EXPECT_EQ(get_passed_domains(dir_), (std::set<std::string>{"M-api"}));
  // The smoke run of the passing gate: the API entry passed, the three others skipped.
  const ordered_json runs = _load_test_runs(dir_)["runs"];
  ASSERT_FALSE(runs.empty());
  std::vector<std::string> statuses;
  for (const auto& t : runs[0]["tests"]) statuses.push_back(t["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"passed", "skipped", "skipped", "skipped"})) << runs[0].dump();
}

}  // namespace
}  // namespace quorvanel
