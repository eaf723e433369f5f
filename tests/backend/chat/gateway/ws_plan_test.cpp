// Plan mode on the chat sockets: the plan ids and source message ids, the plan paths shown in
// an answer, and on a real server with WebSocket clients and the fake agent tool: a plan
// question marker split across two chunks, a question marker outside plan mode, a native
// question of the tool, the answers to a
// plan question (approval, rejection, another choice, an answer about another question, an
// approval with no live runner, an approved issue plan), a Gemini plan question and its
// answers, a Gemini plan turn stored as a plan file, and a plan the agent wrote into its own
// plans folder shown as the imported copy.
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_plan_response.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws.h"
#include "backend/http/app.h"
#include "backend/chat/window_document_service.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;

TEST(PlanIds, StablePlanIdAndSourceMessageId) {
  struct IdCase {
    std::string window, source, want;
  };
  // An id is "p_", the cleaned source, "_" and 8 more characters. An empty source reads
  // "conversation", and "a.b" becomes "a_b".
  for (const IdCase& c : {IdCase{"win_a", "", "p_conversation_f20e1cb9"},
                          IdCase{"win_a", "msg_0003", "p_msg_0003_ea4f7042"},
                          IdCase{"win_b", "a.b", "p_a_b_4d591fda"}}) {
    EXPECT_EQ(_stable_plan_id(c.window, c.source), c.want) << c.source;
  }
  // The same input must give the same id again, and the window takes part in it: the same message
  // in two windows has two plan ids.
  EXPECT_EQ(_stable_plan_id("win_a", "msg_0003"), _stable_plan_id("win_a", "msg_0003"));
  EXPECT_NE(_stable_plan_id("win_a", "msg_0003"), _stable_plan_id("win_b", "msg_0003"));
  // Cut to 32 characters; a character outside the id alphabet (even a wide one) becomes one "_".
  std::string long_id = _stable_plan_id("w", std::string(40, 'x'));
  // For 40 x's the prefix is 2 + 32 + 1 = 35 characters; with the 8-character tail the id has 43.
  EXPECT_EQ(long_id.substr(0, 2 + 32 + 1), "p_" + std::string(32, 'x') + "_");
  EXPECT_EQ(long_id.size(), 2u + 32 + 1 + 8);
  // Two wide characters give two underscores, not one for each UTF-8 byte: "p_" + "__1" + "_" is
  // the six characters "p___1_".
  EXPECT_EQ(_stable_plan_id("w", "消息1").substr(0, 6), "p___1_");

  struct SourceCase {
    std::string text, want;
  };
  // The target id wins over the source id in either order, and a source id alone is used as a
  // fallback. Keys ignore case and allow spaces around the separator. The Chinese label takes a
  // full-width or a plain colon but no "=", so that case gives an empty id.
  for (const SourceCase& c : {
           SourceCase{"/plan source_message_id: msg_0001 target_message_id=msg_0002", "msg_0002"},
           SourceCase{"/plan target_message_id=msg_0002 source_message_id: msg_0001", "msg_0002"},
           SourceCase{"/plan 修这个 source_message_id = msg_0007", "msg_0007"},
           SourceCase{"/plan TARGET_MESSAGE_ID : m-1.2:3 其余", "m-1.2:3"},
           SourceCase{"/plan 目标消息 ID：msg_0009", "msg_0009"},
           SourceCase{"/plan 目标消息ID:msg_0010", "msg_0010"},
           SourceCase{"/plan 目标消息 ID=msg_0011", ""},
           SourceCase{"/plan 没有编号", ""},
       }) {
    EXPECT_EQ(_extract_source_message_id(c.text), c.want) << c.text;
  }
}

TEST(PlanIds, NegativeChoicesAndPlanPaths) {
  // Surrounding spaces and letter case are ignored, but the whole word must match: "不" and "nope"
  // only begin like a refusal and are not one. An empty choice is no refusal either.
  for (const char* no : {"取消", " 拒绝 ", "No", "CANCELLED", "不确认"}) EXPECT_TRUE(is_negative_plan_choice(no)) << no;
  for (const char* yes : {"确认执行", "方案A", "不", "nope", ""}) EXPECT_FALSE(is_negative_plan_choice(yes)) << yes;

  // Only the first document lies in plan/, so login.md is the one file name that may be rewritten.
  // The second has no title, which must not matter.
  const ojson docs = ojson::array({{{"path", "plan/login.md"}, {"title", "login"}}, {{"path", "docs/x.md"}}});
  struct PathCase {
    std::string text, want;
  };
  // The home folder is recognised as "~", "$HOME", "/home/<name>", "/Users/<name>" and a Windows
  // user folder with backslashes. The text around a path, such as a closing bracket or a full
  // stop, stays. A file with no imported copy, or a plans folder outside a home, is left as it is.
  for (const PathCase& c : {
           PathCase{"见 ~/.claude/plans/login.md。", "见 plan/login.md。"},
           PathCase{"[计划](/home/ann/.claude/plans/login.md) 与 $HOME/.claude/plans/login.md",
                    "[计划](plan/login.md) 与 plan/login.md"},
           PathCase{R"(C:\Users\ann\.claude\plans\login.md 和 /Users/bob/.claude/plans/login.md)",
                    "plan/login.md 和 plan/login.md"},
           PathCase{"别的 ~/.claude/plans/other.md 不变", "别的 ~/.claude/plans/other.md 不变"},
           PathCase{"/tmp/.claude/plans/login.md 不是家目录", "/tmp/.claude/plans/login.md 不是家目录"},
       }) {
    EXPECT_EQ(_replace_claude_plan_paths(c.text, docs), c.want) << c.text;
  }
  // Without an imported document in plan/ nothing is rewritten.
  EXPECT_EQ(_replace_claude_plan_paths("~/.claude/plans/x.md", ojson::array({{{"path", "docs/x.md"}}})),
            "~/.claude/plans/x.md");
}

// A plan marker as the agent writes it.
std::string marker(const std::string& type, const ojson& data) { return "<!-- plan:" + type + " " + data.dump() + " -->"; }

// One turn of the fake claude: the texts as separate assistant lines, then the result.
ojson text_turn(const std::vector<std::string>& chunks, const std::string& session = "sess-plan") {
  // The result line repeats all chunks joined, so a marker cut in two across the assistant lines
  // is whole again there.
  ojson steps = ojson::array();
  std::string all;
  for (const auto& c : chunks) {
    // PlanAnswers passes an empty chunk when a case has no end marker; it must not become an
    // assistant line of its own.
    if (c.empty()) continue;
    steps.push_back(out_step(qvtest::assistant_line({qvtest::text_block(c)})));
    all += c;
  }
  steps.push_back(out_step(qvtest::result_line({{"result", all}, {"session_id", session}})));
  return steps;
}

// Carries no type or intent; the server reports it with the intent "decision".
const ojson kDecisionQuestion = {{"question_id", "q1"},
                                 {"prompt", "选哪个方案？"},
                                 {"options", {{{"id", "a"}, {"label", "方案A"}}, {{"id", "b"}, {"label", "方案B"}}}}};
// Has no options. Confirming this question is what leads from planning to execution in the tests
// below.
const ojson kFinalQuestion = {{"question_id", "q_final"}, {"prompt", "方案已完成，确认执行吗？"}, {"type", "simple"}};

// Runs a chat server with the fake claude as its agent. The helpers below read back what the fake
// was started with and what it was sent, so a test can check both ends: the messages to the client
// and the input of the agent.
class PlanSocketTest : public qvtest::ChatServerTest {
 protected:
  // The Gemini tests replace this list with one that holds gm-1 alone; the other tests run on
  // cl-1, whose id is also the key under which PlanAnswers looks up the context state.
  void SetUp() override {
    start_chat_server(
        nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C1"}, {"model", "claude-sonnet-4-5"}},
                               {{"id", "gm-1"}, {"type", "gemini"}, {"name", "G1"}, {"model", "gemini-2.5-pro"}}}),
        "cl-1");
  }

  // Reads both replies, window_created and then window_switched, so that neither is left in the
  // socket for the caller's next read. Call it only when no earlier message is still waiting,
  // since each read takes the next message whatever it is.
  static std::string new_window(qvtest::WsClient& ws) {
    send(ws, {{"action", "create_window"}});
    ojson created = qvtest::chat_next(ws);
    EXPECT_EQ(created["type"], "window_created") << created.dump();
    EXPECT_EQ(qvtest::chat_next(ws)["type"], "window_switched");
    return created["data"]["window"]["id"].get<std::string>();
  }

  // The user lines the fake's latest process read, each as its text.
  std::vector<std::string> fake_user_lines(const qvtest::FakeAgent& agent) const {
    std::vector<std::string> out;
    // Without a record there are simply no lines, which lets fake_got go on polling until the fake
    // has written one.
    ojson rec = agent.record();
    if (!rec.is_object()) return out;
    for (const auto& line : rec.value("stdin_lines", ojson::array())) {
      // Parsing without exceptions: a line that is not valid JSON comes back discarded, is not an
      // object and is skipped, like the lines of other types.
      ojson msg = ojson::parse(line.get<std::string>(), nullptr, false);
      if (!msg.is_object() || msg.value("type", "") != "user") continue;
      const ojson& content = msg["message"]["content"];
      // An answer to a tool question is told from a plain message by its parent id. Its content is
      // dumped as JSON, so a string keeps its quotes: answer to tu_ask: "短信".
      if (msg.value("parent_tool_use_id", ojson()).is_string())
        out.push_back("answer to " + msg["parent_tool_use_id"].get<std::string>() + ": " + content.dump());
      else if (content.is_string()) out.push_back(content);
      else if (content.is_array() && !content.empty()) {
        // Only the first block is read, and a block without text gives an empty line rather than
        // none.
        const ojson& block = content[0];
        out.push_back(block.value("text", ""));
      }
    }
    return out;
  }
  static std::string argv_value(const ojson& record, const std::string& flag) {
    const ojson argv = record.value("argv", ojson::array());
    // Written as i + 1 < size so that an empty argv does not wrap around and a flag in last place,
    // having no value, is passed over. A missing flag gives an empty string, which the "--resume"
    // check relies on.
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    return {};
  }
  // Waits until the fake's latest user line contains `text`.
  bool fake_got(const qvtest::FakeAgent& agent, const std::string& text) const {
    // Polls, because the fake writes its record in a process of its own. Only the last line
    // counts: an earlier line with the same text does not satisfy the wait.
    return qvtest::eventually([&] {
      auto lines = fake_user_lines(agent);
      return !lines.empty() && lines.back().find(text) != std::string::npos;
    });
  }

};

TEST_F(PlanSocketTest, AQuestionMarkerSplitAcrossChunksGivesOneQuestionAndNoMarkerText) {
  const std::string full = marker("question", kDecisionQuestion);
  // Each of these characters takes 3 bytes in UTF-8, so the cut falls right after "选": inside the
  // marker's JSON, but between two characters. Both chunks stay valid text while neither holds a
  // whole marker.
  const size_t cut = full.find("选哪个") + 3;
  agent_.set_scenario({{"turns", {text_turn({"先看看代码。\n" + full.substr(0, cut), full.substr(cut) + "\n等你选择。"})}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "/plan 设计登录"}, {"window_id", window}});
  auto seen = qvtest::chat_until(*ws, {"agent_end"});
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(seen.back()["data"]["reason"], "plan_pause") << ::testing::PrintToString(qvtest::chat_all_of(seen, "error"));
  auto questions = qvtest::chat_all_of(seen, "plan_question");
  ASSERT_EQ(questions.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  const ojson& q = questions[0]["data"];
  EXPECT_EQ(q["question_id"], "q1");
  EXPECT_EQ(q["window_id"], window);
  EXPECT_EQ(q["intent"], "decision");
  // The message names no source id, so the plan id is the one for the whole conversation.
  EXPECT_EQ(q["plan_id"], _stable_plan_id(window, ""));
  // Three searches, because either half of the marker could leak alone: the comment opening and
  // type sit in the first chunk, while the rest of the JSON is in the second.
  for (const auto& m : qvtest::chat_all_of(seen, "agent_text")) {
    std::string text = m["data"]["text"];
    EXPECT_EQ(text.find("<!--"), std::string::npos) << text;
    EXPECT_EQ(text.find("plan:"), std::string::npos) << text;
    EXPECT_EQ(text.find("question_id"), std::string::npos) << text;
  }
  auto answers = qvtest::chat_all_of(seen, "assistant_message");
  ASSERT_EQ(answers.size(), 1u);
  // Only the marker is cut out. The line break before it and the one after it both stay, hence the
  // empty line in the middle.
  EXPECT_EQ(answers[0]["data"]["content"], "先看看代码。\n\n等你选择。");
  // The runner runs in plan mode and the plan turn's question paused it.
  EXPECT_EQ(argv_value(agent_.record(), "--permission-mode"), "plan");
  auto runner = window_manager().runners().get_runner("p1", "qa", window);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->_permission_mode(), "plan");
  // The "/plan" prefix is for the server; the agent reads just the request.
  EXPECT_EQ(fake_user_lines(agent_).front(), "设计登录");
}

TEST_F(PlanSocketTest, AQuestionMarkerOutsidePlanModeIsDroppedAndPausesNothing) {
  agent_.set_scenario({{"turns", {text_turn({"普通回答。" + marker("question", kDecisionQuestion)})}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "随便聊聊"}, {"window_id", window}});
  auto seen = qvtest::chat_until(*ws, {"agent_end"});
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  // The marker is gone from the stored answer below, and no question is announced for it. The turn
  // ends with no reason, so it does not wait for the user.
  EXPECT_TRUE(qvtest::chat_all_of(seen, "plan_question").empty());
  EXPECT_EQ(seen.back()["data"].value("reason", ""), "");
  auto answers = qvtest::chat_all_of(seen, "assistant_message");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["content"], "普通回答。");
}

TEST_F(PlanSocketTest, ANativeQuestionOfTheToolPausesTheTurnAndTakesTheBareChoice) {
  ojson ask = qvtest::tool_use_block(
      "tu_ask", "AskUserQuestion",
      {{"questions", {{{"question", "用哪种登录？"}, {"options", {{{"label", "短信"}}, {{"label", "密码"}}}}}}}});
  // The first turn has the question block and no result line, so nothing but the question itself
  // can end it. The second turn is played once the answer has arrived.
  agent_.set_scenario({{"turns",
                        {ojson::array({out_step(qvtest::assistant_line({ask}))}),
                         text_turn({"好的，按短信登录规划。" + marker("question", kFinalQuestion)})}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "/plan 登录"}, {"window_id", window}});
  auto seen = qvtest::chat_until(*ws, {"plan_question"});
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(seen.back()["data"]["native"], true);
  EXPECT_EQ(seen.back()["data"]["tool_use_id"], "tu_ask");
  // The tool ended the turn itself to wait: a plan pause, not an empty answer.
  const ojson* end = nullptr;
  // The end of the turn may come before or after the question. If it is not among the messages
  // already read, it is waited for below; either way the reason must be a pause.
  for (const auto& m : seen)
    if (m["type"] == "agent_end") end = &m;
  if (!end) {
    auto more = qvtest::chat_until(*ws, {"agent_end"});
    ASSERT_FALSE(more.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(more));
    EXPECT_TRUE(qvtest::chat_all_of(more, "error").empty()) << ::testing::PrintToString(qvtest::chat_types(more));
    EXPECT_EQ(more.back()["data"]["reason"], "plan_pause");
  } else {
    EXPECT_EQ((*end)["data"]["reason"], "plan_pause");
  }
  EXPECT_TRUE(qvtest::chat_all_of(seen, "error").empty()) << ::testing::PrintToString(qvtest::chat_types(seen));
  // The answer goes to the tool's question as it is.
  send(*ws, {{"action", "plan_response"}, {"window_id", window}, {"choice", "短信"}, {"question_id", "tu_ask"}});
  auto answered = qvtest::chat_until(*ws, {"agent_end"});
  ASSERT_FALSE(answered.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(answered));
  auto starts = qvtest::chat_all_of(answered, "agent_start");
  ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(answered));
  // The runner that asked is still alive and takes the answer itself, so nothing had to be
  // recovered.
  EXPECT_FALSE(starts[0]["data"].contains("plan_response_recovered"));
  ASSERT_TRUE(fake_got(agent_, "answer to tu_ask")) << ::testing::PrintToString(fake_user_lines(agent_));
  // The bare choice, without the "[用户选择]" wording that answers to marker questions get in
  // PlanAnswers. The quotes come from the JSON dump in fake_user_lines.
  EXPECT_EQ(fake_user_lines(agent_).back(), "answer to tu_ask: \"短信\"");
  // The choice is stored as the user's message.
  ojson stored = window_manager().conversations().load_conversations(project(), "qa", window);
  bool found = false;
  for (const auto& m : stored) found = found || (m["role"] == "user" && m["content"] == "短信");
  EXPECT_TRUE(found) << stored.dump();
}

// The answers to a plan question, each in a window of its own.
TEST_F(PlanSocketTest, PlanAnswers) {
  // The upper fields drive a case, the lower ones say what must follow. The defaults describe an
  // answer that the live runner takes while it stays in plan mode, so each case names only what
  // differs. plan_mode_after and input are not looked at in the hook and error cases.
  struct Case {
    std::string name;
    ojson question;           // the plan question of the first turn
    ojson response;           // plan_response fields besides action and window_id
    ojson related = nullptr;  // related_issue_ids of the "/plan" message
    bool stop_runner = false;
    bool end_marker = false;  // a plan:end marker follows the question (it keeps a final question open)
    bool hook_accepts = false;  // controlled execution takes the hand-off
    // Expected:
    bool recovered = false;        // agent_start with plan_response_recovered
    bool restart = false;          // agent_start with plan_transition "approved_execute"
    std::string input;             // what the agent reads next (a part of it)
    bool plan_mode_after = true;   // the window's runner afterwards
    std::string error;             // an error instead of a turn
  };
  // The same text is expected whether the runner was still alive, had been stopped, or the plan
  // had already been closed by an end marker.
  const std::string approval = "用户已批准方案（选择: 确认执行）。你现在处于执行模式，请不要重新规划，基于已确认方案开始执行。";
  // "确认执行" alone is no approval: sent with the id q_other while q_final is open, it is passed on
  // as an ordinary choice and planning goes on. With no question id at all, it does approve the
  // open final question. The two issue cases send the same approval and differ only in whether a
  // hook is installed.
  const std::vector<Case> cases = {
      {.name = "approve",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}, {"question_id", "q_final"}},
       .restart = true,
       .input = approval,
       .plan_mode_after = false},
      {.name = "approve after the plan's end",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}},
       .end_marker = true,
       .restart = true,
       .input = approval,
       .plan_mode_after = false},
      {.name = "reject",
       .question = kDecisionQuestion,
       .response = {{"choice", "取消"}, {"question_id", "q1"}},
       .input = "用户拒绝了当前方案（选择: 取消）。请不要执行代码，继续停留在规划模式，根据用户反馈修订方案，并再次向用户提出可选择的 plan 问题。"},
      {.name = "other choice",
       .question = kDecisionQuestion,
       .response = {{"choice", "方案A"}, {"question_id", "q1"}},
       .input = "[用户选择] q1: 方案A\n请基于该选择继续规划；在最终确认前不要开始执行。"},
      {.name = "another question's id",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}, {"question_id", "q_other"}, {"intent", "decision"}},
       .input = "[用户选择] q_other: 确认执行\n请基于该选择继续规划；在最终确认前不要开始执行。"},
      {.name = "approve without a live runner",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}, {"question_id", "q_final"}},
       .stop_runner = true,
       .restart = true,
       .input = approval,
       .plan_mode_after = false},
      {.name = "answer without a live runner",
       .question = kDecisionQuestion,
       .response = {{"choice", "方案B"}, {"question_id", "q1"}},
       .stop_runner = true,
       .recovered = true,
       .input = "[用户选择] q1: 方案B\n请基于该选择继续规划；在最终确认前不要开始执行。"},
      {.name = "approve an issue plan, execution takes it",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}, {"question_id", "q_final"}},
       .related = {"issue_1"},
       .hook_accepts = true},
      {.name = "approve an issue plan",
       .question = kFinalQuestion,
       .response = {{"choice", "确认执行"}, {"question_id", "q_final"}},
       .related = {"issue_1"},
       .error = std::string(PLAN_EXECUTION_UNAVAILABLE_TEXT)},
  };
  // The hook fills the list from the server's side while the test reads it, so each access takes
  // the mutex. It is held by shared_ptr because the hook keeps its own reference.
  struct Handed {
    std::mutex mu;
    std::vector<PlanExecutionRequest> requests;
  };
  auto handed = std::make_shared<Handed>();
  auto ws = connect();
  // The window opened here is not used; each case creates its own so that no question or runner
  // carries over.
  open(*ws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed for this case alone and reset at its end. The issue case after it expects the
    // refusal given when nothing can take the hand-off.
    if (c.hook_accepts) {
      make_process_object<PlanExecutionHooks>(PlanExecutionHooks{
          .execute = [handed](std::shared_ptr<ChatSocket>, PlanExecutionRequest request) -> http::Task<bool> {
            std::lock_guard lock(handed->mu);
            handed->requests.push_back(std::move(request));
            co_return true;
          }});
    }
    // The first start plans (and later takes the answer); a restart is the second start.
    const std::string end = c.end_marker ? marker("end", {{"status", "awaiting_confirmation"}}) : "";
    // One entry of the sequence for each start of the process. A rejection is answered by the
    // second turn of the first start, whereas an approval needs a new process and gets the second
    // entry, with a session id of its own.
    agent_.set_scenario({{"sequence",
                          {{{"turns", {text_turn({"分析完毕。" + marker("question", c.question), end}),
                                       text_turn({"已按反馈修订。"})}}},
                           {{"turns", {text_turn({"开始执行。"}, "sess-exec")}}}}}});
    std::string window = new_window(*ws);
    ojson plan{{"message", "/plan 做登录"}, {"window_id", window}};
    // Left out entirely when null, so that a plain plan message carries no issue field.
    if (!c.related.is_null()) plan["related_issue_ids"] = c.related;
    send(*ws, plan);
    auto planned = qvtest::chat_until(*ws, {"agent_end"});
    ASSERT_FALSE(planned.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(planned));
    // Each case starts from a turn paused by its question; without the pause there would be
    // nothing to answer, so the test stops here.
    ASSERT_EQ(planned.back()["data"]["reason"], "plan_pause");
    auto question = qvtest::chat_all_of(planned, "plan_question");
    ASSERT_EQ(question.size(), 1u);
    if (!c.related.is_null()) {
      EXPECT_EQ(question[0]["data"]["issue_ids"], c.related);
    }
    // Takes the runner away while the question is still open. The answer must then work without
    // the process that asked.
    if (c.stop_runner) window_manager().sessions().deactivate_window("p1", "qa", window);

    ojson response = c.response;
    response["action"] = "plan_response";
    response["window_id"] = window;
    send(*ws, response);
    if (c.hook_accepts) {
      // Also waits for the types that would be wrong here, so a started turn or an error shows up
      // at once and not as a timeout.
      auto got = qvtest::chat_until(*ws, {"agent_end", "agent_start", "error"});
      ASSERT_FALSE(got.back().is_null());
      EXPECT_EQ(got.back()["type"], "agent_end") << ::testing::PrintToString(qvtest::chat_types(got));
      EXPECT_EQ(got.back()["data"]["reason"], "plan_execute_harness");
      std::lock_guard lock(handed->mu);
      // An ASSERT because the next line indexes the list. Exactly one request also shows that the
      // approval is not handed over twice.
      ASSERT_EQ(handed->requests.size(), 1u);
      const PlanExecutionRequest& r = handed->requests[0];
      EXPECT_EQ(r.window_id, window);
      // The hand-off has wording of its own, about fixing the linked issues, and not the approval
      // text a restarted agent reads.
      EXPECT_EQ(r.message, "用户已批准方案（选择: 确认执行）。请按已确认 Plan 修复关联 Issue。");
      EXPECT_EQ(r.issue_ids, std::vector<std::string>{"issue_1"});
      EXPECT_EQ(r.target_queue, "issue");
      EXPECT_EQ(r.execution_mode, "inline");
      EXPECT_FALSE(r.runtime_validation);
      EXPECT_EQ(r.route_label, "聊天确认执行");
      EXPECT_FALSE(window_manager().runners().get_runner("p1", "qa", window)) << "the window is deactivated";
      // Must happen before the next case, which would otherwise find this hook and hand its plan
      // over instead of being refused.
      reset_process_object<PlanExecutionHooks>();
    } else if (!c.error.empty()) {
      auto got = qvtest::chat_until(*ws, {"error", "agent_start"});
      ASSERT_FALSE(got.back().is_null());
      EXPECT_EQ(got.back()["type"], "error");
      EXPECT_EQ(got.back()["data"]["message"], c.error);
      EXPECT_EQ(got.back()["data"]["window_id"], window);
      // A ping shows that nothing follows: if the refusal had still started a turn, its messages
      // would arrive before the pong.
      send(*ws, {{"action", "ping"}});
      EXPECT_EQ(qvtest::chat_next(*ws)["type"], "pong") << "nothing else follows the refusal";
    } else {
      auto answered = qvtest::chat_until(*ws, {"agent_end"});
      ASSERT_FALSE(answered.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(answered));
      auto starts = qvtest::chat_all_of(answered, "agent_start");
      // One start only: neither the restart after an approval nor the recovery may announce the
      // turn a second time.
      ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(answered));
      if (c.restart) {
        EXPECT_EQ(starts[0]["data"]["plan_transition"], "approved_execute");
        EXPECT_EQ(starts[0]["data"]["source"], "plan_response");
        EXPECT_EQ(answered.back()["data"].value("reason", ""), "");
        // Read after the turn has ended, so this is the record of the newly started process, not
        // of the planning one.
        ojson record = agent_.record();
        EXPECT_EQ(argv_value(record, "--permission-mode"), "bypassPermissions");
        // The new runner continues from the visible summary, not the plan session.
        EXPECT_THAT(argv_value(record, "--system-prompt"), HasSubstr("做登录"));
        // Empty means the flag was not passed. Resuming would bring back the planning session,
        // while the request has to arrive through the system prompt checked above.
        EXPECT_EQ(argv_value(record, "--resume"), "");
        ojson state = window_manager().checkpoints().get_context_state_snapshot(project(), "qa", window, "cl-1");
        EXPECT_THAT(state.dump(), HasSubstr("plan_approved_execute"));
      } else {
        EXPECT_FALSE(starts[0]["data"].contains("plan_transition"));
      }
      // A missing field counts as false. An approval with no live runner is expected as a plain
      // restart, not as a recovery; only the ordinary answer to a stopped runner is marked as
      // recovered.
      EXPECT_EQ(starts[0]["data"].value("plan_response_recovered", false), c.recovered);
      // The wait comes first, as the record may lag behind the messages on the socket. The next
      // check is stricter: nothing may follow the expected input.
      ASSERT_TRUE(fake_got(agent_, c.input)) << ::testing::PrintToString(fake_user_lines(agent_));
      // (A resumed session's first message may carry the runner's note in front.)
      EXPECT_THAT(fake_user_lines(agent_).back(), ::testing::EndsWith(c.input));
      auto runner = window_manager().runners().get_runner("p1", "qa", window);
      ASSERT_TRUE(runner);
      EXPECT_EQ(runner->_permission_mode() == "plan", c.plan_mode_after);
    }
    // Ends the runners of this case before the next one sets a new scenario, so that its window
    // begins with the first start of the new sequence.
    window_manager().runners().shutdown();
  }
}

TEST_F(PlanSocketTest, AGeminiPlanTurnWithoutMarkersIsStoredAsAPlanFile) {
  // Makes Gemini the only provider, so the window opened below cannot fall back to the claude
  // instance of the fixture.
  qvtest::set_provider_instances(
      nlohmann::json::array({{{"id", "gm-1"}, {"type", "gemini"}, {"name", "G1"}, {"model", "gemini-2.5-pro"}}}),
      "gm-1");
  qvtest::FakeAgent gemini("gemini");
  const std::string answer = "方案：先做数据表，再做接口，最后做页面。";
  // A plain answer with no plan marker in it: plan mode alone has to be enough for the text to be
  // kept as a plan.
  gemini.set_scenario({{"steps",
                        {out_step({{"type", "message"}, {"role", "assistant"}, {"content", answer}}),
                         out_step({{"type", "result"}, {"status", "success"}})}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "/plan 做一个博客"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = qvtest::chat_until(*ws, {"agent_end"}, 30s);
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  // With no marker there is nothing to ask, so the turn gives a document and no question.
  EXPECT_TRUE(qvtest::chat_all_of(seen, "plan_question").empty());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(project() / "plan")) files.push_back(e.path());
  // An ASSERT because files[0] is read next; it also shows that one turn writes one file.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The name holds the time of the run, so only its prefix and length can be checked: 7 characters
  // for "gemini-", 15 for date and time and 3 for ".md", 25 in all.
  EXPECT_TRUE(name.rfind("gemini-", 0) == 0 && name.size() == std::string("gemini-20260101_120000.md").size()) << name;
  // The file holds the bare answer. The line naming the document is added only to the chat message
  // checked below.
  EXPECT_EQ(qvtest::read_file(files[0]), answer);
  // The new plan file is a document of the turn: named in the answer, announced, and the window's.
  auto answers = qvtest::chat_all_of(seen, "assistant_message");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["content"], answer + "\n\n方案文档：plan/" + name);
  auto docs = qvtest::chat_all_of(seen, "plan_document");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["data"]["doc_path"], "plan/" + name);
  // Listing by window shows that the file was also attached to this window, and under the category
  // "plan".
  ojson listed = list_window_documents(project(), "qa", window);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["doc_category"], "plan");
}

// A Gemini runner's process ends before the runner reports its turn: a plan question of the
// turn still pauses it (the runner that asked it is the window's registered one). Between its
// turns it has no process at all: the answers still reach it, through the runner the
// window's activation gives.
TEST_F(PlanSocketTest, PlanQuestionsOfAGeminiRunner) {
  qvtest::set_provider_instances(
      nlohmann::json::array({{{"id", "gm-1"}, {"type", "gemini"}, {"name", "G1"}, {"model", "gemini-2.5-pro"}}}),
      "gm-1");
  qvtest::FakeAgent gemini("gemini");
  // One whole process run: the answer in a single message, then a success result. Each Gemini turn
  // is a start of its own, so a case needs two of these in its sequence.
  auto gemini_turn = [](const std::string& text) {
    return ojson{{"steps",
                  {out_step({{"type", "message"}, {"role", "assistant"}, {"content", text}}),
                   out_step({{"type", "result"}, {"status", "success"}})}}};
  };
  struct Case {
    std::string name;
    ojson question;
    std::string choice;
    // Empty when the field must be absent, since the check reads it with an empty default.
    std::string transition;  // plan_transition of the agent_start
    std::string input;       // what the next Gemini start reads (a part of its prompt)
  };
  const std::vector<Case> cases = {
      {"approve", kFinalQuestion, "确认执行", "approved_execute",
       "用户已批准方案（选择: 确认执行）。你现在处于执行模式，请不要重新规划，基于已确认方案开始执行。"},
      {"other choice", kDecisionQuestion, "方案A", "", "[用户选择] q1: 方案A\n请基于该选择继续规划；在最终确认前不要开始执行。"},
  };
  auto ws = connect();
  open(*ws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gemini.set_scenario({{"sequence", {gemini_turn("分析完毕。" + marker("question", c.question)), gemini_turn("继续。")}}});
    std::string window = new_window(*ws);
    send(*ws, {{"message", "/plan 做登录"}, {"window_id", window}, {"budget_confirmed", true}});
    auto planned = qvtest::chat_until(*ws, {"agent_end"}, 30s);
    ASSERT_FALSE(planned.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(planned));
    // The process has already ended when the turn is reported, yet the reason must still be the
    // pause and not a normal end.
    ASSERT_EQ(planned.back()["data"]["reason"], "plan_pause");
    ASSERT_EQ(qvtest::chat_all_of(planned, "plan_question").size(), 1u);

    send(*ws, {{"action", "plan_response"},
               {"window_id", window},
               {"choice", c.choice},
               {"question_id", c.question["question_id"]}});
    auto answered = qvtest::chat_until(*ws, {"agent_end"}, 30s);
    ASSERT_FALSE(answered.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(answered));
    // A runner without a process must not be taken for a lost one; an error to the client here
    // would mean the answer was refused.
    EXPECT_TRUE(qvtest::chat_all_of(answered, "error").empty())
        << ::testing::PrintToString(qvtest::chat_all_of(answered, "error"));
    // The second text, "继续。", has no question in it, so this turn ends normally after both kinds
    // of answer.
    EXPECT_EQ(answered.back()["data"].value("reason", ""), "");
    auto starts = qvtest::chat_all_of(answered, "agent_start");
    ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(answered));
    EXPECT_EQ(starts[0]["data"].value("plan_transition", ""), c.transition);
    // One start for the plan turn and one for the answer. A third would mean the answer was sent
    // twice, and a single one that it did not reach the agent.
    EXPECT_EQ(gemini.sequence_starts(), 2);
    // Gemini gets its input as a prompt at the start and not as lines on stdin, so fake_user_lines
    // is of no use here.
    EXPECT_THAT(gemini.record().value("gemini_prompt", ""), HasSubstr(c.input));
    // Stops this case's runner before the next pass gives the fake a new sequence.
    window_manager().runners().shutdown();
  }
}

TEST_F(PlanSocketTest, APlanInTheToolsPlansFolderIsShownAsItsImportedCopy) {
  const fs::path plans = qvtest::home() / ".claude" / "plans";
  fs::create_directories(plans);
  qvtest::write_file(plans / "older.md", "# 旧计划");  // there before the turn: not imported
  // A link in the plans folder to a file elsewhere, which the turn changes: never imported.
  const fs::path outside = tmp_.path() / "outside.md";
  qvtest::write_file(outside, "别处的文件");
  fs::create_symlink(outside, plans / "notes.md");
  const std::string written = (plans / "login-plan.md").string();
  // The answer uses the "~" form while the file is written by its absolute path, so the rewriting
  // has to go by the file name.
  ojson steps = text_turn({"计划已写入 ~/.claude/plans/login-plan.md ，请查看。"});
  // Each insert goes to the front, so the steps run in the reverse of this order: the plan is
  // written, then 30 ms pass, then the outside file changes, then the text is sent.
  steps.insert(steps.begin(), ojson{{"write", {{"path", outside.string()}, {"text", "改过的别处文件"}}}});
  // Keeps the two writes apart in time. The outside file, reached through notes.md, ends up newer
  // than the plan, so choosing by the newest change alone would pick the wrong one.
  steps.insert(steps.begin(), ojson{{"sleep_ms", 30}});
  steps.insert(steps.begin(), ojson{{"write", {{"path", written}, {"text", "# 登录计划\n\n1. 表单\n"}}}});
  agent_.set_scenario({{"turns", {steps}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "/plan 登录 target_message_id=msg_0042"}, {"window_id", window}});
  auto seen = qvtest::chat_until(*ws, {"agent_end"});
  ASSERT_FALSE(seen.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
  auto answers = qvtest::chat_all_of(seen, "assistant_message");
  ASSERT_EQ(answers.size(), 1u);
  // Only the path is replaced; the spaces and the punctuation around it are kept.
  EXPECT_EQ(answers[0]["data"]["content"], "计划已写入 plan/login-plan.md ，请查看。");
  // The copy has the text of the plan unchanged, with its final line break.
  EXPECT_EQ(qvtest::read_file(project() / "plan" / "login-plan.md"), "# 登录计划\n\n1. 表单\n");
  EXPECT_FALSE(fs::exists(project() / "plan" / "older.md"));
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(project() / "plan")) copied.push_back(e.path().filename().string());
  // Compares the whole folder and not just the expected name, so a copy of the linked file would
  // fail here under whatever name it got.
  EXPECT_EQ(copied, std::vector<std::string>{"login-plan.md"});
  auto docs = qvtest::chat_all_of(seen, "plan_document");
  ASSERT_EQ(docs.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_EQ(docs[0]["data"]["doc_path"], "plan/login-plan.md");
  // Stays empty although the message named msg_0042: the target id in the request alone does not
  // give the imported document a plan id.
  EXPECT_EQ(docs[0]["data"]["plan_id"], "");
  ojson listed = list_window_documents(project(), "qa", window);
  // The copy is attached to the window once, so the import and the announcement do not each add an
  // entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["doc_path"], "plan/login-plan.md");
}

}  // namespace
}  // namespace quorvanel
