// Messages that reach their agent once, through the chat sockets of the shipped application
// with the fake tools starting as slowly as the real ones: two messages sent close together to
// a new window of each tool, a message queued after it was stored, a window switch while a turn
// starts, a codex that cannot reach
// its vendor (and one whose vendor fails), a gemini message holding a NUL byte, and the fresh
// gemini session after a resume the tool refused.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/agents/codex_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/chat/conversation_store.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/chat/gateway/chat_ws_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using qvtest::out_step;
using ::testing::HasSubstr;
using ::testing::Not;

const nlohmann::json kClaude = {{"id", "cl-1"}, {"type", "claude"}, {"name", "C"}, {"model", "claude-sonnet-4-5"}};
const nlohmann::json kCodex = {{"id", "o1"}, {"type", "openai"}, {"name", "O"}, {"api_key", "sk-test-0123456789"}};
const nlohmann::json kGemini = {{"id", "gm-1"}, {"type", "gemini"}, {"name", "G"}};

// The lines of one answer of `tool`.
ojson answer_steps(const std::string& tool, const std::string& text, const std::string& session) {
  if (tool == "codex")
    return {out_step({{"type", "thread.started"}, {"thread_id", session}}),
            out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}),
            out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}})};
  if (tool == "gemini")
    return {out_step({{"type", "init"}, {"session_id", session}, {"model", "gemini-2.5-pro"}}),
            out_step({{"type", "message"}, {"role", "assistant"}, {"content", text}}),
            out_step({{"type", "result"}, {"status", "success"}, {"stats", {{"input_tokens", 10}, {"output_tokens", 2}}}})};
  return {out_step(qvtest::assistant_line({qvtest::text_block(text)})),
          out_step(qvtest::result_line({{"result", text}, {"session_id", session}, {"total_cost_usd", 0.01}}))};
}

// Each message answered by its own text: claude in one process (its turns), codex and gemini
// one process per message, chosen by the words of the prompt (the second first: a fresh
// prompt may hold the first as history).
ojson two_answers(const std::string& tool) {
  if (tool == "claude") return {{"turns", {answer_steps(tool, "答一", "s-1"), answer_steps(tool, "答二", "s-1")}}};
  return {{"by_prompt",
           {{{"contains", "第二条"}, {"scenario", {{"steps", answer_steps(tool, "答二", "s-1")}}}},
            {{"contains", "第一条"}, {"scenario", {{"steps", answer_steps(tool, "答一", "s-1")}}}}}}};
}

class CloseSendsTest : public qvtest::ChatServerTest {
 protected:
  // The server with `provider` as the only instance, the fake `tool` starting as the real one.
  void start(const std::string& tool, const nlohmann::json& provider) {
    fake_ = std::make_unique<qvtest::FakeAgent>(tool);
    slow_start_ = std::make_unique<qvtest::EnvGuard>("FAKE_AGENT_START_MS", qvtest::FakeAgent::REAL_START_MS);
    // Every start's own record (its pid, its input).
    every_start_ = std::make_unique<qvtest::EnvGuard>("FAKE_AGENT_RECORD", (fake_->dir() / "start-%p.json").string());
    start_chat_server(nlohmann::json::array({provider}), provider["id"]);
  }
  void TearDown() override {
    qvtest::ChatServerTest::TearDown();
    every_start_.reset();
    slow_start_.reset();
    fake_.reset();
  }
  // The messages the tool was given, in the order it got them: the user lines of claude's
  // input; the input of each start of codex and gemini (its prompt, which may carry history).
  std::vector<std::string> tool_inputs(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& start : starts()) {
      if (tool != "claude") {
        out.push_back(start.value("stdin", "") + start.value("gemini_prompt", ""));
        continue;
      }
      for (const auto& line : start.value("stdin_lines", ojson::array())) {
        ojson msg = ojson::parse(line.get<std::string>(), nullptr, false);
        if (msg.is_object() && msg.value("type", "") == "user") out.push_back(conversation_content_text(msg["message"]["content"]));
      }
    }
    return out;
  }
  // What each start of the fake recorded, in the order of their pids.
  std::vector<ojson> starts() const {
    std::vector<ojson> out;
    for (const auto& e : fs::directory_iterator(fake_->dir()))
      if (e.path().filename().string().rfind("start-", 0) == 0 && e.path().extension() == ".json")
        out.push_back(ojson::parse(qvtest::read_file(e.path()), nullptr, false));
    std::sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) { return a.value("pid", 0) < b.value("pid", 0); });
    return out;
  }
  // Messages until the `count`-th agent_end (the last is null when it never came).
  static std::vector<ojson> until_ends(qvtest::WsClient& ws, size_t count, std::chrono::seconds limit = 60s) {
    std::vector<ojson> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t ends = 0;
    while (ends < count && std::chrono::steady_clock::now() < deadline) {
      ojson m = qvtest::chat_next(ws, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
      seen.push_back(m);
      if (m.is_null()) return seen;
      if (m["type"] == "agent_end") ++ends;
    }
    if (ends < count) seen.push_back(nullptr);
    return seen;
  }
  // Messages until the `count`-th agent_end, then what else comes until a ping is answered; a
  // failure when the ends never came.
  static std::vector<ojson> until_ends_and_rest(qvtest::WsClient& ws, size_t count, std::chrono::seconds limit = 60s) {
    auto seen = until_ends(ws, count, limit);
    if (seen.back().is_null()) {
      ADD_FAILURE() << "the turns never ended: " << ::testing::PrintToString(qvtest::chat_types(seen));
      return seen;
    }
    send(ws, {{"action", "ping"}});
    auto rest = qvtest::chat_until(ws, {"pong"});
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
  }
  // One message to a new window of the fake codex that fails for good: all the socket showed.
  std::vector<ojson> failed_turn() {
    auto ws = connect();
    std::string window = open(*ws);
    send(*ws, {{"message", "试试"}, {"window_id", window}, {"budget_confirmed", true}});
    auto seen = until_ends_and_rest(*ws, 1, 120s);
    auto ends = qvtest::chat_all_of(seen, "agent_end");
    EXPECT_EQ(ends.size(), 1u);
    if (!ends.empty()) {
      EXPECT_EQ(ends[0]["data"]["reason"], "error");
    }
    return seen;
  }
  static std::vector<std::string> texts_of(const std::vector<ojson>& seen, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& m : qvtest::chat_all_of(seen, type)) out.push_back(m["data"].value("content", ""));
    return out;
  }
  // The stored conversation of the window as "role: content" lines.
  std::vector<std::string> stored(const std::string& window) const {
    std::vector<std::string> out;
    for (const auto& m : window_manager().conversations().load_conversations(project(), "qa", window, 0, 0))
      out.push_back(m.value("role", "") + ": " + conversation_content_text(m["content"]));
    return out;
  }

  std::unique_ptr<qvtest::FakeAgent> fake_;
  std::unique_ptr<qvtest::EnvGuard> slow_start_;
  std::unique_ptr<qvtest::EnvGuard> every_start_;
};

struct ToolCase {
  std::string tool;
  nlohmann::json provider;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.tool; }

class EveryToolTest : public CloseSendsTest, public ::testing::WithParamInterface<ToolCase> {
 protected:
  void SetUp() override { start(GetParam().tool, GetParam().provider); }
};

// The second of two messages 50 ms apart waits in the window's queue while the first one's
// turn starts, and is answered after it; each is stored and shown once.
TEST_P(EveryToolTest, TwoMessagesCloseTogetherToANewWindowAreBothAnsweredInOrderAndStoredOnce) {
  {
    const std::string tool = GetParam().tool;
    fake_->set_scenario(two_answers(tool));
    auto ws = connect();
    std::string window = open(*ws);
    send(*ws, {{"message", "第一条消息"}, {"window_id", window}, {"budget_confirmed", true}});
    std::this_thread::sleep_for(50ms);
    send(*ws, {{"message", "第二条消息"}, {"window_id", window}, {"budget_confirmed", true}});
    auto seen = until_ends_and_rest(*ws, 2);
    EXPECT_EQ(texts_of(seen, "user_message"), (std::vector<std::string>{"第一条消息", "第二条消息"}));
    EXPECT_EQ(texts_of(seen, "assistant_message"), (std::vector<std::string>{"答一", "答二"}));
    EXPECT_TRUE(qvtest::chat_all_of(seen, "error").empty()) << ::testing::PrintToString(qvtest::chat_types(seen));
    EXPECT_EQ(qvtest::chat_all_of(seen, "agent_end").size(), 2u);
    for (const auto& end : qvtest::chat_all_of(seen, "agent_end")) EXPECT_FALSE(end["data"].contains("reason")) << end.dump();
    EXPECT_EQ(stored(window), (std::vector<std::string>{"user: 第一条消息", "assistant: 答一", "user: 第二条消息",
                                                        "assistant: 答二"}));
    // The tool got each message once, the first first.
    auto inputs = tool_inputs(tool);
    ASSERT_EQ(inputs.size(), 2u) << ::testing::PrintToString(inputs);
    EXPECT_THAT(inputs[0], HasSubstr("第一条消息"));
    EXPECT_THAT(inputs[0], Not(HasSubstr("第二条消息")));
    EXPECT_THAT(inputs[1], HasSubstr("第二条消息"));
    EXPECT_THAT(inputs[1], Not(HasSubstr("第一条消息")));
  }
}

// A window switch looks the window's runner up while its first turn still starts (no child
// yet): the turn goes on in that runner and ends once, answered.
TEST_P(EveryToolTest, SwitchingToAWindowWhileItsFirstTurnStartsDoesNotEndThatTurn) {
  {
    const std::string tool = GetParam().tool;
    const ojson answer = answer_steps(tool, "答一", "s-1");
    fake_->set_scenario(tool == "claude" ? ojson{{"turns", {answer}}} : ojson{{"steps", answer}});
    auto ws = connect();
    std::string window = open(*ws);
    send(*ws, {{"message", "第一条消息"}, {"window_id", window}, {"budget_confirmed", true}});
    std::this_thread::sleep_for(100ms);
    send(*ws, {{"action", "switch_window"}, {"window_id", window}});
    auto seen = until_ends_and_rest(*ws, 1);
    EXPECT_EQ(texts_of(seen, "assistant_message"), (std::vector<std::string>{"答一"}));
    EXPECT_EQ(qvtest::chat_all_of(seen, "agent_end").size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
    EXPECT_FALSE(qvtest::chat_all_of(seen, "agent_end")[0]["data"].contains("reason"));
    EXPECT_TRUE(qvtest::chat_all_of(seen, "error").empty());
    EXPECT_EQ(starts().size(), 1u) << "one start of the tool, for the one message";
  }
}

// A frame that comes as a dispatched one (a client sending a paused item's payload again) while
// a turn runs is stored, then queued by its send task: its dispatch sends it without storing
// or showing it a second time.
TEST_P(EveryToolTest, AMessageQueuedAfterItWasStoredIsNotStoredAgain) {
  const std::string tool = GetParam().tool;
  const ojson first = ojson::array({{{"await_file", "release"}}});
  ojson first_turn = first;
  for (const auto& step : answer_steps(tool, "答一", "s-1")) first_turn.push_back(step);
  if (tool == "claude") {
    fake_->set_scenario({{"turns", {first_turn, answer_steps(tool, "答二", "s-1")}}});
  } else {
    fake_->set_scenario({{"by_prompt",
                          {{{"contains", "第二条"}, {"scenario", {{"steps", answer_steps(tool, "答二", "s-1")}}}},
                           {{"contains", "第一条"}, {"scenario", {{"steps", first_turn}}}}}}});
  }
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "第一条消息"}, {"window_id", window}, {"budget_confirmed", true}});
  auto started = qvtest::chat_until(*ws, {"agent_start"});
  ASSERT_FALSE(started.back().is_null());
  ASSERT_TRUE(qvtest::eventually([&] {
    auto runner = window_manager().runners().get_runner_runtime("p1", "qa", window);
    return runner && runner->is_turn_in_progress();
  }, 30s));
  send(*ws, {{"message", "第二条消息"}, {"window_id", window}, {"budget_confirmed", true},
             {"send_behavior", "dispatch_queued"}});
  std::vector<ojson> seen = started;
  for (;;) {
    ojson m = qvtest::chat_next(*ws, 20s);
    ASSERT_FALSE(m.is_null()) << ::testing::PrintToString(qvtest::chat_types(seen));
    seen.push_back(m);
    if (m["type"] == "message_queue_updated" && m["data"]["reason"] == "queued") break;
  }
  qvtest::write_file(project() / "release", "");
  auto rest = until_ends_and_rest(*ws, 2);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(texts_of(seen, "user_message"), (std::vector<std::string>{"第一条消息", "第二条消息"}));
  EXPECT_EQ(texts_of(seen, "assistant_message"), (std::vector<std::string>{"答一", "答二"}));
  EXPECT_EQ(stored(window), (std::vector<std::string>{"user: 第一条消息", "user: 第二条消息", "assistant: 答一",
                                                      "assistant: 答二"}));
  auto inputs = tool_inputs(tool);
  ASSERT_EQ(inputs.size(), 2u) << ::testing::PrintToString(inputs);
  EXPECT_THAT(inputs[1], HasSubstr("第二条消息"));
}

INSTANTIATE_TEST_SUITE_P(Tools, EveryToolTest,
                         ::testing::Values(ToolCase{"claude", kClaude}, ToolCase{"codex", kCodex},
                                           ToolCase{"gemini", kGemini}),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.tool; });

class CodexVendorTest : public CloseSendsTest {
 protected:
  void SetUp() override {
    start("codex", kCodex);
    use_retry_unit(5ms);  // retry waits of milliseconds
  }
  // Window runners whose retry waits last `unit` per step.
  static void use_retry_unit(std::chrono::milliseconds unit) {
    make_process_object<WindowManager>(WindowManagerOptions{
        .runner_factory = [unit](const fs::path& dir, const std::optional<std::string>& instance,
                                 RunnerEventCallback on_event, StopCallback should_stop, std::shared_ptr<RunState> state,
                                 const std::string& agent_type) {
          std::unique_ptr<AgentRunner> runner =
              get_runner(dir, instance, std::move(on_event), std::move(should_stop), state, agent_type);
          if (auto* c = dynamic_cast<CodexAgentRunner*>(runner.get())) c->timings.retry_delay_unit = unit;
          return runner;
        }});
  }
};

// Offline, the tool waits for the network without end ("Reconnecting... waiting for network"):
// the turn ends with that error and no tool is left running.
TEST_F(CodexVendorTest, AnOfflineTurnEndsWithAnErrorAndLeavesNoProcess) {
  fake_->set_scenario({{"steps", {{{"offline", {{"interval_ms", 100}}}}}}});
  auto seen = failed_turn();
  auto errors = qvtest::chat_all_of(seen, "error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  EXPECT_THAT(errors[0].dump(), HasSubstr("waiting for network"));
  auto all = starts();
  ASSERT_FALSE(all.empty());
  for (const auto& start : all) EXPECT_TRUE(qvtest::process_gone_within(start.value("pid", 0), 10s)) << start["pid"];
}

// A vendor that fails: the tool's own five counted retries, then one error.
TEST_F(CodexVendorTest, AFailingVendorStillGivesFiveRetriesAndOneError) {
  for (int status : {500, 429}) {
    SCOPED_TRACE(status);
    fake_->set_scenario({{"steps", {{{"api_error", {{"status", status}}}}}}});
    auto seen = failed_turn();
    EXPECT_EQ(qvtest::chat_all_of(seen, "api_retry").size(), 5u) << ::testing::PrintToString(qvtest::chat_types(seen));
    EXPECT_EQ(qvtest::chat_all_of(seen, "error").size(), 1u) << ::testing::PrintToString(qvtest::chat_types(seen));
  }
}

// Between two attempts of a turn the runner has no child: a window switch and a second message
// then find the turn still running; the second message waits for it.
TEST_F(CodexVendorTest, AWindowSwitchAndAMessageBetweenTwoAttemptsWaitForTheTurn) {
  use_retry_unit(500ms);  // the first retry waits a second
  const ojson failure{{"steps", {out_step({{"type", "error"}, {"message", "status 429 Too Many Requests"}})}}, {"exit_code", 1}};
  fake_->set_scenario({{"sequence", {failure, {{"steps", answer_steps("codex", "答一", "s-1")}},
                                     {{"steps", answer_steps("codex", "答二", "s-1")}}}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "第一条消息"}, {"window_id", window}, {"budget_confirmed", true}});
  auto retry = qvtest::chat_until(*ws, {"api_retry"}, 30s);
  ASSERT_FALSE(retry.back().is_null()) << ::testing::PrintToString(qvtest::chat_types(retry));
  send(*ws, {{"action", "switch_window"}, {"window_id", window}});
  send(*ws, {{"message", "第二条消息"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until_ends_and_rest(*ws, 2);
  EXPECT_EQ(texts_of(seen, "assistant_message"), (std::vector<std::string>{"答一", "答二"}));
  EXPECT_TRUE(qvtest::chat_all_of(seen, "error").empty()) << ::testing::PrintToString(qvtest::chat_types(seen));
  auto inputs = tool_inputs("codex");
  ASSERT_EQ(inputs.size(), 3u) << ::testing::PrintToString(inputs);
  EXPECT_THAT(inputs[1], HasSubstr("第一条消息"));
  EXPECT_THAT(inputs[2], HasSubstr("第二条消息"));
  EXPECT_THAT(inputs[2], Not(HasSubstr("第一条消息")));
}

// A NUL byte would end a command-line argument: the prompt goes on standard input, whole.
TEST_F(CloseSendsTest, AGeminiMessageWithANulByteReachesTheToolWhole) {
  start("gemini", kGemini);
  fake_->set_scenario({{"steps", answer_steps("gemini", "收到", "g-1")}});
  const std::string text = std::string("before") + '\0' + "after NUL";
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", text}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until_ends_and_rest(*ws, 1);
  auto all = starts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].contains("gemini_prompt")) << "no --prompt argument";
  EXPECT_THAT(all[0].value("stdin", ""), HasSubstr(text));
  EXPECT_EQ(stored(window)[0], "user: " + text);
}

// The backend stopped mid-turn; the tool then refuses the session it never kept, and the
// fresh session gets the window's conversation: the cut question once, the message once.
TEST_F(CloseSendsTest, AFreshGeminiSessionAfterARefusedResumeHoldsTheMessageOnce) {
  start("gemini", kGemini);
  fake_->set_scenario(
      {{"steps", {out_step({{"type", "init"}, {"session_id", "g-cut"}, {"model", "gemini-2.5-pro"}}), {{"hang", true}}}}});
  auto ws = connect();
  std::string window = open(*ws);
  send(*ws, {{"message", "slow turn before the kill"}, {"window_id", window}, {"budget_confirmed", true}});
  ASSERT_TRUE(qvtest::eventually([&] {
    auto runner = window_manager().runners().get_runner_runtime("p1", "qa", window);
    return runner && runner->session_id() == std::optional<std::string>("g-cut");
  }, 30s));
  // The backend stops (its shutdown saves the window's session) and starts again.
  ws.reset();
  server_.reset();
  window_manager().runners().shutdown();
  server_ = std::make_unique<qvtest::ShippedServer>();
  fake_->set_scenario({{"steps", answer_steps("gemini", "在的", "g-new")}});
  ws = connect();
  ASSERT_EQ(open(*ws), window);
  send(*ws, {{"message", "after the restart 1"}, {"window_id", window}, {"budget_confirmed", true}});
  auto seen = until_ends_and_rest(*ws, 1);
  EXPECT_EQ(texts_of(seen, "assistant_message"), (std::vector<std::string>{"在的"}));
  std::vector<ojson> fresh;
  bool refused = false;
  for (const auto& start : starts()) {
    const auto& argv = start["argv"];
    if (std::find(argv.begin(), argv.end(), "g-cut") != argv.end()) refused = true;
    else if (start.value("gemini_prompt", std::string()).find("after the restart 1") != std::string::npos) fresh.push_back(start);
  }
  EXPECT_TRUE(refused) << "the resume of the cut session was tried";
  ASSERT_EQ(fresh.size(), 1u);
  const std::string prompt = fresh[0].value("gemini_prompt", std::string());
  EXPECT_THAT(prompt, HasSubstr("用户: slow turn before the kill"));
  size_t copies = 0;
  for (size_t at = prompt.find("after the restart 1"); at != std::string::npos;
       at = prompt.find("after the restart 1", at + 1))
    ++copies;
  EXPECT_EQ(copies, 1u) << prompt;
}

}  // namespace
}  // namespace quorvanel
