// The chat-window session of the Codex and Gemini runners: one child per message, run on the
// runner's turn thread, against the fake agent tool.
#include "backend/agents/simulated_interactive.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/gemini_runner.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

// What differs between the two tools: their lines, where the prompt goes, how a session is
// resumed and what a failed turn reports.
struct SimTool {
  // The tests branch on this name where the tools take their prompt or arguments differently.
  std::string name;  // "codex" or "gemini"
  // Builds the line in which the tool names its session. A scenario without this line tells the
  // runner no session id.
  std::function<oj(const std::string&)> session_line;
  // Builds the line that carries the assistant's reply text.
  std::function<oj(const std::string&)> reply_line;
  // Lines after the reply (Gemini's final result; nothing for Codex).
  std::vector<oj> end_lines;
  // A line that fails the turn with a bad key.
  std::vector<oj> bad_key_steps;
  // Whether the last error event of a failed turn carries terminal set to true.
  bool terminal_on_error;
  // Only a prefix is compared, because Linux keeps at most 15 characters of a thread name.
  std::string os_thread_prefix;
};

// The order matters: index 0 must be Codex and index 1 Gemini, because the fixture's fake agent
// and the test names are chosen from the same index. The bad key shows up differently in each:
// Codex prints an error line on its output, Gemini writes to its error output, and both then exit
// with 1.
std::vector<SimTool> sim_tools() {
  return {
      {"codex", [](const std::string& id) { return oj{{"type", "thread.started"}, {"thread_id", id}}; },
       [](const std::string& text) {
         return oj{{"type", "item.completed"}, {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}};
       },
       {oj{{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}},
       {out_step(oj{{"type", "error"}, {"message", "401 Unauthorized: invalid api key"}}), {{"exit", 1}}}, true,
       "codex-turn-"},
      {"gemini", [](const std::string& id) { return oj{{"type", "init"}, {"session_id", id}}; },
       [](const std::string& text) { return oj{{"type", "message"}, {"role", "assistant"}, {"content", text}}; },
       {oj{{"type", "result"}, {"status", "success"}, {"stats", {{"input_tokens", 10}, {"output_tokens", 2}}}}},
       {{{"err", "API key not valid (401)"}}, {{"exit", 1}}}, true, "gemini-turn-"},
  };
}

// Each test below that uses this fixture runs once per tool. The runner is a local variable of the
// test body, so it is destroyed before the project directory, event log and fake agent held here.
class SimulatedInteractiveTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    // The ids o1 and g1 must match the ones that make_runner passes to the runners.
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "OpenAI"}},
                               {{"id", "g1"}, {"type", "gemini"}, {"name", "Gemini"}}}),
        "o1");
  }

  const SimTool& tool() const { return tools[GetParam()]; }

  // Returns the common base type, so that the test bodies can drive both tools through one
  // interface. The timings are set before the runner is handed out, and so before any turn can
  // start.
  std::unique_ptr<SimulatedInteractiveRunner> make_runner() {
    if (tool().name == "codex") {
      auto runner = std::make_unique<CodexAgentRunner>(project.path(), log.callback(), StopCallback{}, nullptr,
                                                       "product_interactive", "o1");
      runner->timings.exit_wait = 2s;
      runner->timings.kill_wait = 2s;
      runner->timings.drain_after_exit = 300ms;
      // Copied at this moment: a test that wants another retry unit must set it before it calls
      // make_runner.
      runner->timings.retry_delay_unit = retry_unit;
      return runner;
    }
    auto runner = std::make_unique<GeminiAgentRunner>(project.path(), log.callback(), StopCallback{}, nullptr,
                                                      "product_interactive", "g1");
    runner->timings.linger_wait = 1s;
    runner->timings.stderr_join_wait = 1s;
    runner->timings.retry_delay_unit = retry_unit;
    return runner;
  }

  // A turn's scenario: optional session line, the reply, the end lines.
  oj turn(const std::string& reply, const std::string& session = "") const {
    oj steps = oj::array();
    // An empty session means that the tool stays silent about it, as in a turn that names no
    // session.
    if (!session.empty()) steps.push_back(out_step(tool().session_line(session)));
    steps.push_back(out_step(tool().reply_line(reply)));
    for (const auto& line : tool().end_lines) steps.push_back(out_step(line));
    return {{"steps", steps}};
  }

  // The prompt the last start got: Codex reads it on standard input, Gemini as "--prompt".
  std::string recorded_prompt() const {
    const oj record = agent.record();
    if (tool().name == "codex") return record["stdin"].get<std::string>();
    // A missing prompt reads as an empty string, so the comparison in the test fails instead of
    // the lookup throwing.
    return record.value("gemini_prompt", "");
  }
  // The arguments of the latest start only, so read them before the next message is sent.
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> args;
    const oj record = agent.record();
    for (const auto& a : record["argv"]) args.push_back(a.get<std::string>());
    return args;
  }
  // Matches a whole argument, not a part of one.
  static bool has(const std::vector<std::string>& args, const std::string& value) {
    return std::find(args.begin(), args.end(), value) != args.end();
  }

  std::vector<SimTool> tools = sim_tools();
  // One millisecond keeps retries from slowing the tests down. The cancel test raises it, because
  // it needs time to act during the wait.
  std::chrono::milliseconds retry_unit = 1ms;
  qvtest::FakeAgent agent{GetParam() == 0 ? "codex" : "gemini"};
  qvtest::TempDir project;
  qvtest::EventLog log;
};

// The values are indexes into sim_tools(), and the lambda turns them into readable test name
// endings.
INSTANTIATE_TEST_SUITE_P(Tools, SimulatedInteractiveTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "Codex" : "Gemini"; });

TEST_P(SimulatedInteractiveTest, TwoTurnsResumeTheSessionAndTheHistoryGoesOnlyBeforeIt) {
  auto runner = make_runner();
  InteractiveOptions options;
  options.skip_permissions = false;
  runner->start_interactive("SYS", options);
  // Entering the mode starts nothing.
  EXPECT_FALSE(runner->is_turn_in_progress());
  EXPECT_TRUE(runner->is_interactive_running());
  // No record exists yet, which shows that no child was started.
  EXPECT_TRUE(agent.record().is_null());

  // A fresh session: the message once (the history holds what came before it, so nothing yet),
  // then, while the tool has named no session, the conversation before the new message.
  agent.set_scenario(turn("hi"));
  // Blocks until the turn's reply is there, or until the time given has passed, and returns the
  // reply text.
  EXPECT_EQ(runner->send_interactive_message("hello", 10s), "hi");
  EXPECT_EQ(recorded_prompt(), "SYS\n\nhello");
  // The send can return before the turn's end has been reported, so the event is waited for
  // separately.
  ASSERT_TRUE(log.wait_for("turn_complete"));
  agent.set_scenario(turn("hi", "s-1"));
  EXPECT_EQ(runner->send_interactive_message("hello again", 10s), "hi");
  // This turn's output names s-1, but its prompt was built before that was known, so it still
  // carries the history. The block holds the finished exchange only; the new message follows it
  // once.
  EXPECT_EQ(recorded_prompt(), "SYS\n\n## 对话历史\n[用户] hello\n[助手] hi\n\nhello again");
  // Taken from the second start, which had no session to resume yet.
  const auto first_args = recorded_args();
  if (tool().name == "codex") EXPECT_TRUE(has(first_args, "--sandbox")) << "skip_permissions false: the sandbox";
  else EXPECT_FALSE(has(first_args, "yolo")) << "skip_permissions false: no yolo";
  ASSERT_TRUE(log.wait_for("turn_complete", 2));
  const RunnerEvent done = log.of_type("turn_complete")[1];
  EXPECT_EQ(done.data["text"], "hi");
  EXPECT_EQ(done.data["session_id"], "s-1");
  EXPECT_TRUE(done.data["tool_calls"].is_array());
  EXPECT_EQ(done.runner_mode, "interactive");
  // A chat turn ends with turn_complete; it emits neither agent_start nor result.
  EXPECT_TRUE(log.of_type("agent_start").empty());
  EXPECT_TRUE(log.of_type("result").empty());

  // Once the tool named its session, the turn sends the system prompt and the message only.
  agent.set_scenario(turn("again"));
  EXPECT_EQ(runner->send_interactive_message("next", 10s), "again");
  // The history block is gone now that the tool resumes its own session, while the system prompt
  // is still sent with each message.
  EXPECT_EQ(recorded_prompt(), "SYS\n\nnext");
  const auto second_args = recorded_args();
  EXPECT_TRUE(has(second_args, "s-1"));
  EXPECT_TRUE(has(second_args, tool().name == "codex" ? "resume" : "--resume"));
  ASSERT_TRUE(log.wait_for("turn_complete", 3));
  // This turn's output named no session, so the id comes from what the runner remembered from the
  // turn before.
  EXPECT_EQ(log.of_type("turn_complete")[2].data["session_id"], "s-1");
  EXPECT_EQ(runner->stop_interactive(), std::optional<std::string>("s-1"));
  EXPECT_FALSE(runner->is_interactive_running());
}

TEST_P(SimulatedInteractiveTest, StopDuringATurnReturnsTheSessionAndLaterSendsFail) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  // The tool names its session and then hangs, so the turn can end only through the stop.
  agent.set_scenario({{"steps", {out_step(tool().session_line("s-9")), {{"hang", true}}}}});
  runner->send_message_nowait("hello");
  // The id becomes known while the turn is still running, as soon as the session line has been
  // read.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->session_id() == std::optional<std::string>("s-9"); }));
  // A turn is in progress from the hand-over, before its tool has started.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->is_turn_in_progress() && runner->process_pid(); }));
  const int pid = *runner->process_pid();
  // The turn thread carries the short name the OS keeps.
  bool named = false;
  // Linux lists each thread of this process as a directory here, and its comm file holds the
  // thread's short name.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      const std::string comm = qvtest::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
      // A search pinned to position 0 tests for the prefix alone; the rest of the name may vary.
      if (comm.rfind(tool().os_thread_prefix, 0) == 0) named = true;
    }
    closedir(dir);
  }
  EXPECT_TRUE(named);

  // Counted before the stop, so that an event emitted by the stop itself would show as well.
  const size_t before = log.events().size();
  // The id is returned even though the turn that named it never finished.
  EXPECT_EQ(runner->stop_interactive(), std::optional<std::string>("s-9"));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  // The child's pid also serves as its group id here, so helpers it started would be found too.
  EXPECT_TRUE(qvtest::live_group_members(pid).empty());
  EXPECT_TRUE(runner->_interactive_turn_done());
  // That nothing happens can only be seen by letting some time pass.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.events().size(), before) << "a stopped turn emits nothing more";

  // The refusal is thrown straight at the caller, without a turn being started for the message.
  try {
    runner->send_message_nowait("again");
    FAIL() << "a send after the stop must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "交互模式已停止");
  }
  // A new start enters the mode again.
  agent.set_scenario(turn("back"));
  // Starting again lifts the stopped state, and the same runner object accepts messages once more.
  runner->start_interactive("SYS");
  EXPECT_EQ(runner->send_interactive_message("again", 10s), "back");
}

TEST_P(SimulatedInteractiveTest, ACancelledTurnStartsNothingMoreAndEmitsNothing) {
  // Codex: the cancel comes during the wait before a retry; Gemini (no retries in a turn)
  // while its child runs.
  retry_unit = 1000ms;
  // The runner takes its retry unit here, so the longer one above had to be set first. It leaves
  // enough time for the cancel to land inside the wait.
  auto runner = make_runner();
  runner->start_interactive("SYS");
  if (tool().name == "codex") {
    // A rate limit error is one that Codex tries again, so the turn goes into its retry wait
    // instead of failing at once.
    agent.set_scenario(
        {{"sequence", {{{"steps", {out_step(oj{{"type", "error"}, {"message", "429 Too Many Requests"}}), {{"exit", 1}}}}}}}});
  } else {
    agent.set_scenario({{"sequence", {{{"steps", {{{"err", "No input provided via stdin"}}, {{"hang", true}}}}}}}});
  }
  runner->send_message_nowait("hello");
  // One start must have happened before the cancel, otherwise the later count would prove nothing.
  ASSERT_TRUE(qvtest::eventually([&] { return agent.sequence_starts() == 1; }));
  // The api_retry event tells that the first child has failed and the wait has begun. Gemini gives
  // no such sign, so a short pause lets its child get going.
  if (tool().name == "codex") ASSERT_TRUE(log.wait_for("api_retry"));
  else std::this_thread::sleep_for(100ms);
  const size_t before = log.events().size();
  runner->cancel_interactive();
  // The turn is already at rest when the cancel returns; nobody has to wait for it afterwards.
  EXPECT_TRUE(runner->_interactive_turn_done());
  // Codex gets 2500 ms against a retry unit of 1000 ms, so that a retry which outlived the cancel
  // has time to show as a second start.
  std::this_thread::sleep_for(tool().name == "codex" ? 2500ms : 500ms);
  EXPECT_EQ(agent.sequence_starts(), 1);
  EXPECT_EQ(log.events().size(), before);
  EXPECT_FALSE(runner->is_process_alive());

  // The runner goes on with the next message.
  agent.set_scenario(turn("fine"));
  // The cancel applied to that one turn only, so the interactive mode is still on.
  EXPECT_EQ(runner->send_interactive_message("next", 10s), "fine");
}

// A cancel with no turn to act on must not be remembered, or it would mute the next run. The
// one-shot run at the end would then return its text but report no statistics.
TEST_P(SimulatedInteractiveTest, ACancelWithoutATurnSilencesNothingLater) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  runner->cancel_interactive();
  runner->stop_interactive();
  // A one-shot run of the same runner afterwards still runs and reports.
  agent.set_scenario(turn("plain"));
  EXPECT_EQ(runner->run("", "task"), "plain");
  EXPECT_FALSE(log.of_type("agent_stats").empty());
}

// A failure reaches the caller in two ways: as an exception from the blocking send and as an error
// event in the log. Both must name the same error type.
TEST_P(SimulatedInteractiveTest, AFailedTurnIsRaisedAndReportedAsTheToolDoes) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  agent.set_scenario({{"steps", tool().bad_key_steps}});
  try {
    runner->send_interactive_message("hello", 10s);
    FAIL() << "the turn's failure must be raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "invalid_key");
  }
  // The turn is at rest before its end is told, so the raise can come just before the error.
  const bool terminal = tool().terminal_on_error;
  // Waiting for just any error event would not do: an earlier one may lack the terminal mark, and
  // the checks below look at the last.
  EXPECT_TRUE(qvtest::eventually([&] {
    const auto seen = log.of_type("error");
    return !seen.empty() && (!terminal || seen.back().data.contains("terminal"));
  }));
  const auto errors = log.of_type("error");
  ASSERT_FALSE(errors.empty());
  const oj& last = errors.back().data;
  EXPECT_EQ(last["error_type"], "invalid_key");
  EXPECT_TRUE(last["message"].is_string());
  // Asks for the key first, because reading a missing key from a constant JSON object is
  // undefined.
  EXPECT_EQ(last.contains("terminal") && last["terminal"] == true, tool().terminal_on_error);
  // A failed turn ends with its error and is not reported as completed too.
  EXPECT_TRUE(log.of_type("turn_complete").empty());
}

// The reply arrives at once, but the child then sleeps for 1500 ms before its end lines. The send
// gives up after 600 ms, well inside that pause, and returns what it has.
TEST_P(SimulatedInteractiveTest, ATimeOutReturnsTheTextSoFarAndTheTurnGoesOn) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  oj steps = {out_step(tool().reply_line("partial")), {{"sleep_ms", 1500}}};
  for (const auto& line : tool().end_lines) steps.push_back(out_step(line));
  agent.set_scenario({{"steps", steps}});
  EXPECT_EQ(runner->send_interactive_message("hello", 600ms), "partial");
  const auto texts = log.of_type("agent_text");
  ASSERT_FALSE(texts.empty());
  // The notice is sent as a text event of its own. It is part neither of the returned text nor of
  // the text in turn_complete.
  EXPECT_EQ(texts.back().data["text"], "\n\n[回复超时]");
  // The time-out releases only the caller. The child runs on to its normal end.
  ASSERT_TRUE(log.wait_for("turn_complete"));
  EXPECT_EQ(log.of_type("turn_complete")[0].data["text"], "partial");
}

TEST_P(SimulatedInteractiveTest, APlanQuestionTurnEndsByItselfAndAnInterruptWaitsForIt) {
  auto runner = make_runner();
  InteractiveOptions options;
  options.permission_mode = "plan";
  runner->start_interactive("SYS", options);
  EXPECT_EQ(runner->_permission_mode(), "plan");
  // The marker in the reply is what makes this turn special. The 700 ms pause after it keeps the
  // child alive while the cancel and the interrupt arrive.
  oj first = {out_step(tool().reply_line("<!-- PLAN:QUESTION {\"q\":1} -->")), {{"sleep_ms", 700}}};
  for (const auto& line : tool().end_lines) first.push_back(out_step(line));
  agent.set_scenario({{"sequence", {{{"steps", first}}, turn("answered")}}});
  runner->send_message_nowait("plan it");
  // Once the text event is there, the runner has seen the marker, so the cancel below meets a turn
  // already known to hold a question.
  ASSERT_TRUE(log.wait_for("agent_text"));
  const int pid = *runner->process_pid();

  // A cancel leaves the turn running so that its usage counts.
  runner->cancel_interactive();
  // For an ordinary turn the same cancel would have ended the child by now.
  EXPECT_TRUE(runner->is_process_alive());
  EXPECT_FALSE(runner->_interactive_turn_done());

  // The interrupt's message waits for that turn instead of running beside it.
  runner->interrupt_and_send("my answer", 2);
  // After 200 ms the first child is still in its pause, so a second start at this point would mean
  // two turns side by side.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.sequence_starts(), 1);
  ASSERT_TRUE(log.wait_for("turn_complete", 2));
  const auto done = log.of_type("turn_complete");
  // The completions come in order: first the question, then the answer that waited for it.
  EXPECT_NE(done[0].data["text"].get<std::string>().find("PLAN:QUESTION"), std::string::npos);
  EXPECT_EQ(done[1].data["text"], "answered");
  EXPECT_EQ(agent.sequence_starts(), 2);
  EXPECT_TRUE(qvtest::process_gone_within(pid, 1s));
  const auto stats = log.of_type("agent_stats");
  ASSERT_EQ(stats.size(), 2u) << "both turns count their usage";
  // The image count given to interrupt_and_send belongs to the turn it starts, so it appears in
  // the second set of statistics.
  EXPECT_EQ(stats[1].data["cost_breakdown"]["image_count"], 2);
}

// The counterpart of the plan question test: this reply holds no marker, and the child hangs, so
// the first turn would never end by itself. The interrupt has to end it before the new message can
// run.
TEST_P(SimulatedInteractiveTest, InterruptAndSendEndsTheTurnQuietlyAndRunsTheMessageNext) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  agent.set_scenario({{"sequence", {{{"steps", {out_step(tool().reply_line("first")), {{"hang", true}}}}}, turn("second")}}});
  runner->send_message_nowait("one");
  ASSERT_TRUE(log.wait_for("agent_text"));
  // A turn is in progress from the hand-over, before its tool has started.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->is_turn_in_progress() && runner->process_pid(); }));
  const int first = *runner->process_pid();
  runner->interrupt_and_send("two", 3);
  ASSERT_TRUE(log.wait_for("turn_complete"));
  const auto done = log.of_type("turn_complete");
  // The wait above is satisfied by the second turn's event, so a count of one shows that the first
  // sent none.
  ASSERT_EQ(done.size(), 1u) << "the interrupted turn reports nothing";
  EXPECT_EQ(done[0].data["text"], "second");
  EXPECT_TRUE(qvtest::process_gone_within(first, 1s));
  EXPECT_EQ(agent.sequence_starts(), 2);
  const auto stats = log.of_type("agent_stats");
  // The interrupted turn counts no usage either, unlike a plan question turn, which is left to
  // finish.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].data["cost_breakdown"]["image_count"], 3);
  // Being interrupted is not a failure, so no error is reported for it.
  EXPECT_TRUE(log.of_type("error").empty());
}

TEST_P(SimulatedInteractiveTest, ACancelOfASilentToolEndsItsWholeGroup) {
  // The helper writes its pid to this file, which is how the test learns about a process that the
  // runner did not start itself.
  const std::string grandchild_file = (agent.dir() / "grandchild.pid").string();
  auto runner = make_runner();
  runner->start_interactive("SYS");
  // It reads none of its input, ignores SIGTERM, and its helper does too.
  agent.set_scenario({{"read_stdin", false},
                      {"steps", {{{"ignore_sigterm", true}},
                                 {{"spawn_grandchild", {{"pid_file", grandchild_file}, {"ignore_sigterm", true}}}},
                                 out_step(tool().reply_line("busy")), {{"hang", true}}}}});
  runner->send_message_nowait("hello");
  // A turn is in progress from the hand-over, before its tool has started.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->is_turn_in_progress() && runner->process_pid(); }));
  const int pid = *runner->process_pid();
  // The helper must be running before the cancel, or its disappearance would prove nothing.
  const int grandchild = qvtest::wait_for_pid_file(grandchild_file, 10s);
  ASSERT_GT(grandchild, 0);
  // Both processes ignore SIGTERM, so they end only if the cancel goes on to a signal that cannot
  // be ignored.
  runner->cancel_interactive();
  EXPECT_TRUE(runner->_interactive_turn_done());
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  // Ending the child alone would leave the helper running, so the helper is checked by its own
  // pid.
  EXPECT_TRUE(qvtest::process_gone_within(grandchild, 5s));
  EXPECT_TRUE(qvtest::live_group_members(pid).empty());
}

TEST_P(SimulatedInteractiveTest, DestroyingTheRunnerDuringATurnLeavesNothingRunning) {
  auto runner = make_runner();
  runner->start_interactive("SYS");
  agent.set_scenario({{"steps", {out_step(tool().reply_line("busy")), {{"hang", true}}}}});
  runner->send_message_nowait("hello");
  // A turn is in progress from the hand-over, before its tool has started.
  ASSERT_TRUE(qvtest::eventually([&] { return runner->is_turn_in_progress() && runner->process_pid(); }));
  const int pid = *runner->process_pid();
  // The runner is destroyed without a stop before it, while its turn thread is still busy, so the
  // destructor has to end the turn and the child.
  runner.reset();
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  EXPECT_TRUE(qvtest::live_group_members(pid).empty());
}

// The history block is the same for both tools; shown with Gemini, which has no session here.
TEST(SimulatedInteractiveHistory, CutsLongEntriesAndShowsTheLastTwenty) {
  qvtest::use_offline_prices();
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "g1"}, {"type", "gemini"}, {"name", "Gemini"}}}), "g1");
  qvtest::FakeAgent agent{"gemini"};
  qvtest::TempDir project;
  qvtest::EventLog log;
  // The scenarios of this test never name a session, so the runner goes on building the history
  // block itself.
  GeminiAgentRunner runner(project.path(), log.callback(), {}, nullptr, "product_interactive", "g1");
  runner.start_interactive("");
  EXPECT_EQ(runner._build_conversation_context(), "");
  int turn_number = 0;
  // Runs one whole turn and returns the block as it stands after it. Replies are numbered r1, r2
  // and so on, to pair each with its message.
  const auto turn_with_reply = [&](const std::string& message) {
    agent.set_scenario({{"steps",
                         {out_step(oj{{"type", "message"}, {"role", "assistant"}, {"content", "r" + std::to_string(++turn_number)}}),
                          out_step(oj{{"type", "result"}, {"status", "success"}})}}});
    runner.send_interactive_message(message, 10s);
    return runner._build_conversation_context();
  };
  // 500 characters more than an entry may show: the first 2000 stay, followed by the mark for cut
  // text.
  const std::string long_message(2500, 'x');
  turn_with_reply(long_message);
  const std::string second = turn_with_reply("m2");
  EXPECT_EQ(second.rfind("\n## 对话历史\n[用户] " + std::string(2000, 'x') + "...(已截断)\n[助手] r1\n[用户] m2", 0), 0u)
      << second;
  for (int i = 3; i <= 16; ++i) turn_with_reply("m" + std::to_string(i));
  const std::string block = runner._build_conversation_context();
  // 16 turns, 32 entries: the last 20, from the 7th message on.
  size_t lines = 0;
  // Each entry begins on a new line with a bracket, and neither the heading nor these messages
  // contain that pair, so the matches count the entries. Searching from at + 1 moves past the last
  // match.
  for (size_t at = block.find("\n["); at != std::string::npos; at = block.find("\n[", at + 1)) ++lines;
  EXPECT_EQ(lines, 20u);
  // Of the 32 entries 12 are dropped, which is six whole turns, so the block opens with a user
  // message and its reply.
  EXPECT_EQ(block.rfind("\n## 对话历史\n[用户] m7\n[助手] r7\n", 0), 0u) << block;
  EXPECT_NE(block.find("[用户] m16\n[助手] r16"), std::string::npos) << block;
}

TEST(SimulatedInteractiveHistory, ContentListsShowTheirTextsAndImages) {
  qvtest::use_offline_prices();
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "g1"}, {"type", "gemini"}, {"name", "Gemini"}}}), "g1");
  qvtest::FakeAgent agent{"gemini"};
  qvtest::TempDir project;
  // An empty event callback is enough here, because the test looks only at the exception and the
  // history.
  GeminiAgentRunner runner(project.path(), {}, {}, nullptr, "product_interactive", "g1");
  runner.start_interactive("SYS");
  // The child exits with 1 and says nothing, so the turn fails and no reply joins the history.
  agent.set_scenario({{"steps", {{{"exit", 1}}}}});
  // The three shapes a content list may mix: a bare string, a text block and an image block.
  const oj message = oj::array({"plain", {{"type", "text"}, {"text", "look"}}, {{"type", "image"}, {"source", {}}}});
  EXPECT_THROW(runner.send_interactive_message(message, 10s), CLIAPIError);
  // The message stays in the history although its turn failed. Each part stands on its own line,
  // with a placeholder for the image, and no assistant entry follows.
  EXPECT_EQ(runner._build_conversation_context(), "\n## 对话历史\n[用户] plain\nlook\n[图片]");
}

}  // namespace
}  // namespace quorvanel
