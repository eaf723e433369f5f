// The issue routes over a real server with the engine's hooks recorded: filing (one, batch,
// batch with duplicates), the checked fields, the chat operations and their window binding,
// trigger-fix and the states it refuses, won't fix / mark fixed / delete guards, cancel-fix,
// stop-fix, the list repair, and the issue task routes (counts, validation, manual accept,
// generate-plan), with a damaged task list never replaced.
#include "backend/issues/fixes/issue_routes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/process_object.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/server_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using task_lists::TaskList;
using namespace std::chrono_literals;

// Drives the routes over HTTP from the test thread while issues and tasks are prepared and checked
// straight in the stores under p_. The hooks only record what the routes ask of the engine, so no
// fix is ever run and a task changes state only when a test or a route changes it.
class IssueRoutesTest : public ::testing::Test {
 protected:
  IssueRoutesTest() {
    // Only "p1" is registered, with the fixture's directory as its path. Another id is therefore
    // an unknown project to the routes.
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}});
    // The engine's stand-in, in place of the one start-up wires.
    server_ = std::make_unique<qvtest::ShippedServer>();
    make_process_object<IssueEngineHooks>(IssueEngineHooks{
        .resume_bug_fix = [this](std::string project_id, fs::path) -> http::Task<void> {
          // Counting is all that happens here. Tests wait for the counter, because a route may
          // answer before this hook has run.
          resumed_ += 1;
          (void)project_id;
          co_return;
        },
        .emit = [this](const std::string&, const ojson& event) {
          // Events arrive from the server's side while the test thread reads the same vector, so
          // both go through mu_.
          std::lock_guard lock(mu_);
          events_.push_back(event);
        },
        .add_requirement = {},
        .issue_chat_turn_running = [this](const std::string&) { return chat_turn_.load(); }});
  }

  struct Answer {
    int status;
    ojson body;
  };
  // Sends one request and returns status and body without judging them. A null body is sent as an
  // empty one, not as the text "null".
  Answer call(const std::string& method, const std::string& path, const ojson& body = nullptr,
              const std::string& project = "p1") {
    auto r = qvtest::http_request(server_->port(), method, "/api/issues/" + project + path,
                                  {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump());
    // An empty answer becomes null. Parsing runs with exceptions off, so text that is no JSON
    // gives a discarded value and the status can still be reported.
    return {r.status, r.body.empty() ? ojson(nullptr) : ojson::parse(r.body, nullptr, false)};
  }
  // For calls that must succeed. The check is not fatal: a wrong status is reported with its body
  // and the test goes on with whatever came back.
  ojson ok(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.dump();
    return a.body;
  }
  // For calls that must be turned down: both the status and the exact detail text count, since
  // clients are shown that text. A missing detail compares as null and fails.
  void refused(const std::string& method, const std::string& path, const ojson& body, int status,
               const std::string& detail) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body.dump();
    EXPECT_EQ(a.body.value("detail", ojson()), detail) << method << " " << path;
  }
  // Files an issue through the store, not through a route, so it sends no event and skips the
  // route's field checks. That lets a test put an issue straight into a state such as "executing",
  // which is set by a second write after the creation.
  std::string add(const ojson& fields = ojson::object(), const std::string& title = "问题") {
    NewIssue issue;
    issue.source = "manual";
    issue.title = title;
    issue.description = "描述";
    std::string id = create_issue(p_.dir(), issue)["id"];
    if (!fields.empty()) update_issue(p_.dir(), id, fields);
    return id;
  }
  // Reads the stored record, not a route's answer. The id must exist, because the optional is
  // dereferenced unchecked.
  ojson issue(const std::string& id) { return *get_issue(p_.dir(), id); }
  // Returns a copy taken under the lock, so a caller can index it while further events arrive.
  std::vector<ojson> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Sets `updated_at` of an issue that many seconds in the past.
  void age(const std::string& id, int seconds) {
    // The time is written in the store's own text form, taken from the real clock, since the
    // routes measure age against the present.
    const std::string when = utc_iso_micros_offset(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
    // Edits the stored record in place and touches nothing but updated_at. Call it after the last
    // update_issue on the same issue, so that the old time is what stays.
    modify_issues(p_.dir(), [&](ojson& data) {
      for (auto& r : data["reports"])
        if (r["id"] == id) r["updated_at"] = when;
    });
  }
  // The path is needed to check that the list was not created, or that a damaged one kept its
  // bytes.
  fs::path task_file() { return task_lists::list_path(p_.dir(), TaskList::issue); }

  qvtest::ProjectFixture p_;
  std::unique_ptr<qvtest::ShippedServer> server_;
  // Guards events_ only; the counter and the chat flag are atomics.
  std::mutex mu_;
  std::vector<ojson> events_;
  std::atomic<int> resumed_{0};
  // The answer of issue_chat_turn_running. Setting it makes the routes believe that an issue chat
  // turn is under way.
  std::atomic<bool> chat_turn_{false};
};

TEST_F(IssueRoutesTest, FilingChecksItsFieldsAndSendsEventsOnlyForBatches) {
  ojson manual = ok("POST", "/issues", {{"title", "手动"}, {"description", "d"}})["issue"];
  EXPECT_EQ(manual["status"], "pending");
  // The source decides the first status: an issue from a verification starts as "analyzed", a
  // manual one as "pending". The stored record is read too, so the answer cannot merely claim it.
  ojson verified = ok("POST", "/issues", {{"title", "验证"}, {"description", "d"}, {"source", "verification"}})["issue"];
  EXPECT_EQ(verified["status"], "analyzed");
  EXPECT_EQ(issue(verified["id"])["status"], "analyzed");
  // A deferred issue needs a time with a zone; an explicit offset such as +08:00 will do.
  ojson deferred = ok("POST", "/issues", {{"title", "延迟"}, {"description", "d"}, {"fix_mode", "deferred"},
                                          {"scheduled_at", "2026-01-02T03:04:05+08:00"}})["issue"];
  EXPECT_EQ(deferred["fix_mode"], "deferred");
  // Three issues have been filed one at a time by now, and none of them sent an event.
  EXPECT_TRUE(events().empty());
  ojson manual_ones = ok("GET", "/issues?source=manual");
  // The deferred issue named no source and counts as manual, which makes two. The newer of them
  // comes first.
  ASSERT_EQ(manual_ones["total"], 2);
  EXPECT_EQ(manual_ones["issues"][0]["id"], deferred["id"]) << "newest first";
  // Filters combine, and an issue filed without a category is found under "other".
  EXPECT_EQ(ok("GET", "/issues?source=verification&category=other")["total"], 1);
  EXPECT_EQ(ok("GET", "/issues?category=ui")["total"], 0);

  // Valid by itself. A row adds only the fields that spoil it, so the refusal can have no other
  // cause.
  const ojson base = {{"title", "t"}, {"description", "d"}};
  struct Case {
    ojson extra;
    std::string detail;
  };
  const std::vector<Case> refusals = {
      {{{"fix_mode", "later"}}, "fix_mode 必须是 immediate 或 deferred"},
      {{{"fix_mode", "deferred"}}, "延迟修复模式需要提供 scheduled_at"},
      {{{"fix_mode", "deferred"}, {"scheduled_at", "2026-01-02T03:04:05"}},
       "scheduled_at 必须是带时区的 ISO 8601 时间: 2026-01-02T03:04:05"},
      {{{"fix_mode", "deferred"}, {"scheduled_at", "tomorrow"}}, "scheduled_at 必须是带时区的 ISO 8601 时间: tomorrow"},
  };
  for (const auto& c : refusals) {
    // A fresh copy per row keeps one row's fields from leaking into the next.
    ojson body = base;
    body.update(c.extra);
    refused("POST", "/issues", body, 400, c.detail);
  }
  // A missing required field answers 422, whereas a field with a wrong value answered 400 above.
  EXPECT_EQ(call("POST", "/issues", {{"title", "t"}}).status, 422);
  Answer unknown = call("GET", "/issues", nullptr, "nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "项目不存在");
  EXPECT_EQ(call("GET", "/issues", nullptr, "..").status, 400) << "no plain project id";

  // The two codes differ only in case. They count as the same issue, so the second entry is a
  // duplicate inside its own batch although its title and description differ.
  const ojson items = {{"issues", {{{"title", "构建失败"}, {"description", "npm   build 失败"}, {"issue_code", "BUILD-1"}},
                                   {{"title", "重复"}, {"description", "另一个"}, {"issue_code", "build-1"}}}}};
  ojson batch = ok("POST", "/issues/batch", items);
  ASSERT_EQ(batch["total"], 1);
  EXPECT_EQ(batch["issues"][0]["status"], "analyzed");
  // The comparison ignores case, but the code is stored as it was sent.
  EXPECT_EQ(batch["issues"][0]["context"]["issue_code"], "BUILD-1");
  // The same two entries again: now both match the issue already on file, so nothing is created
  // and two duplicates are reported.
  ojson report = ok("POST", "/issues/batch-with-report", items);
  EXPECT_EQ(report["total_created"], 0);
  ASSERT_EQ(report["total_duplicates"], 2);
  EXPECT_EQ(report["duplicates"][0]["existing_issue_id"], batch["issues"][0]["id"]);
  // One event for two batch calls: the first created one issue, the second created none.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (ojson{{"type", "issue_update"},
                                {"data", {{"issue_id", batch["issues"][0]["id"]}, {"status", "analyzed"}, {"title", "构建失败"}}}}));
}

// A PATCH changes only the fields it names, and null does not mean the same for each of them.
TEST_F(IssueRoutesTest, UpdateTakesTheSentFieldsAndChecksThem) {
  const std::string id = add({{"previous_status", "analyzed"}, {"fix_suggestion", "旧"}});
  // A null previous_status is stored and clears the field. A null fix_suggestion is taken out of
  // the request, so the old text remains.
  ojson updated = ok("PATCH", "/issues/" + id, {{"previous_status", nullptr}, {"fix_suggestion", nullptr}})["issue"];
  EXPECT_TRUE(updated["previous_status"].is_null());
  EXPECT_EQ(updated["fix_suggestion"], "旧") << "a null suggestion is dropped, not stored";
  ok("PATCH", "/issues/" + id, {{"status", "queued_for_fix"}, {"fix_mode", "deferred"}, {"scheduled_at", "2026-01-02T00:00:00Z"}});
  EXPECT_EQ(issue(id)["status"], "queued_for_fix");
  refused("PATCH", "/issues/" + id, ojson::object(), 400, "没有需要更新的字段");
  // Once the null suggestion is dropped nothing is left to write, so this gives the same refusal
  // as an empty object.
  refused("PATCH", "/issues/" + id, {{"fix_suggestion", nullptr}}, 400, "没有需要更新的字段");
  refused("PATCH", "/issues/" + id, {{"status", "done"}}, 400, "未知 issue 状态: done");
  refused("PATCH", "/issues/" + id, {{"fix_mode", "soon"}}, 400, "fix_mode 必须是 immediate 或 deferred");
  // A bare date is refused as well, since it carries no zone.
  refused("PATCH", "/issues/" + id, {{"scheduled_at", "2026-01-02"}}, 400, "scheduled_at 必须是带时区的 ISO 8601 时间: 2026-01-02");
  refused("PATCH", "/issues/issue_nope", {{"status", "fixed"}}, 404, "Issue issue_nope 不存在");
  refused("GET", "/issues/issue_nope", nullptr, 404, "Issue issue_nope 不存在");
  // The refused requests left the status from the accepted PATCH in place.
  EXPECT_EQ(issue(id)["status"], "queued_for_fix");
}

// A start binds an issue to a chat window and remembers the status it came from. A later operation
// that names a window acts only if the issue is bound to that one.
TEST_F(IssueRoutesTest, ChatOperationsBindAndReleaseTheirWindow) {
  const std::string a = add({{"status", "analyzed"}}), b = add({{"status", "pending"}});
  // The unknown id in the middle is skipped and does not fail the request, so two of the three are
  // counted.
  ojson started = ok("POST", "/issues/chat-operation",
                     {{"issue_ids", {a, "issue_nope", b}}, {"window_id", "w1"}, {"message_id", "m1"}, {"action", "execute_start"}});
  EXPECT_EQ(started["total"], 2);
  EXPECT_EQ(issue(a)["status"], "executing");
  EXPECT_EQ(issue(a)["previous_status"], "analyzed");
  EXPECT_EQ(issue(a)["active_chat_window_id"], "w1");
  EXPECT_EQ(issue(a)["active_chat_action"], "execute");
  EXPECT_EQ(issue(a)["active_message_id"], "m1");
  // Started again: the old previous status stays.
  ok("POST", "/issues/chat-operation", {{"issue_ids", {a}}, {"window_id", "w1"}, {"action", "execute_start"}});
  // Had the second start recorded the current status, this would read "executing" and a later
  // fallback would lead nowhere.
  EXPECT_EQ(issue(a)["previous_status"], "analyzed");

  // The issue is bound to w1. An operation for w2 still answers 200, but it counts nothing and
  // changes nothing.
  ojson other = ok("POST", "/issues/chat-operation", {{"issue_ids", {a}}, {"window_id", "w2"}, {"action", "analysis_complete"}});
  EXPECT_EQ(other["total"], 0);
  EXPECT_EQ(issue(a)["status"], "executing");
  // Without a window_id the binding is not compared. Completing the operation also releases the
  // window and the message.
  ok("POST", "/issues/chat-operation", {{"issue_ids", {a}}, {"action", "analysis_complete"}});
  EXPECT_EQ(issue(a)["status"], "analyzed");
  EXPECT_TRUE(issue(a)["active_chat_window_id"].is_null());
  EXPECT_TRUE(issue(a)["active_message_id"].is_null());
  // Cancelling returns the issue to the status it had before the start.
  ok("POST", "/issues/chat-operation", {{"issue_ids", {b}}, {"window_id", "w1"}, {"action", "cancel"}});
  EXPECT_EQ(issue(b)["status"], "pending");

  // The action is checked before the ids: an unknown action with an empty list is reported as an
  // unknown action, and only a known one gets as far as the complaint about the ids.
  refused("POST", "/issues/chat-operation", {{"issue_ids", ojson::array()}, {"action", "explode"}}, 400, "未知 Issue 聊天操作: explode");
  refused("POST", "/issues/chat-operation", {{"issue_ids", ojson::array()}, {"action", "cancel"}}, 400, "issue_ids 不能为空");
  // Two from the first start, one from the repeated start, none from the foreign window, one from
  // the completion and one from the cancel.
  EXPECT_EQ(events().size(), 5u);
  EXPECT_EQ(events()[0]["data"]["status"], "executing");
}

// A trigger either refuses, answers that the issue is already in hand, or writes a task, sets the
// issue to "executing" and wakes the engine. The task list shows which of the three happened.
TEST_F(IssueRoutesTest, TriggerFixRoutesOnlyWhatMayBeFixed) {
  struct Case {
    const char* name;
    ojson fields;
    int status;
    std::string detail;
  };
  // The second row has an ai_analysis, but one of type "error", which counts as no analysis. The
  // cancelled row has neither an analysis nor a suggestion.
  const std::vector<Case> refusals = {
      {"pending", {{"status", "pending"}}, 400, "当前状态 pending 不允许触发修复"},
      {"failed analysis", {{"status", "failed"}, {"ai_analysis", {{"type", "error"}}}}, 400, "缺少分析结果或修复建议，无法触发修复"},
      {"cancelled bare", {{"status", "cancelled"}}, 400, "缺少分析结果或修复建议，无法触发修复"},
  };
  for (const auto& c : refusals) refused("POST", "/issues/" + add(c.fields) + "/trigger-fix", nullptr, c.status, c.detail);
  // A refusal must not even create the file.
  EXPECT_FALSE(fs::exists(task_file()));

  // Already executing: queued, nothing written.
  const std::string busy = add({{"status", "executing"}});
  // This answer carries no route and no task_id, which tells it apart from a trigger that wrote a
  // task.
  EXPECT_EQ(ok("POST", "/issues/" + busy + "/trigger-fix"), (ojson{{"ok", true}, {"queued", true}, {"status", "executing"}}));
  EXPECT_FALSE(fs::exists(task_file()));

  // A "wontfix" issue may be triggered without an analysis or a suggestion, unlike the cancelled
  // one above.
  const std::string id = add({{"status", "wontfix"}}, "按钮");
  ojson answer = ok("POST", "/issues/" + id + "/trigger-fix");
  // The task takes the issue's own id, and feature_id then links the issue back to it.
  EXPECT_EQ(answer, (ojson{{"ok", true}, {"queued", true}, {"route", "execute_now"}, {"task_id", id}, {"status", "executing"}}));
  EXPECT_EQ(issue(id)["status"], "executing");
  EXPECT_EQ(issue(id)["feature_id"], id);
  ASSERT_EQ(task_lists::load_list(p_.dir(), TaskList::issue).size(), 1u);
  // The engine is woken and the events are sent independently of the answer, so both are waited
  // for.
  ASSERT_TRUE(qvtest::wait_until([&] { return resumed_.load() == 1; }, 10s));
  ASSERT_TRUE(qvtest::wait_until([&] { return events().size() >= 3; }, 10s));
  EXPECT_EQ(events()[0], (ojson{{"type", "issue_update"}, {"data", {{"issue_id", id}, {"status", "executing"}, {"title", "按钮"}}}}));
  EXPECT_EQ(events()[2]["type"], "harness_event");
  EXPECT_EQ(events()[2]["data"]["message"], "[harness] Issue 修复队列已启动");

  // The engine works on its task: a second trigger after a failure answers queued, the task stays.
  task_lists::modify_list(p_.dir(), TaskList::issue, [](ojson& t) {
    t[0]["status"] = "in_progress";
    return true;
  });
  // The suggestion gets the failed issue past the check for an analysis. What keeps this trigger
  // from writing is then the task in progress alone.
  update_issue(p_.dir(), id, {{"status", "failed"}, {"fix_suggestion", "重试"}});
  EXPECT_EQ(ok("POST", "/issues/" + id + "/trigger-fix"), (ojson{{"ok", true}, {"queued", true}, {"status", "failed"}}));
  EXPECT_EQ(task_lists::load_list(p_.dir(), TaskList::issue)[0]["status"], "in_progress");

  // A damaged task list: 500, the file and the issue as they were.
  p_.write(".kelvory/issue-task-list.json", "{not json");
  const std::string other = add({{"status", "analyzed"}});
  Answer damaged = call("POST", "/issues/" + other + "/trigger-fix");
  EXPECT_EQ(damaged.status, 500) << damaged.body.dump();
  // The damaged bytes stay for someone to repair; replacing them with a new list would lose the
  // tasks they held.
  EXPECT_EQ(qvtest::read_file(task_file()), "{not json");
  // The issue does not move to "executing" when its task could not be written. Otherwise it would
  // wait for a task that does not exist.
  EXPECT_EQ(issue(other)["status"], "analyzed");
}

// Follows issues through the ways out of a fix. What is allowed depends on the current status, so
// the order of the calls matters: the same DELETE is refused before mark-fixed and accepted after
// it.
TEST_F(IssueRoutesTest, ClosingCancellingStoppingAndDeletingFollowTheStatusFlow) {
  const std::string busy = add({{"status", "queued_for_fix"}});
  refused("POST", "/issues/" + busy + "/wontfix", nullptr, 400, "修复中或排队中的 issue 不能标记为不修复");
  refused("POST", "/issues/" + busy + "/mark-fixed", nullptr, 400, "修复中或排队中的 issue 不能手动标记已修复");
  refused("DELETE", "/issues/" + busy, nullptr, 400, "状态为 queued_for_fix 的 issue 不允许删除");
  // Bound to a window and a message, so that closing it can show which of the two is released.
  const std::string done = add({{"status", "awaiting_verification"}, {"active_chat_window_id", "w"}, {"active_message_id", "m"}});
  refused("DELETE", "/issues/" + done, nullptr, 400, "状态为 awaiting_verification 的 issue 不允许删除");
  ok("POST", "/issues/" + done + "/mark-fixed");
  EXPECT_EQ(issue(done)["status"], "fixed");
  EXPECT_TRUE(issue(done)["active_chat_window_id"].is_null());
  // Marking as fixed clears the window but keeps the message id, whereas a completed chat
  // operation cleared both.
  EXPECT_EQ(issue(done)["active_message_id"], "m");
  ok("DELETE", "/issues/" + done);
  EXPECT_FALSE(get_issue(p_.dir(), done).has_value());
  const std::string closed = add({{"status", "analyzed"}});
  ok("POST", "/issues/" + closed + "/wontfix");
  EXPECT_EQ(issue(closed)["status"], "wontfix");

  // Cancel-fix: the issue's tasks go (a shared one keeps its other issue), it falls back.
  const std::string a = add({{"status", "executing"}, {"plan_id", "plan-1"}}), b = add({{"status", "executing"}});
  // One task belongs to the first issue alone, the other is shared by both. Cancelling the first
  // issue must remove the former and only shorten the latter.
  task_lists::save_list(p_.dir(), TaskList::issue,
                        ojson::array({{{"id", a}, {"issue_id", a}, {"issue_ids", {a}}},
                                      {{"id", "both"}, {"issue_id", ""}, {"issue_ids", {a, b}}}}));
  refused("POST", "/issues/" + closed + "/cancel-fix", nullptr, 400, "只能取消排队中或执行中的 issue，当前状态: wontfix");
  ok("POST", "/issues/" + a + "/cancel-fix");
  // An issue with a plan_id falls back to "plan_ready", because the plan is still usable.
  EXPECT_EQ(issue(a)["status"], "plan_ready");
  ojson left = task_lists::load_list(p_.dir(), TaskList::issue);
  // The shared task survives with the second issue as its only one.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["issue_ids"], ojson::array({b}));
  // Its task running: refused, nothing changed.
  task_lists::modify_list(p_.dir(), TaskList::issue, [](ojson& t) {
    t[0]["status"] = "in_progress";
    return true;
  });
  // A running task answers 409, not the 400 of a wrong status: the issue could be cancelled, only
  // not at this moment.
  EXPECT_EQ(call("POST", "/issues/" + b + "/cancel-fix").status, 409);
  EXPECT_EQ(issue(b)["status"], "executing");

  // Stop-fix: every busy issue falls back, one event each.
  clear_events();
  // Gives the queued issue a status to return to. The other busy issue has neither a previous
  // status nor a plan, and so ends as "pending".
  update_issue(p_.dir(), busy, {{"previous_status", "analyzed"}});
  ok("POST", "/stop-fix");
  EXPECT_EQ(issue(busy)["status"], "analyzed");
  EXPECT_EQ(issue(b)["status"], "pending");
  // The remembered status is used up by the fallback, so a later one cannot pick up an outdated
  // value.
  EXPECT_TRUE(issue(busy)["previous_status"].is_null());
  // Only the two busy issues changed. The "plan_ready" and "wontfix" ones were left alone and sent
  // nothing.
  EXPECT_EQ(events().size(), 2u);
}

// Reading the list also repairs issues that claim to be in work although nothing works on them.
// The decision depends on the status, the age of the last update and whether something is running.
TEST_F(IssueRoutesTest, TheListRepairsStaleStatesInOneWrite) {
  // One row is one issue with two expected outcomes, so the same starting state is judged once
  // idle and once busy.
  struct Case {
    const char* name;
    ojson fields;
    int age_seconds;
    const char* after_idle;     // no fix running, no chat turn
    const char* after_running;  // the "dev-bug-fix" slot... and an issue chat turn
  };
  // Ages of 5 and 10 seconds count as fresh, 300 as stale. A stale issue returns to its previous
  // status, to "plan_ready" if it has a plan, or to "analyzed" if it has an analysis. "fixing"
  // without a task that names the issue is reset in both passes, and "queued_for_fix" is never
  // touched.
  const std::vector<Case> cases = {
      {"young execute", {{"status", "executing"}, {"active_chat_action", "execute"}}, 10, "executing", "executing"},
      {"old execute with plan", {{"status", "executing"}, {"active_chat_action", "execute"}, {"plan_id", "p"}}, 300, "plan_ready", "executing"},
      {"old analyzing", {{"status", "analyzing"}, {"previous_status", "plan_ready"}}, 300, "plan_ready", "analyzing"},
      {"young analyzing", {{"status", "analyzing"}}, 5, "analyzing", "analyzing"},
      {"old planning with analysis", {{"status", "planning"}, {"ai_analysis", {{"root_cause", "x"}}}}, 300, "analyzed", "planning"},
      {"fixing not anchored", {{"status", "fixing"}}, 300, "pending", "pending"},
      {"queued", {{"status", "queued_for_fix"}}, 300, "queued_for_fix", "queued_for_fix"},
  };
  // Files every row, ages it, and lets a single list request do the repair for all of them
  // together.
  auto run = [&](bool running) {
    std::vector<std::string> ids;
    for (const auto& c : cases) {
      ids.push_back(add(c.fields, c.name));
      // Ageing comes after the issue is complete, so that its old time is what the request finds.
      age(ids.back(), c.age_seconds);
    }
    // The busy pass differs from the idle one in this flag alone.
    chat_turn_ = running;
    EXPECT_EQ(ok("GET", "/issues")["total"], static_cast<int>(ids.size()));
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(issue(ids[i])["status"], running ? cases[i].after_running : cases[i].after_idle)
          << cases[i].name << (running ? " (running)" : " (idle)");
    // Empties the store, so the second pass again counts exactly its own seven issues.
    modify_issues(p_.dir(), [](ojson& data) { data["reports"] = ojson::array(); });
  };
  run(false);
  run(true);
  chat_turn_ = false;

  // An anchored fixing issue survives while a fix runs; nothing to repair writes nothing.
  const std::string anchored = add({{"status", "fixing"}});
  age(anchored, 300);
  // The task names the issue in issue_ids, which anchors it. Without this entry the issue would be
  // reset to "pending" as in the table.
  task_lists::save_list(p_.dir(), TaskList::issue, ojson::array({{{"id", "t"}, {"issue_ids", {anchored}}, {"status", "pending"}}}));
  chat_turn_ = true;
  // The inode is compared, not the content: a write that swaps in a new file gives it another
  // inode even if the text is the same.
  struct stat before {};
  ::stat((p_.dir() / ".kelvory/issue-reports.json").c_str(), &before);
  ok("GET", "/issues");
  struct stat after {};
  ::stat((p_.dir() / ".kelvory/issue-reports.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "no repair, no write";
  EXPECT_EQ(issue(anchored)["status"], "fixing");
  EXPECT_EQ(ok("GET", "/issues?status=fixing")["total"], 1);
  EXPECT_EQ(ok("GET", "/issues?status=pending")["total"], 0);
}

// Walks one finished task through validation and acceptance, then plans the other issue. The steps
// build on each other, because the enqueued task and the changed validation_plan stay in the list.
TEST_F(IssueRoutesTest, IssueTaskRoutesCountValidateAcceptAndPlan) {
  const std::string a = add({{"status", "awaiting_verification"}}, "登录"), b = add({}, "导出");
  // A passed task whose validation was skipped, a cancelled one, and one that is itself a
  // validation, marked by validation_for.
  task_lists::save_list(p_.dir(), TaskList::issue,
                        ojson::array({{{"id", a}, {"issue_id", a}, {"issue_ids", {a}}, {"description", "修登录"},
                                       {"status", "completed"}, {"passes", true}, {"validation_plan", {{"required", false}, {"status", "skipped"}}}},
                                      {{"id", "c"}, {"issue_ids", {"x"}}, {"status", "cancelled"}},
                                      {{"id", "v"}, {"issue_ids", {b}}, {"validation_for", {"z"}}, {"status", "pending"}}}));
  ojson listed = ok("GET", "/issue-tasks");
  // The cancelled task counts in the total but not as active: three against two.
  EXPECT_EQ(listed["total"], 3);
  EXPECT_EQ(listed["active_total"], 2);
  EXPECT_EQ(listed["completed"], 1);

  // Only the first issue gets a validation task. The second is covered just by a task that is a
  // validation already, and a validation is not validated again.
  ojson first = ok("POST", "/issue-tasks/validation/enqueue", {{"issue_ids", {a, b}}});
  ASSERT_EQ(first["total_created"], 1) << first.dump();
  EXPECT_EQ(first["created"][0]["id"], a + "_validation_1");
  EXPECT_EQ(first["created"][0]["queue"], "issue");
  EXPECT_EQ(first["updated_originals"], ojson::array({a}));
  // Asking again creates no second validation, yet the original is still reported as updated.
  ojson second = ok("POST", "/issue-tasks/validation/enqueue", {{"issue_ids", {a}}});
  EXPECT_EQ(second["total_created"], 0);
  EXPECT_EQ(second["updated_originals"], ojson::array({a}));
  ojson tasks = task_lists::load_list(p_.dir(), TaskList::issue);
  // Three tasks plus the one created: the repeated request added nothing.
  EXPECT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0]["validation_plan"]["status"], "queued");

  // Accepting an issue that is already "fixed" succeeds again and adds another piece of evidence,
  // which makes two after both rounds. The unknown id is left out of the answer.
  for (int round = 0; round < 2; ++round) {
    ojson accepted = ok("POST", "/issue-tasks/validation/manual-accept", {{"issue_ids", {a, "issue_nope"}}});
    EXPECT_EQ(accepted["accepted"], ojson::array({a}));
    EXPECT_EQ(issue(a)["status"], "fixed");
    std::this_thread::sleep_for(5ms);
  }
  const ojson plan = task_lists::load_list(p_.dir(), TaskList::issue)[0]["validation_plan"];
  EXPECT_EQ(plan["status"], "manual_accepted");
  EXPECT_EQ(plan["evidence"].size(), 2u);
  EXPECT_EQ(plan["evidence"][0]["type"], "manual");

  // The plan is built from the issue that was found, while source_ref keeps both ids as they were
  // sent.
  ojson created = ok("POST", "/generate-plan", {{"issue_ids", {b, "issue_nope"}}});
  EXPECT_EQ(created["title"], "[Issue 修复] 导出");
  EXPECT_EQ(created["status"], "draft");
  EXPECT_EQ(created["source"], "issue");
  EXPECT_EQ(created["source_ref"], b + ",issue_nope");
  EXPECT_EQ(created["steps"][0]["title"], "修复 issue " + b + "：导出");
  // The link runs both ways: the issue stores the plan's id, and the plan itself can be read back
  // from its store.
  EXPECT_EQ(issue(b)["plan_id"], created["plan_id"]);
  EXPECT_TRUE(get_plan(p_.dir(), created["plan_id"]).has_value());
  refused("POST", "/generate-plan", {{"issue_ids", ojson::array()}}, 400, "未找到有效的 issues");

  // A damaged list: the answers read it as empty, the writers refuse and leave it.
  p_.write(".kelvory/issue-task-list.json", "[oops");
  // Reading tolerates the damage and shows an empty list. Writing must not, since saving that
  // empty list would wipe the tasks in the file.
  EXPECT_EQ(ok("GET", "/issue-tasks")["total"], 0);
  EXPECT_EQ(call("POST", "/issue-tasks/validation/enqueue", {{"issue_ids", {a}}}).status, 500);
  EXPECT_EQ(call("POST", "/issue-tasks/validation/manual-accept", {{"issue_ids", {a}}}).status, 500);
  EXPECT_EQ(qvtest::read_file(task_file()), "[oops");

  // Resuming wakes the engine even with the damaged list in place. It is the first resume of this
  // test, so the counter reaches one.
  ok("POST", "/issue-tasks/resume");
  EXPECT_TRUE(qvtest::wait_until([&] { return resumed_.load() == 1; }, 10s));
}

}  // namespace
}  // namespace quorvanel
