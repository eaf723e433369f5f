// The project's settings, its feature list and its plans changed through HTTP while the
// development engine works on the project with its own parts (the coding session runs the fake
// agent tool, the post-coder pipeline verifies with the project's build script): a changed
// coding provider is the one the next task's agent gets; fifty concurrent edits of the list
// during a run all land, with every id kept; an approved plan's tasks are picked up by the run
// its conversion starts.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/feature_routes.h"
#include "backend/project_services/plan_routes.h"
#include "backend/project_services/project_config_routes.h"
#include "backend/project_services/project_control_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string PROJECT = "/api/projects/p0000001";

class DevRunEdits : public ::testing::Test {
 protected:
  DevRunEdits() {
    make_process_object<Orchestrator>(OrchestratorOptions{});
    server = std::make_unique<qvtest::ShippedServer>();
    qvtest::register_project("p0000001", {{"name", "app"}, {"path", setup.project.dir().string()}});
    // Every coding session answers at once; the first feature's takes long enough for the 50
    // edits to land while its run is live (each edit commits), also on a loaded machine.
    agent.set_scenario(
        {{"by_prompt",
          {{{"contains", "### Feature #1:"},
            {"scenario", qvtest::dev_run_coding_turn({{{"sleep_ms", 6000}}}, "功能完成", "sess-1")}}}},
         {"turns", qvtest::dev_run_coding_turn({}, "功能完成", "sess-n")["turns"]}});
  }
  ordered_json call(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& type = "application/json") const {
    qvtest::HttpResponse r = qvtest::http_request(server->port(), method, target, {{"Content-Type", type}}, body);
    if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
    return ordered_json::parse(r.body);
  }
  ordered_json features() const { return task_lists::load_list(setup.project.dir(), task_lists::TaskList::feature); }
  // Waits until every feature the engine may pick has passed and the run left its slot.
  bool run_done() const {
    return qvtest::dev_run_wait(
        [&] {
          if (cli_task_manager().has_running_task("p0000001", "dev")) return false;
          for (const ordered_json& f : features())
            if (task_lists::task_status(f) != "blocked" && !task_lists::task_passes(f)) return false;
          return true;
        },
        120s);
  }
  std::string agent_model() const { return agent.record()["env"].value("ANTHROPIC_MODEL", ""); }

  qvtest::DevRunSetup setup;
  qvtest::FakeAgent agent;
  std::unique_ptr<qvtest::ShippedServer> server;
};

TEST_F(DevRunEdits, ACodingProviderChangedInTheSettingsIsTheOneTheNextTaskGets) {
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "model-a"}},
                                                        {{"id", "B"}, {"name", "B"}, {"type", "claude"}, {"model", "model-b"}}}),
                                 "A");
  task_lists::save_list(setup.project.dir(), task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"description", "登录接口"}, {"priority", 1}, {"passes", false}}}));
  // The new task's session leaves a file named for the model its agent was started with.
  auto export_turn = [](const std::string& file) {
    return qvtest::dev_run_coding_turn({qvtest::dev_run_write_step(file, "csv\n")}, "报表完成", "sess-2");
  };
  ordered_json export_scenario = export_turn("export-a.txt");
  export_scenario["by_env"] = {{"ANTHROPIC_MODEL", {{"model-b", export_turn("export-b.txt")}}}};
  agent.set_scenario({{"by_prompt", {{{"contains", "导出报表"}, {"scenario", export_scenario}}}},
                      {"turns", qvtest::dev_run_coding_turn({}, "功能完成", "sess-n")["turns"]}});
  EXPECT_EQ(call("POST", PROJECT + "/restart")["current_status"], "running");
  ASSERT_TRUE(run_done()) << features().dump();
  EXPECT_EQ(agent_model(), "model-a");

  ordered_json changed = call("POST", PROJECT + "/config", R"({"stage_providers": {"coding": "B"}})");
  ASSERT_EQ(changed["ok"], true) << changed.dump();
  EXPECT_EQ(changed["stage_providers"], (ordered_json{{"coding", "B"}}));
  ordered_json added = call("POST", PROJECT + "/feature/1/insert", R"({"position": "after", "description": "导出报表"})");
  ASSERT_EQ(added["feature"]["id"], 2) << added.dump();
  EXPECT_EQ(call("POST", PROJECT + "/restart")["current_status"], "running");
  ASSERT_TRUE(run_done()) << features().dump();
  EXPECT_EQ(agent_model(), "model-b") << "the next task's agent runs on the provider now set for coding";
  EXPECT_TRUE(fs::exists(setup.project.dir() / "export-b.txt")) << "the new task's session was the one on model-b";
  EXPECT_FALSE(fs::exists(setup.project.dir() / "export-a.txt"));
}

TEST_F(DevRunEdits, FiftyConcurrentEditsDuringARunAllLandAndNoIdMoves) {
  // Feature 1 is the run's; 2..41 are set aside (blocked), so the run never takes them.
  ordered_json list = ordered_json::array({{{"id", 1}, {"description", "运行中的任务"}, {"priority", 1}, {"passes", false}}});
  for (int id = 2; id <= 41; ++id)
    list.push_back({{"id", id}, {"description", "f" + std::to_string(id)}, {"priority", 5}, {"status", "blocked"}});
  task_lists::save_list(setup.project.dir(), task_lists::TaskList::feature, list);
  EXPECT_EQ(call("POST", PROJECT + "/restart")["current_status"], "running");
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return task_lists::task_status(features()[0]) == "in_progress"; }, 60s));

  // 20 descriptions (2..21), 10 milestones (22..31), 10 deletions (32..41), 10 insertions after 2..11.
  struct Edit {
    std::string method, target, body, type;
  };
  std::vector<Edit> edits;
  const std::string form = "application/x-www-form-urlencoded";
  for (int id = 2; id <= 21; ++id)
    edits.push_back({"POST", PROJECT + "/feature/" + std::to_string(id) + "/update-description",
                     "description=d" + std::to_string(id), form});
  for (int id = 22; id <= 31; ++id)
    edits.push_back({"PATCH", PROJECT + "/feature/" + std::to_string(id) + "/milestone",
                     "milestone_domain=m" + std::to_string(id), form});
  for (int id = 32; id <= 41; ++id) edits.push_back({"DELETE", PROJECT + "/feature/" + std::to_string(id), "", ""});
  for (int id = 2; id <= 11; ++id)
    edits.push_back({"POST", PROJECT + "/feature/" + std::to_string(id) + "/insert",
                     ordered_json{{"position", "after"}, {"description", "新功能" + std::to_string(id)}}.dump(),
                     "application/json"});
  std::vector<ordered_json> answers(edits.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < edits.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = call(edits[i].method, edits[i].target, edits[i].body, edits[i].type); });
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < edits.size(); ++i) EXPECT_EQ(answers[i].value("ok", false), true) << edits[i].target << answers[i].dump();

  ASSERT_TRUE(run_done()) << features().dump();
  const ordered_json stored = features();
  std::map<int64_t, ordered_json> by_id;
  for (const ordered_json& f : stored) EXPECT_TRUE(by_id.emplace(f["id"].get<int64_t>(), f).second) << "id twice: " << f["id"];
  EXPECT_EQ(stored.size(), 41u);
  EXPECT_TRUE(task_lists::task_passes(by_id[1])) << "the run's own result is kept";
  for (int id = 2; id <= 21; ++id) EXPECT_EQ(by_id[id]["description"], "d" + std::to_string(id));
  for (int id = 22; id <= 31; ++id) {
    EXPECT_EQ(by_id[id]["milestone_domain"], "m" + std::to_string(id));
    EXPECT_EQ(by_id[id]["description"], "f" + std::to_string(id)) << "the same feature as before";
  }
  for (int id = 32; id <= 41; ++id) EXPECT_FALSE(by_id.contains(id)) << id;
  // Each new feature sits right after its anchor with an id of its own, and the run built it.
  std::set<int64_t> new_ids;
  for (size_t i = 0; i + 1 < stored.size(); ++i) {
    const int64_t anchor = stored[i]["id"].get<int64_t>();
    if (anchor < 2 || anchor > 11) continue;
    const ordered_json& next = stored[i + 1];
    EXPECT_EQ(next["description"], "新功能" + std::to_string(anchor));
    EXPECT_TRUE(task_lists::task_passes(next)) << next.dump();
    new_ids.insert(next["id"].get<int64_t>());
  }
  EXPECT_EQ(new_ids.size(), 10u);
  EXPECT_EQ(*new_ids.begin(), 42) << "no id of a kept or deleted feature was given again";
  EXPECT_EQ(*new_ids.rbegin(), 51);
}

TEST_F(DevRunEdits, AnApprovedPlansTasksArePickedUpByTheRunItsConversionStarts) {
  const std::string plans = PROJECT + "/plans";
  ordered_json plan = call("POST", plans,
                           ordered_json{{"title", "报表"},
                                        {"steps", {{{"title", "登录接口"}, {"description", "实现登录接口"}},
                                                   {{"title", "导出报表"}, {"description", "导出 CSV 报表"}}}}}
                               .dump());
  ASSERT_EQ(plan["status"], "draft") << plan.dump();
  ASSERT_EQ(call("POST", plans + "/plan-报表/approve")["status"], "approved");
  ordered_json converted = call("POST", plans + "/plan-报表/convert");
  EXPECT_EQ(converted["created_tasks"], 2) << converted.dump();
  EXPECT_EQ(converted["execution_triggered"], true);
  EXPECT_EQ(converted["execution_error"], nullptr);
  ASSERT_TRUE(run_done()) << features().dump();
  std::set<std::string> built;
  for (const ordered_json& f : features())
    if (f.value("plan_id", "") == "plan-报表" && task_lists::task_passes(f)) built.insert(f["plan_step_id"].get<std::string>());
  EXPECT_EQ(built, (std::set<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace quorvanel
