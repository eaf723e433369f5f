// A project whose data folder, or a folder or file in it, is a link out of the project, driven
// through the application as it ships: every route answers the stores' 409 (never a 500),
// nothing lands where the link points, and a refused delete leaves the run and the registry as
// they were; a run whose lock, statistics or task list file is such a link is refused with the
// store's reason, the project list goes on listing every project, and the product socket says
// why it cannot open. The project's own docs folder linked out gets no folder made in it.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct RouteCall {
  const char* method;
  const char* target;
  const char* body;
};

class LinkedDataFolderTest : public ::testing::Test {
 protected:
  LinkedDataFolderTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {}

  // p1 in a new project folder whose `linked` (".kelvory" or a path in it) leads to `outside_`.
  void lay_out(const std::string& linked) {
    project_ = std::make_unique<qvtest::TempDir>();
    outside_ = std::make_unique<qvtest::TempDir>();
    fs::create_directories((project_->path() / linked).parent_path());
    fs::create_symlink(outside_->path(), project_->path() / linked);
    project_data::save_projects(json{{"p1", {{"name", "p1"}, {"path", project_->path().string()}}}});
  }

  // `linked` of the laid-out project (made while the project is in use) replaced by a link out.
  void relink(const std::string& linked) const {
    qvtest::write_file(project_->path() / "keep.txt", "x");
    fs::remove_all(project_->path() / linked);
    fs::create_directories((project_->path() / linked).parent_path());
    fs::create_symlink(outside_->path() / (linked == ".kelvory" ? "" : "target"), project_->path() / linked);
  }

  qvtest::HttpResponse call(const RouteCall& c) const {
    return qvtest::http_request(server_.port(), c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
  }

  static std::string detail(const qvtest::HttpResponse& r) {
    const json body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                     : r.body;
  }

  void expect_outside_untouched() const {
    EXPECT_TRUE(fs::is_empty(outside_->path())) << "written through the link";
  }

  qvtest::EnvGuard mode_guard_;
  qvtest::ShippedServer server_;
  std::unique_ptr<qvtest::TempDir> project_, outside_;
};

// The issue, bug, agent sync and enhanced mode routes of such a project: the stores' 409.
TEST_F(LinkedDataFolderTest, EveryIssueBugSyncAndEnhancedRouteAnswersTheStores409) {
  const RouteCall calls[] = {
      {"POST", "/api/issues/p1/issues", R"({"title": "t", "description": "d"})"},
      {"POST", "/api/issues/p1/issues/batch", R"({"issues": [{"title": "t", "description": "d"}]})"},
      {"POST", "/api/issues/p1/issues/batch-with-report", R"({"issues": [{"title": "t", "description": "d"}]})"},
      {"GET", "/api/issues/p1/issues", ""},
      {"GET", "/api/issues/p1/issues/i1", ""},
      {"PATCH", "/api/issues/p1/issues/i1", R"({"status": "analyzed"})"},
      {"POST", "/api/issues/p1/issues/i1/trigger-fix", "{}"},
      {"POST", "/api/issues/p1/issues/i1/wontfix", "{}"},
      {"POST", "/api/issues/p1/issues/i1/mark-fixed", "{}"},
      {"DELETE", "/api/issues/p1/issues/i1", ""},
      {"POST", "/api/bugs/p1/bugs", R"({"title": "t", "description": "d"})"},
      {"GET", "/api/bugs/p1/bugs", ""},
      {"GET", "/api/bugs/p1/bugs/b1", ""},
      {"POST", "/api/bugs/p1/bugs/b1/trigger-fix", "{}"},
      {"DELETE", "/api/bugs/p1/bugs/b1", ""},
      {"POST", "/api/bugs/p1/bugs/b1/cancel-fix", "{}"},
      {"POST", "/api/projects/p1/agent/sync", "{}"},
      {"POST", "/api/projects/p1/enhanced/create", R"({"question": "q"})"},
  };
  lay_out(".kelvory");
  for (const RouteCall& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const qvtest::HttpResponse r = call(c);
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
    EXPECT_NE(detail(r).find("指向项目之外"), std::string::npos) << r.body.substr(0, 300);
  }
  expect_outside_untouched();
}

// The conversations of the assistant and the product, the test cases and the agent files, each
// with the data folder linked and with its own folder linked.
TEST_F(LinkedDataFolderTest, ConversationsTestCasesAndAgentFilesNeverWriteThroughALink) {
  struct Case {
    const char* linked;
    std::vector<RouteCall> calls;
  };
  const std::vector<RouteCall> assistant = {{"GET", "/api/assistant/p1/conversations", ""},
                                            {"POST", "/api/assistant/p1/conversations/clear", "{}"}};
  const std::vector<RouteCall> product = {{"GET", "/api/products/p1/conversations", ""},
                                          {"POST", "/api/products/p1/conversations/clear", "{}"}};
  const std::vector<RouteCall> test_cases = {
      {"POST", "/api/testing/p1/test-cases", R"({"name": "login", "description": "d", "module": "auth", "steps": ["open"], "expected_result": "ok"})"},
      {"GET", "/api/testing/p1/test-cases", ""}};
  const std::vector<RouteCall> agent = {{"POST", "/api/projects/p1/agent/sync", "{}"}};
  const Case cases[] = {
      {".kelvory", assistant},        {".kelvory/qa", assistant},     {".kelvory", product},
      {".kelvory/product", product},  {".kelvory", test_cases},       {".kelvory/testing", test_cases},
      {".kelvory/agent", agent},
  };
  for (const Case& c : cases) {
    for (const RouteCall& route : c.calls) {
      SCOPED_TRACE(std::string(c.linked) + " linked: " + route.method + " " + route.target);
      lay_out(c.linked);
      const qvtest::HttpResponse r = call(route);
      EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
      expect_outside_untouched();
    }
  }
}

// A development run's events go to the project's agent.log: with agent.log a link out of the
// project, or the data folder made one while the run is there, the lines are dropped, never
// appended where it points.
TEST_F(LinkedDataFolderTest, ARunsEventsNeverAppendThroughALinkedAgentLog) {
  for (const char* linked : {".kelvory/agent.log", ".kelvory"}) {
    SCOPED_TRACE(linked);
    lay_out("unused");
    auto state = orchestrator().ensure_project("p1", project_->path());
    relink(linked);
    for (int i = 0; i < 3; ++i) orchestrator().event_bus()._emit("p1", {{"type", "progress"}, {"n", i}});
    orchestrator().event_bus().flush_agent_log();
    expect_outside_untouched();
    orchestrator().remove_project("p1");
  }
}

// A folder whose data folder leads out of it is not imported: 409 before it is registered.
TEST_F(LinkedDataFolderTest, AFolderWithALinkedDataFolderIsNotImported) {
  lay_out(".kelvory");
  project_data::save_projects(json::object());
  const std::string body = json{{"path", project_->path().string()}, {"description", ""}}.dump();
  const qvtest::HttpResponse r = call({"POST", "/api/projects/import-only", body.c_str()});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(project_data::load_projects().empty()) << "registered";
  expect_outside_untouched();
}

// A delete the data folder refuses (409) stops nothing and leaves the registry as it was.
TEST_F(LinkedDataFolderTest, ARefusedDeleteLeavesTheRunAndTheRegistryAsTheyWere) {
  lay_out("unused");
  auto state = orchestrator().ensure_project("p1", project_->path());
  relink(".kelvory");
  for (const char* target : {"/api/projects/p1/delete", "/api/projects/p1/delete?delete_files=true"}) {
    SCOPED_TRACE(target);
    const qvtest::HttpResponse r = call({"POST", target, "{}"});
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_TRUE(project_data::get_project("p1").has_value()) << "taken out of the registry";
    EXPECT_EQ(orchestrator().find_project("p1"), state) << "the run was taken away";
    EXPECT_TRUE(fs::exists(project_->path() / "keep.txt")) << "the folder was removed";
  }
  expect_outside_untouched();
}

// A run start whose task locks' folder lock or statistics file is a link out of the project is
// refused with the store's reason (409), before anything is reported started: the tasks stay
// as they were and nothing lands where the link points.
TEST_F(LinkedDataFolderTest, ARunThatCannotWriteItsLocksOrStatisticsIsRefused) {
  qvtest::set_provider_instances(json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}), "A");
  const nlohmann::ordered_json tasks = nlohmann::ordered_json::array(
      {{{"id", 1}, {"description", "健康检查"}, {"priority", "P1"}, {"steps", {"实现"}}, {"passes", false}}});
  struct Case {
    const char* linked;
    const char* reason;  // in the answer's detail
  } cases[] = {{".kelvory/locks/.feature_locks.lock", ".feature_locks.lock"}, {".kelvory/dev/stats.json", "stats.json"}};
  for (const Case& c : cases)
    for (const char* target : {"/api/projects/p1/start-execution", "/api/projects/p1/resume"}) {
      SCOPED_TRACE(std::string(c.linked) + " " + target);
      lay_out(c.linked);
      task_lists::save_list(project_->path(), task_lists::TaskList::feature, tasks);
      const std::string before = qvtest::read_file(task_lists::list_path(project_->path(), task_lists::TaskList::feature));

      const qvtest::HttpResponse r = call({"POST", target, "{}"});
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_NE(detail(r).find(c.reason), std::string::npos) << r.body;
      EXPECT_FALSE(orchestrator().get_project_status("p1").has_value()) << "a run state was made";
      EXPECT_EQ(qvtest::read_file(task_lists::list_path(project_->path(), task_lists::TaskList::feature)), before);
      expect_outside_untouched();
    }
}

// Laying out the product folders never makes a folder where a link points: the project's own
// docs (or docs/attachments) linked out is left alone (the history is answered, an upload there
// is refused), the assistant's docs in the data folder linked out is the stores' 409; a link
// that stays inside the project, relative or absolute, still gets its attachments folder.
TEST_F(LinkedDataFolderTest, ConversationsMakeNoFolderInALinkedDocsFolder) {
  const RouteCall product_calls[] = {{"GET", "/api/products/p1/conversations", ""},
                                     {"POST", "/api/products/p1/conversations/clear", "{}"}};
  const RouteCall assistant_calls[] = {{"GET", "/api/assistant/p1/conversations", ""},
                                       {"POST", "/api/assistant/p1/conversations/clear", "{}"}};
  for (const char* linked : {"docs", "docs/attachments"})
    for (const RouteCall& c : product_calls) {
      SCOPED_TRACE(std::string(linked) + " linked: " + c.method + " " + c.target);
      lay_out(linked);
      const qvtest::HttpResponse r = call(c);
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("success", false), true) << r.body.substr(0, 300);
      expect_outside_untouched();
    }
  {
    SCOPED_TRACE("an upload into a linked docs folder");
    lay_out("docs");
    const std::string form =
        "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"note.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nhello\r\n--b0--\r\n";
    const qvtest::HttpResponse r = qvtest::http_request(server_.port(), "POST", "/api/products/p1/upload",
                                                        {{"Content-Type", "multipart/form-data; boundary=b0"}}, form);
    EXPECT_NE(r.status, 500) << r.body;
    EXPECT_NE(json::parse(r.body, nullptr, false).value("success", true), true) << r.body;
    expect_outside_untouched();
  }
  for (const RouteCall& c : assistant_calls) {
    SCOPED_TRACE(std::string(".kelvory/qa/docs linked: ") + c.method + " " + c.target);
    lay_out(".kelvory/qa/docs");
    const qvtest::HttpResponse r = call(c);
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
    EXPECT_NE(detail(r).find("指向项目之外"), std::string::npos) << r.body.substr(0, 300);
    expect_outside_untouched();
  }

  struct Inside {
    const char* linked;
    const char* target;  // relative to the link's folder; "" for the absolute path of `shared`
    const char* route;
  } inside[] = {{"docs", "shared", "/api/products/p1/conversations"},
                {"docs", "", "/api/products/p1/conversations"},
                {".kelvory/qa/docs", "../../shared", "/api/assistant/p1/conversations"},
                {".kelvory/qa/docs", "", "/api/assistant/p1/conversations"}};
  for (const Inside& c : inside) {
    SCOPED_TRACE(std::string(c.linked) + " -> " + (*c.target ? c.target : "(absolute)"));
    lay_out("unused");
    const fs::path shared = project_->path() / "shared";
    fs::create_directories(shared);
    fs::create_directories((project_->path() / c.linked).parent_path());
    fs::create_symlink(*c.target ? fs::path(c.target) : shared, project_->path() / c.linked);
    const qvtest::HttpResponse r = call({"GET", c.route, ""});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(fs::is_directory(shared / "attachments"));
    EXPECT_TRUE(fs::is_symlink(project_->path() / c.linked)) << "the link was replaced";
  }
}

// A task list that is a link out of the project: every start answers the 409 with the store's
// reason and makes no run state; the project list keeps listing every project (the refused one
// never with the outside list's counts, the other with its own), also after a stop and a
// re-import of the folder, and the refusal stays on the project's own routes.
TEST_F(LinkedDataFolderTest, ALinkedTaskListRefusesTheStartAndHidesNoOtherProject) {
  qvtest::set_provider_instances(json::array({{{"id", "A"}, {"name", "A"}, {"type", "claude"}, {"model", "m"}}}), "A");
  const auto task_list = [](int count) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (int i = 1; i <= count; ++i)
      tasks.push_back({{"id", i}, {"description", "任务"}, {"priority", "P1"}, {"steps", {"实现"}}, {"passes", i == 1}});
    return tasks;
  };
  qvtest::TempDir other;
  task_lists::save_list(other.path(), task_lists::TaskList::feature, task_list(2));

  // p1's list `name` a link to a file outside holding a list of 5 tasks; p2 beside it.
  const auto lay_out_linked_list = [&](const std::string& name) {
    lay_out("unused");
    task_lists::save_list(project_->path(), task_lists::TaskList::feature, task_list(2));
    qvtest::write_file(outside_->path() / name, task_list(5).dump());
    fs::remove(project_->path() / ".kelvory" / name);
    fs::create_symlink(outside_->path() / name, project_->path() / ".kelvory" / name);
    project_data::save_projects(json{{"p1", {{"name", "p1"}, {"path", project_->path().string()}}},
                                     {"p2", {{"name", "p2"}, {"path", other.path().string()}}}});
  };
  // GET /api/projects answers every project: p2 with its counts, p1 never with the outside's.
  const auto expect_every_project_listed = [&] {
    const qvtest::HttpResponse r = call({"GET", "/api/projects", ""});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json list = json::parse(r.body);
    ASSERT_TRUE(list.is_array());
    std::map<std::string, json> by_id;
    for (const json& entry : list) by_id[entry.value("project_id", "")] = entry;
    ASSERT_TRUE(by_id.count("p1") && by_id.count("p2")) << r.body.substr(0, 600);
    EXPECT_EQ(by_id["p2"].value("total", -1), 2) << by_id["p2"].dump();
    EXPECT_EQ(by_id["p2"].value("done", -1), 1) << by_id["p2"].dump();
    EXPECT_EQ(by_id["p1"].value("status", ""), "idle") << by_id["p1"].dump();
    EXPECT_NE(by_id["p1"].value("total", 0), 5) << "counted through the link: " << by_id["p1"].dump();
    EXPECT_EQ(call({"GET", "/api/projects/p2", ""}).status, 200);
  };

  for (const char* name : {"feature-list.json", "issue-task-list.json", "bug-task-list.json"})
    for (const char* target : {"/api/projects/p1/start-execution", "/api/projects/p1/resume", "/api/projects/p1/restart"}) {
      SCOPED_TRACE(std::string(name) + " " + target);
      lay_out_linked_list(name);
      const qvtest::TreeSnapshot before = qvtest::tree_snapshot(outside_->path());
      const qvtest::HttpResponse r = call({"POST", target, "{}"});
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_NE(detail(r).find("指向项目之外"), std::string::npos) << r.body;
      EXPECT_FALSE(orchestrator().get_project_status("p1").has_value()) << "a run state was made";
      expect_every_project_listed();
      EXPECT_EQ(qvtest::tree_snapshot(outside_->path()), before) << "written through the link";
    }

  SCOPED_TRACE("a stop and a re-import");
  lay_out_linked_list("feature-list.json");
  EXPECT_EQ(call({"POST", "/api/projects/p1/start-execution", "{}"}).status, 409);
  EXPECT_EQ(call({"POST", "/api/projects/p1/stop", "{}"}).status, 200);
  const std::string body = json{{"path", project_->path().string()}, {"description", ""}}.dump();
  const qvtest::HttpResponse imported = call({"POST", "/api/projects/import-only", body.c_str()});
  EXPECT_NE(imported.status, 500) << imported.body;
  expect_every_project_listed();
  // The refusal stays on the project's own routes.
  EXPECT_EQ(call({"GET", "/api/projects/p1", ""}).status, 409);
}

// One project's refused or damaged task list never makes the project list fail, with a run
// state kept after its run (a run that ended, or one whose list was linked out while it ran)
// or without one: the project is listed with its status, without counts, the other with its own.
TEST_F(LinkedDataFolderTest, TheListShowsAProjectWithARefusedOrDamagedListWithoutCounts) {
  struct Case {
    const char* name;
    bool run_state;
    bool linked;  // else a list that is not UTF-8
  } cases[] = {{"a run state, its list linked out", true, true},
               {"a run state, its list not UTF-8", true, false},
               {"no run state, its list not UTF-8", false, false}};
  qvtest::TempDir other;
  task_lists::save_list(other.path(), task_lists::TaskList::feature,
                        nlohmann::ordered_json::array({{{"id", 1}, {"description", "d"}, {"passes", false}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out("unused");
    std::shared_ptr<ProjectState> state;
    if (c.run_state) {
      state = orchestrator().ensure_project("p1", project_->path());
      state->set_status(RunStatus::failed);
    }
    if (c.linked)
      relink(".kelvory/feature-list.json");
    else
      qvtest::write_file(project_->path() / ".kelvory/feature-list.json", "[{\"id\": 1, \"description\": \"\xff\xfe\"}]");
    project_data::save_projects(json{{"p1", {{"name", "p1"}, {"path", project_->path().string()}}},
                                     {"p2", {{"name", "p2"}, {"path", other.path().string()}}}});

    const qvtest::HttpResponse r = call({"GET", "/api/projects", ""});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json list = json::parse(r.body, nullptr, false);
    if (!list.is_array() || list.size() != 2u) {
      ADD_FAILURE() << "not both projects: " << r.body.substr(0, 300);
      orchestrator().remove_project("p1");
      continue;
    }
    EXPECT_EQ(list[0]["project_id"], "p1");
    EXPECT_EQ(list[0]["status"], c.run_state ? "failed" : "idle");
    EXPECT_FALSE(list[0].contains("total")) << list[0].dump();
    EXPECT_EQ(list[1]["project_id"], "p2");
    EXPECT_EQ(list[1].value("total", -1), 1) << list[1].dump();
    expect_outside_untouched();
    orchestrator().remove_project("p1");
  }
}

// The product socket of a project whose product folder is a link out of it sends one error
// frame with the reason, shaped as the socket's other error frames, and nothing lands there.
TEST_F(LinkedDataFolderTest, TheProductSocketOfALinkedProductFolderSaysWhy) {
  lay_out(".kelvory/product");
  qvtest::WsClient ws(server_.port(), "/ws/product/p1");
  ASSERT_TRUE(ws.connected());
  const std::optional<std::string> text = ws.receive_text(std::chrono::seconds(30));
  ASSERT_TRUE(text.has_value()) << "no frame at all";
  const json frame = json::parse(*text);
  EXPECT_EQ(frame["type"], "error") << *text;
  ASSERT_TRUE(frame["data"].is_object()) << *text;
  EXPECT_EQ(frame["data"]["error_type"], "chat_folder_refused");
  EXPECT_EQ(frame["data"]["window_id"], "");
  EXPECT_NE(frame["data"].value("message", "").find("product"), std::string::npos) << *text;
  expect_outside_untouched();
}

}  // namespace
}  // namespace quorvanel
