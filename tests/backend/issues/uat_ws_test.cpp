// The acceptance socket and routes over a real server with the fake agent tool: a plan
// generated over /ws/uat with its tool log lines, steps marked through the routes, three
// reports analysed oldest first, two screenshot uploads at once, fix tasks (immediate, dev
// slot busy, deferred), a stop during a fix whose late answer stores nothing, and the refused
// inputs of the routes.
#include "backend/issues/uat/uat_routes.h"
#include "backend/issues/uat/uat_ws.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/issues/fixes/issue_scheduler.h"
#include "backend/issues/uat/uat_data.h"
#include "backend/issues/uat/uat_jobs.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Prose around a fenced block, so the plan has to be picked out of the answer. The steps carry no
// status, which lets the test see the defaults being filled in.
const char* const kPlanAnswer = R"(计划如下：
```json
{"modules": [{"id": "MOD_USER", "name": "用户", "priority": "high", "order": 1, "sub_modules": [
  {"id": "SUBMOD_REGISTER", "name": "注册", "steps": [
    {"id": "STEP_REG_001", "order": 1, "action": "打开注册页", "expected": "看到表单"},
    {"id": "STEP_REG_002", "order": 2, "action": "点击注册", "expected": "注册成功"}]}]}]}
```)";
// Has no related_task_id: the null found later in the stored report is added by the parsing.
const char* const kAnalysisAnswer =
    R"({"error_category": "bug", "root_cause": "按钮没有绑定事件", "affected_files": ["src/a.js"], "suggested_fix": "绑定点击事件", "severity": "high"})";

// One assistant line with the blocks, then the result line that ends a run normally.
ojson answer_steps(const std::vector<ojson>& blocks, const std::string& text) {
  return ojson::array({qvtest::out_step(qvtest::assistant_line(blocks)), qvtest::out_step(qvtest::result_line({{"result", text}}))});
}

class UatSocketTest : public ::testing::Test {
 protected:
  // The project entry and the scenario are set before the server starts, so its first request
  // already finds p1 and the fake's answers. The server is held by pointer so that it can start
  // last.
  UatSocketTest() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "c1"}, {"type", "claude"}, {"name", "Claude"}}}), "c1");
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}});
    agent_.set_scenario(scenario());
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  // Stops the server while the project directory and the fake agent still exist, since its jobs
  // use both.
  ~UatSocketTest() override { server_.reset(); }

  // The fake answers each job by its prompt; a fix answers, then hangs until killed.
  ojson scenario() const {
    // Both inserts go to the front, so the last one made comes first: the run prints the tool
    // call, then the short text, then the plan.
    ojson plan = {{"steps", answer_steps({qvtest::text_block(kPlanAnswer)}, kPlanAnswer)}};
    plan["steps"].insert(plan["steps"].begin(), qvtest::out_step(qvtest::assistant_line({qvtest::text_block("读取完毕。")})));
    plan["steps"].insert(plan["steps"].begin(), qvtest::out_step(qvtest::assistant_line(
                                                    {qvtest::tool_use_block("t1", "Read", {{"file_path", "README.md"}})})));
    ojson analysis = {{"steps", answer_steps({qvtest::text_block(kAnalysisAnswer)}, kAnalysisAnswer)}};
    // There is no result line after the text, so the job stays in its slot until something stops
    // it. The stop tests need that to act on a job that is surely running.
    ojson fix = {{"steps", ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("已修复按钮")})),
                                         ojson{{"hang", true}}})}};
    ojson stuck = {{"steps", ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("正在看代码")})),
                                           ojson{{"hang", true}}})}};
    // The first entry whose text is in the prompt decides. "卡住" must stay on top: it comes from a
    // report's description and lands in an analysis prompt, which would otherwise match the normal
    // analysis entry and finish at once.
    return ojson{{"by_prompt",
                  {{{"contains", "卡住"}, {"scenario", stuck}},
                   {{"contains", "用户验收测试计划"}, {"scenario", plan}},
                   {{"contains", "代码分析专家"}, {"scenario", analysis}},
                   {{"contains", "调试工程师"}, {"scenario", fix}}}}};
  }

  // An EXPECT, because ASSERT cannot be used in a function that returns a value. The socket also
  // opens for an unknown project; the refusal follows as a message.
  std::unique_ptr<qvtest::WsClient> connect(const std::string& id = "p1") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/uat/" + id);
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  // The socket's messages up to and including the first of `type`.
  static std::vector<ojson> until(qvtest::WsClient& ws, const std::string& type) {
    // The 30 seconds hold for one message, not for the whole wait. On a timeout the list holds
    // what came so far and may be empty, so check its size before using an index.
    std::vector<ojson> seen;
    for (;;) {
      auto text = ws.receive_text(30s);
      if (!text) {
        ADD_FAILURE() << "no " << type << " message came";
        return seen;
      }
      seen.push_back(ojson::parse(*text));
      if (seen.back()["type"] == type) return seen;
    }
  }
  struct Answer {
    int status;
    ojson body;
  };
  // Opens a connection of its own for each request. A null body is sent as no body at all, and an
  // empty answer comes back as null.
  Answer call(const std::string& method, const std::string& path, const ojson& body = nullptr,
              const std::string& project = "p1") {
    qvtest::HttpConnection c(server_->port(), 30s);
    auto r = c.request(method, "/api/uat/" + project + path, {{"Content-Type", "application/json"}},
                       body.is_null() ? "" : body.dump());
    return {r.status, r.body.empty() ? ojson(nullptr) : ojson::parse(r.body)};
  }
  // For requests that must succeed. On another status it records the failure with the body and
  // still returns, so later checks may fail as a result of this one.
  ojson ok(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << a.body.dump();
    return a.body;
  }
  // Builds the multipart body by hand; the data must not contain the boundary. The part is
  // declared as image/png whatever the file name says, so a test that passes another extension
  // checks that the name is what counts.
  Answer upload(const std::string& error_id, const std::string& filename, const std::string& data) {
    const std::string boundary = "qvuatboundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    qvtest::HttpConnection c(server_->port(), 30s);
    auto r = c.request("POST", "/api/uat/p1/errors/" + error_id + "/screenshot",
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
    return {r.status, r.body.empty() ? ojson(nullptr) : ojson::parse(r.body)};
  }
  // Sends "stop" and takes the messages until both "task_stopped" and a cancelled "agent_end"
  // came; no "done" among them.
  void stop_job(qvtest::WsClient& ws) {
    // The two messages may come in either order, so both are awaited in one loop. The slot is
    // polled afterwards, as it may be freed a little later than the messages arrive.
    ws.send_text(R"({"action": "stop"})");
    std::vector<ojson> after;
    bool stopped = false, ended = false;
    while (!(stopped && ended)) {
      auto text = ws.receive_text(30s);
      ASSERT_TRUE(text) << "task_stopped and agent_end did not both come: " << ojson(after).dump();
      ojson m = ojson::parse(*text);
      after.push_back(m);
      if (m["type"] == "task_stopped") stopped = true;
      if (m["type"] == "agent_end") {
        EXPECT_EQ(m["data"], (ojson{{"cancelled", true}}));
        ended = true;
      }
      EXPECT_NE(m["type"], "done");
    }
    EXPECT_TRUE(qvtest::eventually([&] { return slot_free(); }));
  }
  // Read from disk each time, and the report must exist: the optional is opened without a check.
  ojson report(const std::string& id) { return *uat_data::find_error_report(p_.dir(), id); }
  bool slot_free() { return !cli_task_manager().has_running_task("p1", "uat"); }
  // A report in "analyzed", as the fix routes need it.
  std::string analyzed_report() {
    // The status "x" is a throwaway value: storing the analysis replaces it with "analyzed". Going
    // through the store gives the report the same fields that a real analysis leaves.
    const std::string id = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}, {"step_description", "点击注册"},
                                                                       {"user_description", "没反应"}, {"status", "x"}});
    uat_data::update_error_analysis(p_.dir(), id, ojson::parse(kAnalysisAnswer));
    return id;
  }

  qvtest::ProjectFixture p_;
  qvtest::FakeAgent agent_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// Follows one plan from the socket to the file and on through the routes, so the pieces are
// checked against each other and not only on their own.
TEST_F(UatSocketTest, PlanOverTheSocketThenStepsThroughTheRoutes) {
  auto ws = connect();
  ws->send_text(R"({"action": "generate_plan"})");
  auto seen = until(*ws, "agent_end");
  // The lines below index from the end of the list, which needs this many messages.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (ojson{{"type", "agent_start"}, {"data", ojson::object()}}));
  std::vector<std::string> logs;
  for (const auto& m : seen)
    if (m["type"] == "log") logs.push_back(m["data"]);
  // A tool call is logged by its name only, without its input. The plan text shows up once,
  // although the result line repeats it.
  EXPECT_EQ(logs, (std::vector<std::string>{"[工具调用] Read", "读取完毕。", kPlanAnswer}));
  // "done" must come right before "agent_end": a client may take the second as the sign that
  // nothing more follows for this job.
  const ojson done = seen[seen.size() - 2];
  ASSERT_EQ(done["type"], "done") << ojson(seen).dump();
  EXPECT_EQ(done["data"]["plan"]["statistics"]["total_steps"], 2);
  EXPECT_EQ(done["data"]["plan"]["modules"][0]["sub_modules"][0]["steps"][0]["status"], "pending");
  EXPECT_EQ(seen.back(), (ojson{{"type", "agent_end"}, {"data", ojson::object()}}));
  // The plan sent over the socket is the stored one, statistics included.
  EXPECT_EQ(ok("GET", "/plan")["data"], done["data"]["plan"]);

  // The plan run could only read.
  const std::string argv = agent_.record()["argv"].dump();
  // The tool list is taken from the command line the fake was really started with, so this checks
  // what the run could do and not what the prompt asked of it.
  EXPECT_NE(argv.find(R"("--tools","Read,Grep,Glob")"), std::string::npos) << argv;

  // One step is passed and the other failed through two different routes; the status then shows 1
  // of 2 passed, 0.5.
  EXPECT_EQ(ok("POST", "/steps/STEP_REG_001", {{"passed", true}, {"notes", "好"}})["message"], "步骤状态更新成功");
  EXPECT_EQ(ok("POST", "/steps/batch", {{"step_ids", {"STEP_REG_002"}}, {"action", "fail"}})["updated"], 1);
  ojson status = ok("GET", "/status");
  EXPECT_EQ(status["has_plan"], true);
  EXPECT_EQ(status["progress"]["passed_steps"], 1);
  EXPECT_EQ(status["progress"]["failed_steps"], 1);
  EXPECT_EQ(status["progress"]["completion_rate"], 0.5);
  EXPECT_EQ(status["error_count"], 0);
  EXPECT_EQ(ok("DELETE", "/plan")["message"], "验收计划删除成功");
  // Deleting a plan that is gone still answers 200, while reading it gives 404.
  EXPECT_EQ(ok("DELETE", "/plan")["ok"], true);
  EXPECT_EQ(call("GET", "/plan").status, 404);
}

// The posts answer before any analysis has run. There is one slot per project, so the three
// analyses have to follow one another, the oldest report first.
TEST_F(UatSocketTest, ThreeReportsAreAnalysedOldestFirst) {
  for (const char* step : {"S1", "S2", "S3"}) {
    ojson answer = ok("POST", "/errors", {{"step_id", step}, {"description", std::string("坏了 ") + step}, {"error_log", "E"}});
    EXPECT_EQ(answer["message"], "问题已记录，正在后台分析...");
  }
  // Waits for both the number of reports and their status. The minute covers three runs in a row.
  ASSERT_TRUE(qvtest::eventually(
      [&] { return ok("GET", "/errors", nullptr)["data"].size() == 3 && ok("GET", "/errors?status=analyzed")["count"] == 3; },
      60s));
  ojson reports = ok("GET", "/errors")["data"];
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i]["id"], "ERR_00" + std::to_string(i + 1));
    EXPECT_EQ(reports[i]["ai_analysis"]["root_cause"], "按钮没有绑定事件");
    EXPECT_EQ(reports[i]["ai_analysis"]["related_task_id"], nullptr);
    // The times are texts whose order as strings is their order in time. Strictly rising values
    // show that the analyses were stored in the order of the ids.
    if (i > 0) EXPECT_LT(reports[i - 1]["analyzed_at"].get<std::string>(), reports[i]["analyzed_at"].get<std::string>());
  }
  // The route renames its inputs: description is stored as user_description and error_log as
  // error_logs.
  EXPECT_EQ(reports[0]["user_description"], "坏了 S1");
  EXPECT_EQ(reports[0]["error_logs"], "E");
  // The analysis run could only read.
  const std::string argv = agent_.record()["argv"].dump();
  EXPECT_NE(argv.find(R"("--tools","Read,Grep,Glob")"), std::string::npos) << argv;
  ojson summary = ok("GET", "/summary")["data"];
  // An analyzed report still counts as pending, because nothing has been fixed yet.
  EXPECT_EQ(summary["pending_count"], 3);
  EXPECT_EQ(summary["total_errors"], 3);
}

// One request leads to three jobs: the report asked for, then the remaining pending ones by age.
// ERR_002 was asked for, so the order is 2, 1, 3.
TEST_F(UatSocketTest, SocketAnalysisGoesOnThroughThePendingReports) {
  // Saved through the store and not the route, which would start analysing in the background
  // before the socket could ask.
  for (int i = 0; i < 3; ++i) uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}});
  auto ws = connect();
  ws->send_text(R"({"action": "analyze_error", "error_id": "ERR_002"})");
  std::vector<std::string> done;
  // Each job has its own pair of agent_start and agent_end, so one call of until() takes exactly
  // one job off the socket.
  for (int job = 0; job < 3; ++job) {
    auto seen = until(*ws, "agent_end");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["type"], "agent_start");
    ASSERT_GE(seen.size(), 2u);
    const ojson& d = seen[seen.size() - 2];
    ASSERT_EQ(d["type"], "done") << ojson(seen).dump();
    EXPECT_EQ(d["data"]["action"], "analyze_error");
    EXPECT_EQ(d["data"]["success"], true);
    done.push_back(d["data"]["error_id"]);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"ERR_002", "ERR_001", "ERR_003"}));
}

// Both uploads pick a number for the same report at the same time. Picking the name, writing the
// file and adding the path to the report must not mix, or one picture or one entry would be lost.
TEST_F(UatSocketTest, TwoScreenshotUploadsAtOnceGiveTwoFiles) {
  const std::string id = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}, {"status", "analyzed"}});
  Answer a, b;
  // The upper-case extension must be accepted too.
  std::thread t1([&] { a = upload(id, "one.PNG", "AAAA"); });
  std::thread t2([&] { b = upload(id, "two.png", "BBBB"); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_NE(a.body["screenshot_path"], b.body["screenshot_path"]);
  // Which upload gets which number is open, so the contents are compared as a set.
  std::set<std::string> contents;
  for (const auto& path : {a.body["screenshot_path"], b.body["screenshot_path"]})
    contents.insert(qvtest::read_file(uat_data::uat_dir(p_.dir()).resolved() / path.get<std::string>()));
  EXPECT_EQ(contents, (std::set<std::string>{"AAAA", "BBBB"}));
  EXPECT_EQ(report(id)["screenshots"].size(), 2u);
  // The number goes on from the two stored before, and the extension comes from the file name.
  EXPECT_EQ(upload(id, "three.jpg", "C").body["screenshot_path"], "screenshots/ERR_001_3.jpg");
}

// Follows three reports down the three ways a fix can go. They share one project, so the counts
// and ids of the later parts build on the earlier ones.
TEST_F(UatSocketTest, FixTasksImmediateDevBusyAndDeferred) {
  std::vector<std::string> requirements;
  // The hook notes the text it is given and then reports a failure, which forces the way without
  // the task split. The list also shows later whether the hook was called again.
  make_process_object<IssueEngineHooks>(IssueEngineHooks{
      .add_requirement = [&](std::string, std::string text) -> http::Task<ojson> {
        requirements.push_back(text);
        co_return ojson{{"error", "拆分失败"}};
      }});
  const std::string first = analyzed_report();
  // Sent without a body: the mode is then "immediate".
  ojson immediate = ok("POST", "/errors/" + first + "/create-fix-task");
  EXPECT_EQ(immediate["dev_running"], false);
  EXPECT_EQ(immediate["message"], "修复任务已提交，正在后台拆分任务并启动开发...");
  // The status changes before the answer is sent, while the work goes on in the background. A
  // second request for the same report would therefore be refused already.
  EXPECT_EQ(report(first)["status"], "queued_for_fix");
  // The addition failed: the task is written directly.
  ASSERT_TRUE(qvtest::eventually([&] { return task_lists::load_list(p_.dir(), task_lists::TaskList::bug).size() == 1; }));
  // The hook was tried once before the direct write; its text joins the step, the user's words and
  // the analysis, one per line.
  ASSERT_EQ(requirements.size(), 1u);
  EXPECT_EQ(requirements[0], "[UAT修复] 点击注册\n问题描述: 没反应\n根因分析: 按钮没有绑定事件\n修复方案: 绑定点击事件\n涉及文件: src/a.js");

  // Holds the project's dev slot with a job that runs nothing, which is enough to make the route
  // see development as busy.
  CliJob dev = cli_task_manager().create_runner("p1", "dev");
  ASSERT_TRUE(dev);
  const std::string second = analyzed_report();
  ojson busy = ok("POST", "/errors/" + second + "/create-fix-task", {{"fix_mode", "immediate"}});
  EXPECT_EQ(busy["dev_running"], true);
  cli_task_manager().cleanup_task(dev);
  // Read at once without waiting: with dev busy the task is written before the route answers.
  ojson tasks = task_lists::load_list(p_.dir(), task_lists::TaskList::bug);
  ASSERT_EQ(tasks.size(), 2u);
  // Ids go on within the list: the first report's task has 1, this one 2.
  EXPECT_EQ(tasks[1]["id"], 2);
  EXPECT_EQ(tasks[1]["source"], "uat");
  EXPECT_EQ(tasks[1]["error_id"], second);
  EXPECT_EQ(tasks[1]["description"], "[UAT修复] 点击注册: 按钮没有绑定事件");
  EXPECT_EQ(tasks[1]["steps"][3], "涉及文件: src/a.js");
  // Still the single call from the first report: the busy way does not go through the hook.
  EXPECT_EQ(requirements.size(), 1u);

  // Deferred: needs a time with a zone, and files a deferred issue for the issue scheduler.
  const std::string third = analyzed_report();
  // A missing time and one that cannot be read are both refused, and the report must stay
  // "analyzed", or it could not be sent in again with a proper time.
  EXPECT_EQ(call("POST", "/errors/" + third + "/create-fix-task", {{"fix_mode", "deferred"}}).status, 400);
  EXPECT_EQ(call("POST", "/errors/" + third + "/create-fix-task", {{"fix_mode", "deferred"}, {"scheduled_at", "明天"}}).status, 400);
  EXPECT_EQ(report(third)["status"], "analyzed");
  ojson deferred = ok("POST", "/errors/" + third + "/create-fix-task",
                      {{"fix_mode", "deferred"}, {"scheduled_at", "2026-12-20T02:00:00Z"}});
  EXPECT_EQ(deferred["message"], "延迟修复任务已安排，将于 2026-12-20T02:00:00Z 触发");
  // The report and the issue hold the same status, mode and time, and the report's issue_id links
  // them. The scheduler works from the issue alone.
  ojson stored = report(third);
  EXPECT_EQ(stored["status"], "queued_for_fix");
  EXPECT_EQ(stored["fix_mode"], "deferred");
  EXPECT_EQ(stored["scheduled_at"], "2026-12-20T02:00:00Z");
  std::optional<ojson> issue = get_issue(p_.dir(), stored["issue_id"]);
  ASSERT_TRUE(issue);
  EXPECT_EQ((*issue)["status"], "queued_for_fix");
  EXPECT_EQ((*issue)["fix_mode"], "deferred");
  EXPECT_EQ((*issue)["scheduled_at"], "2026-12-20T02:00:00Z");
  EXPECT_EQ((*issue)["source"], "uat");

  // When its time has come, the issue scheduler turns it into fix work (the requirement
  // addition fails here, so a deferred issue task).
  make_process_object<IssueScheduler>(IssueSchedulerOptions{.now = [] { return SystemTime(std::chrono::seconds(1798761600)); }});
  std::vector<std::pair<std::string, std::string>> started;
  // The check is a coroutine that belongs on the server's loop. The call returns when it has
  // finished, so `started` can be read right after it.
  ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> { started = co_await issue_scheduler().check_all_projects(); }));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, stored["issue_id"]);
  // The check only starts the work; the status follows from the background, hence the polling.
  ASSERT_TRUE(qvtest::eventually([&] { return (*get_issue(p_.dir(), stored["issue_id"]))["status"] == "fixing"; }));
  // The task lands in the issue list and not in the bug list used by the two reports before.
  EXPECT_EQ(task_lists::load_list(p_.dir(), task_lists::TaskList::issue).size(), 1u);
}

// The stop has to win against a run that already has some answer text: what comes back after the
// kill must not turn the report into a fixed one.
TEST_F(UatSocketTest, StopDuringAFixLeavesThePendingReportAndTheLateAnswerStoresNothing) {
  const std::string id = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}});
  auto ws = connect();
  // Without an error_id the request is answered with an error and no job starts, so the socket can
  // be used for the next one.
  ws->send_text(R"({"action": "fix_error"})");
  EXPECT_EQ(until(*ws, "error").back()["data"], "缺少 error_id 参数");
  ws->send_text(ojson{{"action", "fix_error"}, {"error_id", id}}.dump());
  // Waiting for the first log line makes sure that the fake is running and has reached its hang.
  auto seen = until(*ws, "log");
  EXPECT_EQ(seen.front()["type"], "agent_start");
  EXPECT_EQ(seen.back()["data"], "已修复按钮");
  EXPECT_EQ(report(id)["status"], "fixing");
  // The asking socket goes; one that connects now replays the running job first and takes
  // its messages from here on.
  ws.reset();
  // The job belongs to the project's slot and not to the socket that asked, so closing that socket
  // does not end it.
  ws = connect();
  seen = until(*ws, "log");
  EXPECT_EQ(seen.front()["type"], "agent_start");
  EXPECT_EQ(seen.back()["data"], "已修复按钮");
  EXPECT_EQ(report(id)["status"], "fixing");
  const std::string fix_argv = agent_.record()["argv"].dump();
  // Unlike plans and analyses, a fix may run commands.
  EXPECT_NE(fix_argv.find("Bash"), std::string::npos) << fix_argv;

  stop_job(*ws);
  ASSERT_TRUE(qvtest::eventually([&] { return slot_free(); }));
  // The run returned the text it had ("已修复按钮") after the kill; nothing of it was stored.
  std::this_thread::sleep_for(300ms);
  // The status is back to what it was before the job, and neither field of a finished fix is
  // there.
  ojson stored = report(id);
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_FALSE(stored.contains("fix_description"));
  EXPECT_FALSE(stored.contains("fixed_at"));
}

// Normally the next pending report follows on its own; a stop must end that chain and not just the
// current job.
TEST_F(UatSocketTest, StopDuringAnAnalysisPutsTheReportBackAndStartsNoNextOne) {
  // The description picks the hanging scenario through the prompt. The second report has none, so
  // it would be answered at once if it were ever started.
  const std::string stuck = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}, {"user_description", "卡住"}});
  const std::string next = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}});
  auto ws = connect();
  ws->send_text(ojson{{"action", "analyze_error"}, {"error_id", stuck}}.dump());
  EXPECT_EQ(until(*ws, "log").back()["data"], "正在看代码");
  EXPECT_EQ(report(stuck)["status"], "analyzing");
  // Asked while the job runs: ignored, no answer.
  ws->send_text(R"({"action": "generate_plan"})");
  stop_job(*ws);
  // Gives a wrongly started next job the time to show itself before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(report(stuck)["status"], "pending");
  // The failure is stored as a plain text where a good analysis is an object, while the status
  // returns to "pending" so that the report can be analysed again.
  EXPECT_EQ(report(stuck)["ai_analysis"], "分析失败: 任务已被用户取消");
  EXPECT_FALSE(report(next).contains("ai_analysis"));
  // The request sent during the run was dropped, not kept for later: otherwise a plan would be
  // here by now.
  EXPECT_FALSE(uat_data::load_acceptance_plan(p_.dir()));
  EXPECT_TRUE(slot_free());
}

// The question is whether this very job holds the slot, not whether the slot is taken. A thread
// that outlives its job would otherwise write under the name of its successor.
TEST_F(UatSocketTest, AJobMayWriteOnlyWhileItHoldsItsSlot) {
  CliJob first = cli_task_manager().create_runner("p1", UAT_SLOT);
  ASSERT_TRUE(first);
  EXPECT_TRUE(uat_job_may_write(first));
  cli_task_manager().cleanup_task(first);
  CliJob second = cli_task_manager().create_runner("p1", UAT_SLOT);
  ASSERT_TRUE(second);
  EXPECT_FALSE(uat_job_may_write(first));  // replaced: its late thread stores nothing
  EXPECT_TRUE(uat_job_may_write(second));
  // Cancelling is a coroutine and has to run on the server's loop; the handle `second` stays valid
  // here but has lost its right to write.
  ASSERT_TRUE(qvtest::run_on_server_loop([]() -> http::Task<void> { co_await cli_task_manager().cancel_task("p1", UAT_SLOT); }));
  EXPECT_FALSE(uat_job_may_write(second));  // stopped
  // An empty handle owns no slot and may not write.
  EXPECT_FALSE(uat_job_may_write(CliJob()));
}

// Besides the statuses this fixes the order of the checks. No plan exists here, yet an unknown
// action and an empty step list give 400, so the input is looked at before the plan.
TEST_F(UatSocketTest, RefusedInputs) {
  // In "fixing" and not "analyzed", so the fix route must refuse it.
  const std::string pending = uat_data::save_error_report(p_.dir(), ojson{{"step_id", "S"}, {"status", "fixing"}});
  struct Case {
    const char* method;
    std::string path;
    ojson body;
    int status;
    // Null means that only the status is compared, as for the 422 answers.
    ojson detail;
    std::string project = "p1";
  };
  const std::vector<Case> cases = {
      {"GET", "/status", nullptr, 404, "项目不存在", "p404"},
      {"POST", "/errors", {{"step_id", "S"}}, 404, "项目不存在", "p404"},
      {"GET", "/plan", nullptr, 404, "验收计划不存在"},
      {"POST", "/steps/batch", {{"step_ids", {"A"}}, {"action", "skip"}}, 400, "action 必须是 pass/fail/reset"},
      {"POST", "/steps/batch", {{"step_ids", ojson::array()}, {"action", "pass"}}, 400, "step_ids 不能为空"},
      {"POST", "/steps/batch", {{"step_ids", {"A"}}, {"action", "pass"}}, 404, "验收计划不存在"},
      {"POST", "/steps/STEP_1", {{"passed", true}}, 404, "验收计划不存在"},
      {"POST", "/steps/STEP_1", {{"notes", "x"}}, 422, nullptr},
      {"POST", "/errors", {{"description", "no step"}}, 422, nullptr},
      {"POST", "/errors/ERR_404/create-fix-task", nullptr, 404, "错误 ERR_404 不存在"},
      {"POST", "/errors/" + pending + "/create-fix-task", nullptr, 400, "错误状态为 fixing，只有 analyzed 状态可以创建修复任务"},
      {"POST", "/errors/%2E%2E/screenshot", nullptr, 400, "非法错误 ID"},
  };
  // The encoded dots decode to "..", which would lead out of the screenshot directory as part of a
  // path; the id is refused although no file was sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = call(c.method, c.path, c.body, c.project);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (!c.detail.is_null()) EXPECT_EQ(a.body["detail"], c.detail);
  }
  // Sent as image/png, but the name ends in .bmp, and that decides.
  EXPECT_EQ(upload(pending, "shot.bmp", "B").body["detail"], "不支持的截图类型");
  // One byte over the limit, the smallest size that must be refused.
  EXPECT_EQ(upload(pending, "big.png", std::string(UAT_SCREENSHOT_MAX_BYTES + 1, 'x')).status, 413);
  // Neither refused upload may leave a file. The directory may not exist at all, and the check for
  // that comes first so that a missing one is not listed.
  EXPECT_FALSE(fs::exists(uat_data::screenshots_dir(p_.dir()).resolved()) && qvtest::entries_in(uat_data::screenshots_dir(p_.dir()).resolved()) > 0);

  // An unknown project cannot be refused with a status once the socket is open, so the reason
  // comes as an "error" message.
  auto ws = connect("p404");
  EXPECT_EQ(until(*ws, "error").back()["data"], "项目不存在");
}

}  // namespace
}  // namespace quorvanel
