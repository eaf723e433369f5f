/*
 * Checks how issue records, the issue task list and checkpoint data change on disk and in emitted
 * events. A typical test writes JSON under .kelvory, calls one function, then reads the file back
 * and compares it with the events the fixture's listener collected for project "p1". The
 * checkpoint tests cover URL building and URL filtering, and feed URL objects into
 * verify_checkpoint_claims, with local HTTP servers answering the probes. The last test drives a
 * complete engine run with preset gate and contract results and reads the issue records the run
 * leaves behind.
 */
#include "backend/orchestration/issue_writeback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/utf8.h"
#include "tests/backend/orchestration/engine_run_util.h"
#include "tests/fixtures/fake_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A project with an issue store, an engine and the events it emitted for the project.
class IssueWritebackTest : public ::testing::Test {
 protected:
  // The listener holds its own copy of the shared pointer rather than `this`, so the event store
  // lives at least as long as the lambda does. It is bound to "p1", which is why the tests pass
  // that id when they count events.
  IssueWritebackTest() {
    registration = engine.listener_context("p1", [seen = seen](const ordered_json& event) {
      std::lock_guard lock(seen->mu);
      seen->events.push_back(event);
    });
  }

  // Overwrites the whole report file directly, so a test can start from records in any state
  // without going through the code that creates issues.
  void issues(const std::vector<ordered_json>& reports) const {
    p.json(".kelvory/issue-reports.json", ordered_json{{"reports", reports}});
  }
  // Reads from disk on each call, so it shows what was persisted. An unknown id gives JSON null,
  // and indexing that null with a key gives null again; an is_null check alone therefore does not
  // prove that the issue exists.
  ordered_json issue(const std::string& id) const { return get_issue(p.dir(), id).value_or(nullptr); }
  // Returns a copy taken under the lock, so callers can index it freely. Events emitted afterwards
  // need a new call.
  std::vector<ordered_json> events() const {
    std::lock_guard lock(seen->mu);
    return seen->events;
  }
  std::filesystem::path issue_list() const { return task_lists::list_path(p.dir(), task_lists::TaskList::issue); }

  // The listener and events() share this object; hold mu whenever events is touched.
  struct Seen {
    std::mutex mu;
    std::vector<ordered_json> events;
  };
  qvtest::ProjectFixture p;
  Orchestrator engine;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Declared last, so it is destroyed first, while the engine and the event store it relates to
  // still exist.
  EventBus::ListenerRegistration registration;
};

// The default error and the chat fields are deliberately filled in, so a test can tell whether an
// update cleared, replaced or kept them. feature_id is JSON rather than a string because the tests
// also need null and numeric links.
ordered_json record(const std::string& id, ordered_json feature_id = nullptr, const std::string& status = "queued_for_fix") {
  return ordered_json{{"id", id},
                      {"title", "title " + id},
                      {"status", status},
                      {"feature_id", std::move(feature_id)},
                      {"validation_errors", {"old error"}},
                      {"active_chat_window_id", "w1"},
                      {"active_chat_action", "fix"},
                      {"active_message_id", "m1"}};
}

// ---- status write-back ----

TEST_F(IssueWritebackTest, AcceptedIssueTaskMovesEveryLinkedIssueAndClearsItsChat) {
  // issue_a has no feature_id yet; "42" is named by a number; issue_c already points at the task.
  issues({record("issue_a"), record("42"), record("issue_c", "T1"), record("issue_other", "T9")});
  // T1 names issues through issue_ids and issue_id, and both are followed. The object, the null
  // and the empty string in the list name no issue and are skipped without stopping the rest.
  p.json(".kelvory/issue-task-list.json",
         ordered_json::array({{{"id", "T1"}, {"issue_ids", {"issue_a", 42, {{"odd", true}}, nullptr, ""}}, {"issue_id", "issue_c"}},
                              {{"id", "T2"}, {"issue_ids", {"issue_other"}}}}));
  _update_issue_status_for_features("p1", p.dir(), {"T1"}, "awaiting_verification", engine, issue_list());

  for (const char* id : {"issue_a", "42", "issue_c"}) {
    SCOPED_TRACE(id);
    ordered_json stored = issue(id);
    EXPECT_EQ(stored["status"], "awaiting_verification");
    EXPECT_EQ(stored["feature_id"], "T1");
    // The stored "old error" must be gone: moving to awaiting_verification empties the list rather
    // than leaving the previous errors.
    EXPECT_EQ(stored["validation_errors"], ordered_json::array());
    // This holds for an absent key as well as a stored null, because operator[] yields null for a
    // missing key here. The event comparison below is what requires an explicit null.
    EXPECT_TRUE(stored["last_validation_retry_count"].is_null());
    for (const char* key : {"active_chat_window_id", "active_chat_action", "active_message_id"})
      EXPECT_TRUE(stored[key].is_null()) << key;
  }
  EXPECT_EQ(issue("issue_other")["status"], "queued_for_fix") << "linked only to a task not named";
  EXPECT_EQ(issue("issue_other")["active_chat_window_id"], "w1");

  auto seen_events = events();
  // issue_c is linked twice, by the task's issue_id and by its own feature_id, yet it is updated
  // once: 3 events, not 4.
  ASSERT_EQ(seen_events.size(), 3u);
  // ordered_json keeps its keys in insertion order and compares them in that order, so this also
  // fixes the order of the event's keys, not just their values.
  EXPECT_EQ(seen_events[0], (ordered_json{{"type", "issue_update"},
                                          {"data",
                                           {{"issue_id", "issue_a"},
                                            {"status", "awaiting_verification"},
                                            {"title", "title issue_a"},
                                            {"message", "[harness] Issue 状态更新为 awaiting_verification"},
                                            {"validation_errors", ordered_json::array()},
                                            {"last_validation_retry_count", nullptr}}},
                                          {"origin", "harness"}}));
}

TEST_F(IssueWritebackTest, FailedTaskCopiesItsValidationErrorsIntoItsIssues) {
  issues({record("issue_a"), record("issue_b"), record("issue_c")});
  // T1 mixes a text, an object and an empty string in its errors. The text is kept, the object
  // becomes JSON text and the empty string is dropped, so three entries give two errors.
  p.json(".kelvory/issue-task-list.json",
         ordered_json::array({{{"id", "T1"},
                               {"issue_id", "issue_a"},
                               {"last_validation_errors", {"build failed", {{"check", "lint"}}, ""}},
                               {"last_validation_retry_count", 2}},
                              // Agent-written shapes: errors as one text, the count as text.
                              {{"id", 7}, {"issue_id", "issue_b"}, {"last_validation_errors", "tests failed"},
                               {"last_validation_retry_count", "3"}},
                              {{"id", "T3"}, {"issue_id", "issue_c"}, {"last_validation_errors", ordered_json::array()}}}));
  // Task ids are passed as strings, and "7" has to match the numeric id 7 in the file.
  _update_issue_status_for_features("p1", p.dir(), {"T1", "7", "T3"}, "failed", engine, issue_list());

  EXPECT_EQ(issue("issue_a")["status"], "failed");
  // The expected text has a space after the colon, which nlohmann's plain dump() does not write.
  // Switching the serializer to dump() would change the stored errors and fail here.
  EXPECT_EQ(issue("issue_a")["validation_errors"], (ordered_json{"build failed", R"({"check": "lint"})"}));
  EXPECT_EQ(issue("issue_a")["last_validation_retry_count"], 2);
  // The link is written as the string "7", although the task file holds a number.
  EXPECT_EQ(issue("issue_b")["feature_id"], "7");
  // A single text counts as a list with one error; it is not split into characters or dropped.
  EXPECT_EQ(issue("issue_b")["validation_errors"], ordered_json{"tests failed"});
  // Only a numeric count is carried over; the text "3" becomes null instead of being parsed.
  EXPECT_TRUE(issue("issue_b")["last_validation_retry_count"].is_null());
  EXPECT_EQ(issue("issue_c")["status"], "failed");
  EXPECT_EQ(issue("issue_c")["validation_errors"], ordered_json{"old error"}) << "no errors: the old ones stay";
  EXPECT_EQ(issue("issue_a")["active_chat_window_id"], "w1") << "only awaiting_verification clears the chat";

  auto seen_events = events();
  ASSERT_EQ(seen_events.size(), 3u);
  EXPECT_EQ(seen_events[0]["data"]["validation_errors"], issue("issue_a")["validation_errors"]);
  // Index 2 is issue_c, whose task has an empty error list. The event leaves the key out, so a
  // receiver can tell "unchanged" from "now empty".
  EXPECT_FALSE(seen_events[2]["data"].contains("validation_errors"));
}

TEST_F(IssueWritebackTest, IssuesLinkedByFeatureIdFollowWithoutATaskFile) {
  issues({record("issue_a", "F1"), record("issue_b", 7), record("issue_c", "F2"), record("issue_d")});
  // No list path is passed, so the issues' own feature_id values are the only links. issue_d has a
  // null feature_id and must stay untouched.
  _update_issue_status_for_features("p1", p.dir(), {"F1", "7"}, "fixed", engine);
  EXPECT_EQ(issue("issue_a")["status"], "fixed");
  EXPECT_EQ(issue("issue_b")["status"], "fixed") << "feature_id 7 is task \"7\"";
  // The link already matched, so its stored type is kept: the number 7 is not rewritten as "7".
  EXPECT_EQ(issue("issue_b")["feature_id"], 7);
  // "fixed" empties the old errors too, just as awaiting_verification does.
  EXPECT_EQ(issue("issue_a")["validation_errors"], ordered_json::array());
  EXPECT_EQ(issue("issue_c")["status"], "queued_for_fix");
  EXPECT_EQ(issue("issue_d")["status"], "queued_for_fix");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(IssueWritebackTest, DamagedOrMissingTaskFileAndUnknownIssuesAreOnlyLogged) {
  issues({record("issue_a", "T1")});
  qvtest::LogCapture log("issue_writeback");
  // The JSON breaks off in the middle of an object, so parsing fails and no link can come from
  // this file.
  p.write(".kelvory/issue-task-list.json", "[{\"id\": \"T1\", ");
  _update_issue_status_for_features("p1", p.dir(), {"T1"}, "fixed", engine, issue_list());
  EXPECT_EQ(issue("issue_a")["status"], "fixed") << "the feature_id link still holds";
  EXPECT_EQ(qvtest::read_file(issue_list()), "[{\"id\": \"T1\", ") << "read only";

  p.json(".kelvory/issue-task-list.json", ordered_json::array({{{"id", "T1"}, {"issue_ids", {"issue_gone"}}}}));
  _update_issue_status_for_features("p1", p.dir(), {"T1"}, "failed", engine, issue_list());
  _update_issue_status_for_features("p1", p.dir(), {"T1"}, "failed", engine, p.dir() / "no-such-list.json");
  const auto debug = log.at(spdlog::level::debug);
  // Three calls leave two debug lines: one for the unreadable list and one for the unknown issue.
  // The list path that does not exist adds none, since a project without a task list is a normal
  // state.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_NE(debug[0].find("could not be read"), std::string::npos) << debug[0];
  EXPECT_NE(debug[1].find("issue_gone"), std::string::npos) << debug[1];
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

// ---- verification issues ----

TEST_F(IssueWritebackTest, ValidationEventBecomesDeduplicatedIssues) {
  // The only multi-byte character sits after position 100, so the cut title is plain x while the
  // description must still end with that character.
  const std::string long_text = std::string(120, 'x') + "尾";
  ValidationIssueInput input{.stage = "contract_validation",
                             .issues = {"服务未启动", long_text},
                             .checks = ordered_json::array({{{"name", "Build"}, {"passed", false}}}),
                             .errors = ordered_json::array({{{"message", "missing field"}, {"location", "$.features[0]"}, {"rule_id", "R1"}}}),
                             .warnings = ordered_json::array({"description is short"}),
                             .file = "feature-list.json",
                             .milestone = "m1",
                             .trigger = "contract_validation",
                             .category = "contract",
                             .severity = "warning"};
  // Two issues, one error and one warning give 2 + 1 + 1 = 4 records, in that order. The failed
  // check gets no record of its own and only travels in the context.
  _create_issues_from_validation_event("p1", p.dir(), engine, input);

  ordered_json reports = load_issues(p.dir())["reports"];
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0]["source"], "verification");
  EXPECT_EQ(reports[0]["category"], "contract");
  EXPECT_EQ(reports[0]["severity"], "warning");
  EXPECT_EQ(reports[0]["title"], "服务未启动");
  EXPECT_EQ(reports[0]["context"], (ordered_json{{"trigger", "contract_validation"},
                                                {"stage", "contract_validation"},
                                                {"milestone", "m1"},
                                                {"feature_id", nullptr},
                                                {"file", "feature-list.json"},
                                                {"checks", input.checks}}));
  // Only the title is limited, to 100 characters; the full 121 stay in the description.
  EXPECT_EQ(reports[1]["title"], std::string(100, 'x'));
  EXPECT_EQ(reports[1]["description"], long_text);

  // The text is put together as "file: message (location)".
  EXPECT_EQ(reports[2]["description"], "feature-list.json: missing field ($.features[0])");
  EXPECT_EQ(reports[2]["severity"], "error") << "errors are errors whatever severity says";
  EXPECT_EQ(reports[2]["context"]["rule"], "R1");
  // The error record carries the event's whole warning list as context, while the warning's own
  // record below has no such key.
  EXPECT_EQ(reports[2]["context"]["warnings"], input.warnings);
  EXPECT_EQ(reports[3]["description"], "feature-list.json: description is short");
  EXPECT_EQ(reports[3]["severity"], "warning");
  EXPECT_TRUE(reports[3]["context"]["rule"].is_null());
  EXPECT_FALSE(reports[3]["context"].contains("warnings"));

  auto seen_events = events();
  ASSERT_EQ(seen_events.size(), 4u);
  // The event for a new issue has no origin and no message, unlike the event for a status change.
  // Because the comparison is exact, adding either one fails here.
  EXPECT_EQ(seen_events[2], (ordered_json{{"type", "issue_update"},
                                          {"data",
                                           {{"issue_id", reports[2]["id"]},
                                            {"status", "pending"},
                                            {"title", reports[2]["description"]}}}}));

  // The same event again matches the open issues: nothing new, nothing emitted.
  _create_issues_from_validation_event("p1", p.dir(), engine, input);
  EXPECT_EQ(load_issues(p.dir())["reports"].size(), 4u);
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(IssueWritebackTest, ErrorEntriesOfEveryShapeGiveTheirText) {
  struct Case {
    ordered_json entry;
    std::string file;
    std::string description;
    ordered_json rule;
  };
  // The cases fix the fallbacks. "rule" wins over "rule_id", and a numeric rule becomes text:
  // message "bad", location 12, rule_id 5 and file "a.json" give "a.json: bad (12)" with rule "5".
  // An object with a missing or empty message is described by its own JSON text, and a bare value
  // such as 42 by its text.
  const std::vector<Case> cases = {
      {{{"message", "bad"}, {"location", "line 3"}, {"rule", "R2"}, {"rule_id", "R9"}}, "", "bad (line 3)", "R2"},
      {{{"message", "bad"}, {"location", 12}, {"rule_id", 5}}, "a.json", "a.json: bad (12)", "5"},
      {{{"rule_id", "R3"}}, "", R"({"rule_id": "R3"})", "R3"},
      {{{"message", ""}, {"location", ""}}, "", R"({"message": "", "location": ""})", nullptr},
      {"plain text", "b.json", "b.json: plain text", nullptr},
      {42, "", "42", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    // A new project per case keeps the expected count at one and prevents a match with an issue
    // from an earlier case.
    qvtest::ProjectFixture fresh;
    _create_issues_from_validation_event("p1", fresh.dir(), engine,
                                         ValidationIssueInput{.stage = "s", .errors = ordered_json::array({c.entry}), .file = c.file});
    ordered_json reports = load_issues(fresh.dir())["reports"];
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["description"], c.description);
    EXPECT_EQ(reports[0]["title"], c.description);
    EXPECT_EQ(reports[0]["context"]["rule"], c.rule);
  }
}

TEST_F(IssueWritebackTest, TitlesAreCutByCodePointsAndBadBytesReplaced) {
  // Each character takes three bytes in UTF-8, so the text has 150 code points in 450 bytes. A cut
  // at 100 bytes would split the 34th character, while a cut at 100 code points keeps 300 whole
  // bytes.
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "错";
    return s;
  }();
  // The space after \xff ends the hex escape; without it the b of "byte" would be read as another
  // hex digit.
  _create_issues_from_validation_event("p1", p.dir(), engine,
                                       ValidationIssueInput{.stage = "after_coder", .issues = {chinese, "bad \xff byte"}});
  ordered_json reports = load_issues(p.dir())["reports"];
  ASSERT_EQ(reports.size(), 2u);
  const std::string title = reports[0]["title"];
  EXPECT_EQ(utf8_length(title), 100u);
  EXPECT_TRUE(is_valid_utf8(title));
  // The byte 0xFF never occurs in valid UTF-8. It is replaced by U+FFFD, whose three bytes are EF
  // BF BD, and the text around it stays.
  EXPECT_EQ(reports[1]["description"], "bad \xEF\xBF\xBD byte");
}

TEST_F(IssueWritebackTest, NothingToReportTouchesNothing) {
  // A stage alone is not a finding, so not even an empty report file may be created.
  _create_issues_from_validation_event("p1", p.dir(), engine, ValidationIssueInput{.stage = "after_coder"});
  EXPECT_FALSE(std::filesystem::exists(p.dir() / ".kelvory" / "issue-reports.json"));
  EXPECT_TRUE(events().empty());
}

// ---- the issue task ----

TEST_F(IssueWritebackTest, IssueTaskReplacesTheIssuesOldTasksAndPointsTheIssueAtIt) {
  ordered_json stored = record("issue_a");
  stored["description"] = "登录失败";
  stored["fix_suggestion"] = "检查密码校验";
  stored["ai_analysis"] = {{"root_cause", "哈希不一致"}, {"fix_suggestion", "统一哈希"}, {"affected_files", {"auth.py", "user.py"}}};
  issues({stored});
  // The issue has a finished task of its own and a share in an unfinished group. Neither survives,
  // and "grouped" goes as a whole although it also names issue_b. Only the task that does not
  // mention issue_a is left.
  p.json(".kelvory/issue-task-list.json",
         ordered_json::array({{{"id", "old"}, {"issue_id", "issue_a"}, {"passes", true}},
                              {{"id", "grouped"}, {"issue_ids", {"issue_b", "issue_a"}}, {"passes", false}},
                              {{"id", "other"}, {"issue_id", "issue_b"}}}));
  _ensure_issue_task_exists(p.dir(), stored);

  ordered_json tasks = task_lists::load_list(p.dir(), task_lists::TaskList::issue);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["id"], "other");
  // The new task takes the issue's id as its own and is appended after the remaining tasks. The
  // description joins one line per filled field, first from the issue itself and then from
  // ai_analysis, with the affected files separated by commas.
  EXPECT_EQ(tasks[1], (ordered_json{{"id", "issue_a"},
                                    {"category", "issuefix"},
                                    {"description",
                                     "[Issue修复] title issue_a\n问题描述: 登录失败\n修复建议: 检查密码校验\n"
                                     "根因分析: 哈希不一致\n修复方案: 统一哈希\n涉及文件: auth.py, user.py"},
                                    {"priority", 1},
                                    {"passes", false},
                                    {"status", "pending"},
                                    {"issue_id", "issue_a"},
                                    {"issue_ids", {"issue_a"}}}));
  EXPECT_EQ(issue("issue_a")["feature_id"], "issue_a");
}

TEST_F(IssueWritebackTest, IssueTaskForAnIssueWithAnOpenTaskChangesNothing) {
  issues({record("issue_a")});
  // Written as raw text so that the later comparison catches any rewrite, even one that only
  // changes the spacing. A "failed" task with passes false still counts as open.
  const std::string list = R"([{"id": "t", "issue_id": "issue_a", "passes": false, "status": "failed"}])";
  p.write(".kelvory/issue-task-list.json", list);
  _ensure_issue_task_exists(p.dir(), issue("issue_a"));
  EXPECT_EQ(qvtest::read_file(issue_list()), list);
  // The early exit also skips the link: the issue is not pointed at the task that already exists.
  EXPECT_TRUE(issue("issue_a")["feature_id"].is_null());
}

TEST_F(IssueWritebackTest, IssueTaskWithoutAListStartsOneWithTheBareLines) {
  // Only the title and one affected file are given, and the file as text instead of a list. The
  // problem line is written even when empty, while the other optional lines are left out.
  issues({ordered_json{{"id", "issue_a"}, {"title", "t"}, {"ai_analysis", {{"affected_files", "one.py"}}}}});
  _ensure_issue_task_exists(p.dir(), issue("issue_a"));
  ordered_json tasks = task_lists::load_list(p.dir(), task_lists::TaskList::issue);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["description"], "[Issue修复] t\n问题描述: \n涉及文件: one.py");
}

TEST_F(IssueWritebackTest, DamagedIssueTaskListIsRefusedAndKept) {
  issues({record("issue_a")});
  // The list must be a JSON array. A cut-off file, a plain text and an object that wraps the tasks
  // are all refused, so tasks are not lost by writing a new list over them.
  for (const std::string damaged : {"[{\"id\": 1,", "\"a text\"", "{\"tasks\": []}"}) {
    SCOPED_TRACE(damaged);
    p.write(".kelvory/issue-task-list.json", damaged);
    EXPECT_THROW(_ensure_issue_task_exists(p.dir(), issue("issue_a")), task_lists::TaskListDamagedError);
    EXPECT_EQ(qvtest::read_file(issue_list()), damaged);
    // The refusal happens before the issue is changed; otherwise it would point at a task that was
    // never stored.
    EXPECT_TRUE(issue("issue_a")["feature_id"].is_null());
  }
  // The issue id becomes the task id, so a record without one cannot get a task.
  EXPECT_THROW(_ensure_issue_task_exists(p.dir(), ordered_json{{"title", "no id"}}), std::invalid_argument);
}

// ---- checkpoint URLs ----

TEST_F(IssueWritebackTest, CheckpointUrlsFollowPortsDevCommandAndFramework) {
  struct Case {
    const char* name;
    ordered_json ports;    // null: no allocation file
    ordered_json backend;  // tech_stack.backend; null: no metadata
    ordered_json dev_command;
    ordered_json expected_links;  // urls in order
    ordered_json docs_url;
  };
  // A backend yields a health link and then a docs link chosen by framework: /admin for Django,
  // /swagger-ui.html for Spring, none for Flask and /docs for FastAPI or when no framework is
  // known. The framework may be a plain text or sit under "framework" or "name", and a port may be
  // text. With port 0 and a numeric frontend_url, neither source gives a frontend, so that link is
  // missing.
  const std::vector<Case> cases = {
      {"django with both ports", {{"frontend", 41000}, {"backend", 41001}}, "Django", nullptr,
       {"http://localhost:41000", "http://localhost:41001/api/health", "http://localhost:41001/admin"},
       "http://localhost:41001/admin"},
      {"flask serves no docs", {{"backend", "41001"}}, {{"framework", "flask"}}, nullptr,
       {"http://localhost:41001/api/health"}, nullptr},
      {"spring by name", {{"backend", 41001}}, {{"name", "Spring"}}, nullptr,
       {"http://localhost:41001/api/health", "http://localhost:41001/swagger-ui.html"},
       "http://localhost:41001/swagger-ui.html"},
      {"dev_command without ports or metadata", nullptr, nullptr,
       {{"frontend_url", "http://localhost:5173/"}, {"backend_url", "http://localhost:8000/"}},
       {"http://localhost:5173/", "http://localhost:8000/api/health", "http://localhost:8000/docs"},
       "http://localhost:8000/docs"},
      {"ports win over dev_command; odd values are none", {{"frontend", 0}, {"backend", 41001}}, "fastapi",
       {{"frontend_url", 5173}, {"backend_url", "http://localhost:9/"}},
       {"http://localhost:41001/api/health", "http://localhost:41001/docs"}, "http://localhost:41001/docs"},
      {"nothing at all", nullptr, nullptr, "not an object", ordered_json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ProjectFixture project;
    if (!c.ports.is_null()) project.json(".kelvory/allocated-ports.json", c.ports);
    if (!c.backend.is_null()) project.json(".kelvory/project-meta.json", {{"tech_stack", {{"backend", c.backend}}}});
    ordered_json urls = _get_checkpoint_urls(project.dir(), c.dev_command);
    // Only the URLs are collected here, so the table checks which links appear and in what order;
    // labels and types are checked after the loop.
    ordered_json links_seen = ordered_json::array();
    for (const auto& link : urls["links"]) links_seen.push_back(link["url"]);
    EXPECT_EQ(links_seen, c.expected_links);
    EXPECT_EQ(urls["backend_docs_url"], c.docs_url);
  }
  // There is no project metadata here, so the docs link falls back to /docs.
  qvtest::ProjectFixture project;
  project.json(".kelvory/allocated-ports.json", {{"frontend", 41000}, {"backend", 41001}});
  ordered_json urls = _get_checkpoint_urls(project.dir(), nullptr);
  EXPECT_EQ(urls["frontend_url"], "http://localhost:41000");
  EXPECT_EQ(urls["backend_url"], "http://localhost:41001");
  EXPECT_EQ(urls["links"][0], (ordered_json{{"url", "http://localhost:41000"}, {"label", "前端页面"}, {"type", "frontend"}}));
  EXPECT_EQ(urls["links"][1]["label"], "健康检查");
  EXPECT_EQ(urls["links"][2], (ordered_json{{"url", "http://localhost:41001/docs"}, {"label", "API 文档"}, {"type", "docs"}}));
}

TEST(CheckpointUrlTest, OnlyHttpToThisMachineMayBeProbed) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://localhost:3000/", true},
      {"https://127.0.0.1/api/health", true},
      {"http://[::1]:8000/docs", true},
      {"HTTP://LocalHost:8000", true},
      {"http://localhost?x=@elsewhere", true},
      {"http://example.com/", false},
      {"http://10.0.0.5:8000/", false},
      {"http://127.0.0.2:8000/", false},
      {"http://localhost.example.com/", false},
      {"http://localhost@example.com/", false},
      {"http://user:pw@localhost/", false},
      {"http://%6cocalhost/", false},
      {"http://localhost:99999/", false},
      {"http://localhost:/", false},
      {"http://localhost:80:81/", false},
      {"http://[::1/", false},
      {"ftp://localhost/", false},
      {"file:///etc/passwd", false},
      {"localhost:3000", false},
      {"http://localhost\\@example.com/", false},
      {"http://localhost /", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_local_checkpoint_url(url), allowed) << url;
}

// ---- checkpoint claims ----

TEST_F(IssueWritebackTest, CheckpointClaimsProbeLocalLinksAndRefuseOthers) {
  qvtest::FakeHttpServer server;
  server.set("/", 200, "<html></html>");
  server.set("/api/health", 200, "{}");
  // An answer with status 500 is still an answer, but the link must not count as reachable.
  server.set("/docs", 500, "{}");
  const std::string local = "http://localhost:" + std::to_string(server.port());
  // Seven entries: two that work, the failing docs link, three that may not be requested (a user
  // part, a foreign address and a number as URL) and a text that is no link object.
  ordered_json urls{{"backend_docs_url", local + "/docs"},
                    {"links",
                     {{{"url", local}, {"type", "frontend"}},
                      {{"url", server.url("/api/health")}, {"type", "health"}},
                      {{"url", local + "/docs"}, {"type", "docs"}},
                      {{"url", "http://localhost@127.0.0.1:" + std::to_string(server.port()) + "/"}, {"type", "frontend"}},
                      {{"url", "http://192.0.2.1/"}, {"type", "frontend"}},
                      {{"url", 7}, {"type", "health"}},
                      "not a link"}}};
  qvtest::LogCapture log("issue_writeback");
  ordered_json claims = http::block_on(verify_checkpoint_claims(p.dir(), urls, ordered_json::object()));
  // The bare text is dropped, while a link object with an unusable URL stays in the result as
  // unreachable; hence 6 of 7.
  ASSERT_EQ(claims["links"].size(), 6u);
  std::vector<bool> reachable;
  for (const auto& link : claims["links"]) reachable.push_back(link["reachable"].get<bool>());
  EXPECT_EQ(reachable, (std::vector<bool>{true, true, false, false, false, false}));
  EXPECT_EQ(claims["links"][0]["type"], "frontend");
  EXPECT_TRUE(claims["backend_docs_url"].is_null()) << "the docs link did not answer";
  EXPECT_EQ(server.hits("/"), 1) << "the address with a user part was never asked";
  size_t refused = 0;
  for (const auto& line : log.at(spdlog::level::warn)) refused += line.find("not probed") != std::string::npos;
  // The user-part address, the foreign address and the numeric URL each warn once. The docs link
  // is not among them, because it was really requested and failed by its status.
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(claims["seed_account"].is_null());
  EXPECT_TRUE(claims["smoke_results"].is_null());
}

TEST_F(IssueWritebackTest, ACheckpointLinkThatNeverAnswersIsGivenUpOn) {
  // The server takes the request and never replies, so the probe has to end by its own time limit;
  // without one, block_on would not return.
  qvtest::LocalHttpServer silent([](const qvtest::SeenRequest&) { return qvtest::Reply{.hang = true}; });
  ordered_json urls{{"links", {{{"url", silent.url("/api/health")}, {"type", "health"}}}}};
  ordered_json claims = http::block_on(verify_checkpoint_claims(p.dir(), urls, ordered_json::object()));
  EXPECT_EQ(claims["links"][0]["reachable"], false);
  // One request only: a link that times out is not tried again.
  EXPECT_EQ(silent.request_count(), 1u);
}

TEST_F(IssueWritebackTest, CheckpointClaimsOfADjangoProjectFromItsPorts) {
  qvtest::FakeHttpServer server;
  server.set("/", 200, "");
  server.set("/api/health", 200, "{}");
  server.set("/admin", 200, "");
  // Both ports point at the same server, so it has to answer the frontend page as well as the
  // backend's health and admin paths.
  p.json(".kelvory/allocated-ports.json", {{"frontend", server.port()}, {"backend", server.port()}});
  p.json(".kelvory/project-meta.json", {{"tech_stack", {{"backend", {{"framework", "django"}}}}}});
  ordered_json urls = _get_checkpoint_urls(p.dir(), nullptr);
  ordered_json claims = http::block_on(verify_checkpoint_claims(p.dir(), urls, ordered_json::object()));
  ASSERT_EQ(claims["links"].size(), 3u);
  for (const auto& link : claims["links"]) EXPECT_TRUE(link["reachable"].get<bool>()) << link.dump();
  EXPECT_EQ(claims["backend_docs_url"], "http://localhost:" + std::to_string(server.port()) + "/admin");
}

TEST_F(IssueWritebackTest, SeedAccountFromTheDescriptionElseTheItems) {
  struct Case {
    ordered_json seed;
    ordered_json account;
  };
  // A "name / password" pair in the description comes first, with or without spaces around the
  // slash. Without one, the items are searched for the first entry that has both values: the entry
  // with only a username and the junk text are passed over, and bob wins over the later complete
  // entry. A numeric password becomes text. An empty or non-text username does not count.
  const std::vector<Case> cases = {
      {{{"description", "默认管理员账号 admin / s3cret  "}}, {{"username", "admin"}, {"password", "s3cret"}}},
      {{{"description", "login: root/toor"}}, {{"username", "root"}, {"password", "toor"}}},
      {{{"description", "初始数据包含 3 个用户"},
        {"items", {{{"username", "only"}}, "junk", {{"username", "bob"}, {"password", 123456}}, {{"username", "c"}, {"password", "d"}}}}},
       {{"username", "bob"}, {"password", "123456"}}},
      {{{"description", 5}, {"items", {{{"username", ""}, {"password", "x"}}, {{"username", {"a"}}, {"password", "x"}}}}}, nullptr},
      {"not an object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed.dump());
    qvtest::ProjectFixture project;
    project.json(".kelvory/project-meta.json", {{"seed_data", c.seed}});
    qvtest::LogCapture log("issue_writeback");
    ordered_json claims = http::block_on(verify_checkpoint_claims(project.dir(), ordered_json::object(), nullptr));
    EXPECT_EQ(claims["seed_account"], c.account);
    // The account is returned with its password, but no captured log line may contain it, whatever
    // its level.
    for (const auto& line : log.lines()) {
      for (const char* secret : {"s3cret", "toor", "123456"}) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
    if (c.account.is_null()) {
      EXPECT_EQ(log.at(spdlog::level::warn).size(), 1u);
    } else {
      // Comparing the complete list also proves that the success is logged exactly once at this
      // level, with the username alone.
      EXPECT_EQ(log.at(spdlog::level::info), std::vector<std::string>{"checkpoint seed account: " + c.account["username"].get<std::string>()});
    }
  }
}

TEST_F(IssueWritebackTest, SmokeResultsCountTheGatesSmokeCheck) {
  const ordered_json three = {{"smoke_tests", {"a", "b", "c"}}};
  // Puts a passing build check ahead of the smoke check, so the code has to find its check by name
  // and not by position.
  auto gate_with = [](bool passed, int issues) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < issues; ++i) list.push_back("issue " + std::to_string(i));
    return ordered_json{{"checks", {{{"name", "Build"}, {"passed", true}}, {{"name", "Smoke tests"}, {"passed", passed}, {"issues", list}}}}};
  };
  struct Case {
    const char* name;
    ordered_json milestone;
    std::optional<ordered_json> gate;
    ordered_json expected;
    size_t warnings;
  };
  // The total is the number of smoke tests in the milestone, and each issue of the smoke check
  // counts as one failure: 3 - 1 = 2 passed. The result stops at zero, so 5 issues for 3 tests
  // give 0 and not -2. Without a gate or a smoke check nothing is known to have passed, which also
  // gives 0 and a warning. A smoke_tests value that is not a list means there is nothing to count.
  const std::vector<Case> cases = {
      {"one failed", three, gate_with(false, 1), {{"total", 3}, {"passed", 2}}, 1},
      {"all passed", three, gate_with(true, 0), {{"total", 3}, {"passed", 3}}, 0},
      {"more issues than tests", three, gate_with(false, 5), {{"total", 3}, {"passed", 0}}, 1},
      {"no smoke check in the gate", three, ordered_json{{"checks", ordered_json::array()}}, {{"total", 3}, {"passed", 0}}, 1},
      {"no gate", three, std::nullopt, {{"total", 3}, {"passed", 0}}, 1},
      {"no smoke tests, no gate", {{"smoke_tests", "text"}}, std::nullopt, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::LogCapture log("issue_writeback");
    ordered_json claims = http::block_on(verify_checkpoint_claims(p.dir(), ordered_json::object(), c.milestone, c.gate));
    EXPECT_EQ(claims["smoke_results"], c.expected);
    // The missing seed account warns once in every case.
    EXPECT_EQ(log.at(spdlog::level::warn).size(), c.warnings + 1);
  }
}

// ---- the engine's initializer check ----

using qvtest::GivenContracts;
using qvtest::GivenGate;

// Runs a fresh project through the initializer and its checks until the run ends failed.
ordered_json failed_initializer_run(ordered_json gate, std::map<std::string, ordered_json> contracts) {
  // Declared before the engine, so it is destroyed after it and the project directory remains
  // available while the engine shuts down.
  qvtest::ProjectFixture project;
  OrchestratorOptions options;
  options.stage_gate = std::make_shared<GivenGate>(std::move(gate));
  options.contract_registry = std::make_shared<GivenContracts>(std::move(contracts));
  // Reports success without doing any work, so a failed run can only come from the gate or the
  // contracts passed in.
  options.initializer = [](const SessionContext&, const std::string&, const std::string&) {
    return ordered_json{{"success", true}, {"tokens_used", 1}};
  };
  Orchestrator engine(std::move(options));
  // The coroutine reaches its captures through this closure, so the closure is a named variable
  // that stays alive until block_on returns. The polling inside is bounded: 500 rounds of 20 ms
  // are about 10 seconds, after which the status check below decides.
  auto run = [&]() -> http::Task<void> {
    auto ready = std::make_shared<RunReadySignal>();
    StartOutcome outcome = co_await engine.start_project("p-init", project.dir(), "build it", "create", ready);
    EXPECT_TRUE(outcome.started);
    // Until the run has ended and freed its slot (the engine must outlive it).
    for (int i = 0; i < 500 && cli_task_manager().has_running_task("p-init", "dev"); ++i) co_await http::sleep_for(20ms);
  };
  http::block_on(run());
  EXPECT_EQ(engine.find_project("p-init")->run_status(), RunStatus::failed);
  return load_issues(project.dir())["reports"];
}

TEST(InitializerCheckIssues, AFailedGateOrContractLeavesIssueRecords) {
  // The records come from all_issues, where the number 7 becomes the text "7". The same README
  // text inside the check does not add a third record; the check appears only in the context.
  ordered_json gate{{"passed", false},
                    {"all_issues", {"缺少 README", 7}},
                    {"checks", {{{"name", "Files"}, {"passed", false}, {"issues", {"缺少 README"}}}}}};
  ordered_json reports = failed_initializer_run(gate, {});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["description"], "缺少 README");
  EXPECT_EQ(reports[1]["description"], "7");
  EXPECT_EQ(reports[0]["category"], "validation");
  EXPECT_EQ(reports[0]["context"]["stage"], "after_initializer");
  EXPECT_EQ(reports[0]["context"]["trigger"], "after_initializer");
  EXPECT_EQ(reports[0]["context"]["checks"][0]["name"], "Files");

  ordered_json contract{{"passed", false},
                        {"errors", {{{"rule_id", "FL-1"}, {"message", "features must be a list"}, {"location", "$"}}}},
                        {"warnings", ordered_json::array()}};
  // The gate passes this time, so the single record must come from the contract. Its file name is
  // the key of the contracts map and becomes the prefix of the description.
  reports = failed_initializer_run(ordered_json{{"passed", true}}, {{"feature-list.json", contract}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["description"], "feature-list.json: features must be a list ($)");
  EXPECT_EQ(reports[0]["category"], "contract");
  EXPECT_EQ(reports[0]["severity"], "error");
  EXPECT_EQ(reports[0]["context"]["rule"], "FL-1");
  EXPECT_EQ(reports[0]["context"]["trigger"], "contract_validation");

  // A whole-file rule leaves its location null: still a contract failure with its record.
  ordered_json whole_file{{"passed", false},
                          {"errors", {{{"rule_id", "PM-2"}, {"message", "milestones 不是数组"}, {"location", nullptr}}}},
                          {"warnings", ordered_json::array()}};
  reports = failed_initializer_run(ordered_json{{"passed", true}}, {{"project-meta.json", whole_file}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["category"], "contract");
  // Only the message is looked for, so this does not fix how a null location is shown in the text.
  EXPECT_NE(reports[0]["description"].get<std::string>().find("milestones 不是数组"), std::string::npos);
}

}  // namespace
}  // namespace quorvanel
