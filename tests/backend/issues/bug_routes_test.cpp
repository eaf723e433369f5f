// The bug routes over a real server with the fake `claude` as the analysing agent and a
// stand-in for the engine's issue-fix run that does what the engine does with an accepted
// task: an immediate bug is analysed, becomes an issue fix, runs and ends fixed; a running
// development run is stopped only when the fix starts at once; the refusals and guards of
// trigger-fix, cancel-fix, delete and stop-fix; and deferred bugs through the bug scheduler.
#include "backend/issues/bugs/bug_routes.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/bugs/bug_scheduler.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/utils/process_object.h"
#include "tests/backend/issues/analysis_test_util.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/route_access.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using task_lists::TaskList;
using namespace std::chrono_literals;

// Serves both as the agent's reply and as the stored analysis of bugs added by hand, so
// whole-object comparisons work for either. The one-element braces after `affected_files` make a
// JSON array, which later has to match the task's file scope.
const ojson kAnswer = {{"root_cause", "未处理空输入"}, {"affected_files", {"src/form.py"}}, {"fix_suggestion", "判空"}, {"priority", "high"}};

// Each test gets its own project `p1`, fake agent and running server. Requests go in over HTTP
// from the test thread while analysis and fixes go on behind the server, so tests poll the store
// for a state instead of expecting it right after a reply.
class BugRoutesTest : public ::testing::Test {
 protected:
  BugRoutesTest() {
    qvtest::use_provider("claude", "", "sk-test");
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}});
    // The JSON is wrapped in prose on purpose: the analysis has to pick the object out of the
    // text, and what it stores must still equal `kAnswer`.
    agent_.set_scenario(issues_test::claude_answer("分析完成：" + kAnswer.dump()));
    IssueEngineHooks hooks;
    // Called from the server's side while the test thread reads the same vector, hence the lock.
    hooks.emit = [this](const std::string&, const ojson& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    };
    // What the engine's fix run does with an accepted task: the task passes, its issue
    // awaits verification.
    hooks.resume_bug_fix = [this](std::string, fs::path dir) -> http::Task<void> {
      // Counts calls of the hook, not finished fixes: it goes up even when no issue is executing
      // and the work below does nothing.
      resumed_ += 1;
      auto work = [dir] {
        // Only the first executing issue is taken. An issue still `queued_for_fix` or `fixing` is
        // not seen here and stays as it is.
        ojson executing = list_issues(dir, std::nullopt, std::string("executing"));
        if (executing.empty()) return;
        const std::string id = executing[0]["id"];
        task_lists::modify_list(dir, TaskList::issue, [&](ojson& tasks) {
          for (auto& t : tasks)
            if (task_lists::task_belongs_to_issue(t, id)) t["passes"] = true, t["status"] = "completed";
          return true;
        });
        // Comes after the tasks are marked as passed, so whoever sees the issue awaiting
        // verification also finds its tasks completed.
        update_issue(dir, id, ojson{{"status", "awaiting_verification"}});
      };
      co_await http::run_blocking(work);
    };
    // Only notes the reason. A job put into the `dev` slot by `hold_slot` keeps running after this
    // "stop", until the test lets it go.
    hooks.force_stop = [this](std::string, std::string reason) -> http::Task<void> {
      std::lock_guard lock(mu_);
      stops_.push_back(reason);
      co_return;
    };
    // The engine's stand-in, in place of the one start-up wires.
    server_ = std::make_unique<qvtest::ShippedServer>([&hooks](http::App& app) {
      qvtest::take_peer_from_header(app, "X-Test-Peer");
      // `hooks` is a local of the constructor taken by reference and is moved from here, so this
      // callback has to run once, before the constructor returns.
      make_process_object<IssueEngineHooks>(std::move(hooks));
    });
  }
  // Tells a job that still holds a slot to end, before the members, the server among them, are
  // destroyed.
  ~BugRoutesTest() override { *held_ = false; }

  struct Answer {
    int status;
    ojson body;
  };
  // `path` follows the project: "/bugs/x" becomes "/api/bugs/p1/bugs/x", while "/stop-fix" sits
  // directly under the project. A null `body` is sent as an empty one, not as the text `null`.
  Answer call(const std::string& method, const std::string& path, const ojson& body = nullptr,
              const std::string& project = "p1", qvtest::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = qvtest::http_request(server_->port(), method, "/api/bugs/" + project + path, headers,
                                  body.is_null() ? "" : body.dump());
    // Parsing without exceptions turns a reply that isn't JSON into a discarded value, so the
    // caller can still report the status. An empty reply becomes null.
    return {r.status, r.body.empty() ? ojson(nullptr) : ojson::parse(r.body, nullptr, false)};
  }
  // A wrong status is recorded as a failure but doesn't end the test; the body is returned either
  // way.
  ojson ok(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.dump();
    return a.body;
  }
  void refused(const std::string& method, const std::string& path, const ojson& body, int status,
               const std::string& detail, const std::string& project = "p1") {
    Answer a = call(method, path, body, project);
    EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body.dump();
    // The text must match exactly; a missing `detail` gives null, which equals no string. The
    // reply has to be a JSON object, since `value()` throws on other kinds.
    EXPECT_EQ(a.body.value("detail", ojson()), detail) << method << " " << path;
  }
  // A bug put straight into the store in that state.
  std::string add(const ojson& fields, const std::string& title = "缺陷") {
    // Going past the POST route starts no analysis, so the bug keeps exactly the state given in
    // `fields`; with no fields it stays `pending`.
    std::string id = create_bug_report(p_.dir(), NewBug{.title = title, .description = "描述"})["id"];
    update_bug_report(p_.dir(), id, fields);
    return id;
  }
  // Dereferences the lookup, so the bug must exist. After a delete, check `get_bug_report` itself.
  ojson bug(const std::string& id) { return *get_bug_report(p_.dir(), id); }
  std::string status(const std::string& id) { return bug(id)["status"]; }
  // The statuses sent for one bug, oldest first. Filtering by id keeps the sequences of several
  // bugs in one test apart.
  std::vector<std::string> bug_events(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e["type"] == "bug_update" && e["data"]["bug_id"] == id) out.push_back(e["data"]["status"]);
    return out;
  }
  // Occupies a task slot of `p1` so the code under test sees a development or fix run in progress.
  // The job gets its own share of the flag, which stays valid after `held_` is replaced or the
  // fixture is gone.
  void hold_slot(const std::string& slot) {
    auto held = held_;
    ASSERT_TRUE(qvtest::run_on_server_loop([slot, held]() -> http::Task<void> {
      cli_task_manager().run_background_task("p1", slot, [held](CliJob job) { return issues_test::hold_cli_slot(job, held); });
      co_return;
    }));
  }
  // Ends the held jobs and makes the fixture ready to hold slots again.
  void release_slots() {
    *held_ = false;
    // Waits for both slots, whichever was held, so that a following `hold_slot` doesn't meet the
    // old job.
    qvtest::wait_until([] { return !cli_task_manager().has_running_task("p1", "dev") &&
                                   !cli_task_manager().has_running_task("p1", "issue-fix"); }, 5s);
    // A new flag, not the old one set back to true: old jobs keep seeing false, and later ones
    // don't end at once.
    held_ = std::make_shared<std::atomic<bool>>(true);
  }
  // Waits for the fix start to put the issue in the queue behind the running fix.
  bool issue_queued(const std::string& issue_id) {
    // The issue must already exist, as the lookup is dereferenced on each poll.
    return qvtest::wait_until([&] { return get_issue(p_.dir(), issue_id)->value("status", "") == "queued_for_fix"; }, 10s);
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  // The agent and the project are declared before the server and so are destroyed after it; its
  // work needs both.
  qvtest::FakeAgent agent_;
  qvtest::ProjectFixture p_;
  std::unique_ptr<qvtest::ShippedServer> server_;
  // Guards `events_` and `stops_`, which the hooks write and the test thread reads.
  std::mutex mu_;
  std::vector<ojson> events_;
  std::vector<std::string> stops_;
  std::atomic<int> resumed_{0};
  // True means keep holding the slot, false means let go.
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(BugRoutesTest, AnImmediateBugIsAnalysedFixedAsAnIssueAndEndsFixed) {
  // Neither `source` nor `fix_mode` is given, so this also covers the defaults: `dev`, and a fix
  // right after the analysis. The returned report is still `pending` because the analysis runs
  // after the reply.
  ojson report = ok("POST", "/bugs", {{"title", "表单提交崩溃"}, {"description", "空输入时崩溃"}})["report"];
  const std::string id = report["id"];
  EXPECT_EQ(report["status"], "pending");
  EXPECT_EQ(report["source"], "dev");
  ASSERT_TRUE(qvtest::wait_until([&] { return status(id) == "fixed"; }, 30s)) << bug(id).dump();

  const ojson done = bug(id);
  EXPECT_EQ(done["ai_analysis"], kAnswer);
  const std::string issue_id = done["issue_id"];
  const ojson issue = *get_issue(p_.dir(), issue_id);
  EXPECT_EQ(issue["status"], "awaiting_verification");
  EXPECT_EQ(issue["source"], "bug");
  EXPECT_EQ(issue["context"]["bug_id"], id);
  EXPECT_EQ(issue["ai_analysis"], kAnswer);
  EXPECT_EQ(done["feature_id"], issue_id) << "the bug's task is its issue's execute-now task";
  ojson tasks = task_lists::load_list(p_.dir(), TaskList::issue);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["issue_ids"], ojson::array({issue_id}));
  // The analysis's `affected_files` become the file scope of the task's contract.
  EXPECT_EQ(tasks[0]["exec_contract"]["scope"]["files"], ojson::array({"src/form.py"}));
  EXPECT_FALSE(fs::exists(task_lists::list_path(p_.dir(), TaskList::bug))) << "no bug task nothing works on";
  EXPECT_EQ(resumed_.load(), 1);
  EXPECT_TRUE(stops().empty()) << "no development run to stop";
  // The store can show `fixed` before the last event has been recorded, so the events get a wait
  // of their own before their order is compared.
  EXPECT_TRUE(qvtest::wait_until([&] { return bug_events(id).size() == 5; }, 10s));
  EXPECT_EQ(bug_events(id), (std::vector<std::string>{"analyzing", "analyzed", "queued_for_fix", "fixing", "fixed"}));
  // The analysing agent is started with tools that read and search only; changing files is left to
  // the fix.
  EXPECT_EQ(issues_test::arg_after(issues_test::recorded_argv(agent_), "--tools"), "Read,Grep,Glob");
  refused("DELETE", "/bugs/" + id, nullptr, 400, "状态为 fixed 的 Bug 不允许删除");
}

TEST_F(BugRoutesTest, ADevelopmentRunIsStoppedOnlyWhenTheFixStartsAtOnce) {
  hold_slot("dev");
  const std::string first = ok("POST", "/bugs", {{"title", "A"}, {"description", "a"}})["report"]["id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return status(first) == "fixed"; }, 30s)) << bug(first).dump();
  EXPECT_EQ(stops(), std::vector<std::string>{"bug_fix"});
  // The hook stopped nothing, so the slot has to be freed by hand before it can be held again.
  release_slots();

  // A fix run holds the project: the bug's issue waits in the queue, nothing is stopped.
  hold_slot("dev");
  hold_slot("issue-fix");
  const std::string second = ok("POST", "/bugs", {{"title", "B"}, {"description", "b"}})["report"]["id"];
  // Two waits in this order: the issue can only be looked up once the bug carries its id, and it
  // may join the queue later still.
  ASSERT_TRUE(qvtest::wait_until([&] { return !bug(second)["issue_id"].is_null(); }, 30s));
  ASSERT_TRUE(qvtest::wait_until([&] {
    return get_issue(p_.dir(), bug(second)["issue_id"])->value("status", "") == "queued_for_fix";
  }, 10s));
  EXPECT_EQ(status(second), "queued_for_fix");
  // Both counts run over the whole test: the one stop and the one resume belong to the first bug,
  // and the second added none.
  EXPECT_EQ(stops().size(), 1u);
  EXPECT_EQ(resumed_.load(), 1);
}

TEST_F(BugRoutesTest, CreationChecksItsFieldsAndADeferredBugStaysAnalysed) {
  refused("POST", "/bugs", {{"title", "t"}, {"description", "d"}, {"fix_mode", "later"}}, 400,
          "fix_mode 必须是 immediate 或 deferred");
  refused("POST", "/bugs", {{"title", "t"}, {"description", "d"}, {"fix_mode", "deferred"}}, 400,
          "延迟修复模式需要提供 scheduled_at");
  refused("POST", "/bugs", {{"title", "t"}, {"description", "d"}}, 404, "项目不存在", "nope");
  refused("GET", "/bugs/bug_missing", nullptr, 404, "Bug bug_missing 不存在");
  const std::string id = ok("POST", "/bugs", {{"title", "慢"}, {"description", "d"}, {"source", "uat"}, {"fix_mode", "deferred"},
                                              {"scheduled_at", "2026-01-01T00:00:00Z"}, {"screenshots", {"a.png"}}})["report"]["id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return status(id) == "analyzed"; }, 30s));
  // There is no event to wait for when nothing should happen, so the test pauses to give a wrongly
  // started fix time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(id), "analyzed") << "deferred: no fix";
  EXPECT_TRUE(bug(id)["issue_id"].is_null());
  // Both filters apply together; the same bug must be absent when asked for by the other source.
  ojson listed = ok("GET", "/bugs?source=uat&status=analyzed");
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["reports"][0]["screenshots"], ojson::array({"a.png"}));
  EXPECT_EQ(ok("GET", "/bugs?source=dev")["total"], 0);
  EXPECT_EQ(ok("GET", "/bugs/" + id)["report"]["id"], id);
}

TEST_F(BugRoutesTest, TriggerCancelAndDeleteFollowTheStatusRules) {
  refused("POST", "/bugs/" + add({}) + "/trigger-fix", nullptr, 400, "当前状态 pending 不允许触发修复");
  refused("POST", "/bugs/" + add({{"status", "failed"}}) + "/trigger-fix", nullptr, 400, "当前状态 failed 不允许触发修复");
  // A cancelled bug is refused here because its stored analysis is an error; the cancelled one
  // below, with a usable analysis, is accepted.
  refused("POST", "/bugs/" + add({{"status", "cancelled"}, {"ai_analysis", {{"type", "error"}, {"error", "x"}}}}) + "/trigger-fix",
          nullptr, 400, "当前状态 cancelled 不允许触发修复");
  hold_slot("issue-fix");  // the fix stays queued while a fix run holds the project
  const std::string id = add({{"status", "cancelled"}, {"ai_analysis", kAnswer}});
  ojson queued = ok("POST", "/bugs/" + id + "/trigger-fix");
  EXPECT_EQ(queued["status"], "queued_for_fix");
  const std::string issue_id = bug(id)["issue_id"];
  EXPECT_EQ(queued["task_id"], issue_id);
  // The trigger replies before the issue has joined the queue. Without this wait, the repeat and
  // the cancel below could run ahead of it.
  ASSERT_TRUE(issue_queued(issue_id));
  // A repeated trigger is a success that changes nothing, not an error.
  EXPECT_EQ(ok("POST", "/bugs/" + id + "/trigger-fix"), (ojson{{"ok", true}, {"queued", true}, {"status", "queued_for_fix"}, {"message", "已在队列中"}}));
  refused("DELETE", "/bugs/" + id, nullptr, 400, "状态为 queued_for_fix 的 Bug 不允许删除");

  EXPECT_EQ(ok("POST", "/bugs/" + id + "/cancel-fix")["message"], "已从修复队列中移除");
  // The bug goes to `analyzed` although it was `cancelled` before the trigger, while its issue
  // does return to `cancelled`.
  EXPECT_EQ(status(id), "analyzed");
  EXPECT_TRUE(task_lists::load_list(p_.dir(), TaskList::issue).empty()) << "the issue's task is gone";
  EXPECT_EQ(get_issue(p_.dir(), issue_id)->value("status", ""), "cancelled") << "the issue is back where it was";
  refused("POST", "/bugs/" + id + "/cancel-fix", nullptr, 400, "只能取消排队中的 bug，当前状态: analyzed");

  ok("POST", "/bugs/" + id + "/trigger-fix");
  EXPECT_EQ(bug(id)["issue_id"], issue_id) << "the bug's issue is found again";
  // One task after the second trigger: the cancelled round left none behind to be doubled.
  EXPECT_EQ(task_lists::load_list(p_.dir(), TaskList::issue).size(), 1u);

  const std::string analysed = add({{"status", "analyzed"}});
  // Seeds the bug list by hand to show that deleting the report leaves that list alone.
  task_lists::save_list(p_.dir(), TaskList::bug, ojson::array({{{"id", 1}, {"bug_id", analysed}}}));
  ok("DELETE", "/bugs/" + analysed);
  EXPECT_FALSE(get_bug_report(p_.dir(), analysed));
  EXPECT_EQ(task_lists::load_list(p_.dir(), TaskList::bug).size(), 1u) << "its tasks stay";
}

TEST_F(BugRoutesTest, StopFixCancelsEveryQueuedAndFixingBug) {
  hold_slot("issue-fix");
  const std::string a = add({{"status", "analyzed"}, {"ai_analysis", kAnswer}}, "A");
  const std::string b = add({{"status", "analyzed"}, {"ai_analysis", kAnswer}}, "B");
  ok("POST", "/bugs/" + a + "/trigger-fix");
  ok("POST", "/bugs/" + b + "/trigger-fix");
  // Both starts must have finished queueing, or the stop could arrive while one is still under
  // way.
  ASSERT_TRUE(issue_queued(bug(a)["issue_id"]) && issue_queued(bug(b)["issue_id"]));
  // The control: an analysed bug with no fix requested must come through the stop unchanged.
  const std::string untouched = add({{"status", "analyzed"}});
  ok("POST", "/stop-fix");
  EXPECT_EQ(status(a), "cancelled");
  EXPECT_EQ(status(b), "cancelled");
  EXPECT_EQ(status(untouched), "analyzed");
  for (const auto& id : {a, b}) {
    EXPECT_EQ(bug_events(id).back(), "cancelled");
    // Only requires that the issue has left the queue; which status it gets is left open.
    EXPECT_NE(get_issue(p_.dir(), bug(id)["issue_id"])->value("status", ""), "queued_for_fix");
  }
  EXPECT_TRUE(task_lists::load_list(p_.dir(), TaskList::issue).empty());
}

TEST_F(BugRoutesTest, TheSchedulerHandsDueDeferredBugsToTheirIssues) {
  // The fixed clock reads 2026-03-01 12:00 UTC. So 11:00Z that day is an hour past and due, and
  // midnight of March 2 is twelve hours ahead.
  make_process_object<BugScheduler>(BugSchedulerOptions{.now = [] { return std::chrono::system_clock::from_time_t(1772366400); }});
  auto deferred = [&](const std::string& at, const std::string& title) {
    return add({{"status", "queued_for_fix"}, {"fix_mode", "deferred"}, {"scheduled_at", at}, {"ai_analysis", kAnswer}}, title);
  };
  const std::string due = deferred("2026-03-01T11:00:00Z", "到期");
  const std::string future = deferred("2026-03-02T00:00:00Z", "未到");
  // The same clock time as the due bug but without a zone: it is not taken as due.
  const std::string unzoned = deferred("2026-03-01T11:00:00", "无时区");
  // Its time is long past, yet the scheduler must leave it alone, since only deferred bugs are its
  // business.
  const std::string immediate = add({{"status", "queued_for_fix"}, {"fix_mode", "immediate"}, {"scheduled_at", "2026-01-01T00:00:00Z"}});
  std::vector<std::pair<std::string, std::string>> started;
  // Runs a single check directly on the server loop, so the test doesn't depend on a timer.
  ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> { started = co_await bug_scheduler().check_all_projects(); }));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, due);
  ASSERT_TRUE(qvtest::wait_until([&] { return status(due) == "fixing"; }, 10s)) << bug(due).dump();
  for (const auto& id : {future, unzoned, immediate}) EXPECT_EQ(status(id), "queued_for_fix");

  // No requirement addition here: a deferred task of its issue, which a fix run takes later.
  const std::string issue_id = bug(due)["issue_id"];
  EXPECT_EQ(bug(due)["feature_id"], issue_id);
  EXPECT_EQ(get_issue(p_.dir(), issue_id)->value("status", ""), "fixing");
  ojson tasks = task_lists::load_list(p_.dir(), TaskList::issue);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], issue_id);
  EXPECT_EQ(tasks[0]["steps"].size(), 5u);
  // Searches the raw events because `bug_events` returns only statuses, and the link to the issue
  // in `feature_id` is what matters here.
  EXPECT_TRUE(qvtest::wait_until([&] {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e["type"] == "bug_update" && e["data"]["bug_id"] == due && e["data"]["feature_id"] == issue_id) return true;
    return false;
  }, 10s));
  // The bug follows its issue's end.
  update_issue(p_.dir(), issue_id, {{"status", "failed"}});
  // Nothing wrote to the bug itself: only its issue was set to `failed`, and the read through the
  // route has to reflect that.
  EXPECT_EQ(ok("GET", "/bugs/" + due)["report"]["status"], "failed");
}

TEST_F(BugRoutesTest, AReadTokenMayReadButChangesNothing) {
  // Analysed and with a usable answer, so a fix could be triggered: a refusal below comes from the
  // token, not from the bug's state.
  const std::string id = add({{"status", "analyzed"}, {"ai_analysis", kAnswer}});
  // The header makes the request count as coming from another machine, where the token decides
  // what is allowed.
  const qvtest::HeaderList remote = {{"X-Test-Peer", "203.0.113.9"},
                                     {"Authorization", "Bearer " + qvtest::issue_bridge_token("t1", "read")}};
  EXPECT_EQ(call("GET", "/bugs", nullptr, "p1", remote).status, 200);
  EXPECT_EQ(call("GET", "/bugs/" + id, nullptr, "p1", remote).status, 200);
  struct Change {
    const char* method;
    std::string path;
    ojson body;
  };
  // Access is checked before the status rules: cancelling the fix of an `analyzed` bug would
  // otherwise give 400, not 403.
  for (const Change& c : {Change{"POST", "/bugs", {{"title", "t"}, {"description", "d"}}},
                          Change{"POST", "/bugs/" + id + "/trigger-fix", nullptr},
                          Change{"POST", "/bugs/" + id + "/cancel-fix", nullptr}, Change{"DELETE", "/bugs/" + id, nullptr},
                          Change{"POST", "/stop-fix", nullptr}})
    EXPECT_EQ(call(c.method, c.path, c.body, "p1", remote).status, 403) << c.method << " " << c.path;
  // A refused request must also have had no effect: no second bug was created and the first was
  // not deleted.
  EXPECT_EQ(list_bug_reports(p_.dir()).size(), 1u);
  EXPECT_EQ(status(id), "analyzed");
}

TEST_F(BugRoutesTest, AFailedAnalysisMarksTheBugFailedAndFixesNothing) {
  // Replaces the fixture's good answer before the bug is created, as creation is what starts the
  // analysis.
  agent_.set_scenario({{"steps", {{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}}}});
  // Creation still answers 200; the failure shows only later, in the bug's status.
  const std::string id = ok("POST", "/bugs", {{"title", "T"}, {"description", "d"}})["report"]["id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return status(id) == "failed"; }, 30s)) << bug(id).dump();
  // Exactly two events: `analyzed` is never announced, so nothing leads on to a fix.
  EXPECT_TRUE(qvtest::wait_until([&] { return bug_events(id).size() == 2; }, 10s));
  EXPECT_EQ(bug_events(id), (std::vector<std::string>{"analyzing", "failed"}));
  EXPECT_TRUE(bug(id)["issue_id"].is_null());
  EXPECT_EQ(resumed_.load(), 0);
  refused("POST", "/bugs/" + id + "/trigger-fix", nullptr, 400, "当前状态 failed 不允许触发修复");
}

}  // namespace
}  // namespace quorvanel
