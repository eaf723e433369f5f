// Project queries: the list and the detail from the files of an idle project (archive, bug
// tasks, a failed-looking feature, the milestone state by execution mode), the engine's view
// over them, the development snapshot of an idle project, and the runtime-target routes.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/project_services/project_query_service.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace query = project_query_service;

// An idle project with three features (one passing, one "completed" without passes, one
// open), an archive of one completed feature, and two bug tasks (one done from "uat").
fs::path write_query_project(const fs::path& dir) {
  task_lists::save_list(dir, task_lists::TaskList::feature,
                        ordered_json::array({{{"id", 1}, {"passes", true}, {"completed_at", "2026-01-02"}, {"milestone_domain", "auth"}},
                                             {{"id", 2}, {"passes", false}, {"status", "completed"}, {"milestone_domain", "auth"}},
                                             {{"id", 3}, {"passes", false}, {"milestone_domain", "ui"}}}));
  qvtest::write_file(dir / ".kelvory" / "completed-features.json",
                     ordered_json::array({{{"id", "feat-0"}, {"passes", true}, {"completed_at", "2026-01-01"}}}).dump());
  qvtest::write_file(dir / ".kelvory" / "bug-task-list.json",
                     ordered_json::array({{{"id", 7}, {"passes", true}, {"source", "uat"}, {"completed_at", "2026-01-03"}},
                                          {{"id", "bug-8"}, {"passes", false}}})
                         .dump());
  qvtest::write_file(dir / ".kelvory" / "project-meta.json",
                     ordered_json{{"milestones", {{{"id", "m1"}, {"name", "登录"}, {"domain", "auth"}, {"description", "d"}}}}}.dump());
  return dir;
}

TEST(ProjectQuery, ListAndDetailCountTheFilesOfAnIdleProjectAndShowTheEnginesViewOfARun) {
  qvtest::TempDir bare;
  qvtest::TempDir project;
  const fs::path dir = write_query_project(project.path());
  qvtest::register_project("p0000001", {{"name", "bare"}, {"path", bare.path().string()}, {"status", "initializing"}});
  qvtest::register_project("p0000002", {{"name", "app"}, {"path", dir.string()}});

  ordered_json list = query::list_projects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ordered_json{{"name", "bare"}, {"path", bare.path().string()}, {"status", "idle"}, {"project_id", "p0000001"}}))
      << "no run state, no feature list: idle and no counts";
  EXPECT_EQ(list[1]["total"], 4);  // three features and one archived
  EXPECT_EQ(list[1]["done"], 2);
  EXPECT_EQ(list[1]["percent"], 50.0);
  EXPECT_EQ(list[1]["quality_total"], 6);
  EXPECT_EQ(list[1]["quality_done"], 3);

  ordered_json detail = query::get_project("p0000002");
  ordered_json pending_ids = ordered_json::array();
  for (const auto& f : detail["features"]["pending"]) pending_ids.push_back(f["id"]);
  EXPECT_EQ(pending_ids, (ordered_json::array({"feat-2", "feat-3"})));
  EXPECT_EQ(detail["features"]["pending"][0]["status"], "failed");
  ordered_json completed_ids = ordered_json::array();
  for (const auto& f : detail["features"]["completed"]) completed_ids.push_back(f["id"]);
  EXPECT_EQ(completed_ids, (ordered_json::array({"bug-7", "feat-1", "feat-0"}))) << "newest first";
  EXPECT_EQ(detail["features"]["pending_bugs"][0]["id"], "bug-8");
  EXPECT_EQ(detail["features"]["pending_bugs"][0]["source"], "bug");
  // The uat bug counts as a done feature: 3 done of 2 pending + 3.
  EXPECT_EQ(detail["features"]["done"], 3);
  EXPECT_EQ(detail["features"]["total"], 5);
  EXPECT_EQ(detail["features"]["percent"], 60.0);
  EXPECT_TRUE(detail["milestone_status"]["triggered_milestone"].is_null()) << "auto mode never reports one";
  task_lists::modify_list(dir, task_lists::TaskList::feature, [](ordered_json& tasks) {
    tasks[1]["status"] = "failed";
    return true;
  });
  ProjectConfig(dir).set_execution_mode("milestone_review");
  EXPECT_EQ(query::get_project("p0000002")["milestone_status"]["triggered_milestone"],
            (ordered_json{{"domain", "auth"}, {"name", "登录"}, {"description", "d"}}));
  EXPECT_EQ(query::get_project("nope0000"), (ordered_json{{"error", "项目不存在"}}));

  // With a run state the engine's counts replace the file counts.
  auto state = orchestrator().ensure_project("p0000002", dir);
  state->set_status(RunStatus::running);
  ordered_json running = query::list_projects()[1];
  EXPECT_EQ(running["status"], "running");
  const ordered_json view = *orchestrator().get_project_state("p0000002");
  for (const auto& [key, value] : view.items()) EXPECT_EQ(running[key], value) << key;
  EXPECT_FALSE(running.contains("quality_total") && running["quality_total"] == 6) << "not the file counts";
}

TEST(ProjectQuery, TheSnapshotOfAnIdleProjectHasTheStatisticsAndThePassedDomains) {
  qvtest::TempDir project;
  const fs::path dir = write_query_project(project.path());
  qvtest::write_file(dir / ".kelvory" / "dev" / "stats.json", ordered_json{{"total_sessions", 4}, {"total_tokens", 900}}.dump());
  qvtest::write_file(dir / ".kelvory" / "agent.log", ordered_json{{"type", "status"}, {"data", "running"}}.dump() + "\n");
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", dir.string()}});
  ordered_json snapshot = query::get_dev_snapshot("p0000001");
  EXPECT_EQ(snapshot["is_running"], false);
  EXPECT_EQ(snapshot["status"], "idle");
  EXPECT_EQ(snapshot["current_session"], 0);
  EXPECT_EQ(snapshot["total_sessions"], 4);
  EXPECT_EQ(snapshot["total_tokens"], 900);
  EXPECT_EQ(snapshot["recent_logs"], ordered_json::array()) << "no run state since the start: no log";
  EXPECT_EQ(snapshot["progress"], (ordered_json{{"total", 0}, {"done", 0}, {"percent", 0}}));
  EXPECT_TRUE(snapshot["pause_reason"].is_null());
  EXPECT_EQ(snapshot["passed_milestone_domains"], ordered_json::array()) << "auth has a failing feature";
  task_lists::modify_list(dir, task_lists::TaskList::feature, [](ordered_json& tasks) {
    tasks[1]["passes"] = true;
    tasks.push_back({{"id", 9}, {"milestone_domain", "unassigned"}, {"passes", true}});
    return true;
  });
  EXPECT_EQ(query::passed_milestone_domains(dir), (ordered_json::array({"auth"})));
  EXPECT_EQ(query::get_dev_snapshot("nope0000"), (ordered_json{{"error", "项目不存在"}}));
}

TEST(ProjectQuery, RuntimeTargetsAreAddedOnceRemovedAndCheckedBeforeTheProjectIsLookedUp) {
  qvtest::ProjectRoutesServer server;
  qvtest::TempDir project;
  qvtest::register_project("p0000001", {{"name", "app"}, {"path", project.path().string()}});
  const std::string base = "/api/projects/p0000001";
  const fs::path meta = project.path() / ".kelvory" / "project-meta.json";
  // Deleting from a project without a metadata file writes nothing.
  EXPECT_EQ(server.json("DELETE", base + "/runtime-targets/docker"), (ordered_json{{"runtime_targets", ordered_json::array()}}));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_EQ(server.json("GET", base + "/meta"), ordered_json(nullptr));
  const ordered_json one = {{"runtime_targets", {{{"kind", "docker"}}}}};
  EXPECT_EQ(server.json("POST", base + "/runtime-targets", {{"kind", "docker "}}), one);
  EXPECT_EQ(server.json("POST", base + "/runtime-targets", {{"kind", "docker"}}), one);
  EXPECT_EQ(server.json("GET", base + "/meta"), one);
  EXPECT_EQ(server.json("DELETE", base + "/runtime-targets/docker"), (ordered_json{{"runtime_targets", ordered_json::array()}}));
  EXPECT_EQ(server.json("GET", base + "/meta"), (ordered_json{{"runtime_targets", ordered_json::array()}}));

  auto bad = server.call("POST", "/api/projects/nope0000/runtime-targets", {{"kind", "mainframe"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ordered_json::parse(bad.body), (ordered_json{{"detail", "未知 runtime target kind: mainframe"}}));
  EXPECT_EQ(server.call("POST", "/api/projects/nope0000/runtime-targets", {{"kind", "ios"}}).status, 404);
  EXPECT_EQ(server.call("GET", "/api/projects/nope0000/meta").status, 404);
  qvtest::write_file(meta, "{broken");
  auto unreadable = server.call("POST", base + "/runtime-targets", {{"kind", "ios"}});
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_NE(unreadable.body.find("读取元数据失败: "), std::string::npos);
  EXPECT_EQ(server.json("DELETE", base + "/pause-reason"), (ordered_json{{"ok", true}}));
  EXPECT_EQ(server.call("DELETE", "/api/projects/nope0000/pause-reason").status, 404);
}

}  // namespace
}  // namespace quorvanel
