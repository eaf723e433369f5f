// Chat-driven execution over a real chat socket, with the engine's own coder, pipeline and stage
// gate, the fake agent tool and a project in a temporary git repository: the slot and message
// tables; the refusals of execute_now (a running execution, a runtime that cannot run
// end-to-end tests, an empty request); execute_now of two issues run inline in the
// "chat-inline-issue" slot, its events scoped, bridged into the window and kept off the
// development push socket, its validation task accepted on the test run of its session; an approved issue plan handed to the same run; a cancel of the
// window that ends the inline run's agent; a window that closes while its run goes on; a coder
// that fails; a queued issue execution run by the engine's issue-fix run; the bridge's bound.
#include "backend/chat/gateway/ws_execute_now.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/chat_deliberation_hooks.h"
#include "backend/chat/gateway/chat_ws.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/chat/gateway/ws_harness_bridge.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/process_object.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/backend/end_to_end/dev_run_util.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using task_lists::TaskList;

// This test calls plain functions with no server or project. The texts and lists are compared
// whole, so renaming a slot, reordering a list or rewording a message shows up here before the
// socket tests run.
TEST(ExecuteNowTables, SlotsConflictsBridgesAndTheQueuedMessage) {
  struct SlotCase {
    std::string queue, slot, scope;
  };
  // The empty queue name is a case of its own: it falls back to the same slot and scope as
  // "feature".
  for (const SlotCase& c : {SlotCase{"issue", "chat-inline-issue", "issue_chat_inline"},
                            SlotCase{"chat", "chat-inline", "chat_inline"},
                            SlotCase{"feature", "chat-inline-feature", "feature_chat_inline"},
                            SlotCase{"", "chat-inline-feature", "feature_chat_inline"}}) {
    EXPECT_EQ(chat_inline_slot(c.queue).slot, c.slot) << c.queue;
    EXPECT_EQ(chat_inline_slot(c.queue).scope, c.scope) << c.queue;
  }
  // Order is part of the contract, because the vectors are compared element by element and a
  // refusal reports the first busy slot of the list. With both "dev" and "issue-fix" taken, an
  // issue request must name "issue-fix", which the refusal test below checks over the socket.
  EXPECT_EQ(chat_inline_conflicting_slots("issue"),
            (std::vector<std::string>{"issue-fix", "dev-bug-fix", "dev", "chat-inline-issue", "chat-inline-feature",
                                      "chat-inline"}));
  // The chat and feature queues share one list, with "dev" in front. The list includes the slots
  // these queues run in themselves, so a second execution of the same kind is refused as well.
  for (const char* queue : {"chat", "feature"})
    EXPECT_EQ(chat_inline_conflicting_slots(queue),
              (std::vector<std::string>{"dev", "issue-fix", "dev-bug-fix", "chat-inline-feature", "chat-inline-issue",
                                        "chat-inline"}));

  // The two sizes, the three names below and the subset loop together pin the relation between the
  // sets: 27 shared types plus these three make 30. A type added to one set alone breaks one of
  // these checks.
  EXPECT_EQ(execution_bridge_types().size(), 30u);
  EXPECT_EQ(fix_queue_bridge_types().size(), 27u);
  for (const char* only : {"harness_event", "validation_task_queued", "validation_plan_updated"}) {
    EXPECT_TRUE(execution_bridge_types().count(only)) << only;
    EXPECT_FALSE(fix_queue_bridge_types().count(only)) << only;
  }
  for (const auto& type : fix_queue_bridge_types()) EXPECT_TRUE(execution_bridge_types().count(type)) << type;
  // Data that is no object is wrapped; what the data has is kept.
  EXPECT_EQ(harness_bridged_event({{"type", "status"}, {"data", "running"}}, "w1"),
            (ojson{{"type", "status"}, {"data", {{"value", "running"}, {"window_id", "w1"}, {"origin", "harness"}}},
                   {"window_id", "w1"}, {"origin", "harness"}}));
  // The coder's own origin wins over the "harness" default. In the case above the data had no
  // origin, so it was given one.
  EXPECT_EQ(harness_bridged_event({{"type", "x"}, {"data", {{"origin", "coder"}}}}, "w1")["data"]["origin"], "coder");

  struct MessageCase {
    std::string label, queue, task;
    std::vector<std::string> issues;
    std::string want;
  };
  // The issue part of the text depends on the queue as well as on the list. The third case passes
  // "i1" with the chat queue and the id does not appear; the second uses the issue queue with an
  // empty list, and the issue part is left out altogether, label included.
  for (const MessageCase& c : {
           MessageCase{"聊天立即执行", "issue", "T9", {"i1", "i2"},
                       "[coder] 聊天立即执行已启动 Coder 执行（Issue 修复，执行任务 T9，Issue：i1, i2），执行完成后进入 StageGate 验证。"},
           MessageCase{"聊天确认执行", "issue", "7", {},
                       "[coder] 聊天确认执行已启动 Coder 执行（Issue 修复，执行任务 7），执行完成后进入 StageGate 验证。"},
           MessageCase{"聊天立即执行", "chat", "3", {"i1"},
                       "[coder] 聊天立即执行已启动 Coder 执行（聊天执行，执行任务 3），执行完成后进入 StageGate 验证。"},
           MessageCase{"聊天立即执行", "feature", "12", {},
                       "[coder] 聊天立即执行已启动 Coder 执行（开发，执行任务 12），执行完成后进入 StageGate 验证。"},
       }) {
    EXPECT_EQ(chat_execute_queued_message(c.label, c.queue, c.task, c.issues), c.want);
  }
}

// The chat and development push sockets of project "e2e", a committed git project whose build
// passes, two issues, and the engine's own parts.
class ExecuteNowTest : public ::testing::Test {
 protected:
  // The order matters: the project is committed and registered under "e2e" before the server
  // exists, because each socket path in these tests names that id. The orchestrator is also made
  // before the server, so no socket is served without it.
  void SetUp() override {
    dir_ = setup_.project.dir();
    setup_.project.git({"init", "-q"});
    setup_.project.write("README.md", "demo\n");
    setup_.project.git({"add", "-A"});
    setup_.project.git({"commit", "-q", "-m", "init"});
    project_data::save_projects(ojson{{"e2e", {{"name", "E"}, {"path", dir_.string()}}}});
    // The two issues start in different states, "analyzed" and "pending". The refusal test relies
    // on the first one to see that a refused request leaves the status as it was.
    issue_a_ = create_issue(dir_, NewIssue{.source = "verification", .title = "保存按钮无响应", .description = "点保存没反应",
                                           .status = "analyzed"})["id"];
    issue_b_ = create_issue(dir_, NewIssue{.source = "verification", .title = "导出文件名乱码", .description = "中文名乱码",
                                           .status = "pending"})["id"];
    make_process_object<Orchestrator>(OrchestratorOptions{});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  // The server goes first so that no socket can start another turn while the window runners are
  // being shut down. The project directory and the fake agent are fixture members and outlive both
  // steps.
  void TearDown() override {
    server_.reset();
    window_manager().runners().shutdown();
  }

  // Opens a chat socket and consumes its two greeting frames, so the next frame a test reads
  // answers its own request. As a side effect it stores the window id in `window_`; a later call
  // replaces it, so tests build their frames after calling this.
  std::unique_ptr<qvtest::WsClient> chat(const std::string& path = "/ws/issue-chat/e2e") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), path);
    // These are EXPECT checks because the fatal ASSERT macros return without a value and cannot be
    // used in a function that returns something.
    EXPECT_TRUE(ws->connected());
    EXPECT_EQ(qvtest::chat_next(*ws)["type"], "window_list");
    ojson view = qvtest::chat_next(*ws);
    EXPECT_EQ(view["type"], "window_switched");
    window_ = view["data"]["window_id"];
    return ws;
  }
  std::unique_ptr<qvtest::WsClient> push() {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/e2e");
    EXPECT_TRUE(ws->connected());
    // The first frame after connecting is swallowed here, which leaves `drain` with only what
    // arrives later.
    EXPECT_TRUE(ws->receive_text().has_value());
    return ws;
  }
  static void send(qvtest::WsClient& ws, const ojson& frame) { ws.send_text(frame.dump()); }
  // What the push socket got meanwhile (it stays quiet for `quiet`).
  static std::vector<ojson> drain(qvtest::WsClient& ws, std::chrono::milliseconds quiet = 500ms) {
    // The loop ends at the first receive that brings nothing within `quiet`, so the wait restarts
    // with each frame. Draining an idle socket costs one full `quiet` interval, 500 ms by default.
    std::vector<ojson> out;
    while (auto text = ws.receive_text(quiet)) out.push_back(ojson::parse(*text));
    return out;
  }
  // The coder's turn; the validation task that the pipeline queues after an accepted fix has a
  // session of its own, in which the agent runs the project's tests and they pass.
  static ojson coder_turn(const std::string& answer) {
    // The turn writes a real file, so the run leaves a change in the project that a test can read
    // back from disk. Its session id differs from the validation's "sess-check", which keeps the
    // two conversations apart.
    ojson turn = qvtest::dev_run_coding_turn({qvtest::dev_run_write_step("fix.txt", "fixed\n")}, answer, "sess-exec");
    // The tool call and its result share the id "tu-1"; that is what ties the PASSED lines to the
    // pytest command. Without a test run in this session the validation would have nothing to be
    // accepted on.
    const ojson check_steps = ojson::array(
        {qvtest::out_step(qvtest::assistant_line(
             {qvtest::tool_use_block("tu-1", "Bash", {{"command", "python -m pytest -v tests"}})}, nullptr, "sess-check")),
         qvtest::out_step(qvtest::tool_result_line("tu-1", "tests/test_fix.py::test_save PASSED\n"
                                                           "tests/test_fix.py::test_export_name PASSED\n"))});
    // One fake agent serves both roles: a prompt that contains the text for business validation
    // gets the checking session, while other prompts get the coder's turn above.
    turn["by_prompt"] = ojson::array(
        {{{"contains", "业务验证"}, {"scenario", qvtest::dev_run_coding_turn(check_steps, "验证完成", "sess-check")}}});
    return turn;
  }
  // Waits up to 20 seconds and returns false if the slot is still taken. Tests call it after the
  // run's last event, or instead of that event when no window is left to receive it.
  bool slot_free(const std::string& slot) {
    return qvtest::dev_run_wait([&] { return !cli_task_manager().has_running_task("e2e", slot); }, 20s);
  }

  // Members are destroyed in reverse order of declaration, so the server goes before the fake
  // agent and the agent before the setup that holds the temporary project.
  qvtest::DevRunSetup setup_;
  qvtest::FakeAgent agent_;
  fs::path dir_;
  std::string issue_a_, issue_b_, window_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// Each refusal must come before any side effect: the request gets one error frame, no task list
// file appears and the issue keeps its status. The cases share one project, so a list written by
// one of them would also fail those after it.
TEST_F(ExecuteNowTest, RefusalsLeaveEveryTaskListAlone) {
  struct Case {
    std::string name;
    std::string path = "/ws/issue-chat/e2e";
    std::vector<std::string> held;  // slots taken before the frame
    ojson frame;
    std::string error;
    std::string blocking_task;  // "" : none
    bool preflight = false;     // `preflight` beside the data
  };
  // A case sets only the fields that differ from the defaults. The preflight case leaves `error`
  // empty because its text depends on the host and is checked by shape instead of by value.
  const std::vector<Case> cases = {
      {.name = "dev runs", .held = {"dev"}, .frame = {{"message", "修"}, {"target_queue", "issue"}},
       .error = EXECUTE_NOW_BUSY_TEXT, .blocking_task = "dev"},
      {.name = "the issue queue checks issue-fix before dev", .held = {"dev", "issue-fix"},
       .frame = {{"message", "修"}, {"issue_ids", {"x"}}}, .error = EXECUTE_NOW_BUSY_TEXT, .blocking_task = "issue-fix"},
      {.name = "a second chat execution", .path = "/ws/assistant/e2e", .held = {"chat-inline"},
       .frame = {{"message", "改个文案"}}, .error = EXECUTE_NOW_BUSY_TEXT, .blocking_task = "chat-inline"},
      {.name = "no runtime for end-to-end tests", .frame = {{"message", "修"}, {"runtime_validation", true}},
       .preflight = true},
      {.name = "an empty request", .frame = {{"message", "   "}}, .error = "execute_now 入队失败: 执行内容为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CliJob> jobs;
    // Creating a runner is enough to make a slot count as busy; no coder has to start. The jobs
    // are kept so that the slots can be given back at the end of the case.
    for (const auto& slot : c.held) jobs.push_back(cli_task_manager().create_runner("e2e", slot));
    auto ws = chat(c.path);
    // The window id is added here and not in the table, because it is known only after this case's
    // socket has connected.
    ojson frame = c.frame;
    frame["action"] = "execute_now";
    frame["window_id"] = window_;
    send(*ws, frame);
    ojson got = qvtest::chat_next(*ws, 20s);
    EXPECT_EQ(got["type"], "error") << got.dump();
    if (c.preflight) {
      // The preflight's own message (whatever the host lacks), and its result.
      EXPECT_TRUE(got["data"].is_string()) << got.dump();
      ASSERT_TRUE(got["preflight"].is_object()) << got.dump();
      // Both values are excluded: "ready" would have let the execution through, and "running"
      // would mean that the check had no result yet.
      EXPECT_NE(got["preflight"].value("status", ""), "ready");
      EXPECT_NE(got["preflight"].value("status", ""), "running");
    } else {
      EXPECT_EQ(got["data"], c.error);
    }
    // A missing key and a null are treated alike: `value` returns the null default when the frame
    // has no `blocking_task`, and that equals the empty object built for cases without one.
    EXPECT_EQ(got.value("blocking_task", ojson()), c.blocking_task.empty() ? ojson() : ojson(c.blocking_task));
    // The ping works as a fence. Had the refusal been followed by another frame, such as an
    // agent_end, that frame would be read here in place of the pong.
    send(*ws, {{"action", "ping"}});
    EXPECT_EQ(qvtest::chat_next(*ws)["type"], "pong") << "nothing follows the refusal";
    for (TaskList list : {TaskList::issue, TaskList::chat, TaskList::feature})
      EXPECT_FALSE(fs::exists(task_lists::list_path(dir_, list))) << task_lists::file_name(list);
    EXPECT_EQ((*get_issue(dir_, issue_a_))["status"], "analyzed");
    // Frees the slots before the next case. Otherwise "dev" from the first case would still be
    // held and the later requests would be refused for the wrong reason.
    for (auto& job : jobs) cli_task_manager().cleanup_task(job);
  }
}

TEST_F(ExecuteNowTest, TwoIssuesRunInlineThroughTheStageGateAndStayOffThePushSocket) {
  agent_.set_scenario(coder_turn("两个问题都已修复"));
  // The push socket is opened before the run starts and read only after it ends, so whatever
  // leaked onto it in between is waiting for `drain` at the bottom.
  auto dev = push();
  auto ws = chat();
  // No execution mode is sent, and the routed event below reports "inline", so that is the default
  // for a request with a message and issue ids.
  send(*ws, {{"action", "execute_now"},
             {"window_id", window_},
             {"message", "把这两个问题修掉"},
             {"client_message_id", "cm-1"},
             {"target_queue", "issue"},
             {"issue_ids", {issue_a_, issue_b_}}});
  // Waiting for either type lets a failed start end the wait at once instead of after two minutes.
  // The ASSERT on the next line then prints the error.
  auto seen = qvtest::chat_until(*ws, {"agent_end", "error"}, 120s);
  ASSERT_EQ(seen.back()["type"], "agent_end") << seen.back().dump() << ::testing::PrintToString(qvtest::chat_types(seen));

  // Routed, queued, the issues executing.
  auto routed = qvtest::chat_all_of(seen, "chat_execute_routed");
  ASSERT_EQ(routed.size(), 1u);
  // The id is kept as the JSON value that was sent, because events and lookups compare it with its
  // type. The text form is for messages and for the derived validation id.
  const ojson task_id = routed[0]["data"]["task_id"];
  const std::string task = task_lists::task_id_text(task_id);
  EXPECT_EQ(routed[0]["data"], (ojson{{"route", "execute_now"}, {"task_id", task_id}, {"target_queue", "issue"},
                                      {"execution_mode", "inline"}, {"issue_ids", {issue_a_, issue_b_}},
                                      {"runtime_validation", false}, {"window_id", window_}}));
  auto harness = qvtest::chat_all_of(seen, "harness_event");
  ASSERT_FALSE(harness.empty());
  EXPECT_EQ(harness[0]["origin"], "harness");
  EXPECT_EQ(harness[0]["data"]["event"], "[harness] queued");
  EXPECT_EQ(harness[0]["data"]["message"], "[coder] 聊天立即执行已启动 Coder 执行（Issue 修复，执行任务 " + task + "，Issue：" +
                                               issue_a_ + ", " + issue_b_ + "），执行完成后进入 StageGate 验证。");
  EXPECT_EQ(harness[0]["data"]["issue_ids"], (ojson{issue_a_, issue_b_}));
  auto updates = qvtest::chat_all_of(seen, "issue_update");
  // At least two and not exactly two, since the issues change state again later in the run. The
  // first two are the moves to "executing", in the order of the requested ids.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[0]["data"], (ojson{{"issue_id", issue_a_}, {"status", "executing"}, {"title", "保存按钮无响应"},
                                       {"window_id", window_}}));
  EXPECT_EQ(updates[1]["data"]["issue_id"], issue_b_);
  EXPECT_EQ(updates[1]["data"]["title"], "导出文件名乱码");

  // The run: every event of it scoped to the slot and bridged, the stage gate passed.
  EXPECT_EQ(qvtest::dev_run_missing_step(
                seen, {{"chat_execute_routed", nullptr},
                       {"harness_event", {{"event", "[coder] started"}, {"execution_scope", "issue_chat_inline"},
                                          {"task_id", task_id}, {"window_id", window_}, {"origin", "harness"}}},
                       {"validation_start", {{"execution_scope", "issue_chat_inline"}}},
                       {"validation_task_queued", nullptr},
                       {"harness_event", {{"event", "[harness] validation_task_start"},
                                          {"message", "[harness] 开始验证交付结果"},
                                          {"original_task_id", task_id}}},
                       {"harness_event", {{"event", "[harness] awaiting_verification"},
                                          {"message", "[harness] 立即执行已通过 StageGate，等待用户验证"}}},
                       {"assistant_message", {{"role", "assistant"}, {"content", "两个问题都已修复"}}},
                       {"agent_end", {{"reason", "harness_complete"}, {"task_id", task_id}, {"target_queue", "issue"}}}}),
            std::nullopt)
      << ::testing::PrintToString(qvtest::chat_types(seen));
  // (The issues' own state changes are the issue store's news, for every view of the project.)
  for (const auto& m : seen) {
    // Three kinds of frame are passed over: those without the "harness" origin, the issue updates,
    // and the "queued" notice, which is not checked for a scope. What remains must carry both the
    // window id and the slot's scope, or a view could not tell which run it belongs to.
    if (m.value("origin", "") != "harness" || m["type"] == "issue_update" ||
        (m["type"] == "harness_event" && m["data"]["event"] == "[harness] queued"))
      continue;
    EXPECT_EQ(m["window_id"], window_) << m.dump();
    EXPECT_EQ(m["data"].value("execution_scope", ""), "issue_chat_inline") << m.dump();
  }
  EXPECT_TRUE(qvtest::chat_all_of(seen, "error").empty());
  // The window's agent_end is not taken as proof that the slot has been released, so the test
  // waits for it before it reads the slot's final state.
  ASSERT_TRUE(slot_free("chat-inline-issue"));
  EXPECT_TRUE(qvtest::process_gone_within(agent_.record()["pid"].get<int>(), 10s)) << "no coder outlives the run";
  CliTaskSlot slot = cli_task_manager().get_task_info("e2e", "chat-inline-issue");
  EXPECT_EQ(slot.state, "completed");
  EXPECT_EQ(slot.extra["execution_scope"], "issue_chat_inline");
  EXPECT_EQ(slot.window_id, window_);
  EXPECT_EQ(orchestrator().get_project_status("e2e"), "idle") << "the run state returns to where it was";
  // The task is copied out in the same statement because `find_task` returns a pointer into the
  // list it is given, and this list is a temporary that ends with the statement. Further down the
  // list has a name, so the pointers taken from it stay valid.
  ojson stored = *task_lists::find_task(task_lists::load_list(dir_, TaskList::issue), task_id);
  EXPECT_TRUE(task_lists::task_passes(stored)) << stored.dump();
  EXPECT_EQ(qvtest::read_file(dir_ / "fix.txt"), "fixed\n");
  // The validation task that the pipeline queued ran in the same slot, with its own id.
  const ojson tasks = task_lists::load_list(dir_, TaskList::issue);
  // The validation's id is the original id with a suffix, so a task "12" gives "12_validation_1".
  // It is looked up in the issue list, beside the task it checks.
  const ojson* validation = task_lists::find_task(tasks, task + "_validation_1");
  ASSERT_NE(validation, nullptr) << tasks.dump();
  // Its session's test run passed, so the validation was accepted: the fix's plan passed, and
  // the linked issues wait for the user's verification.
  EXPECT_TRUE(task_lists::task_passes(*validation)) << validation->dump();
  EXPECT_EQ(validation->value("status", ""), "completed") << validation->dump();
  const ojson* fixed = task_lists::find_task(tasks, task_id);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->value("validation_plan", ojson::object()).value("status", ""), "passed") << fixed->dump();
  for (const std::string& issue : {issue_a_, issue_b_})
    EXPECT_EQ(get_issue(dir_, issue).value_or(ojson::object()).value("status", ""), "awaiting_verification") << issue;

  // The user's message and the coder's summary joined the conversation.
  ojson conversation = window_manager().conversations().load_conversations(dir_, "issue_chat", window_);
  // Exactly two entries also proves that the validation session's own answer, "验证完成", was not
  // stored as a message.
  ASSERT_EQ(conversation.size(), 2u) << conversation.dump();
  // The client's message id is kept as the id of the stored message.
  EXPECT_EQ(conversation[0]["id"], "cm-1");
  EXPECT_EQ(conversation[0]["role"], "user");
  EXPECT_EQ(conversation[0]["content"], "把这两个问题修掉");
  EXPECT_EQ(conversation[0]["related_issue_ids"], (ojson{issue_a_, issue_b_}));
  EXPECT_EQ(conversation[1]["content"], "两个问题都已修复");

  // The development push socket saw nothing of the run, nor does the replay buffer hold it.
  for (const auto& m : drain(*dev)) {
    EXPECT_FALSE(m["data"].is_object() && m["data"].contains("execution_scope")) << m.dump();
    EXPECT_NE(m["type"], "agent_text") << m.dump();
    EXPECT_NE(m["type"], "harness_event") << m.dump();
  }
  // A development view that connects later is served from the replay buffer, so a quiet live
  // socket alone would not prove that the run stayed off that channel.
  for (const auto& e : orchestrator().replay("e2e")) EXPECT_FALSE(is_chat_inline_event(e)) << e.dump();
}

TEST_F(ExecuteNowTest, AnApprovedIssuePlanBecomesATaskThatRunsThroughTheCoderAndTheStageGate) {
  // The approval reaches the execution code through these hooks, so they are installed before the
  // plan is started.
  make_process_object<PlanExecutionHooks>(chat_plan_execution_hooks());
  // The plan's question travels inside the answer text as an HTML comment holding JSON. Its id,
  // "q_final", has to match the one sent with the plan response below.
  const std::string question =
      "<!-- plan:question " + ojson{{"question_id", "q_final"}, {"prompt", "确认执行吗？"}, {"type", "simple"}}.dump() + " -->";
  ojson plan_turn = ojson::array({qvtest::out_step(qvtest::assistant_line({qvtest::text_block("方案：修保存按钮。" + question)})),
                                  qvtest::out_step(qvtest::result_line({{"result", "方案：修保存按钮。" + question},
                                                                        {"session_id", "sess-plan"}}))});
  ojson scenario = coder_turn("保存按钮已修复");
  scenario["by_prompt"].push_back({{"contains", "聊天立即修复"}, {"scenario", coder_turn("保存按钮已修复")}});
  // Three sessions share one scenario. The plain `turns` hold the plan, the added entry answers
  // the coder's prompt, and the entry inherited from `coder_turn` answers the validation. Without
  // the added entry the coder's prompt would match nothing meant for it.
  agent_.set_scenario({{"turns", {plan_turn}}, {"by_prompt", scenario["by_prompt"]}});
  auto dev = push();
  auto ws = chat();
  send(*ws, {{"message", "/plan 修保存按钮"}, {"window_id", window_}, {"related_issue_ids", {issue_a_}}});
  auto planned = qvtest::chat_until(*ws, {"agent_end"}, 30s);
  ASSERT_EQ(planned.back()["data"]["reason"], "plan_pause") << ::testing::PrintToString(qvtest::chat_types(planned));

  send(*ws, {{"action", "plan_response"}, {"window_id", window_}, {"choice", "确认执行"}, {"question_id", "q_final"}});
  // Two agent_end frames are expected after the approval. This first one closes the plan's turn
  // with "plan_execute_harness"; the second, read further down, closes the run itself.
  auto handed = qvtest::chat_until(*ws, {"agent_end", "error"}, 30s);
  ASSERT_EQ(handed.back()["type"], "agent_end") << handed.back().dump();
  EXPECT_EQ(handed.back()["data"]["reason"], "plan_execute_harness");
  auto routed = qvtest::chat_all_of(handed, "chat_execute_routed");
  ASSERT_EQ(routed.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(handed));
  EXPECT_EQ(routed[0]["data"]["task_id"], issue_a_) << "one linked issue gives the task its id";
  EXPECT_EQ(routed[0]["data"]["issue_ids"], ojson::array({issue_a_}));
  auto queued = qvtest::chat_all_of(handed, "harness_event");
  ASSERT_FALSE(queued.empty());
  // The label differs from a direct request: an approved plan is announced with "聊天确认执行", a plain
  // execute_now with "聊天立即执行".
  EXPECT_EQ(queued[0]["data"]["message"], "[coder] 聊天确认执行已启动 Coder 执行（Issue 修复，执行任务 " + issue_a_ + "，Issue：" +
                                              issue_a_ + "），执行完成后进入 StageGate 验证。");

  auto run = qvtest::chat_until(*ws, {"agent_end"}, 120s);
  ASSERT_FALSE(run.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(run));
  // The frames read while waiting for the plan's end are put in front, because "[coder] started"
  // may already be among them and the step check needs the run in arrival order.
  run.insert(run.begin(), handed.begin(), handed.end());
  // (The run may start before the plan's turn has its end.)
  EXPECT_EQ(qvtest::dev_run_missing_step(
                run, {{"harness_event", {{"event", "[coder] started"}, {"task_id", issue_a_}}},
                      {"validation_start", {{"execution_scope", "issue_chat_inline"}}},
                      {"harness_event", {{"event", "[harness] awaiting_verification"}}},
                      {"agent_end", {{"reason", "harness_complete"}, {"task_id", issue_a_}}}}),
            std::nullopt)
      << ::testing::PrintToString(qvtest::chat_types(run));
  ojson stored = *task_lists::find_task(task_lists::load_list(dir_, TaskList::issue), issue_a_);
  // The task records where it came from, and a plan approval is stored with the same source type
  // that names execute_now.
  EXPECT_EQ(stored["source_type"], "chat_execute_now");
  EXPECT_TRUE(task_lists::task_passes(stored)) << stored.dump();
  ASSERT_TRUE(slot_free("chat-inline-issue"));
  for (const auto& m : drain(*dev)) EXPECT_NE(m["type"], "harness_event") << m.dump();
  // The approval stores no second user message: only the choice of the plan answer.
  for (const auto& m : window_manager().conversations().load_conversations(dir_, "issue_chat", window_))
    EXPECT_NE(m.value("content", ""), "用户已批准方案（选择: 确认执行）。请按已确认 Plan 修复关联 Issue。");
}

TEST_F(ExecuteNowTest, CancellingTheWindowEndsTheInlineRunsAgent) {
  // The agent reports its session and then hangs. It would not finish on its own, so its process
  // going away within the limit shows that the cancel reached it.
  agent_.set_scenario(
      {{"turns", {{qvtest::out_step({{"type", "system"}, {"subtype", "init"}, {"session_id", "s-hang"}}), {{"hang", true}}}}}});
  auto ws = chat("/ws/assistant/e2e");
  send(*ws, {{"action", "execute_now"}, {"window_id", window_}, {"message", "把标题改成蓝色"}});
  auto started = qvtest::chat_until(*ws, {"harness_event"}, 20s);
  ASSERT_EQ(started.back()["data"]["event"], "[harness] queued");
  // The fake agent's record becomes an object once it has started. Cancelling before that would
  // exercise a run without a process, and there would be no pid to watch.
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent_.record().is_object(); }, 30s)) << "the coder did not start";
  const int pid = agent_.record()["pid"].get<int>();
  ASSERT_TRUE(cli_task_manager().has_running_task("e2e", "chat-inline"));

  send(*ws, {{"action", "cancel"}, {"window_id", window_}});
  EXPECT_TRUE(qvtest::process_gone_within(pid, 15s)) << "the cancel reaches the coder's runner";
  // The whole process group is checked and not just the leader, since a child left behind would
  // keep working in the project.
  EXPECT_TRUE(qvtest::live_group_members(pid).empty());
  // The window's turn ends cancelled; the run's own end comes before or after it.
  std::set<std::string> reasons;
  // The two ends may come in either order, so their reasons are collected in a set until there are
  // two different ones. If one fails to arrive, `chat_until` ends on a null frame after 20 seconds
  // and the ASSERT stops the loop.
  while (reasons.size() < 2) {
    auto ended = qvtest::chat_until(*ws, {"agent_end"}, 20s);
    ASSERT_FALSE(ended.back().is_null()) << ::testing::PrintToString(reasons);
    reasons.insert(ended.back()["data"].value("reason", ""));
    // A cancel is no failure of the run.
    for (const auto& m : ended) {
      EXPECT_NE(m["type"], "error") << m.dump();
      EXPECT_FALSE(m["type"] == "harness_event" && m["data"]["event"] == "[harness] failed") << m.dump();
    }
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"cancelled", "harness_complete"}));
  EXPECT_TRUE(slot_free("chat-inline"));
  // The project status is polled because it may return to idle a little after the slot is
  // released.
  EXPECT_TRUE(qvtest::dev_run_wait([] { return orchestrator().get_project_status("e2e") == "idle"; }, 20s));
  // A new execution may start once the slot is free.
  agent_.set_scenario(coder_turn("已改成蓝色"));
  send(*ws, {{"action", "execute_now"}, {"window_id", window_}, {"message", "把标题改成蓝色"}});
  auto again = qvtest::chat_until(*ws, {"chat_execute_routed", "error"}, 20s);
  // An "error" here would mean that the cancelled run still blocks its slot; waiting for both
  // types makes that visible at once.
  EXPECT_EQ(again.back()["type"], "chat_execute_routed") << again.back().dump();
  EXPECT_EQ(again.back()["data"]["target_queue"], "chat");
  auto end = qvtest::chat_until(*ws, {"agent_end"}, 120s);
  EXPECT_EQ(end.back()["data"]["reason"], "harness_complete") << ::testing::PrintToString(qvtest::chat_types(end));
  EXPECT_TRUE(slot_free("chat-inline"));
}

TEST_F(ExecuteNowTest, AWindowThatClosesLeavesTheRunToFinishWithoutIt) {
  ojson slow = coder_turn("已完成");
  // The pause goes in front of the first step of the first turn. It keeps the coder at work for
  // 800 ms, which gives the test time to see the process and close the socket in mid-run.
  slow["turns"][0].insert(slow["turns"][0].begin(), {{"sleep_ms", 800}});
  agent_.set_scenario(slow);
  auto ws = chat("/ws/assistant/e2e");
  send(*ws, {{"action", "execute_now"}, {"window_id", window_}, {"message", "把标题改成蓝色"}});
  auto routed = qvtest::chat_until(*ws, {"chat_execute_routed"}, 20s);
  ASSERT_EQ(routed.back()["type"], "chat_execute_routed");
  const ojson task_id = routed.back()["data"]["task_id"];
  ASSERT_TRUE(qvtest::dev_run_wait([&] { return agent_.record().is_object(); }, 30s)) << "the coder did not start";
  const int pid = agent_.record()["pid"].get<int>();
  ws.reset();  // the window goes while the coder works; its events are dropped
  // With the socket gone there is no agent_end to read, so the end of the run is observed through
  // its slot.
  ASSERT_TRUE(slot_free("chat-inline"));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 15s));
  ojson stored = *task_lists::find_task(task_lists::load_list(dir_, TaskList::chat), task_id);
  EXPECT_TRUE(task_lists::task_passes(stored)) << stored.dump();
  EXPECT_EQ(cli_task_manager().get_task_info("e2e", "chat-inline").state, "completed");
  // The summary still joined the conversation.
  ojson conversation = window_manager().conversations().load_conversations(dir_, "qa", window_);
  // The window id outlives its socket, so the conversation can still be loaded by it. Chats of the
  // assistant socket are stored under "qa", those of the issue socket under "issue_chat".
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(conversation.back()["content"], "已完成");
}

TEST_F(ExecuteNowTest, AQueuedIssueExecutionRunsTheEnginesIssueFixBridgedIntoTheWindow) {
  agent_.set_scenario(coder_turn("保存按钮已修复"));
  auto ws = chat();
  // The mode is named but the queue is not: the routed event still reports "issue", as this issue
  // chat request carries an issue id.
  send(*ws, {{"action", "execute_now"},
             {"window_id", window_},
             {"message", "修保存按钮"},
             {"execution_mode", "queued"},
             {"issue_ids", {issue_a_}}});
  auto seen = qvtest::chat_until(*ws, {"chat_execute_routed"}, 20s);
  ASSERT_EQ(seen.back()["type"], "chat_execute_routed") << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(seen.back()["data"]["execution_mode"], "queued");
  EXPECT_EQ(seen.back()["data"]["target_queue"], "issue");
  auto fix = qvtest::chat_until(*ws, {"issue_fix_start"}, 60s);
  ASSERT_EQ(fix.back()["type"], "issue_fix_start") << ::testing::PrintToString(qvtest::chat_types(fix));
  EXPECT_EQ(fix.back()["origin"], "harness");
  EXPECT_EQ(fix.back()["window_id"], window_);
  EXPECT_EQ(fix.back()["data"]["issue_id"], issue_a_);
  // In queued mode the work runs in the engine's "issue-fix" slot, so that is the one to wait for.
  // The inline slot must stay unused, which the next check confirms.
  ASSERT_TRUE(qvtest::dev_run_wait([] { return !cli_task_manager().has_running_task("e2e", "issue-fix"); }, 60s));
  EXPECT_FALSE(cli_task_manager().has_running_task("e2e", "chat-inline-issue")) << "no inline run";
  // The user's message was stored after the engine's start.
  ojson conversation = window_manager().conversations().load_conversations(dir_, "issue_chat", window_);
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(conversation[0]["content"], "修保存按钮");
}

TEST_F(ExecuteNowTest, AFailingCoderEndsTheRunWithItsErrorAndTellsTheDeliberation) {
  // The hook may be called from a thread other than the test's, hence the mutex. The state is
  // shared by pointer because the hook is kept in a process object that can outlive this test
  // body.
  struct Reports {
    std::mutex mu;
    std::vector<ChatDeliberationReport> got;
  };
  auto reports = std::make_shared<Reports>();
  make_process_object<ChatDeliberationHooks>(ChatDeliberationHooks{
      .report = [reports](const fs::path&, const ojson&, const ChatDeliberationReport& report) {
        std::lock_guard lock(reports->mu);
        reports->got.push_back(report);
        return true;
      }});
  // The only turn is an authentication failure, so the coder ends without an answer and without
  // touching the project.
  agent_.set_scenario({{"turns", {ojson::array({{{"api_error", {{"status", 401}, {"message", "invalid x-api-key"}}}}})}}});
  auto ws = chat("/ws/assistant/e2e");
  send(*ws, {{"action", "execute_now"},
             {"window_id", window_},
             {"message", "把标题改成蓝色"},
             {"deliberation_source", {{"source_session_id", "d-1"}, {"plan_id", "plan-1"}, {"doc_path", ""}}}});
  // Unlike the other tests this one does not stop at "error", since error frames are expected
  // before the end and are examined afterwards.
  auto seen = qvtest::chat_until(*ws, {"agent_end"}, 60s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  const ojson task_id = qvtest::chat_all_of(seen, "chat_execute_routed").at(0)["data"]["task_id"];
  // The runner's own error is bridged (origin "harness"); the run's is the socket's.
  std::vector<ojson> errors;
  for (const auto& e : qvtest::chat_all_of(seen, "error"))
    if (!e.contains("origin")) errors.push_back(e);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  const std::string error = errors[0]["data"];
  EXPECT_EQ(error.rfind("立即执行失败: ", 0), 0u) << error;
  // The raw "invalid x-api-key" text does not reach the user as such. A 401 is turned into a
  // message that points at the model configuration, behind the prefix for a failed inline run.
  EXPECT_EQ(error, "立即执行失败: 模型 API Key 无效或已过期，请检查模型配置");
  EXPECT_EQ(qvtest::dev_run_missing_step(
                seen, {{"harness_event", {{"event", "[coder] started"}}},
                       {"harness_event", {{"event", "[harness] failed"},
                                          {"message", "[harness] " + error},
                                          {"execution_scope", "chat_inline"},
                                          {"task_id", task_id}}},
                       {"agent_end", {{"reason", "harness_complete"}, {"target_queue", "chat"}}}}),
            std::nullopt)
      << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_TRUE(qvtest::chat_all_of(seen, "assistant_message").empty());
  ASSERT_TRUE(slot_free("chat-inline"));
  EXPECT_EQ(orchestrator().get_project_status("e2e"), "idle");
  std::lock_guard lock(reports->mu);
  // One report for the start and one for the failure, in that order. The first comes from the
  // request's handler and the second from the inline run, as `received_from` tells; both reports
  // belong to the same execution.
  ASSERT_EQ(reports->got.size(), 2u);
  EXPECT_EQ(reports->got[0].status, "execution_started");
  EXPECT_EQ(reports->got[0].received_from, "ws.execute_now");
  EXPECT_EQ(reports->got[0].plan_id, "plan-1");
  EXPECT_EQ(reports->got[1].status, "execution_failed");
  EXPECT_EQ(reports->got[1].received_from, "ws.inline");
  EXPECT_EQ(reports->got[1].task_id, task_lists::task_id_text(task_id));
  // The report carries the reason without the prefix that the chat shows, so putting the prefix
  // back must give exactly the socket's error text.
  EXPECT_EQ("立即执行失败: " + reports->got[1].failure_summary, error);
}

TEST_F(ExecuteNowTest, ABridgeWhoseLoopIsBehindDropsWhatGoesBeyondItsBound) {
  auto got = std::make_shared<std::vector<ojson>>();  // the loop's only
  // The last argument is the bound: at most five events may wait for the loop. What arrives while
  // five are waiting is dropped, not delayed.
  EventBus::Listener listener =
      harness_bridge_listener([got](const ojson& e) { got->push_back(e); }, "w1", execution_bridge_types(), 5);
  size_t while_busy = 0;
  // The body runs on the server's own loop. Until its first `co_await` nothing else can run there,
  // which makes the backlog certain instead of a matter of timing.
  ASSERT_TRUE(qvtest::run_on_server_loop([&]() -> http::Task<void> {
    // The loop emits (as the engine's loop steps do): nothing is sent before it yields.
    for (int i = 0; i < 20; ++i) listener({{"type", "agent_text"}, {"data", {{"n", i}}}});
    listener({{"type", "feature_locked"}, {"data", ojson::object()}});
    // Still zero after 21 calls, because the listener hands the events to the loop and does not
    // call `send` directly. Sending in place would let a slow window hold up whoever emits the
    // event.
    while_busy = got->size();
    // Yielding lets the loop deliver the waiting events and make room. The status sent afterwards
    // therefore gets through.
    co_await http::sleep_for(50ms);
    listener({{"type", "status"}, {"data", "running"}});
    co_await http::sleep_for(50ms);
  }));
  EXPECT_EQ(while_busy, 0u);
  ASSERT_EQ(got->size(), 6u) << ::testing::PrintToString(*got);
  // The oldest events are the ones kept: n runs from 0 to 4, and 5 to 19 are gone. With the later
  // status that gives the six entries asserted above.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*got)[i]["data"]["n"], i);
  EXPECT_EQ((*got)[5]["data"]["value"], "running") << "room again once the loop caught up";
  EXPECT_EQ((*got)[5]["window_id"], "w1");
}

}  // namespace
}  // namespace quorvanel
