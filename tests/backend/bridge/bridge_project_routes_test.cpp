// The bridge's project and deliberation routes over a real server, as an outside agent uses
// them: a project created from a requirement, its tasks confirmed, its run started (the fake
// claude holds the coding turn), followed through snapshot and logs, paused, resumed, released
// at a milestone gate, stopped; a deliberation opened and its conclusion read; the delete with
// and without its files; a requirement added, with the files it may name. Then the scopes, the service answers for unknown projects and the
// ids that would leave the project, each as a table.
#include <gtest/gtest.h>

#include "backend/bridge/bridge_deliberation_routes.h"
#include "backend/bridge/bridge_project_routes.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/backend/bridge/bridge_road_fixture.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeProjectRoutesTest : public BridgeRoadFixture {
 protected:
  void SetUp() override {
    BridgeRoadFixture::SetUp();
    start();
  }
  bool run_live(const std::string& id) {
    const std::optional<std::string> status = orchestrator().get_project_status(id);
    return status && (*status == "running" || *status == "initializing");
  }
};

TEST_F(BridgeProjectRoutesTest, AnOutsideAgentDrivesAProjectFromRequirementToConclusion) {
  const fs::path parent = root_.path() / "work";
  fs::create_directories(parent);
  const oj tasks = oj::array({{{"id", 1}, {"description", "登录"}, {"passes", false}},
                              {{"id", 2}, {"description", "待办列表"}, {"passes", false}}});
  agent_.set_scenario(planner_writes(tasks));
  oj created = ok_json("POST", "/projects", "operate",
                       {{"name", "todo"}, {"description", "一个待办应用"}, {"path", parent.string()}});
  ASSERT_EQ(created.value("success", false), true) << created.dump();
  const std::string id = created["project_id"];
  const fs::path folder = created["path"].get<std::string>();
  EXPECT_EQ(created["tasks"], tasks);
  EXPECT_TRUE(fs::is_directory(folder));
  // The planner ran in the new folder with its one tool.
  const oj planner = agent_.record();
  EXPECT_EQ(fs::path(planner.value("cwd", "")), fs::canonical(folder));
  const std::string argv = planner["argv"].dump();
  EXPECT_NE(argv.find(R"("--tools","Write")"), std::string::npos) << argv;
  EXPECT_NE(planner.dump().find("一个待办应用"), std::string::npos) << "the description reaches the planner";

  const oj listed = ok_json("GET", "/projects", "read");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  bool found = false;
  for (const auto& p : listed) found = found || p.value("project_id", "") == id;
  EXPECT_TRUE(found) << listed.dump();
  EXPECT_EQ(ok_json("GET", "/projects/" + id, "read").value("project_id", ""), id);

  // The confirmed list keeps the caller's order of keys.
  oj confirmed = ok_json("POST", "/projects/" + id + "/confirm-tasks", "operate", {{"tasks", tasks}});
  EXPECT_EQ(confirmed.value("success", false), true) << confirmed.dump();
  EXPECT_EQ(task_lists::load_list(folder, task_lists::TaskList::feature), tasks);
  const oj features = ok_json("GET", "/projects/" + id + "/features", "read");
  EXPECT_EQ(features["ok"], true) << features.dump();
  EXPECT_EQ(features["total"], 2);
  EXPECT_EQ(features["pending"], 2);

  // The run starts (on the metadata it makes sure of before coding); the coding agent is held
  // until the project is stopped.
  write_project_meta(folder);
  agent_.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  oj started = ok_json("POST", "/projects/" + id + "/start", "operate");
  EXPECT_EQ(started.value("success", false), true) << started.dump();
  ASSERT_TRUE(qvtest::wait_until([&] { return run_live(id); }, 20s))
      << orchestrator().get_project_status(id).value_or("none");
  const oj snapshot = poll("/projects/" + id + "/snapshot",
                           [](const oj& s) { return s.value("is_running", false); });
  EXPECT_EQ(snapshot.value("project_id", ""), id) << snapshot.dump();
  EXPECT_EQ(snapshot["progress"]["total"], 2) << snapshot.dump();
  EXPECT_TRUE(ok_json("GET", "/projects/" + id + "/logs?lines=20", "read")["logs"].is_array());
  EXPECT_EQ(bridge("GET", "/projects/" + id + "/logs?lines=x", "read").status, 422);

  ASSERT_TRUE(qvtest::wait_until([&] { return agent_.record().is_object(); }, 20s)) << "the coding agent started";
  const int coder_pid = agent_.record().value("pid", 0);
  // Stopping needs a dangerous token.
  EXPECT_EQ(bridge("POST", "/projects/" + id + "/stop", "operate").status, 403);
  EXPECT_TRUE(run_live(id));

  oj paused = ok_json("POST", "/projects/" + id + "/pause", "operate");
  EXPECT_EQ(paused, (oj{{"ok", true}, {"current_status", "paused"}}));
  EXPECT_TRUE(qvtest::wait_until([&] { return orchestrator().get_project_status(id) == "paused"; }, 20s))
      << orchestrator().get_project_status(id).value_or("none");
  // A paused project takes a new requirement: the analysis appends its tasks.
  agent_.set_scenario(requirement_analysis(oj::array({{{"id", 3},
                                                       {"category", "backend"},
                                                       {"description", "导出 CSV"},
                                                       {"steps", {"写代码"}},
                                                       {"depends_on", oj::array()}}})));
  write_project_meta(folder);
  auto r = post_requirement(id, "operate", "加导出功能", "[]");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r).value("ok", false), true) << r.body;
  EXPECT_EQ(json_of(r)["new_features"].size(), 1u) << r.body;
  EXPECT_EQ(task_lists::load_list(folder, task_lists::TaskList::feature).size(), 3u);
  EXPECT_EQ(orchestrator().get_project_status(id), "paused") << "development is not started by it";
  EXPECT_NE(agent_.record()["stdin"].get<std::string>().find("加导出功能"), std::string::npos);

  oj resumed = ok_json("POST", "/projects/" + id + "/resume", "operate");
  EXPECT_EQ(resumed.value("ok", false), true) << resumed.dump();
  EXPECT_EQ(ok_json("POST", "/projects/" + id + "/milestone/resume", "operate"), (oj{{"ok", true}}));

  // The forced stop leaves nothing of the run.
  ok_json("POST", "/projects/" + id + "/stop", "dangerous");
  EXPECT_TRUE(qvtest::wait_until([&] { return !run_live(id); }, 20s));
  EXPECT_TRUE(qvtest::process_gone_within(coder_pid, 10s)) << "the stop reached the coding agent";

  // A plan deliberation: the participant's first run is held (the session consults), its
  // rerun on the same provider answers, then the conclusion is asked for and read.
  agent_.set_scenario({{"turns", oj::array({oj::array({{{"hang", true}}})})}});
  const std::string base = "/projects/" + id + "/deliberation";
  EXPECT_EQ(ok_json("GET", base + "/providers", "read")["default_provider_ids"], oj::array({"c0000001"}));
  oj session = ok_json("POST", base, "operate", {{"session_type", "plan"}, {"question", "先做哪个功能？"}});
  ASSERT_TRUE(session.contains("session_id")) << session.dump();
  const std::string session_id = session["session_id"];
  EXPECT_EQ(session["state"], "consulting");
  EXPECT_EQ(ok_json("POST", base + "/" + session_id + "/cancel", "operate")["session_id"], session_id);
  agent_.set_scenario(claude_json_turns({{"recommendation", "先做登录"}, {"next_steps", oj::array({"写登录页"})}}));
  const std::string participant = session["participants"][0]["id"];
  oj rerun = ok_json("POST", base + "/" + session_id + "/switch-provider", "operate",
                     {{"participant_id", participant}, {"provider_instance_id", "c0000001"}});
  EXPECT_FALSE(rerun.contains("error")) << rerun.dump();
  session = poll(base + "/" + session_id, [](const oj& s) { return s.value("state", "") == "ready"; });
  ASSERT_EQ(session["state"], "ready") << session.dump();
  EXPECT_EQ(ok_json("GET", base + "?limit=500", "read")["sessions"].size(), 1u) << "the service keeps the limit";
  oj summary = ok_json("POST", base + "/" + session_id + "/summary", "operate");
  EXPECT_FALSE(summary.contains("error")) << summary.dump();
  session = poll(base + "/" + session_id, [](const oj& s) { return s["conclusion"]["status"] == "completed"; });
  EXPECT_EQ(session["conclusion"]["recommendation"], "先做登录") << session["conclusion"].dump();
  EXPECT_EQ(ok_json("GET", base + "/" + session_id + "/decision-ledger", "read")["decision_ledger"], oj::array());

  // Delete: the registry entry goes; the folder stays unless asked for.
  EXPECT_EQ(bridge("DELETE", "/projects/" + id, "operate").status, 403);
  oj deleted = ok_json("DELETE", "/projects/" + id, "dangerous");
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["deleted_files"], false);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(project_data::get_project(id));
  EXPECT_EQ(ok_json("DELETE", "/projects/" + id, "dangerous"), (oj{{"error", "项目不存在"}}));
}

TEST_F(BridgeProjectRoutesTest, DeleteWithItsFilesRemovesTheFolder) {
  qvtest::write_file(project_ / "src/main.c", "int main(){}\n");
  EXPECT_EQ(bridge("DELETE", "/projects/p1?delete_files=maybe", "dangerous").status, 422);
  oj deleted = ok_json("DELETE", "/projects/p1?delete_files=true", "dangerous");
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["deleted_files"], true);
  EXPECT_FALSE(fs::exists(project_));
}

TEST_F(BridgeProjectRoutesTest, BodiesThatDoNotFitAndScopes) {
  const struct {
    std::string method, path, scope;
    oj body;
    int status;
  } cases[] = {
      // Read tokens reach no changing route, operate tokens no dangerous one.
      {"POST", "/projects", "read", {{"name", "x"}, {"path", "/tmp"}}, 403},
      {"POST", "/projects/p1/confirm-tasks", "read", {{"tasks", oj::array()}}, 403},
      {"POST", "/projects/p1/start", "read", nullptr, 403},
      {"POST", "/projects/p1/pause", "read", nullptr, 403},
      {"POST", "/projects/p1/resume", "read", nullptr, 403},
      {"POST", "/projects/p1/milestone/resume", "read", nullptr, 403},
      {"POST", "/projects/p1/restart", "operate", nullptr, 403},
      {"POST", "/projects/p1/deliberation", "read", {{"session_type", "plan"}}, 403},
      {"POST", "/projects/p1/deliberation/delib_000000000000/adopt", "read", {{"provider_id", "c0000001"}}, 403},
      {"GET", "/projects", "", nullptr, 401},
      // Required fields.
      {"POST", "/projects", "operate", {{"name", "x"}}, 422},
      {"POST", "/projects/p1/confirm-tasks", "operate", oj::object(), 422},
      {"POST", "/projects/p1/confirm-tasks", "operate", {{"tasks", {{"id", 1}}}}, 422},
      {"POST", "/projects/p1/deliberation", "operate", {{"question", "q"}}, 422},
      {"POST", "/projects/p1/deliberation/delib_000000000000/followup", "operate", oj::object(), 422},
      {"POST", "/projects/p1/deliberation/delib_000000000000/switch-provider", "operate",
       {{"participant_id", "slot_a"}}, 422},
      {"POST", "/projects/p1/deliberation/delib_000000000000/verification-feedback", "operate", {{"plan_id", "p"}},
       422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.scope);
    auto r = c.body.is_null() ? bridge(c.method, c.path, c.scope) : remote_json(c.method, c.path, c.scope, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(BridgeProjectRoutesTest, UnknownProjectsAndIdsThatWouldLeaveTheProject) {
  const oj unknown = {{"error", "项目不存在"}};
  const struct {
    std::string method, path, scope;
    int status;
    oj answer;  // null: only the status is checked
  } cases[] = {
      // The services' own answers for an unregistered project, passed on with 200.
      {"GET", "/projects/nope0000", "read", 200, unknown},
      {"GET", "/projects/nope0000/snapshot", "read", 200, unknown},
      {"GET", "/projects/nope0000/logs", "read", 200, unknown},
      {"POST", "/projects/nope0000/milestone/resume", "operate", 200, {{"ok", true}}},
      {"DELETE", "/projects/nope0000", "dangerous", 200, unknown},
      {"GET", "/projects/nope0000/features", "read", 200, nullptr},
      {"POST", "/projects/nope0000/pause", "operate", 200, nullptr},
      {"POST", "/projects/nope0000/start", "operate", 200, nullptr},
      // Ids that name a path elsewhere are only ever registry keys; one holding "/" matches
      // no route at all.
      {"GET", "/projects/%2E%2E/snapshot", "read", 200, unknown},
      {"DELETE", "/projects/%2E%2E?delete_files=true", "dangerous", 200, unknown},
      {"GET", "/projects/..%2F..%2Fetc/snapshot", "read", 404, {{"detail", "Not Found"}}},
      {"DELETE", "/projects/..%2Fp1?delete_files=true", "dangerous", 404, {{"detail", "Not Found"}}},
      // The deliberation family looks the project up itself.
      {"GET", "/projects/nope0000/deliberation", "read", 404, {{"detail", "Project nope0000 not found"}}},
      {"GET", "/projects/nope0000/deliberation/providers", "read", 200, nullptr},
      {"GET", "/projects/p1/deliberation/%2E%2E", "read", 200, {{"error", "session not found"}}},
      {"POST", "/projects/p1/deliberation/delib_00000000000%2E/critique", "operate", 200,
       {{"error", "session not found"}}},
      {"POST", "/projects/p1/deliberation/..%2F..%2Fx/critique", "operate", 404, {{"detail", "Not Found"}}},
      {"GET", "/projects/p1/deliberation/delib_000000000000", "read", 200, {{"error", "session not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = bridge(c.method, c.path, c.scope);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(json_of(r), c.answer);
    } else {
      EXPECT_TRUE(json_of(r).is_object()) << r.body;
    }
  }
  EXPECT_TRUE(fs::is_directory(project_)) << "p1 survived the delete of an id that is no registry key";
}

// The files of files_info are read into the analysis' prompt by their paths: only files of
// the project get there.
TEST_F(BridgeProjectRoutesTest, RequirementFilesMustLieInTheProject) {
  write_project_meta(project_);
  qvtest::write_file(project_ / "docs/notes.md", "导出为 CSV");
  qvtest::write_file(root_.path() / "secret.md", "不可外传");
  fs::create_symlink(root_.path() / "secret.md", project_ / "docs/link.md");
  const auto record = [](const std::string& path) {
    return oj::array({{{"filename", fs::path(path).filename().string()}, {"path", path}, {"size", 1}}}).dump();
  };
  const struct {
    std::optional<std::string> requirement, files_info;
    int status;
    std::string detail;  // empty: not checked
  } refused[] = {
      {"加导出", record((root_.path() / "secret.md").string()), 400,
       "File outside the project: " + (root_.path() / "secret.md").string()},
      {"加导出", record("../secret.md"), 400, "File outside the project: ../secret.md"},
      {"加导出", record("docs/link.md"), 400, "File outside the project: docs/link.md"},
      {"加导出", "not json", 422, ""},
      {"加导出", R"({"path": "docs/notes.md"})", 422, ""},
      {"加导出", R"(["docs/notes.md"])", 422, ""},
      {std::nullopt, "[]", 422, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.files_info.value_or("-"));
    auto r = post_requirement("p1", "operate", c.requirement, c.files_info);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  EXPECT_FALSE(agent_.record().is_object()) << "no analysis ran for a refused form";
  EXPECT_EQ(post_requirement("p1", "read", "加导出", "[]").status, 403);

  // A file of the project reaches the analysis; an unregistered project is the service's answer.
  agent_.set_scenario(requirement_analysis(oj::array()));
  auto r = post_requirement("p1", "operate", "加导出", record("docs/notes.md"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string prompt = agent_.record()["stdin"];
  EXPECT_NE(prompt.find("导出为 CSV"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("不可外传"), std::string::npos);
  r = post_requirement("nope0000", "operate", "加导出", record("/etc/hostname"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"ok", false}, {"error", "项目不存在"}}));
}

TEST_F(BridgeProjectRoutesTest, DeliberationSessionTypesAndTheReadOnlyPreview) {
  agent_.set_scenario(claude_json_turns({{"recommendation", "r"}}));
  const std::string base = "/projects/p1/deliberation";
  auto r = remote_json("POST", base, "operate", {{"session_type", "debate"}, {"question", "q"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(detail(r), "unsupported session_type: debate");

  oj review = ok_json("POST", base, "operate", {{"session_type", "review"}});
  EXPECT_EQ(review["state"], "ready") << review.dump();
  const std::string id = review["session_id"];
  // The preview reads; a read token may ask for it and gets the service's refusal object.
  EXPECT_EQ(ok_json("POST", base + "/" + id + "/adoption/preview", "read", {{"provider_id", "nobody"}}),
            (oj{{"error", "selected provider output not found"}}));
  EXPECT_EQ(ok_json("POST", base + "/" + id + "/adopt", "operate", {{"provider_id", "nobody"}}),
            (oj{{"error", "selected provider output not found"}}));
  EXPECT_EQ(ok_json("GET", base + "?session_type=review", "read")["sessions"].size(), 1u);
  EXPECT_EQ(ok_json("GET", base + "?session_type=plan", "read")["sessions"].size(), 0u);
}

}  // namespace
}  // namespace quorvanel::bridge
