// A window's document handed to controlled execution over a real server: refusals of the
// request, a plan document approved and converted (its deliberation source on the tasks), a
// plain document as one execute-now task in the chat or the issue queue, and which requests
// report to a deliberation's ledger.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "backend/app/router_mounts.h"
#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/window_document_execution.h"
#include "backend/chat/window_documents_routes.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HttpResponse;

// Posts documents, plans and messages to the execute and enqueue-tasks routes of a started server
// and checks the answers against what the handlers set off. An execute request becomes plan tasks
// or one execute-now task, then asks for a queue run, and the outcome of that start may go to the
// deliberation report. An enqueue request ends in the task intake instead. The fixture's hooks
// record these three calls in vectors behind one mutex, and tests compare them with the HTTP
// answer and the task list files on disk.
struct RecordedReport {
  oj source;
  ChatDeliberationReport report;
};

// Sets up one project with a small document, then the server, then the recording hooks. A test
// steers the hooks through `start_refusal_` and `intake_answer_`, which it sets between requests.
class WindowDocumentExecute : public ::testing::Test {
 protected:
  WindowDocumentExecute() {
    fs::create_directories(project_ / "docs");
    qvtest::write_file(project_ / "docs" / "fix.md", "# 修复登录\n登录按钮无响应。\n");
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    // The stand-ins below take the place of the hooks start-up wires.
    server_.emplace();
    // Installed after the server is up, since start-up wires its own hooks and would otherwise
    // replace these. The lambdas capture `this`, so they must not outlive the fixture.
    make_process_object<ChatDeliberationHooks>(ChatDeliberationHooks{
        .report = [this](const fs::path&, const oj& source, const ChatDeliberationReport& report) {
          // The hooks are called while the server handles a request, possibly on another thread
          // than the test body that reads the vectors, hence the lock here and in the accessors
          // below.
          std::lock_guard lock(mutex_);
          reports_.push_back({source, report});
          return true;
        }});
    make_process_object<WindowDocumentHooks>(WindowDocumentHooks{
        // The engine's start on a queue is the project services' (their plan tests run it); here
        // it records the queue and answers the refusal the test sets, so no run outlives a test.
        .start_queue_run = [this](std::string, fs::path, std::string queue,
                                  oj tasks) -> http::Task<std::optional<std::string>> {
          std::lock_guard lock(mutex_);
          // Recorded before the refusal is returned, so a refused start counts in `starts()` as
          // well.
          starts_.push_back({queue, tasks.size()});
          // An empty optional means the run started; a text is the refusal, which the route passes
          // on as `execution_error`.
          co_return start_refusal_;
        },
        // The intake job itself is the task box's; here it records what it was given.
        .start_task_intake = [this](WindowTaskIntakeRequest request) -> http::Task<oj> {
          std::lock_guard lock(mutex_);
          intakes_.push_back(request);
          // The default answer returns the requested queue as `route`, so a test can see the
          // chosen queue both in the recorded request and in the HTTP answer.
          co_return intake_answer_.is_null()
              ? oj{{"ok", true}, {"task_id", "tb_1"}, {"task", {{"id", "tb_1"}}}, {"existing", false},
                   {"route", request.target_queue}}
              : intake_answer_;
        }});
  }
  ~WindowDocumentExecute() override {
    // The server goes first so that no request can reach a hook while it is being removed.
    // Resetting both hook objects then drops the lambdas that point to this fixture before its
    // members are destroyed.
    server_.reset();
    reset_process_object<ChatDeliberationHooks>();
    reset_process_object<WindowDocumentHooks>();
  }

  HttpResponse execute(const oj& body, const std::string& project = "p1") {
    return qvtest::http_request(server_->port(), "POST", "/api/projects/" + project + "/window-documents/execute",
                                {{"Content-Type", "application/json"}}, body.dump());
  }
  HttpResponse enqueue(const oj& body) {
    return qvtest::http_request(server_->port(), "POST", "/api/projects/p1/window-documents/enqueue-tasks",
                                {{"Content-Type", "application/json"}}, body.dump());
  }
  std::vector<std::pair<std::string, size_t>> starts() {
    // The accessors return copies made under the lock, so a test can go on using the result after
    // later requests have added entries.
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<WindowTaskIntakeRequest> intakes() {
    std::lock_guard lock(mutex_);
    return intakes_;
  }
  std::vector<RecordedReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  oj list(task_lists::TaskList which) const {
    // Reads the file afresh on each call, so it shows what the routes have written so far. Parsing
    // throws on missing or empty text, so call it once a request has created the list.
    return oj::parse(qvtest::read_file(task_lists::list_path(project_, which)));
  }

  fs::path project_ = qvtest::home() / "proj";
  std::mutex mutex_;
  std::vector<RecordedReport> reports_;
  std::vector<WindowTaskIntakeRequest> intakes_;
  std::vector<std::pair<std::string, size_t>> starts_;  // queue, tasks
  std::optional<std::string> start_refusal_;
  oj intake_answer_;  // null: the intake starts
  std::optional<qvtest::ShippedServer> server_;
};

// The window id is fixed to `win_1`; the ledger test expects that same value as the session of a
// deliberation request that names no source.
oj execute_body(const std::string& module, const std::string& doc_path) {
  return oj{{"module", module}, {"window_id", "win_1"}, {"doc_path", doc_path}};
}

TEST_F(WindowDocumentExecute, Refusals) {
  fs::create_directories(project_.parent_path() / "outside");
  // The file outside the project really exists, so the 400 for it comes from where the path leads
  // and not from a missing file, which would be a 404.
  qvtest::write_file(project_.parent_path() / "outside" / "x.md", "x");
  const struct {
    oj body;
    std::string project;
    int status;
    std::string detail;
  } cases[] = {
      {execute_body("qa", "  "), "p1", 400, "缺少 doc_path"},
      {execute_body("qa", "../outside/x.md"), "p1", 400, "路径不合法"},
      {execute_body("qa", "/etc/passwd"), "p1", 400, "路径不合法"},
      {execute_body("qa", "docs/none.md"), "p1", 404, "文档不存在"},
      {execute_body("qa", "docs"), "p1", 404, "文档不存在"},
      {execute_body("../qa", "docs/fix.md"), "p1", 400, "未知的聊天模块: \"../qa\""},
      {oj{{"module", "qa"}, {"window_id", "../w"}, {"doc_path", "docs/fix.md"}}, "p1", 400, "Invalid window_id"},
      {execute_body("qa", "docs/fix.md"), "nope", 404, "项目不存在"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = execute(c.body, c.project);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // `value` falls back to null when the answer has no `detail`, so such an answer fails the
    // comparison instead of throwing.
    EXPECT_EQ(oj::parse(r.body).value("detail", oj()), c.detail) << c.body.dump();
  }
  // A missing field or a wrong JSON type is refused with 422, unlike the blank but well-typed
  // `doc_path` above, which gets 400.
  for (const oj& body : {oj{{"module", "qa"}, {"window_id", "w"}},
                         oj{{"module", "qa"}, {"window_id", "w"}, {"doc_path", 3}},
                         oj{{"module", "qa"}, {"window_id", "w"}, {"doc_path", "docs/fix.md"}, {"related_issue_ids", "a"}},
                         oj{{"module", "qa"}, {"window_id", "w"}, {"doc_path", "docs/fix.md"}, {"deliberation_source", 1}}})
    EXPECT_EQ(execute(body).status, 422) << body.dump();
  std::error_code ec;
  // No request before this point was accepted, so the chat list file must not have been created at
  // all.
  EXPECT_FALSE(fs::exists(task_lists::list_path(project_, task_lists::TaskList::chat), ec));
  EXPECT_TRUE(reports().empty());
}

TEST_F(WindowDocumentExecute, DraftPlanDocumentIsApprovedAndConverted) {
  NewPlan p;
  p.title = "Checkout";
  p.steps = oj::array({oj{{"title", "Cart"}}, oj{{"title", "Pay"}}});
  const std::string plan_id = create_plan(project_, p)["plan_id"];
  ASSERT_EQ((*get_plan(project_, plan_id))["status"], "draft");
  // The project holds a single plan here, so the first entry is the one just created. The request
  // below names just this file path, and the route has to find the plan from it.
  const std::string file_path = list_plans(project_).at(0).value("file_path", std::string());

  oj body = execute_body("deliberation", file_path);
  body["window_id"] = "sess_1";
  // A refused start does not undo the conversion: the request still answers 200 and the two tasks
  // stay in the list. The refusal text shows up in the answer and in the ledger report.
  start_refusal_ = "请先在设置中配置 API Key";
  const HttpResponse r = execute(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const oj answer = oj::parse(r.body);
  EXPECT_EQ(answer["route"], "plan");
  EXPECT_EQ(answer["plan_id"], plan_id);
  EXPECT_EQ(answer["created_tasks"], 2);
  EXPECT_EQ(answer["message"], "Plan 已转入受控执行队列");
  EXPECT_EQ(answer["execution_triggered"], false);
  EXPECT_EQ(answer["execution_error"], "请先在设置中配置 API Key");
  EXPECT_EQ(starts(), (std::vector<std::pair<std::string, size_t>>{{"feature", 2}}));
  EXPECT_NE((*get_plan(project_, plan_id))["status"], "draft");

  const oj tasks = list(task_lists::TaskList::feature);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks) {
    EXPECT_EQ(task["deliberation_source"]["source_session_id"], "sess_1") << task.dump();
    EXPECT_EQ(task["deliberation_source"]["plan_id"], plan_id);
    EXPECT_EQ(task["deliberation_source"]["doc_path"], file_path);
    // The source is stored twice in each task, at the top level and inside the execution contract,
    // and both copies must agree.
    EXPECT_EQ(task["exec_contract"]["origin_ref"]["deliberation_source"], task["deliberation_source"]);
  }
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].report.received_from, "window_documents.plan");
  EXPECT_EQ(sent[0].report.plan_id, plan_id);
  EXPECT_EQ(sent[0].report.status, "execution_failed");
  EXPECT_EQ(sent[0].report.failure_summary, "请先在设置中配置 API Key");

  // Converted once: the plan's steps are not turned into tasks again, and nothing starts.
  const HttpResponse again = execute(body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(oj::parse(again.body)["created_tasks"], 0);
  // Still the one start of the first request, because a conversion that creates no tasks must not
  // ask for a run.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(list(task_lists::TaskList::feature).size(), 2u);
}

TEST_F(WindowDocumentExecute, PlanTasksStartTheRunOfTheListTheyLandIn) {
  const struct {
    const char* source;
    const char* target;
    const char* queue;
  } cases[] = {
      {"manual", "engineering", "issue"},
      {"manual", "", "feature"},
      {"issue", "feature", "feature"},
  };
  for (const auto& c : cases) {
    NewPlan p;
    p.title = std::string("Plan ") + c.source + c.target;
    p.source = c.source;
    p.steps = oj::array({oj{{"title", "A"}}});
    const std::string plan_id = create_plan(project_, p)["plan_id"];
    oj body = execute_body("qa", "docs/fix.md");
    // The document is a plain one; it is the `plan_id` in the body that sends the request down the
    // plan route instead of `execute_now`.
    body["plan_id"] = plan_id;
    body["target_queue"] = c.target;
    const HttpResponse r = execute(body);
    ASSERT_EQ(r.status, 200) << body.dump() << " " << r.body;
    EXPECT_EQ(oj::parse(r.body)["route"], "plan");
    // Starts pile up over the loop, so the last entry belongs to this case. Its count is 1 because
    // each plan has a single step.
    EXPECT_EQ(starts().back(), std::make_pair(std::string(c.queue), size_t{1})) << body.dump();
  }
}

TEST_F(WindowDocumentExecute, PlainDocumentQueueByModuleAndTarget) {
  const struct {
    const char* module;
    const char* target;
    oj issue_ids;
    const char* queue;
  } cases[] = {
      {"qa", "", oj::array({"issue_1"}), "chat"},
      {"issue_chat", "", oj::array({"issue_1"}), "issue"},
      {"qa", "issue-task-list", oj::array({"issue_1"}), "issue"},
      {"issue_chat", "", oj::array({" "}), "chat"},
      {"deliberation", "issue", oj::array({"issue_1"}), "chat"},
  };
  for (const auto& c : cases) {
    oj body = execute_body(c.module, "docs/fix.md");
    body["target_queue"] = c.target;
    body["related_issue_ids"] = c.issue_ids;
    const HttpResponse r = execute(body);
    ASSERT_EQ(r.status, 200) << body.dump() << " " << r.body;
    const oj answer = oj::parse(r.body);
    EXPECT_EQ(answer["route"], "execute_now");
    EXPECT_EQ(answer["target_queue"], c.queue) << body.dump();
    EXPECT_EQ(answer["execution_mode"], "queued");
    EXPECT_EQ(answer["execution_triggered"], true);
    EXPECT_EQ(answer["execution_error"], nullptr);
    EXPECT_EQ(starts().back(), std::make_pair(std::string(c.queue), size_t{1}));
    EXPECT_EQ(answer["message"], "文档 fix.md 已转入受控执行队列");
    const oj tasks = list(std::string(c.queue) == "issue" ? task_lists::TaskList::issue : task_lists::TaskList::chat);
    const oj* task = nullptr;
    // Earlier cases leave their tasks in the same list files, so the task is looked up by the id
    // in the answer. Both ids are turned into text first, so they compare as strings.
    for (const auto& t : tasks)
      if (task_lists::task_id_text(t["id"]) == task_lists::task_id_text(answer["task_id"])) task = &t;
    ASSERT_TRUE(task) << body.dump();
    const std::string text = task->dump();
    // The backslashes are doubled because the search runs over dumped JSON, where a line break is
    // written as a backslash and an n.
    EXPECT_NE(text.find("请根据当前窗口关联文档执行修复/实现，并完成必要验证。\\n\\n文档: docs/fix.md\\n\\n# 修复登录"),
              std::string::npos)
        << text;
  }
}

TEST_F(WindowDocumentExecute, DocumentTextIsCutAndMadeValid) {
  // One byte that is not valid UTF-8, followed by 30000 characters of three bytes each, so a cut
  // by bytes and a cut by characters would give different lengths.
  std::string big = "\xff";
  for (int i = 0; i < 30000; ++i) big += "字";
  qvtest::write_file(project_ / "docs" / "big.md", big);
  const HttpResponse r = execute(execute_body("qa", "docs/big.md"));
  ASSERT_EQ(r.status, 200) << r.body;
  const oj task = list(task_lists::TaskList::chat).back();
  // `dump` throws on invalid UTF-8 by default, so a stray byte left in the task would already fail
  // here.
  const std::string text = task.dump();
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);  // the stray byte as U+FFFD
  std::string expected_tail;
  // The limit is 20000 characters, and the replacement character takes one of them: 1 + 19999 =
  // 20000. The last check adds one more character and must find nothing, which shows the text is
  // cut exactly there.
  for (int i = 0; i < 19999; ++i) expected_tail += "字";
  EXPECT_NE(text.find("docs/big.md\\n\\n\xef\xbf\xbd" + expected_tail), std::string::npos);
  EXPECT_EQ(text.find("docs/big.md\\n\\n\xef\xbf\xbd" + expected_tail + "字"), std::string::npos);
}

TEST_F(WindowDocumentExecute, EngineStartNotAvailable) {
  // Drops the start and intake hooks but keeps the deliberation hooks, so the failed start can
  // still be seen in the recorded report.
  reset_process_object<WindowDocumentHooks>();
  const HttpResponse r = execute(execute_body("deliberation", "docs/fix.md"));
  ASSERT_EQ(r.status, 200) << r.body;
  const oj answer = oj::parse(r.body);
  EXPECT_EQ(answer["execution_triggered"], false);
  EXPECT_EQ(answer["execution_error"], WINDOW_DOCUMENT_ENGINE_UNAVAILABLE);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].report.status, "execution_failed");
  EXPECT_EQ(sent[0].report.failure_summary, WINDOW_DOCUMENT_ENGINE_UNAVAILABLE);
}

TEST_F(WindowDocumentExecute, LedgerReportsOnlyForADeliberationSource) {
  oj explicit_source = execute_body("qa", "docs/fix.md");
  // Gives the session id alone. The report's source must also carry the document path and the
  // `deliberation` module, although the request came from `qa`.
  explicit_source["deliberation_source"] = {{"source_session_id", "sess_9"}};
  const struct {
    oj body;
    const char* session;  // nullptr: no report
  } cases[] = {
      {explicit_source, "sess_9"},
      {execute_body("qa", "docs/fix.md"), nullptr},
      {execute_body("deliberation", "docs/fix.md"), "win_1"},
  };
  for (const auto& c : cases) {
    const size_t before = reports().size();
    const HttpResponse r = execute(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const oj answer = oj::parse(r.body);
    const auto sent = reports();
    if (!c.session) {
      EXPECT_EQ(sent.size(), before) << c.body.dump();
      continue;
    }
    // Comparing with the count taken before the request shows that it sent exactly one report,
    // whatever earlier cases added.
    ASSERT_EQ(sent.size(), before + 1) << c.body.dump();
    const RecordedReport& last = sent.back();
    EXPECT_EQ(last.source["source_session_id"], c.session);
    EXPECT_EQ(last.source["doc_path"], "docs/fix.md");
    EXPECT_EQ(last.source["source_module"], "deliberation");
    EXPECT_EQ(last.report.received_from, "window_documents.execute_now");
    EXPECT_EQ(last.report.task_id, task_lists::task_id_text(answer["task_id"]));
    EXPECT_EQ(last.report.status, "execution_started");
    EXPECT_EQ(last.report.failure_summary, "");
  }
}

TEST_F(WindowDocumentExecute, EnqueueQueueOfTheIntake) {
  NewPlan from_issues;
  from_issues.title = "Fixes";
  // This marks the plan as coming from issues; the second plan leaves the field at its default.
  // The `uat_chat` cases below differ in their queue through nothing but which of the two plans
  // they name.
  from_issues.source_type = "bug";
  from_issues.steps = oj::array({oj{{"title", "A"}}});
  const std::string issue_plan = create_plan(project_, from_issues)["plan_id"];
  NewPlan feature;
  feature.title = "Feature";
  feature.steps = oj::array({oj{{"title", "B"}}});
  const std::string feature_plan = create_plan(project_, feature)["plan_id"];
  const struct {
    const char* module;
    const char* target;
    oj issue_ids;
    std::string plan_id;
    const char* queue;
  } cases[] = {
      {"deliberation", "Feature-List.json", oj::array(), "", "feature"},
      {"product", "bug", oj::array(), "", "issue"},
      {"product", "auto", oj::array(), "", "feature"},
      {"product", "auto", oj::array({"issue_1"}), "", "issue"},
      {"qa", "", oj::array(), "", "issue"},
      {"diagnostics", "", oj::array(), "", "issue"},
      {"uat_chat", "auto", oj::array(), feature_plan, "feature"},
      {"uat_chat", "auto", oj::array(), issue_plan, "issue"},
      {"uat_chat", "auto", oj::array(), "", "issue"},
  };
  for (const auto& c : cases) {
    oj body{{"module", c.module}, {"window_id", "w"}, {"content", "登录失败"}, {"target_queue", c.target},
            {"related_issue_ids", c.issue_ids}, {"plan_id", c.plan_id}};
    const HttpResponse r = enqueue(body);
    ASSERT_EQ(r.status, 200) << body.dump() << " " << r.body;
    EXPECT_EQ(intakes().back().target_queue, c.queue) << body.dump();
    EXPECT_EQ(oj::parse(r.body)["route"], c.queue);
  }
  // A deliberation document has no default queue, so leaving out the target is a conflict (409)
  // and not a silent choice.
  const HttpResponse refused = enqueue(oj{{"module", "deliberation"}, {"window_id", "s"}, {"content", "x"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(oj::parse(refused.body)["detail"], "博弈文档进入任务列表需要选择开发任务队列或问题修复队列");
}

TEST_F(WindowDocumentExecute, EnqueueSourceAndContent) {
  NewPlan p;
  p.title = "Checkout";
  p.steps = oj::array({oj{{"title", "Cart"}}});
  const std::string plan_id = create_plan(project_, p)["plan_id"];
  const std::string plan_file = list_plans(project_).at(0).value("file_path", std::string());

  // The path is trimmed before use. With no content in the request, the document's own text is
  // handed to the intake.
  HttpResponse r = enqueue(oj{{"module", "qa"}, {"window_id", "w"}, {"doc_path", " docs/fix.md "}});
  ASSERT_EQ(r.status, 200) << r.body;
  oj answer = oj::parse(r.body);
  // `ordered_json` keeps its keys in a sequence, so this comparison covers their order as well as
  // the values.
  EXPECT_EQ(answer, oj::parse(R"({"ok": true, "task_id": "tb_1", "task": {"id": "tb_1"}, "existing": false,
      "route": "issue", "source": "document", "message": "已创建后台分析任务，请在任务盒查看进度。"})"));
  WindowTaskIntakeRequest got = intakes().back();
  EXPECT_EQ(got.project_id, "p1");
  EXPECT_EQ(got.doc_path, "docs/fix.md");
  EXPECT_EQ(got.content, "# 修复登录\n登录按钮无响应。\n");

  // The plan is recognised from its file path without a `plan_id`. Content sent along replaces the
  // document's text and reaches the intake trimmed.
  r = enqueue(oj{{"module", "product"}, {"window_id", "w"}, {"doc_path", plan_file}, {"content", " 只做购物车 "},
                 {"source_message_id", "m1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["source"], "plan");
  got = intakes().back();
  EXPECT_EQ(got.plan_id, plan_id);
  EXPECT_EQ(got.content, "只做购物车");
  EXPECT_EQ(got.source_message_id, "m1");

  r = enqueue(oj{{"module", "qa"}, {"window_id", "w"}, {"content", "x"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["source"], "message");
}

TEST_F(WindowDocumentExecute, EnqueueRefusals) {
  const size_t intakes_before = intakes().size();
  const struct {
    oj body;
    int status;
    const char* detail;
  } cases[] = {
      {oj{{"module", "qa"}, {"window_id", "w"}, {"content", "  "}}, 400, "缺少 doc_path 或 content"},
      {oj{{"module", "qa"}, {"doc_path", "../x.md"}}, 400, "路径不合法"},
      {oj{{"module", "qa"}, {"doc_path", "docs/none.md"}}, 404, "文档不存在"},
      {oj{{"module", "qa"}, {"plan_id", "nope"}, {"content", "x"}}, 404, "Plan 不存在"},
      {oj{{"module", "qa/../x"}, {"content", "x"}}, 400, "未知的聊天模块: \"qa/../x\""},
      {oj{{"module", "uat"}, {"window_id", ".."}, {"content", "x"}}, 400, "Invalid window_id"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = enqueue(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(oj::parse(r.body).value("detail", oj()), c.detail) << c.body.dump();
  }
  EXPECT_EQ(enqueue(oj{{"content", "x"}}).status, 422);
  // Checked before the calls below, which do reach the intake and add to the count.
  EXPECT_EQ(intakes().size(), intakes_before);

  const oj body{{"module", "qa"}, {"content", "x"}};
  // A failed intake turns into a 400 with its own error text. When it gives none, or when no hook
  // is installed, the general message takes its place.
  intake_answer_ = oj{{"ok", false}, {"error", "项目不存在"}};
  HttpResponse r = enqueue(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(oj::parse(r.body)["detail"], "项目不存在");
  intake_answer_ = oj{{"ok", false}};
  EXPECT_EQ(oj::parse(enqueue(body).body)["detail"], "进入任务列表失败");
  reset_process_object<WindowDocumentHooks>();
  r = enqueue(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(oj::parse(r.body)["detail"], "进入任务列表失败");
}

}  // namespace
}  // namespace quorvanel
