// Project creation and import through the routes: the folder rules (a table of refused names
// and parents), create-only's folder and registry entry, confirm-tasks' validation and its
// refusal while a run is live, and what the runtime analysis answers while it is not there
// (and how its job ends and is cancelled when a hook provides it).
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/project_services/project_creation_service.h"
#include "backend/project_services/project_folders.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/outside_links.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string task_status(const std::string& task_id) {
  auto task = task_queue().get_task(task_id);
  return task ? task->value("status", "") : "";
}

void configure_provider() {
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}),
                                 "A");
}

TEST(ProjectCreation, CreateOnlyMakesTheFolderInsideTheProjectsFolderAndRegistersItIdle) {
  qvtest::ProjectRoutesServer server;
  ordered_json answer =
      server.json("POST", "/api/projects/create-only", {{"name", "笔记本"}, {"path", nullptr}, {"description", ""}});
  ASSERT_TRUE(answer.contains("project_id")) << answer.dump();
  const std::string id = answer["project_id"];
  EXPECT_EQ(id.size(), 8u);
  const fs::path folder = answer["path"].get<std::string>();
  EXPECT_EQ(folder, config().projects_dir() / ("笔记本-" + id));
  EXPECT_TRUE(fs::is_directory(folder / ".kelvory"));
  EXPECT_EQ(qvtest::registry()[id], (ordered_json{{"name", "笔记本"},
                                                  {"description", ""},
                                                  {"path", folder.string()},
                                                  {"mode", "create"},
                                                  {"status", "idle"}}));
  // A required field missing: the framework's 422.
  EXPECT_EQ(server.call("POST", "/api/projects/create-only", {{"name", "x"}}).status, 422);
}

TEST(ProjectCreation, NamesThatAreNoSingleFolderNameAndParallelWithoutParentAreRefused) {
  configure_provider();
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir parent;
  struct Case {
    const char* route;
    std::string name;
    ordered_json path;
    const char* error;
  };
  const Case cases[] = {
      {"create-only", "", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-only", "..", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-only", ".", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-only", "../../etc", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-only", "a/b", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-only", "a\\b", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create", "../up", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-with-analysis", "x/..", nullptr, PROJECT_NAME_INVALID_MESSAGE},
      {"create-parallel", "..", parent.path().string(), PROJECT_NAME_INVALID_MESSAGE},
      {"create-parallel", "ok/../../out", parent.path().string(), PROJECT_NAME_INVALID_MESSAGE},
      {"create-parallel", "ok", nullptr, project_creation_service::PARALLEL_PARENT_REQUIRED_MESSAGE},
      {"create-parallel", "ok", "", project_creation_service::PARALLEL_PARENT_REQUIRED_MESSAGE},
  };
  for (const Case& c : cases) {
    ordered_json body = {{"name", c.name}, {"description", ""}, {"path", c.path}};
    EXPECT_EQ(server.json("POST", std::string("/api/projects/") + c.route, body), (ordered_json{{"error", c.error}}))
        << c.route << " " << c.name;
  }
  EXPECT_TRUE(qvtest::registry().empty());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(config().projects_dir(), ec) || fs::is_empty(config().projects_dir()));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(ProjectCreation, FolderRulesKeepChildrenInsideAndProtectTheSystemFolders) {
  qvtest::TempDir root;
  EXPECT_EQ(child_project_folder(root.path(), "app"), root.path() / "app");
  EXPECT_EQ(child_project_folder(root.path(), ".."), std::nullopt);
  EXPECT_EQ(child_project_folder(root.path(), "a/b"), std::nullopt);
  EXPECT_TRUE(folder_is_within(root.path() / "a" / ".." / "b", root.path()));
  EXPECT_FALSE(folder_is_within(root.path() / ".." / "b", root.path()));
  for (const fs::path& kept : {fs::path("/"), home_dir(), data_dir(), config().projects_dir(), home_dir().parent_path()})
    EXPECT_NE(protected_folder_reason(kept), std::nullopt) << kept;
  EXPECT_EQ(protected_folder_reason(config().projects_dir() / "app-1"), std::nullopt);
  EXPECT_EQ(protected_folder_reason(root.path()), std::nullopt);
}

TEST(ProjectCreation, ConfirmTasksTakesOnlyATaskListAndNotWhileARunUsesIt) {
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir project;
  fs::create_directories(project.path() / ".kelvory");
  qvtest::register_project("p0000001", {{"name", "demo"}, {"path", project.path().string()}, {"status", "pending"}});
  const std::string route = "/api/projects/p0000001/confirm-tasks";
  struct Case {
    ordered_json tasks;
    std::string error;
  };
  const Case faults[] = {
      {{{"id", 1}}, "任务列表必须是任务对象数组"},
      {ordered_json::array({1}), "第 1 个任务不是对象"},
      {ordered_json::array({{{"id", 1}}, {{"description", "无 id"}}}), "第 2 个任务缺少有效的 id"},
      {ordered_json::array({{{"id", ""}}}), "第 1 个任务缺少有效的 id"},
      {ordered_json::array({{{"id", 1.5}}}), "第 1 个任务缺少有效的 id"},
      {ordered_json::array({{{"id", 1}}, {{"id", 1}}}), "第 2 个任务的 id 重复: 1"},
  };
  for (const Case& c : faults)
    EXPECT_EQ(server.json("POST", route, {{"tasks", c.tasks}}), (ordered_json{{"success", false}, {"error", c.error}}))
        << c.tasks.dump();
  EXPECT_FALSE(fs::exists(task_lists::list_path(project.path(), task_lists::TaskList::feature)));
  EXPECT_EQ(server.json("POST", "/api/projects/nope0000/confirm-tasks", {{"tasks", ordered_json::array()}}),
            (ordered_json{{"success", false}, {"error", "项目不存在"}}));

  const ordered_json tasks = ordered_json::array({{{"id", 1}, {"description", "登录"}, {"passes", false}},
                                                  {{"id", "t-2"}, {"description", "注册"}, {"passes", false}}});
  // A live run of the project: refused, nothing written.
  auto state = orchestrator().ensure_project("p0000001", project.path());
  state->set_status(RunStatus::running);
  EXPECT_EQ(server.json("POST", route, {{"tasks", tasks}}),
            (ordered_json{{"success", false}, {"error", project_creation_service::TASK_LIST_BUSY_MESSAGE}}));
  EXPECT_FALSE(fs::exists(task_lists::list_path(project.path(), task_lists::TaskList::feature)));
  state->set_status(RunStatus::stopped);

  EXPECT_EQ(server.json("POST", route, {{"tasks", tasks}}),
            (ordered_json{{"success", true}, {"message", "任务列表已确认，项目 skills 已部署，可以开始执行"}}));
  EXPECT_EQ(task_lists::load_list(project.path(), task_lists::TaskList::feature), tasks);
  EXPECT_EQ(qvtest::registry()["p0000001"]["status"], "idle");
  EXPECT_EQ(qvtest::registry()["p0000001"]["skills_deployed"], true);

  // The skills' or the product manager's folder a link out of the project, at each depth: the
  // stores' 409, nothing written where it points.
  for (const char* place : {".claude/skills", ".product-manager/README.md"})
    qvtest::expect_outside_links_untouched(
        place, {.call =
                    [&](const fs::path&) {
                      const qvtest::HttpResponse r = server.call("POST", route, {{"tasks", tasks}});
                      EXPECT_EQ(r.status, 409) << r.body;
                      EXPECT_NE(r.body.find("Skills 部署失败"), std::string::npos) << r.body;
                      return r.body;
                    },
                .must_refuse = false,
                .project = project.path()});
}

TEST(ProjectCreation, TheRuntimeAnalysisAndTheTaskPlanningAnswerNotAvailableUntilTheyAreThere) {
  configure_provider();
  // Without the import analysis and the task planner.
  qvtest::ProjectRoutesServer server([](http::App&) { make_process_object<ProjectServiceHooks>(ProjectServiceHooks{}); });
  qvtest::TempDir project;
  qvtest::register_project("p0000002", {{"name", "demo"}, {"path", project.path().string()}});
  const ordered_json unavailable = {{"success", false}, {"error", ANALYSIS_UNAVAILABLE_MESSAGE}};
  const std::string base = "/api/projects/p0000002/import-runtime-analysis";
  EXPECT_EQ(server.json("GET", base), unavailable);
  EXPECT_EQ(server.json("PATCH", base, {{"analysis", ordered_json::object()}}), unavailable);
  EXPECT_EQ(server.json("POST", base + "/apply", {{"analysis", ordered_json::object()}}), unavailable);
  EXPECT_EQ(server.json("POST", base + "/dismiss"), unavailable);
  EXPECT_EQ(server.json("GET", "/api/projects/nope0000/import-runtime-analysis"),
            (ordered_json{{"success", false}, {"error", "项目不存在"}}));
  EXPECT_EQ(server.call("PATCH", base, {{"analysis", 3}}).status, 422);

  ordered_json analysed = server.json("POST", "/api/projects/create-with-analysis",
                                      {{"name", "规划"}, {"description", "一个待办应用"}, {"path", nullptr}});
  EXPECT_EQ(analysed, (ordered_json{{"success", false}, {"error", TASK_PLANNING_UNAVAILABLE_MESSAGE}}));
  EXPECT_EQ(qvtest::registry().size(), 1u) << "no entry for the project whose planning failed";

  // An import starts the analysis job: without the analysis it ends failed, never success.
  ordered_json imported = server.json("POST", "/api/projects/import-only", {{"path", project.path().string()}});
  ASSERT_TRUE(imported.contains("task")) << imported.dump();
  EXPECT_EQ(imported["task"]["type"], "runtime_import_analysis");
  EXPECT_EQ(imported["port_conflict"], false);
  const std::string task_id = imported["task"]["id"];
  ASSERT_TRUE(wait_until([&] { return task_status(task_id) == "failed"; })) << task_status(task_id);
  EXPECT_EQ(task_queue().get_task(task_id)->value("error", ""), ANALYSIS_UNAVAILABLE_MESSAGE);
  EXPECT_TRUE(wait_until([] { return project_creation_service::runtime_analysis_job_count() == 0; }));

  EXPECT_EQ(server.json("POST", "/api/projects/import-only", {{"path", (project.path() / "missing").string()}}),
            (ordered_json{{"error", "项目路径不存在"}}));
}

// The planner start-up wires: a claude run in the new folder that writes the list with its one
// tool; a run that wrote no list, or that the vendor failed, registers nothing.
TEST(ProjectCreation, TheTaskPlannerIsAClaudeRunThatWritesTheListInTheNewFolder) {
  qvtest::use_offline_prices();
  configure_provider();
  make_process_object<ProjectServiceHooks>(ProjectServiceHooks{.plan_task_list = project_creation_service::run_task_planner});
  qvtest::FakeAgent agent;
  qvtest::ProjectRoutesServer server;
  const ordered_json tasks = ordered_json::array({{{"id", 1}, {"category", "核心功能"}, {"passes", false}}});
  const ordered_json answered = qvtest::out_step(qvtest::result_line({{"result", "完成"}}));
  const ordered_json write_list = {{"write", {{"path", ".kelvory/feature-list.json"}, {"text", tasks.dump()}}}};
  struct Case {
    std::string name;
    ordered_json steps;
    bool success;
    std::string error_part;
  } cases[] = {
      {"the list is written", ordered_json::array({write_list, answered}), true, ""},
      {"the agent wrote nothing", ordered_json::array({answered}), false, "任务列表生成失败"},
      {"the vendor refused the request", ordered_json::array({{{"api_error", {{"status", 400}, {"message", "prompt is too long"}}}}}),
       false, "prompt is too long"},
  };
  size_t registered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario({{"steps", c.steps}});
    ordered_json answer = server.json("POST", "/api/projects/create-with-analysis",
                                      {{"name", "规划"}, {"description", "一个待办应用"}, {"path", nullptr}});
    EXPECT_EQ(answer.value("success", !c.success), c.success) << answer.dump();
    if (c.success) {
      ++registered;
      EXPECT_EQ(answer["tasks"], tasks);
      const ordered_json record = agent.record();
      EXPECT_EQ(fs::path(record.value("cwd", "")), fs::canonical(answer["path"].get<std::string>()));
      EXPECT_NE(record["argv"].dump().find(R"("--tools","Write")"), std::string::npos) << record["argv"].dump();
    } else {
      EXPECT_NE(answer.value("error", "").find(c.error_part), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(qvtest::registry().size(), registered);
  }
}

TEST(ProjectCreation, ProvidedAnalysisHooksPlanTheTaskListAndTheAnalysisJobCanBeCancelled) {
  configure_provider();
  auto started = std::make_shared<std::atomic<bool>>(false);
  qvtest::ProjectRoutesServer server([started](http::App&) {
    make_process_object<ProjectServiceHooks>(ProjectServiceHooks{
        .analyze_project_ai = [started](const std::string&, const fs::path&, const std::function<bool()>& should_stop,
                                        const std::function<void(const ordered_json&)>&) {
          started->store(true);
          while (!should_stop()) std::this_thread::sleep_for(5ms);
          return ordered_json::object();
        },
        .plan_task_list = [](const fs::path& dir, const std::string& system_prompt, const std::string& message) {
          if (message.find("空列表") != std::string::npos) return;  // the agent wrote nothing
          EXPECT_NE(system_prompt.find("feature-list.json"), std::string::npos);
          task_lists::save_list(dir, task_lists::TaskList::feature, ordered_json::array({{{"id", 1}, {"passes", false}}}));
        }});
  });
  ordered_json planned = server.json("POST", "/api/projects/create-with-analysis",
                                     {{"name", "规划"}, {"description", "一个待办应用"}, {"path", nullptr}});
  ASSERT_EQ(planned.value("success", false), true) << planned.dump();
  EXPECT_EQ(planned["tasks"], (ordered_json::array({{{"id", 1}, {"passes", false}}})));
  EXPECT_EQ(qvtest::registry()[planned["project_id"].get<std::string>()]["status"], "pending");
  ordered_json empty = server.json("POST", "/api/projects/create-with-analysis",
                                   {{"name", "空"}, {"description", "空列表"}, {"path", nullptr}});
  EXPECT_EQ(empty, (ordered_json{{"success", false}, {"error", "任务列表生成失败"}}));
  EXPECT_EQ(qvtest::registry().size(), 1u);

  qvtest::TempDir project;
  ordered_json imported = server.json("POST", "/api/projects/import-only", {{"path", project.path().string()}});
  const std::string task_id = imported["task"]["id"];
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  EXPECT_EQ(project_creation_service::runtime_analysis_job_count(), 1u);
  EXPECT_FALSE(project_creation_service::cancel_import_runtime_analysis_task("unknown"));
  EXPECT_TRUE(project_creation_service::cancel_import_runtime_analysis_task(task_id));
  ASSERT_TRUE(wait_until([&] { return task_status(task_id) == "cancelled"; })) << task_status(task_id);
  EXPECT_TRUE(wait_until([] { return project_creation_service::runtime_analysis_job_count() == 0; }));
}

}  // namespace
}  // namespace quorvanel
