// The plan routes over HTTP with the application's own wiring: create, read, list (filters and
// the older query form), update and its refused moves, approve, resync, convert with the start
// of the fitting run or the report of its refusal, and plans generated from a chat window
// against a loopback fake vendor, with the refusals of names that must not reach a path.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/app/service_wiring.h"
#include "backend/chat/window_document_service.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/plan_routes.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/local_http_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string PLANS = "/api/projects/p0000001/plans";

// The helpers turn answers and refusals into JSON that is compared in one piece; the slot helpers
// decide whether a run can start.
class PlanRoutes : public ::testing::Test {
 protected:
  PlanRoutes() {
    server = std::make_unique<qvtest::ShippedServer>();
    qvtest::register_project("p0000001", {{"name", "app"}, {"path", project.path().string()}});
  }
  // The answer of a 200, else {http_status, detail}.
  ordered_json call(const std::string& method, const std::string& target, const std::string& body = "") const {
    qvtest::HttpResponse r =
        qvtest::http_request(server->port(), method, target, {{"Content-Type", "application/json"}}, body);
    // Parsing does not throw: a body that is not JSON gives a discarded value, which is then
    // passed on as the detail. Otherwise the detail is taken out of the object, so a test compares
    // the status and the message together.
    ordered_json parsed = ordered_json::parse(r.body, nullptr, false);
    if (r.status != 200) return {{"http_status", r.status}, {"detail", parsed.is_object() ? parsed["detail"] : parsed}};
    return parsed;
  }
  ordered_json call(const std::string& method, const std::string& target, const ordered_json& body) const {
    return call(method, target, body.dump());
  }
  ordered_json create(const ordered_json& body) const { return call("POST", PLANS, body); }
  // Creates the plan, then approves it and returns the approval's answer. If the creation is
  // refused there is no text plan_id and get() throws, so the test stops there.
  ordered_json approved(const ordered_json& body) const {
    return call("POST", PLANS + "/" + create(body)["plan_id"].get<std::string>() + "/approve");
  }
  static ordered_json ids_of(const ordered_json& plans) {
    ordered_json ids = ordered_json::array();
    for (const ordered_json& p : plans) ids.push_back(p["plan_id"]);
    return ids;
  }
  // Holds the project's run slot of `kind` on the server's loop until release().
  void hold_slot(const std::string& kind) {
    // The outer coroutine starts the job and returns, while the job keeps the slot by looping
    // until it is told to stop, looking every 10 ms. The job lambda captures nothing and takes the
    // CliJob by value, so its coroutine does not depend on the lambda object staying alive.
    ASSERT_TRUE(qvtest::run_on_server_loop([kind]() -> http::Task<void> {
      cli_task_manager().run_background_task("p0000001", kind, [](CliJob job) -> http::Task<void> {
        while (!job.should_stop()) co_await http::sleep_for(std::chrono::milliseconds(10));
      });
      co_return;
    }));
  }
  void release(const std::string& kind) {
    ASSERT_TRUE(qvtest::run_on_server_loop([kind]() -> http::Task<void> {
      co_await cli_task_manager().cancel_task("p0000001", kind);
    }));
  }

  qvtest::TempDir project;
  std::unique_ptr<qvtest::ShippedServer> server;
};

TEST_F(PlanRoutes, CreateReadListUpdateApproveAndResync) {
  // The id is made from the title with its Chinese characters kept; steps given without ids are
  // numbered by position, so the second is s2.
  ordered_json plan = create({{"title", "登录功能"}, {"steps", {{{"title", "接口"}}, {{"title", "页面"}}}}});
  EXPECT_EQ(plan["plan_id"], "plan-登录功能");
  EXPECT_EQ(plan["status"], "draft") << "no estimate given: the plan waits for approval";
  EXPECT_EQ(plan["source"], "manual");
  EXPECT_EQ(plan["source_type"], "user");
  ASSERT_EQ(plan["steps"].size(), 2u);
  EXPECT_EQ(plan["steps"][1]["step_id"], "s2");
  const std::string one = PLANS + "/plan-登录功能";
  // ordered_json compares keys in order, so reading must give back the creation's answer down to
  // the order of its keys.
  EXPECT_EQ(call("GET", one), plan);

  // A given steps list replaces the stored one as a whole: two steps become one, not three.
  ordered_json changed = call("PUT", one, {{"description", "新的说明"}, {"steps", {{{"title", "只剩一步"}}}}});
  EXPECT_EQ(changed["title"], "登录功能") << "absent fields keep their values";
  EXPECT_EQ(changed["description"], "新的说明");
  EXPECT_EQ(changed["steps"].size(), 1u);
  EXPECT_EQ(call("PUT", one, {{"status", "completed"}}),
            (ordered_json{{"http_status", 400}, {"detail", "Invalid status transition: draft → completed"}}));
  EXPECT_EQ(call("GET", one)["status"], "draft") << "a refused move stores nothing";

  EXPECT_EQ(call("POST", one + "/approve")["status"], "approved");
  EXPECT_EQ(call("POST", one + "/approve")["status"], "approved") << "approving again succeeds";
  EXPECT_EQ(call("POST", "/api/plans/plan-登录功能/approve?project_id=p0000001")["status"], "approved");
  // Completed is reached by way of approved and in_progress; the direct move from draft was
  // refused above. Once completed, the plan can no longer be approved, although approving an
  // approved one succeeds.
  call("PUT", one, {{"status", "in_progress"}});
  EXPECT_EQ(call("PUT", one, {{"status", "completed"}})["status"], "completed");
  EXPECT_EQ(call("POST", one + "/approve"),
            (ordered_json{{"http_status", 400}, {"detail", "Invalid status transition: completed → approved"}}));

  // Resync rewrites the file from the record (a hand edit of its readable part goes).
  const fs::path file = project.path() / ".kelvory" / "plans" / "plan-登录功能.md";
  qvtest::write_file(file, qvtest::read_file(file) + "\n手写的一行\n");
  EXPECT_EQ(call("POST", one + "/resync")["plan_id"], "plan-登录功能");
  EXPECT_EQ(qvtest::read_file(file).find("手写的一行"), std::string::npos);
  // The first resync has removed the line, so it is added again for the older path. The answered
  // status shows that a resync does not move the plan.
  qvtest::write_file(file, qvtest::read_file(file) + "\n手写的一行\n");
  EXPECT_EQ(call("POST", "/api/plans/plan-登录功能/resync?project_id=p0000001")["status"], "completed");
  EXPECT_EQ(qvtest::read_file(file).find("手写的一行"), std::string::npos);
}

TEST_F(PlanRoutes, ListingFiltersAndTheOlderQueryForm) {
  create({{"title", "手工"}});
  // Each plan differs in source, so one filter can pick it out; the first relies on the manual
  // default and has no reference.
  create({{"title", "修复"}, {"source", "issue"}, {"source_type", "issue"}, {"source_ref", "ISS-1"}});
  create({{"title", "对话"}, {"source", "conversation"}, {"source_type", "conversation"}, {"source_ref", "win_1"}});
  const ordered_json all = call("GET", PLANS)["plans"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(call("GET", "/api/plans?project_id=p0000001")["plans"], all);
  EXPECT_EQ(ids_of(call("GET", PLANS + "?source_type=issue")["plans"]), (ordered_json{"plan-修复"}));
  EXPECT_EQ(ids_of(call("GET", PLANS + "?source_ref=win_1")["plans"]), (ordered_json{"plan-对话"}));
  // The filters are combined with and: win_1 belongs to the conversation plan, so asking for
  // source_type issue as well leaves nothing.
  EXPECT_EQ(ids_of(call("GET", PLANS + "?source_ref=win_1&source_type=issue")["plans"]), ordered_json::array());
  EXPECT_EQ(call("GET", PLANS + "?source_ref=&source_type=")["plans"], all) << "empty filters filter nothing";
}

TEST_F(PlanRoutes, RefusalsOfMissingThingsAndBadBodies) {
  struct Case {
    std::string method, target, body;
    int status;
    ordered_json detail;  // null: any (the validation answer)
  };
  // Converting an unknown plan answers 400 with the id in the message, where the other plan routes
  // answer 404. A 422 stands for a missing project_id or title or for steps of the wrong shape;
  // its detail is left null and so not compared.
  const std::vector<Case> cases = {
      {"GET", "/api/projects/nope0000/plans", "", 404, "项目不存在"},
      {"GET", "/api/plans?project_id=nope0000", "", 404, "项目不存在"},
      {"GET", "/api/plans", "", 422, nullptr},
      {"GET", PLANS + "/plan-x", "", 404, "Plan not found"},
      {"PUT", PLANS + "/plan-x", "{}", 404, "Plan not found"},
      {"POST", PLANS + "/plan-x/approve", "", 404, "Plan not found"},
      {"POST", "/api/plans/plan-x/approve", "", 422, nullptr},
      {"POST", "/api/plans/plan-x/resync?project_id=p0000001", "", 404, "Plan not found"},
      {"POST", "/api/projects/nope0000/plans", R"({"title": "x"})", 404, "项目不存在"},
      {"POST", PLANS, "{}", 422, nullptr},
      {"POST", PLANS, R"({"title": "x", "steps": "a"})", 422, nullptr},
      {"POST", PLANS, R"({"title": "x", "steps": [1]})", 422, nullptr},
      {"POST", "/api/projects/nope0000/plans/plan-x/convert", "", 404, "项目不存在"},
      {"POST", PLANS + "/plan-x/convert", "", 400, "Plan not found: plan-x"},
  };
  for (const Case& c : cases) {
    ordered_json answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer["http_status"], c.status) << c.method << " " << c.target << " " << answer.dump();
    if (!c.detail.is_null()) EXPECT_EQ(answer["detail"], c.detail) << c.target;
  }
  EXPECT_EQ(call("GET", PLANS)["plans"], ordered_json::array()) << "nothing was stored";
}

TEST_F(PlanRoutes, ConvertReportsARefusedStartKeepsTheTasksAndStartsTheIssueRun) {
  std::mutex lock;
  std::vector<ordered_json> updates;
  auto registration = orchestrator().listener_context("p0000001", [&](const ordered_json& e) {
    std::lock_guard<std::mutex> hold(lock);
    if (e.value("type", "") == "issue_update") updates.push_back(e["data"]);
  });
  create({{"title", "草稿"}, {"steps", {{{"title", "a"}}}}});
  EXPECT_EQ(call("POST", PLANS + "/plan-草稿/convert"),
            (ordered_json{{"http_status", 400}, {"detail", "Plan must be approved before conversion, current: draft"}}));
  approved({{"title", "功能"}, {"steps", {{{"title", "接口"}}, {{"title", "页面"}}}}});
  // The queue name is refused before tasks are written: the conversion below still creates both.
  EXPECT_EQ(call("POST", PLANS + "/plan-功能/convert", {{"target_queue", "nowhere"}}),
            (ordered_json{{"http_status", 400}, {"detail", "Unknown target_queue: nowhere"}}));

  // Another run holds the project: the tasks are written and the refusal is reported.
  hold_slot("dev");
  ordered_json converted = call("POST", PLANS + "/plan-功能/convert");
  EXPECT_EQ(converted["created_tasks"], 2);
  EXPECT_EQ(converted["target_queue"], nullptr);
  EXPECT_EQ(converted["execution_triggered"], false);
  // The refused start is carried inside a successful answer. The two tasks stay in the feature
  // list, so the work is not lost when the project is busy.
  EXPECT_EQ(converted["execution_error"], DEV_SLOT_BUSY_MESSAGE);
  ordered_json features = task_lists::load_list(project.path(), task_lists::TaskList::feature);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0]["plan_id"], "plan-功能");
  // The project had no features before, so the answered tasks and the stored list must be
  // identical.
  EXPECT_EQ(converted["tasks"], features);
  // The dev slot is still held, so the null execution_error shows that no start was tried, not
  // that one succeeded.
  EXPECT_EQ(call("POST", PLANS + "/plan-功能/convert"),
            (ordered_json{{"created_tasks", 0}, {"tasks", ordered_json::array()}, {"target_queue", nullptr},
                          {"execution_triggered", false}, {"execution_error", nullptr}}))
      << "every step has its task: nothing is started";

  // An issue plan sent to the feature queue ("product") starts the coding run (refused here).
  NewIssue bug;
  bug.source = "user";
  bug.title = "按钮无响应";
  const std::string issue_id = create_issue(project.path(), bug)["id"];
  approved({{"title", "修复按钮"}, {"source", "issue"}, {"source_type", "issue"}, {"source_ref", issue_id},
            {"steps", {{{"title", "修复"}}}}});
  ordered_json to_product = call("POST", PLANS + "/plan-修复按钮/convert", {{"target_queue", "product"}});
  EXPECT_EQ(to_product["created_tasks"], 1);
  EXPECT_EQ(to_product["execution_error"], DEV_SLOT_BUSY_MESSAGE) << "the coding run was the one asked for";
  // Sending the plan to product does not announce the issue, so the single update expected at the
  // end comes from the engineering conversion.
  EXPECT_TRUE(updates.empty());

  // The issue queue ("engineering") announces the issue and starts the issue-fix run in the
  // background (the issue-fix slot is busy, so it ends at once).
  approved({{"title", "修复按钮二"}, {"source", "issue"}, {"source_type", "issue"}, {"source_ref", issue_id},
            {"steps", {{{"title", "再修复"}}}}});
  hold_slot("issue-fix");
  ordered_json to_issue = call("POST", PLANS + "/plan-修复按钮二/convert", {{"target_queue", "engineering"}});
  EXPECT_EQ(to_issue["created_tasks"], 1);
  EXPECT_EQ(to_issue["target_queue"], "engineering");
  // The start counts as triggered because this run is started in the background: its refusal by
  // the busy slot comes too late for the answer, unlike the coding run's.
  EXPECT_EQ(to_issue["execution_triggered"], true);
  EXPECT_EQ(to_issue["execution_error"], nullptr);
  EXPECT_EQ(task_lists::load_list(project.path(), task_lists::TaskList::issue).size(), 1u);
  {
    // The inner block gives up the lock before the slots are released, so a listener call during
    // the cancellation could not be left waiting for it.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(updates, (std::vector<ordered_json>{{{"issue_id", issue_id}, {"status", "executing"}, {"title", "按钮无响应"}}}));
  }
  // The jobs loop until they are stopped, so both slots are released before the test ends.
  release("issue-fix");
  release("dev");
}

// ---- generation ----

class PlanGeneration : public PlanRoutes {
 protected:
  // The server, the project and the vendor exist before this body runs, as base class and members
  // are built first. The window and its message are put into the qa store directly, without the
  // chat routes.
  PlanGeneration() {
    qvtest::use_provider("claude", vendor.url(""), "sk-ant");
    window_id = text_field(window_manager().store().create_window(project.path(), "qa"), "id");
    message_id = text_field(window_manager().conversations().save_conversation(project.path(), "qa", window_id,
                                                               {{"role", "user"}, {"content", "做一个登录功能"}}),
                            "id");
  }
  void answer_plan(const std::string& action = "create", const std::string& target = "") {
    std::lock_guard<std::mutex> hold(mu);
    // The plan is dumped to text because the vendor's reply carries it as a string inside a text
    // block. With 20 estimated lines and no architecture change the generated plan starts as
    // approved, where a plan without an estimate starts as a draft.
    answer = ordered_json{{"action", action}, {"target_plan_id", target}, {"title", "登录功能"}, {"description", "d"},
                          {"affected_files", "a.py"}, {"estimated_lines", 20}, {"has_architecture_change", false},
                          {"steps", {{{"step_id", "s1"}, {"title", "接口"}}}}}
                 .dump();
  }
  void answer_text(const std::string& text) {
    std::lock_guard<std::mutex> hold(mu);
    answer = text;
  }
  ordered_json generate(const ordered_json& body) const { return call("POST", "/api/plans/generate", body); }
  // The default module is assistant although the window lives in qa; the two names have to lead to
  // the same store for the window to be found.
  ordered_json body(const std::string& module = "assistant") const {
    return {{"project_id", "p0000001"}, {"conversation_id", window_id}, {"message_id", message_id}, {"module", module}};
  }

  std::string window_id, message_id;
  // The vendor's handler reads answer under this lock. Both are declared before vendor, so they
  // exist as long as it can call the handler.
  std::mutex mu;
  std::string answer;
  qvtest::LocalHttpServer vendor{[this](const qvtest::SeenRequest&) {
    std::lock_guard<std::mutex> hold(mu);
    return qvtest::Reply{.body = ordered_json{{"content", {{{"type", "text"}, {"text", answer}}}}}.dump()};
  }};
};

TEST_F(PlanGeneration, APlanFromTheAssistantWindowIsListedAmongItsDocuments) {
  answer_plan();
  ordered_json answered = generate(body());
  ASSERT_TRUE(answered.contains("plan")) << answered.dump();
  EXPECT_EQ(answered.size(), 1u) << "nothing but the plan: its document is registered";
  const ordered_json plan = answered["plan"];
  EXPECT_EQ(plan["source_ref"], window_id);
  EXPECT_EQ(plan["status"], "approved");
  const std::string prompt = ordered_json::parse(vendor.requests().back().body)["messages"][0]["content"];
  EXPECT_NE(prompt.find("做一个登录功能"), std::string::npos) << "the qa window was read";

  ordered_json documents = list_window_documents(project.path(), "qa", window_id);
  ASSERT_EQ(documents.size(), 1u) << documents.dump();
  EXPECT_EQ(documents[0]["doc_path"], ".kelvory/plans/plan-登录功能.md");
  EXPECT_EQ(documents[0]["doc_category"], "plan");
  EXPECT_EQ(documents[0]["doc_title"], "登录功能");
  EXPECT_EQ(documents[0]["plan_id"], plan["plan_id"]);
  EXPECT_EQ(documents[0]["source_message_id"], message_id);
  EXPECT_FALSE(documents[0]["missing"].get<bool>());

  // A plan in progress is not changed without permission: the request for confirmation.
  call("PUT", PLANS + "/plan-登录功能", {{"status", "in_progress"}});
  answer_plan("update", "plan-登录功能");
  // The answer asks for confirmation and names the plan. The same request with the permission
  // added goes through, and the plan stays in progress.
  ordered_json confirm = generate(body());
  EXPECT_EQ(confirm["requires_confirmation"], true) << confirm.dump();
  EXPECT_EQ(confirm["target_plan_id"], "plan-登录功能");
  ordered_json allowed = body();
  allowed["allow_update_in_progress"] = true;
  EXPECT_EQ(generate(allowed)["plan"]["status"], "in_progress");
}

TEST_F(PlanGeneration, NamesThatWouldLeaveTheirFoldersAndFaultsOfTheAnswerAre400) {
  answer_plan();
  // Changes one key of a request that is otherwise accepted, so a refusal can be put down to that
  // key.
  auto with = [&](const char* key, const ordered_json& value) {
    ordered_json b = body();
    b[key] = value;
    return b;
  };
  struct Case {
    ordered_json body;
    int status;
    std::string detail;
  };
  // docs is no known module, while product is one that does not hold this window; hence the two
  // different messages.
  const std::vector<Case> cases = {
      {with("conversation_id", "../x"), 400, "Invalid conversation_id"},
      {with("conversation_id", "a/b"), 400, "Invalid conversation_id"},
      {with("module", "../x"), 400, "未知的聊天模块: \"../x\""},
      {with("module", "docs"), 400, "未知的聊天模块: \"docs\""},
      {with("module", "product"), 400, "未找到对话窗口或对话为空: " + window_id},
      {with("message_id", "msg_none"), 400, "未找到目标消息: msg_none"},
      {with("project_id", "nope0000"), 404, "项目不存在"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(generate(c.body), (ordered_json{{"http_status", c.status}, {"detail", c.detail}})) << c.body.dump();
  EXPECT_EQ(generate(ordered_json::object())["http_status"], 422);
  answer_text("not json");
  EXPECT_EQ(generate(body()), (ordered_json{{"http_status", 400}, {"detail", "AI 返回非法 JSON，无法生成 Plan。原始: not json"}}));
  EXPECT_EQ(call("GET", PLANS)["plans"], ordered_json::array());
  // From a folder directly under .kelvory, ../x would lead to .kelvory/x.
  EXPECT_FALSE(fs::exists(project.path() / ".kelvory" / "x")) << "no folder was made from a refused name";
}

TEST_F(PlanGeneration, WithoutTheWindowDocumentsTheAnswerSaysThePlanIsNotListed) {
  // A copy of the chat wiring with one hook emptied takes the place of the hooks for this test;
  // the server is already running, so the change has to reach its routes without a restart.
  ProjectServiceHooks hooks = project_service_hooks_from_chat();
  hooks.register_window_document = nullptr;
  make_process_object<ProjectServiceHooks>(hooks);
  answer_plan();
  ordered_json answered = generate(body());
  EXPECT_EQ(answered["plan"]["plan_id"], "plan-登录功能");
  // The plan is still made. These two keys appear because the registration failed; a registered
  // plan is answered with plan alone.
  EXPECT_EQ(answered["document_registered"], false);
  EXPECT_EQ(answered["document_error"], "聊天窗口服务不可用，Plan 未登记为窗口文档");
  EXPECT_EQ(list_window_documents(project.path(), "qa", window_id), ordered_json::array());
}

}  // namespace
}  // namespace quorvanel
