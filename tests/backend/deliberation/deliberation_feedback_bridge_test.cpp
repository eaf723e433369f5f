// The feedback bridge over real session files: the source of a task, which session a report
// reaches (the named one, else the newest whose ledger holds the plan or document), the
// dedupe key, and the reports of the task box and of chat execute-now through their hooks.
#include "backend/deliberation/deliberation_feedback_bridge.h"

#include <gtest/gtest.h>

#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/chat_execution_service.h"
#include "backend/deliberation/deliberation_feedback_hooks.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/process_object.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
#include "tests/support/manual_loop.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(DeliberationFeedbackSource, TheSourceOfATask) {
  struct Case {
    const char* name;
    oj task;
    oj source;
  };
  const oj full = {{"source_session_id", "delib_0123456789ab"}, {"decision_entry_id", "decision_1"},
                   {"plan_id", "plan-a"}, {"doc_path", "d.md"}, {"source_module", "deliberation"}};
  const Case cases[] = {
      {"none", {{"id", 1}}, oj::object()},
      {"not an object", oj::array({1}), oj::object()},
      {"own field", {{"deliberation_source", full}}, full},
      {"empty object keeps the module", {{"deliberation_source", oj::object()}}, {{"source_module", "deliberation"}}},
      {"session_id alias, blanks dropped, numbers as text",
       {{"deliberation_source", {{"session_id", "delib_0123456789ab"}, {"plan_id", 7}, {"doc_path", ""},
                                 {"source_module", "chat"}, {"extra", 1}}}},
       {{"source_session_id", "delib_0123456789ab"}, {"plan_id", "7"}, {"source_module", "chat"}}},
      {"in the contract", {{"exec_contract", {{"origin_ref", {{"deliberation_source", full}}}}}}, full},
      {"own field first",
       {{"deliberation_source", {{"plan_id", "own"}}}, {"exec_contract", {{"origin_ref", {{"deliberation_source", full}}}}}},
       {{"plan_id", "own"}, {"source_module", "deliberation"}}},
      {"contract without origin", {{"exec_contract", {{"origin_ref", "x"}}}}, oj::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(source_from_task(c.task), c.source) << c.name;
  EXPECT_EQ(normalize_deliberation_source("text"), oj::object());
}

class DeliberationFeedbackBridge : public ::testing::Test {
 protected:
  // A session whose ledger holds `entries`, stored `age` seconds ago.
  std::string session_with(oj entries, int age) {
    const std::string id = project_.stored_session({{"decision_ledger", std::move(entries)}});
    fs::last_write_time(project_.session_file(id), fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return id;
  }
  oj records(const std::string& id, size_t entry = 0) { return project_.ledger(id)[entry]["verification_feedback"]; }

  qvtest::DeliberationProject project_;
};

TEST_F(DeliberationFeedbackBridge, AReportReachesTheNamedSessionElseTheNewestThatHoldsItsPlanOrDocument) {
  // Nothing names a deliberation: nothing is read or written.
  EXPECT_FALSE(record_execution_started(project_.dir, oj(), {.task_id = 3}));
  EXPECT_FALSE(fs::exists(project_.dir / ".kelvory"));

  const std::string older = session_with(oj::array({qvtest::ledger_entry("decision_1", {{"plan_id", "plan-a"}}),
                                                    qvtest::ledger_entry("decision_2", {{"plan_id", "plan-b"}})}),
                                         300);
  const std::string empty = session_with(oj::array(), 10);

  // The named session has no ledger: the report lands in the older session, on the entry of
  // its plan; the call says so.
  const oj source = {{"session_id", empty}, {"plan_id", "plan-a"}};
  EXPECT_TRUE(record_execution_completed(project_.dir, source, {.task_id = 3, .received_from = "t"}));
  oj got = records(older);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "execution_completed");
  EXPECT_EQ(got[0]["task_id"], "3");
  EXPECT_EQ(got[0]["source_session_id"], empty);
  EXPECT_EQ(got[0]["dedupe_key"], "execution_completed|" + empty + "||plan-a||3|t");
  EXPECT_EQ(project_.ledger(older)[0]["execution_status"], "completed");
  EXPECT_EQ(project_.ledger(older)[0]["verification_status"], "pending");
  EXPECT_TRUE(records(older, 1).empty());

  // The same outcome from the same caller again is stored once; another status is its own.
  EXPECT_TRUE(record_execution_completed(project_.dir, source, {.task_id = 3, .received_from = "t"}));
  EXPECT_TRUE(record_verification_passed(project_.dir, source,
                                         {.task_id = 3, .passed = oj::array({"StageGate"}), .received_from = "t"}));
  got = records(older);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["passed"], oj::array({"StageGate"}));
  EXPECT_EQ(project_.ledger(older)[0]["verification_status"], "passed");

  // By document path alone: of two sessions holding it, the more recently modified one.
  const std::string newer_doc = session_with(oj::array({qvtest::ledger_entry("decision_3", {{"plan_file", "p.md"}})}), 20);
  const std::string older_doc = session_with(oj::array({qvtest::ledger_entry("decision_4", {{"plan_file", "p.md"}})}), 200);
  EXPECT_TRUE(record_execution_failed(project_.dir, oj(), {.doc_path = "p.md", .failure_summary = "坏了"}));
  EXPECT_EQ(records(newer_doc).size(), 1u);
  EXPECT_EQ(records(newer_doc)[0]["failure_summary"], "坏了");
  EXPECT_TRUE(records(older_doc).empty());

  // No session takes it: an entry id that names no decision, a plan nobody holds.
  EXPECT_FALSE(record_execution_started(project_.dir, {{"source_session_id", older}, {"decision_entry_id", "decision_9"}},
                                        {.task_id = 1}));
  EXPECT_FALSE(record_execution_started(project_.dir, oj::object(), {.plan_id = "plan-zzz"}));
  EXPECT_FALSE(record_execution_started(project_.dir, {{"source_session_id", "delib_ffffffffffff"}}, {}));
  // A damaged session file named by the source ends the call.
  qvtest::write_file(project_.session_file(empty), "{broken");
  EXPECT_FALSE(record_execution_started(project_.dir, source, {}));
}

TEST_F(DeliberationFeedbackBridge, TheTaskBoxAndChatExecuteNowReportThroughTheirHooks) {
  const std::string id = session_with(oj::array({qvtest::ledger_entry("decision_1", {{"plan_id", "plan-a"}})}), 0);

  // The task box: an entry whose target carries the plan and the source.
  qvtest::ManualLoop loop;
  TaskQueueManager box(TaskQueueOptions{.deliberation_feedback = deliberation_task_box_feedback()});
  box.set_loop(loop.poster());
  NewTask task{.project_id = "p1", .project_name = "P", .type = "dev_execution",
               .target = {{"plan_id", "plan-a"}, {"plan_step_id", "s1"}, {"project_dir", project_.dir.string()},
                          {"deliberation_source", {{"source_session_id", id}}}}};
  const std::string failed_id = box.create_or_get_task(task).id();
  box.fail_task(failed_id, "编译失败");
  ASSERT_TRUE(qvtest::eventually([&] { return records(id).size() == 1; }, 10s));
  EXPECT_EQ(records(id)[0]["status"], "execution_failed");
  EXPECT_EQ(records(id)[0]["failure_summary"], "编译失败");
  EXPECT_EQ(records(id)[0]["received_from"], "task_queue.writeback");
  EXPECT_EQ(records(id)[0]["task_id"], failed_id);

  // Chat execute-now: the queued task's source hears "execution_started" (queued on the pool).
  make_process_object<ChatDeliberationHooks>(deliberation_chat_hooks());
  const oj queued = enqueue_chat_execute_now(
      project_.dir, {.module = "qa", .window_id = "w1", .message = "按方案实现",
                     .deliberation_source = {{"source_session_id", id}, {"plan_id", "plan-a"}, {"doc_path", ""}}});
  ASSERT_TRUE(qvtest::eventually([&] { return records(id).size() == 2; }, 10s));
  const oj started = records(id)[1];
  EXPECT_EQ(started["status"], "execution_started");
  EXPECT_EQ(started["received_from"], "ws.execute_now");
  EXPECT_EQ(started["task_id"], task_lists::task_id_text(queued["task_id"]));
  EXPECT_EQ(started["plan_id"], "plan-a");
  EXPECT_EQ(project_.ledger(id)[0]["execution_status"], "started");

  // A window-document execute of the deliberation window's adoption document: the source
  // comes from the window, the queued task's start lands on the session's ledger.
  const oj doc_source = window_document_deliberation_source(oj::object(), "deliberation", id, "", "deliberation-docs/A.md");
  EXPECT_EQ(doc_source, (oj{{"source_session_id", id}, {"doc_path", "deliberation-docs/A.md"},
                            {"source_module", "deliberation"}}));
  EXPECT_EQ(window_document_deliberation_source(oj::object(), "qa", "w1", "plan-a", "a.md"), oj::object());
  const oj from_doc = enqueue_chat_execute_now(
      project_.dir, {.module = "deliberation", .window_id = id, .message = "按文档执行",
                     .message_id = "deliberation-docs/A.md", .deliberation_source = doc_source,
                     .feedback_from = "window_documents.execute_now"});
  ASSERT_TRUE(qvtest::eventually([&] { return records(id).size() == 3; }, 10s));
  EXPECT_EQ(records(id)[2]["status"], "execution_started");
  EXPECT_EQ(records(id)[2]["received_from"], "window_documents.execute_now");
  EXPECT_EQ(records(id)[2]["doc_path"], "deliberation-docs/A.md");
  EXPECT_EQ(records(id)[2]["task_id"], task_lists::task_id_text(from_doc["task_id"]));

  // A blank request is refused before anything is queued: the ledger hears of the failure.
  const ChatExecuteRequest blank{.module = "qa", .message = "  ", .deliberation_source = {{"source_session_id", id}}};
  EXPECT_THROW(enqueue_chat_execute_now(project_.dir, blank), InvalidInputError);
  ASSERT_TRUE(qvtest::eventually([&] { return records(id).size() == 4; }, 10s));
  EXPECT_EQ(records(id)[3]["status"], "execution_failed");
  EXPECT_EQ(records(id)[3]["received_from"], "ws.execute_now_enqueue");
  EXPECT_EQ(records(id)[3]["failure_summary"], "执行内容为空");
}

}  // namespace
}  // namespace quorvanel
