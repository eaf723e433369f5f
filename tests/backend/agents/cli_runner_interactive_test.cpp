// The interactive session of the Claude Code runner against the fake tool in its stream-JSON
// mode: turns on one resident child, questions, plan mode, cancel and interrupt, permission
// answers, the restart after an expired session, and stopping.
#include "backend/agents/cli_runner.h"

#include <gtest/gtest.h>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/runner_history.h"
#include "backend/agents/run_state.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/workspace/mcp_servers_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

// The default id "sess-new" differs from the "sess-old" and "sess-7" that tests set beforehand, so
// a later session_id() of "sess-new" shows that the runner took the id from the tool's result.
oj interactive_result(const std::string& text, const std::string& session = "sess-new") {
  return qvtest::result_line({{"result", text}, {"session_id", session}, {"total_cost_usd", 0.01}});
}

// A turn of the fake: one assistant text, then its result.
oj answer_turn(const std::string& text, int delay_ms = 0) {
  // The text goes out twice, once as the assistant message and once inside the result. Tests that
  // expect "first answer" and not "first answerfirst answer" therefore also check that the
  // result's copy is not appended to the streamed text.
  oj steps = oj::array();
  // A delay puts the sleep before any output. A test that has to see the turn still running, such
  // as the restart test with 400 ms, gets its time window from this.
  if (delay_ms) steps.push_back({{"sleep_ms", delay_ms}});
  steps.push_back(out_step(qvtest::assistant_line({qvtest::text_block(text)})));
  steps.push_back(out_step(interactive_result(text)));
  return steps;
}

// The session id appears in the errors list while the result text is empty, so the expiry can be
// recognised from the list alone. The restart tests pass "sess-old", the id their runner tries to
// resume.
oj expired_result(const std::string& session) {
  return qvtest::result_line({{"is_error", true},
                              {"duration_api_ms", 0},
                              {"subtype", "error_during_execution"},
                              {"result", ""},
                              {"errors", {"No conversation found with session ID: " + session}}});
}

// The fake tool, the project directory and the event log belong to the fixture, while each runner
// is a local of its test body. The runner is therefore destroyed, and its child ended, before the
// objects it reports to.
class InteractiveRunnerTest : public ::testing::Test {
 protected:
  // SessionRestartTest overrides this and calls it first, so a further derived fixture has to do
  // the same to keep the offline prices.
  void SetUp() override { qvtest::use_offline_prices(); }

  // The three waits are shortened so that tests on unresponsive tools finish quickly. Time limits
  // in the tests depend on them: the 4 s limit on ending a tool leaves room above the 2 s
  // kill_wait. The last argument shows up again as "agent_type" in the tool_result events.
  std::unique_ptr<CLIAgentRunner> make_runner(std::shared_ptr<RunState> state = {}) {
    auto runner = std::make_unique<CLIAgentRunner>(project.path(), log.callback(), StopCallback{}, state, "product");
    runner->timings.kill_wait = 2s;
    runner->timings.drain_after_exit = 300ms;
    runner->timings.turn_end_wait = 500ms;
    return runner;
  }

  // The lines the fake read, parsed.
  std::vector<oj> input_lines() const {
    // A record that is not an object yet gives an empty list and no failure, which lets callers
    // poll this while the child is still starting.
    std::vector<oj> out;
    oj record = agent.record();
    if (!record.is_object()) return out;
    // The last two arguments of parse mean no callback and no exceptions, so a line that is not
    // valid JSON becomes a discarded value and does not throw here.
    for (const auto& line : record["stdin_lines"]) out.push_back(oj::parse(line.get<std::string>(), nullptr, false));
    return out;
  }
  std::vector<oj> input_of_type(const std::string& type) const {
    std::vector<oj> out;
    for (const auto& line : input_lines())
      if (line.value("type", "") == type) out.push_back(line);
    return out;
  }
  // The initialize request of each start is a control_request as well, so the type alone would
  // count one too many; the subtype tells them apart.
  size_t interrupts_written() const {
    size_t n = 0;
    for (const auto& line : input_of_type("control_request"))
      if (line["request"]["subtype"] == "interrupt") ++n;
    return n;
  }
  // The argument vector without the program, the settings path as "<settings>".
  std::vector<std::string> recorded_args() const {
    // The two paths differ from run to run, so each is replaced according to the flag in front of
    // it. For example {"claude", "--settings", "/tmp/a.json", "--verbose"} gives {"--settings",
    // "<settings>", "--verbose"}. Starting at 1 skips the program and keeps argv[i - 1] in range.
    std::vector<std::string> args;
    oj argv = agent.record()["argv"];
    for (size_t i = 1; i < argv.size(); ++i)
      args.push_back(argv[i - 1] == "--settings"     ? "<settings>"
                     : argv[i - 1] == "--mcp-config" ? "<mcp>"
                                                     : argv[i].get<std::string>());
    return args;
  }
  // An event without a "text" field contributes an empty string, so the list keeps one entry per
  // event and its indexes match those of log.of_type.
  std::vector<std::string> texts_of(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : log.of_type(type)) out.push_back(e.data.value("text", ""));
    return out;
  }
  // Whether agent_processes.json lists process group `pgid`.
  static bool listed_group(int pgid) {
    // Parsing runs without exceptions, so empty or malformed content counts as listing nothing and
    // the function can be polled while the registry changes.
    const oj doc = oj::parse(qvtest::read_file(cli_pid_registry::agent_registry_path()), nullptr, false);
    if (!doc.is_object() || !doc.contains("processes")) return false;
    for (const auto& e : doc["processes"])
      if (e.value("pgid", 0) == pgid) return true;
    return false;
  }
  // The assertion inside needs a void function, and on failure it returns from this helper alone.
  // The calling test runs on, so a failed start can be followed by further failures.
  void start(CLIAgentRunner& runner, const InteractiveOptions& options = {}) {
    // If the old record stayed, the wait below could be satisfied by the initialize request of an
    // earlier child, and the test would then read that child's arguments and input.
    std::filesystem::remove(agent.record_path());  // the record of this start, not of an earlier one
    runner.start_interactive("You chat.", options);
    ASSERT_TRUE(qvtest::eventually([&] { return !input_of_type("control_request").empty(); }))
        << "the initialize request reaches the tool";
  }

  qvtest::FakeAgent agent;
  qvtest::TempDir project;
  qvtest::EventLog log;
};

// Each case starts a new child and compares its whole argument vector, so a reordered or
// additional flag fails as well. The default options skip the permissions; plan mode overrides
// that skip, and a tool list of reading tools does too.
TEST_F(InteractiveRunnerTest, CommandLineOfEachKindOfSession) {
  const std::vector<std::string> head = {"--output-format", "stream-json", "--input-format", "stream-json",
                                         "--verbose", "--include-partial-messages"};
  // The settings file only when it holds something (the permissions); the platform's MCP
  // server (its script installed) always, in a file of its own.
  qvtest::PlatformServerScript platform_script;
  // Puts the expected vector together in the order the runner has to use: the common flags, the
  // settings, the MCP file, then the part specific to the case. With settings off and the tail
  // {"--system-prompt", "You chat."} that makes 6 + 2 + 2 = 10 arguments.
  auto with = [&](std::vector<std::string> tail, bool settings = true) {
    std::vector<std::string> all = head;
    if (settings) all.insert(all.end(), {"--settings", "<settings>"});
    all.insert(all.end(), {"--mcp-config", "<mcp>"});
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<std::string> skip = {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"};
  struct Case {
    std::string name;
    InteractiveOptions options;
    std::string session;
    std::vector<std::string> expected;
    // An empty string stands for a start without permissions in its settings, which are the cases
    // that call with(..., false).
    std::string default_mode;  // of the settings document's permissions
  } cases[] = {
      {"defaults", {}, "", with({"--system-prompt", "You chat.", skip[0], skip[1], skip[2]}), "bypassPermissions"},
      {"prompts", {.skip_permissions = false}, "", with({"--system-prompt", "You chat."}, false), ""},
      {"plan ignores the skip", {.permission_mode = "plan"}, "",
       with({"--system-prompt", "You chat.", "--permission-mode", "plan"}), "plan"},
      {"tools and resume", {.allowed_tools = std::vector<std::string>{"Read", "Grep"}, .skip_permissions = false},
       "sess-7",
       with({"--system-prompt", "You chat.", "--tools", "Read,Grep", "--allowedTools", "Read,Grep", "--resume", "sess-7"},
            false),
       ""},
      // Only reading tools: no bypass, whatever the skip says.
      {"reading tools keep the permissions", {.allowed_tools = std::vector<std::string>{"Read"}}, "",
       with({"--system-prompt", "You chat.", "--tools", "Read", "--allowedTools", "Read"}, false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = make_runner();
    // The id has to be set before the start, because it is turned into the --resume argument of
    // the command line. The cases with an empty session expect no such argument.
    if (!c.session.empty()) runner->set_session_id(c.session);
    start(*runner, c.options);
    EXPECT_EQ(recorded_args(), c.expected);
    const oj record = agent.record();
    // Without a settings file an empty object takes its place, so the comparison below yields ""
    // for the cases that expect no default mode.
    oj settings = record.contains("settings_file") ? oj::parse(record["settings_file"]["content"].get<std::string>()) : oj::object();
    EXPECT_EQ(settings.contains("permissions") ? settings["permissions"]["defaultMode"].get<std::string>() : "",
              c.default_mode);
    // This reports the mode that was asked for, not the one in effect: with the default options
    // the settings say "bypassPermissions" while the runner's own mode is still empty.
    EXPECT_EQ(runner->_permission_mode(), c.options.permission_mode.value_or(""));
    oj init = input_of_type("control_request").at(0);
    EXPECT_EQ(init["request"], (oj{{"subtype", "initialize"}}));
    // rfind with position 0 is a prefix test. "req_1_" has 6 characters, so the total of 14
    // checked next leaves 8 for the part that varies.
    EXPECT_EQ(init["request_id"].get<std::string>().rfind("req_1_", 0), 0u) << init.dump();
    EXPECT_EQ(init["request_id"].get<std::string>().size(), 14u);
    EXPECT_TRUE(runner->is_process_alive());
    EXPECT_FALSE(runner->is_turn_in_progress()) << "a new session is idle";
    EXPECT_TRUE(log.of_type("agent_start").empty()) << "the chat layer announces turns itself";
    runner->stop_interactive();
  }
}

// Follows one child through two turns and a stop. The process id, the run state and the registry
// file have to agree while it lives and be cleared once it is stopped.
TEST_F(InteractiveRunnerTest, TwoTurnsOnOneResidentChild) {
  agent.set_scenario({{"turns", {answer_turn("first answer"), answer_turn("second answer")}}});
  auto state = std::make_shared<RunState>("p1", project.path(), RunStatus::running);
  auto runner = make_runner(state);
  start(*runner);
  // The id is copied while the child is alive, since it is needed after the stop to check that
  // this very process is gone.
  const int pid = *runner->process_pid();
  EXPECT_EQ(state->cli_pids(), (std::set<int>{pid}));
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), std::to_string(pid) + "\n");

  EXPECT_EQ(runner->send_interactive_message("你好"), "first answer");
  EXPECT_TRUE(runner->is_process_alive()) << "the child waits for the next message";
  EXPECT_FALSE(runner->is_turn_in_progress());
  EXPECT_EQ(runner->session_id(), "sess-new");
  // A message may also be an array of content blocks. It has to reach the tool unchanged, which
  // the comparison with users[1] confirms.
  oj blocks = oj::array({{{"type", "text"}, {"text", "look"}}, {{"type", "image"}, {"source", "x"}}});
  EXPECT_EQ(runner->send_interactive_message(blocks), "second answer");
  EXPECT_EQ(*runner->process_pid(), pid);
  EXPECT_EQ(log.of_type("process_spawned").size(), 1u);
  runner->start_interactive("Another prompt.");
  EXPECT_EQ(log.of_type("process_spawned").size(), 1u) << "a live child is kept; the arguments are only remembered";

  // Each message is one user line; non-ASCII goes escaped.
  oj record = agent.record();
  // Index 0 is the initialize request, so the first message is at 1. The raw line is searched
  // because parsing would turn the escapes back into the same characters and hide how they were
  // sent.
  const std::string raw = record["stdin_lines"][1];
  EXPECT_NE(raw.find("\\u4f60\\u597d"), std::string::npos) << raw;
  auto users = input_of_type("user");
  ASSERT_EQ(users.size(), 2u);
  // The whole object is compared: an ordinary message has an empty session_id and a null
  // parent_tool_use_id. The parent is filled in when a message answers a question.
  EXPECT_EQ(users[0], (oj{{"type", "user"}, {"session_id", ""}, {"message", {{"role", "user"}, {"content", "你好"}}},
                          {"parent_tool_use_id", nullptr}}));
  EXPECT_EQ(users[1]["message"]["content"], blocks);

  ASSERT_TRUE(log.wait_for("turn_complete", 2)) << "it goes out just after the turn counts as done";
  auto completes = log.of_type("turn_complete");
  ASSERT_EQ(completes.size(), 2u);
  // Comparing the complete object also shows that an ordinary turn has no "plan_pause" key, which
  // is added when a question pauses a turn.
  EXPECT_EQ(completes[0].data, (oj{{"text", "first answer"}, {"session_id", "sess-new"}, {"tool_calls", oj::array()}}));
  EXPECT_EQ(completes[1].data["text"], "second answer");
  EXPECT_EQ(log.of_type("agent_stats").size(), 2u);
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.runner_mode, "oneshot");
    EXPECT_EQ(e.trace_id, "-") << "the reader thread starts without a trace";
  }

  EXPECT_EQ(runner->stop_interactive(), "sess-new");
  EXPECT_TRUE(qvtest::process_gone_within(pid, 2s));
  EXPECT_FALSE(runner->is_process_alive());
  EXPECT_TRUE(state->cli_pids().empty());
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
  // Once stopped, the session has no child to write to, so the send throws and does not start a
  // new one by itself.
  EXPECT_THROW(runner->send_message_nowait("late"), std::runtime_error);
}

TEST_F(InteractiveRunnerTest, NonWaitingSendThenBlockingSendAndToolCalls) {
  // The sleep in front keeps the result away for 300 ms, so the check for a turn in progress right
  // after the non-waiting send does not race with the end of the turn.
  oj first = oj::array({{{"sleep_ms", 300}},
                        out_step(qvtest::assistant_line({qvtest::text_block("Reading."),
                                                         qvtest::tool_use_block("tu_1", "Read", {{"file_path", "a.txt"}})})),
                        out_step(qvtest::tool_result_line("tu_1", "contents of a")),
                        out_step(interactive_result("Reading."))});
  agent.set_scenario({{"turns", {first, answer_turn("blocking answer")}}});
  auto runner = make_runner();
  start(*runner);
  runner->send_message_nowait("read a");
  EXPECT_TRUE(runner->is_turn_in_progress());
  ASSERT_TRUE(log.wait_for("turn_complete"));
  EXPECT_FALSE(runner->is_turn_in_progress());
  // The single entry joins two lines of the stream: the tool call and its result share the id
  // "tu_1", and the result's content and status end up on the call.
  const auto complete = log.of_type("turn_complete")[0].data;
  ASSERT_EQ(complete["tool_calls"].size(), 1u);
  EXPECT_EQ(complete["tool_calls"][0]["name"], "Read");
  EXPECT_EQ(complete["tool_calls"][0]["result"], "contents of a");
  EXPECT_EQ(complete["tool_calls"][0]["status"], "success");
  EXPECT_EQ(runner->_interactive_session_tool_calls().size(), 1u) << "kept until the next message";
  EXPECT_EQ(runner->_interactive_session_text(), "Reading.");
  // There are two sets of records. Those of the turn are emptied when the turn ends, while those
  // of the session stay readable until the next message replaces them.
  EXPECT_TRUE(runner->_interactive_turn_tool_calls().empty());
  auto results = log.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data["agent_type"], "product") << "the metadata is merged in";

  EXPECT_EQ(runner->send_interactive_message("now wait"), "blocking answer");
  // The second turn makes no tool call, so an entry here could only be the Read of the first turn
  // that was not cleared.
  EXPECT_TRUE(runner->_interactive_session_tool_calls().empty());
  EXPECT_EQ(input_of_type("user").size(), 2u);
}

TEST_F(InteractiveRunnerTest, CancelEndsTheTurnWithoutAnError) {
  // No result line follows the text, so the turn stays open until the interrupt arrives and the
  // cancel meets a turn that is really running.
  const oj partial = oj::array({out_step(qvtest::assistant_line({qvtest::text_block("partial")}))});
  // The result that ends a cancelled turn is flagged as an error and looks like a failure. The
  // test requires that neither an error event nor a turn_complete comes out of it.
  const oj cancelled = qvtest::result_line({{"is_error", true}, {"duration_api_ms", 0}, {"subtype", "error_during_execution"}});
  struct Case {
    std::string name;
    oj on_interrupt;  // what the tool does with the interrupt
  } cases[] = {
      {"the tool ends the turn", oj::array({out_step(cancelled)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario({{"turns", {partial, answer_turn("after cancel")}}, {"on_control", {{"interrupt", c.on_interrupt}}}});
    auto runner = make_runner();
    start(*runner);
    runner->send_message_nowait("long task");
    // Waiting for the text makes sure the tool has begun the turn; cancelling earlier would test a
    // different situation.
    ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "partial"; }));
    EXPECT_TRUE(runner->is_turn_in_progress());
    runner->cancel_interactive();
    // Checked without waiting, so cancel_interactive may return only after the turn has ended.
    EXPECT_FALSE(runner->is_turn_in_progress());
    EXPECT_TRUE(runner->is_process_alive()) << "the child stays";
    EXPECT_TRUE(log.of_type("error").empty());
    EXPECT_TRUE(log.of_type("turn_complete").empty());
    EXPECT_EQ(interrupts_written(), 1u);
    // The next message is a turn like any other.
    EXPECT_EQ(runner->send_interactive_message("next"), "after cancel");
    runner->stop_interactive();
    log.clear();
  }
}

// With no answer to the interrupt there is no result to end the turn, so the cancel has to end the
// processes. The grandchild ignores SIGTERM in both cases, and in the second the tool does as
// well, so SIGTERM alone cannot pass the test.
TEST_F(InteractiveRunnerTest, ACancelTheToolDoesNotAnswerEndsItsWholeGroup) {
  const std::string grandchild_file = (agent.dir() / "grandchild.pid").string();
  const oj partial = out_step(qvtest::assistant_line({qvtest::text_block("partial")}));
  const oj helper = {{"spawn_grandchild", {{"pid_file", grandchild_file}, {"ignore_sigterm", true}}}};
  struct Case {
    std::string name;
    oj turn;
    oj on_interrupt;
  } cases[] = {
      {"it reads the interrupt and says nothing", oj::array({helper, partial}), oj::array()},
      {"it reads no input and ignores SIGTERM", oj::array({helper, {{"ignore_sigterm", true}}, partial, {{"hang", true}}}),
       oj::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would hand wait_for_pid_file the id of a process that is
    // already dead, and the later check that it is gone would prove nothing.
    std::filesystem::remove(grandchild_file);
    agent.set_scenario({{"turns", {c.turn}}, {"on_control", {{"interrupt", c.on_interrupt}}}});
    auto runner = make_runner();
    start(*runner);
    runner->send_message_nowait("long task");
    ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "partial"; }));
    // The ids are read before the cancel, since afterwards the runner has no live child to report.
    // The child's id also serves as its group id in the check for live members.
    const int pid = *runner->process_pid();
    const int grandchild = qvtest::wait_for_pid_file(grandchild_file, 10s);
    ASSERT_GT(grandchild, 0);
    runner->cancel_interactive();
    EXPECT_FALSE(runner->is_turn_in_progress());
    EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
    EXPECT_TRUE(qvtest::process_gone_within(grandchild, 5s)) << "the group goes, SIGKILL after SIGTERM";
    EXPECT_TRUE(qvtest::live_group_members(pid).empty());
    EXPECT_FALSE(runner->is_process_alive());
    EXPECT_TRUE(log.of_type("error").empty());
    EXPECT_TRUE(log.of_type("turn_complete").empty());
    // The registry entry may be removed a little after the cancel returns, hence the polling and
    // not a single read.
    EXPECT_TRUE(qvtest::eventually([] { return qvtest::read_file(cli_pid_registry::registry_path()).empty(); }));
    runner->stop_interactive();
    log.clear();
  }
}

// The tool runs its shell tool in a session of its own, out of reach of a signal to the tool's
// group: every way the runner ends the tool ends that command too, whether the tool ends it
// on SIGTERM or neither of them answers SIGTERM (then SIGKILL after the short grace).
TEST_F(InteractiveRunnerTest, EveryEndOfTheToolEndsTheShellCommandItStarted) {
  const std::string shell_file = (agent.dir() / "shell.pid").string();
  // Each way of ending the tool is wrapped in a function, so that all four go through the same
  // checks against both kinds of tool, eight combinations in total.
  struct Path {
    std::string name;
    std::function<void(CLIAgentRunner&)> end;
  } paths[] = {
      {"stop", [](CLIAgentRunner& r) { r.stop_interactive(); }},
      {"cancel after its wait", [](CLIAgentRunner& r) { r.cancel_interactive(); }},
      {"kill of the tree", [](CLIAgentRunner& r) { r._kill_process_tree(); }},
      {"reply time-out", [](CLIAgentRunner& r) { r.send_interactive_message("more", 200ms); }},
  };
  struct Tool {
    std::string name;
    oj turn;
  } tools[] = {
      {"the tool ends its command on SIGTERM",
       oj::array({{{"shell_tool", {{"pid_file", shell_file}}}}, out_step(qvtest::assistant_line({qvtest::text_block("partial")}))})},
      {"neither answers SIGTERM",
       oj::array({{{"shell_tool", {{"pid_file", shell_file}, {"ignore_sigterm", true}}}}, {{"ignore_sigterm", true}},
                  out_step(qvtest::assistant_line({qvtest::text_block("partial")}))})},
  };
  for (const auto& path : paths) {
    for (const auto& tool : tools) {
      SCOPED_TRACE(path.name + ", " + tool.name);
      std::filesystem::remove(shell_file);
      // The second turn and the interrupt have no steps. In the time-out path "more" therefore
      // gets no answer and the 200 ms run out; in the cancel path no result ends the turn.
      agent.set_scenario({{"turns", {tool.turn, oj::array()}}, {"on_control", {{"interrupt", oj::array()}}}});
      auto runner = make_runner();
      start(*runner);
      runner->send_message_nowait("long task");
      ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "partial"; }));
      const int pid = *runner->process_pid();
      const int shell = qvtest::wait_for_pid_file(shell_file, 10s);
      ASSERT_GT(shell, 0);
      ASSERT_NE(qvtest::live_group_members(pid), std::vector<int>{}) << "the tool runs";
      EXPECT_TRUE(qvtest::live_group_members(pid) != std::vector<int>{shell}) << "the command left the group";
      // The clock starts before the call, so the 4 s cover everything the runner does: its wait
      // for an answer, the grace after SIGTERM and the SIGKILL.
      const auto ended_at = std::chrono::steady_clock::now();
      path.end(*runner);
      EXPECT_TRUE(qvtest::process_gone_within(pid, 4s));
      EXPECT_TRUE(qvtest::process_gone_within(shell, 4s)) << "the command outlived its tool";
      EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 4s) << "SIGKILL after a grace of at most 2 s";
      // The shell command runs in a session of its own, so its process id is also the id of its
      // group and can be used to look for survivors.
      EXPECT_TRUE(qvtest::live_group_members(shell).empty());
      runner->stop_interactive();
      // Ending a tree may go on after the call that started it has returned. Without this wait the
      // listing could still be there legitimately when it is checked.
      EXPECT_TRUE(wait_agent_tree_ends(5s));
      EXPECT_FALSE(listed_group(shell)) << "nothing stays listed";
      log.clear();
    }
  }
}

// While the grace runs, the command that left the tool's group is listed as the tool's, so a
// backend that dies then leaves it to the watcher or the next start.
TEST_F(InteractiveRunnerTest, TheCommandsOfAToolBeingEndedAreListedForTheNextStart) {
  // Tool and command both ignore SIGTERM, so the grace period lasts its full length and there is
  // time to see the listing. If either one ended at once, the entry might be gone before the test
  // reads it.
  const std::string shell_file = (agent.dir() / "shell.pid").string();
  agent.set_scenario({{"turns",
                       {oj::array({{{"shell_tool", {{"pid_file", shell_file}, {"ignore_sigterm", true}}}},
                                   {{"ignore_sigterm", true}},
                                   out_step(qvtest::assistant_line({qvtest::text_block("partial")}))})}}});
  auto runner = make_runner();
  start(*runner);
  runner->send_message_nowait("long task");
  ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "partial"; }));
  const int shell = qvtest::wait_for_pid_file(shell_file, 10s);
  ASSERT_GT(shell, 0);
  runner->_kill_process_tree();
  // The 1500 ms stay below the 2 s kill_wait of make_runner, so the entry has to appear during the
  // grace and not after it.
  ASSERT_TRUE(qvtest::eventually([&] { return listed_group(shell); }, 1500ms));
  // What a later start does for a backend that is gone: the listed groups are ended.
  const auto ended = cli_pid_registry::end_leftover_agents(200ms, cli_pid_registry::this_process());
  // The sweep returns the groups it ended. The test asks whether the command's group is among
  // them, so other entries do not disturb it.
  EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [&](const auto& e) { return e.pgid == shell; }));
  EXPECT_TRUE(qvtest::process_gone_within(shell, 2s));
  runner->stop_interactive();
  // The runner's own ending of the tree may still be at work on the same group while the sweep
  // kills it. The registry is checked once that has finished.
  EXPECT_TRUE(wait_agent_tree_ends(5s));
  EXPECT_FALSE(listed_group(shell));
}

// The tool reports what a cancelled turn cost in its result (the session's running total): it
// is that turn's usage, and the next turn's figures are its own alone. A result that counts no
// tokens (as the tool's result after an interrupt does) gets those its stream reported before
// the cancel: the last usage of each assistant message (a message of text and a tool call
// repeats its usage on both lines).
TEST_F(InteractiveRunnerTest, ACancelledTurnsUsageIsItsOwn) {
  // Sets the message id by hand, because the id decides which usage figures belong together: lines
  // with the same id repeat one figure and must not be added up.
  auto message_line = [](const std::string& id, const oj& block, const oj& usage) {
    oj line = qvtest::assistant_line({block}, usage, "sess-c");
    line["message"]["id"] = id;
    return out_step(line);
  };
  // Used on both lines of msg_1 and counted once. With msg_2 the sums are 4 + 6 = 10 input, 1 + 2
  // = 3 output, 3000 cache creation and 3000 cache read. Counting each line would give 14 input, 4
  // output and 6000 cache creation.
  const oj first_usage = {{"input_tokens", 4}, {"output_tokens", 1}, {"cache_creation_input_tokens", 3000}};
  const oj partial = oj::array(
      {message_line("msg_1", qvtest::text_block("partial"), first_usage),
       message_line("msg_1", qvtest::tool_use_block("toolu_1", "Read", {{"file_path", "a"}}), first_usage),
       out_step(qvtest::tool_result_line("toolu_1", "a")),
       message_line("msg_2", qvtest::text_block(" more"), {{"input_tokens", 6}, {"output_tokens", 2}, {"cache_read_input_tokens", 3000}})});
  // The fields are present and zero, not missing, so the fallback to the stream's figures has to
  // depend on the values and not on whether a usage object exists.
  const oj zero_usage = {{"input_tokens", 0}, {"output_tokens", 0}, {"cache_read_input_tokens", 0},
                         {"cache_creation_input_tokens", 0}};
  // In the first case the result's 12 input tokens win over the 10 of the stream; in the second
  // the result counts nothing and the stream's figures are used.
  struct Case {
    const char* name;
    oj reported_usage;
    int64_t input, output, cache_read, cache_creation;
  } cases[] = {
      {"the result's usage", {{"input_tokens", 12}, {"output_tokens", 3}}, 12, 3, 0, 0},
      {"none in the result: the stream's", zero_usage, 10, 3, 3000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const oj cancelled = qvtest::result_line({{"is_error", true},
                                              {"subtype", "error_during_execution"},
                                              {"session_id", "sess-c"},
                                              {"total_cost_usd", 0.000246},
                                              {"usage", c.reported_usage}});
    // Its total of 0.010246 includes the 0.000246 of the cancelled turn, as totals run over the
    // session. The turn's own cost is the difference, 0.01.
    const oj next = oj::array({out_step(qvtest::assistant_line({qvtest::text_block("next")})),
                               out_step(qvtest::result_line({{"result", "next"},
                                                             {"session_id", "sess-c"},
                                                             {"total_cost_usd", 0.010246},
                                                             {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}))});
    agent.set_scenario({{"turns", {partial, next}}, {"on_control", {{"interrupt", oj::array({out_step(cancelled)})}}}});
    auto runner = make_runner();
    start(*runner);
    runner->send_message_nowait("long task");
    // The text of both messages is joined, so once " more" has arrived the stream lines with the
    // usage of msg_1 and msg_2 have been read before the cancel.
    ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "partial more"; }));
    runner->cancel_interactive();
    EXPECT_TRUE(log.of_type("error").empty());
    EXPECT_EQ(runner->send_interactive_message("again"), "next");
    auto stats = log.of_type("agent_stats");
    // A cancelled turn reports its statistics although it sends no turn_complete, so its cost is
    // not lost and does not move into the next turn.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].data["input_tokens"], c.input);
    EXPECT_EQ(stats[0].data["output_tokens"], c.output);
    EXPECT_EQ(stats[0].data["cache_read_tokens"], c.cache_read);
    EXPECT_EQ(stats[0].data["cache_creation_tokens"], c.cache_creation);
    EXPECT_NEAR(stats[0].data["cost_usd"].get<double>(), 0.000246, 1e-9);
    EXPECT_EQ(stats[1].data["input_tokens"], 100);
    EXPECT_NEAR(stats[1].data["cost_usd"].get<double>(), 0.01, 1e-9) << "the next turn's cost alone";
    runner->stop_interactive();
  }
}

// The replaced turn is not dropped like a cancelled one: it completes with the text it had, and
// the new message then runs as a turn of its own.
TEST_F(InteractiveRunnerTest, InterruptAndSendReplacesTheRunningTurn) {
  agent.set_scenario({{"turns", {oj::array({out_step(qvtest::assistant_line({qvtest::text_block("old work")}))}),
                                 answer_turn("new work")}},
                      {"on_control", {{"interrupt", {out_step(interactive_result("old work"))}}}}});
  auto runner = make_runner();
  // Without a child nothing is sent and nothing raised; the non-waiting send refuses.
  runner->interrupt_and_send("ignored");
  // The calls differ when no child is running: interrupt_and_send returns quietly, while the
  // non-waiting send and the answer to a question throw.
  EXPECT_THROW(runner->send_message_nowait("x"), std::runtime_error);
  EXPECT_THROW(runner->respond_to_ask_user("q", "a"), std::runtime_error);

  start(*runner);
  runner->send_message_nowait("first");
  ASSERT_TRUE(qvtest::eventually([&] { return runner->_interactive_turn_text() == "old work"; }));
  runner->interrupt_and_send("second", 2);
  ASSERT_TRUE(log.wait_for("turn_complete", 2));
  EXPECT_EQ(texts_of("turn_complete"), (std::vector<std::string>{"old work", "new work"}));
  // Control lines are represented by their subtype and messages by their content, which puts both
  // kinds into one sequence. "second" must follow the interrupt, otherwise the tool would receive
  // it in the middle of the old turn.
  std::vector<std::string> order;
  for (const auto& line : input_lines())
    order.push_back(line["type"] == "user" ? line["message"]["content"].get<std::string>()
                                           : line["request"]["subtype"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"initialize", "first", "interrupt", "second"}));
  auto stats = log.of_type("agent_stats");
  ASSERT_EQ(stats.size(), 2u);
  // The count of 2 was passed while the old turn was still running, so the zero here shows that it
  // is held for the new turn and not charged to the one being cut.
  EXPECT_EQ(stats[0].data["cost_breakdown"]["image_count"], 0);
  EXPECT_EQ(stats[1].data["cost_breakdown"]["image_count"], 2) << "the image count of the new turn";
}

// The tool ends a turn cut by an interrupt with its own error result (subtype
// "error_during_execution", without API time when it cut the process's first request while
// that still streamed): the cut turn ends as any turn does, and the user sees no error for the
// interrupt they asked for.
TEST_F(InteractiveRunnerTest, InterruptAndSendOnTheToolsOwnAnswerShowsNoError) {
  // No "on_control" entry is given in these scenarios, so the fake's own reaction to an interrupt
  // ends the hanging turn.
  struct Case {
    const char* name;
    oj cut_turn;
    std::string cut_text;
  } cases[] = {
      {"after a message", oj::array({out_step(qvtest::assistant_line({qvtest::text_block("old work")})), {{"hang", true}}}),
       "old work"},
      {"in the first request", oj::array({{{"hang", true}}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    agent.set_scenario({{"turns", {c.cut_turn, answer_turn("new work")}}});
    auto runner = make_runner();
    start(*runner);
    runner->send_message_nowait("first");
    // In the second case the expected text is empty, which is also true before anything has
    // happened. The test for a turn in progress is what gives the wait a meaning there.
    ASSERT_TRUE(qvtest::eventually([&] { return runner->is_turn_in_progress() && runner->_interactive_turn_text() == c.cut_text; }));
    runner->interrupt_and_send("second");
    ASSERT_TRUE(log.wait_for("turn_complete", 2)) << ::testing::PrintToString(log.types());
    // The message after the comparison is evaluated on failure alone, and then at least one error
    // exists, so index 0 is valid.
    EXPECT_TRUE(log.of_type("error").empty()) << log.of_type("error")[0].data.dump();
    EXPECT_EQ(texts_of("turn_complete"), (std::vector<std::string>{c.cut_text, "new work"}));
    runner->stop_interactive();
  }
}

// The question ends the turn from the chat's point of view although the tool has sent no result.
// The child stays up, and the answer goes to it as another user line.
TEST_F(InteractiveRunnerTest, NativeQuestionPausesTheTurnUntilItIsAnswered) {
  oj ask = qvtest::tool_use_block(
      "toolu_q1", "AskUserQuestion",
      {{"questions", {{{"question", "Which database?"},
                       {"options", {{{"label", "SQLite"}, {"description", "one file"}}, {{"label", "Postgres"}, {"description", "a server"}}}}}}}});
  // The second turn starts with a 300 ms sleep, so the state right after the answer can be checked
  // before the reply completes it.
  agent.set_scenario({{"turns", {oj::array({out_step(qvtest::assistant_line({qvtest::text_block("I need to ask."), ask}))}),
                                 answer_turn("Using SQLite.", 300)}}});
  auto runner = make_runner();
  start(*runner);
  runner->send_message_nowait("build it");
  ASSERT_TRUE(log.wait_for("plan_question"));
  // The order matters: the text so far is closed by turn_complete before plan_question is sent.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"process_spawned", "agent_text", "turn_complete", "plan_question"}));
  // The session_id is null because the tool reports it in a result and none has arrived yet.
  // "plan_pause" tells this end from that of a finished turn.
  EXPECT_EQ(log.of_type("turn_complete")[0].data,
            (oj{{"text", "I need to ask."}, {"session_id", nullptr}, {"tool_calls", oj::array()}, {"plan_pause", true}}));
  // The tool's options have no ids, so each label serves as its own id, and the tool-use id
  // doubles as the question id. The same object must be in the event and in
  // get_pending_plan_question.
  const oj question = {{"plan_id", ""},
                       {"question_id", "toolu_q1"},
                       {"prompt", "Which database?"},
                       {"type", "options"},
                       {"options", {{{"id", "SQLite"}, {"label", "SQLite"}, {"description", "one file"}},
                                    {{"id", "Postgres"}, {"label", "Postgres"}, {"description", "a server"}}}},
                       {"tool_use_id", "toolu_q1"},
                       {"native", true}};
  EXPECT_EQ(log.of_type("plan_question")[0].data, question);
  EXPECT_TRUE(log.of_type("tool_call").empty()) << "the question is no tool call";
  EXPECT_TRUE(runner->is_waiting_for_user());
  EXPECT_FALSE(runner->is_turn_in_progress());
  EXPECT_EQ(runner->get_pending_plan_question(), question);
  // The pause has already closed the turn's text, while the session's copy stays until the answer
  // is sent and is empty from then on.
  EXPECT_EQ(runner->_interactive_turn_text(), "");
  EXPECT_EQ(runner->_interactive_session_text(), "I need to ask.");

  runner->respond_to_ask_user("toolu_q1", "SQLite");
  EXPECT_FALSE(runner->is_waiting_for_user());
  EXPECT_EQ(runner->get_pending_plan_question(), std::nullopt);
  EXPECT_EQ(runner->_interactive_session_text(), "");
  EXPECT_FALSE(runner->_interactive_turn_done()) << "the answer starts the turn again";
  EXPECT_TRUE(runner->is_turn_in_progress());
  ASSERT_TRUE(log.wait_for("turn_complete", 2));
  EXPECT_EQ(texts_of("turn_complete").back(), "Using SQLite.");
  auto users = input_of_type("user");
  ASSERT_EQ(users.size(), 2u);
  // The parent id links the answer to the question it belongs to; the content is the bare answer,
  // not a tool result block.
  EXPECT_EQ(users[1]["parent_tool_use_id"], "toolu_q1");
  EXPECT_EQ(users[1]["message"]["content"], "SQLite");
}

TEST_F(InteractiveRunnerTest, PlanModeEventsAndTheWriteFuse) {
  const std::string refusal = "<tool_use_error>Write exists but is not enabled in this context.</tool_use_error>";
  // Two writes are refused in the same turn so that the limit of one error per turn is put to the
  // test. The turn also enters and leaves plan mode, which must produce plan events and no tool
  // calls.
  oj turn = oj::array({
      out_step(qvtest::assistant_line({qvtest::tool_use_block("toolu_p", "EnterPlanMode", oj::object())})),
      out_step(qvtest::assistant_line({qvtest::tool_use_block("w1", "Write", {{"file_path", "a.md"}, {"content", "x"}})})),
      out_step(qvtest::tool_result_line("w1", refusal, true)),
      out_step(qvtest::assistant_line({qvtest::tool_use_block("w2", "Write", {{"file_path", "b.md"}, {"content", "y"}})})),
      out_step(qvtest::tool_result_line("w2", refusal, true)),
      out_step(qvtest::assistant_line({qvtest::tool_use_block("toolu_x", "ExitPlanMode", {{"plan", "do it"}})})),
      out_step(interactive_result("")),
  });
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    // The same stream is played in both cases, so the mode alone decides: in plan mode the refused
    // write gives one error and one interrupt, otherwise neither.
    size_t fuse_errors;
  } cases[] = {{"plan mode", "plan", 1}, {"execution mode", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario({{"turns", {turn, answer_turn("again")}}});
    auto runner = make_runner();
    start(*runner, {.permission_mode = c.mode});
    // The fuse reports through an event and an interrupt. The blocking send must not throw for it,
    // as an exception here would fail the test.
    runner->send_interactive_message("plan it");
    EXPECT_EQ(log.of_type("error").size(), c.fuse_errors) << "at most once per turn";
    if (c.fuse_errors) {
      EXPECT_EQ(log.of_type("error")[0].data,
                (oj{{"message",
                     "当前仍处于 Plan 规划阶段，写文件工具不可用。请先完成方案确认；确认后系统会切换到执行模式再写入文件。"}}));
    }
    // The error event can be seen before the fake has recorded the interrupt line, so the count is
    // polled. It has to match the number of errors, one interrupt for one error.
    ASSERT_TRUE(qvtest::eventually([&] { return interrupts_written() == c.fuse_errors; }));
    auto starts = log.of_type("plan_start");
    ASSERT_EQ(starts.size(), 1u);
    // The plan id is the tool-use id with "native_" in front: "toolu_p" becomes "native_toolu_p".
    EXPECT_EQ(starts[0].data, (oj{{"plan_id", "native_toolu_p"}, {"title", "规划模式"}, {"description", "AI 正在进入规划模式..."}}));
    auto ends = log.of_type("plan_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].data, (oj{{"plan_id", ""}, {"status", "awaiting_confirmation"}, {"native", true}}));
    std::vector<std::string> calls;
    for (const auto& e : log.of_type("tool_call")) calls.push_back(e.data["raw_name"]);
    EXPECT_EQ(calls, (std::vector<std::string>{"Write", "Write"})) << "the plan tools are no tool calls";
    runner->stop_interactive();
    log.clear();
  }
}

// Each case asks for tools one after the other. With an allowed list of Read, a Write and a
// request with an empty tool name are refused. In plan mode the list is not enough: Write and Bash
// are on it and still refused, and Grep is refused because it is not on it.
TEST_F(InteractiveRunnerTest, PermissionRequestsAreAnsweredByTheRunnersGrants) {
  struct Ask {
    std::string tool;
    // The expected answer, not an input: the fake sends just the tool name and the runner has to
    // reach this decision from its options.
    bool approved;
  };
  struct Case {
    std::string name;
    InteractiveOptions options;
    std::vector<Ask> asks;
  } cases[] = {
      {"permissions skipped", {}, {{"Write", true}, {"Bash", true}, {"Read", true}}},
      {"allowed tools only", {.allowed_tools = std::vector<std::string>{"Read"}, .skip_permissions = false},
       {{"Read", true}, {"Write", false}, {"", false}}},
      {"plan mode", {.allowed_tools = std::vector<std::string>{"Read", "Write", "Bash"}, .permission_mode = "plan"},
       {{"Read", true}, {"Write", false}, {"Bash", false}, {"MultiEdit", false}, {"Grep", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oj steps = oj::array();
    for (size_t i = 0; i < c.asks.size(); ++i) {
      steps.push_back(out_step({{"type", "permission_request"}, {"request_id", "perm_" + std::to_string(i)},
                                {"tool_name", c.asks[i].tool}, {"input", oj::object()}}));
      // The fake waits for each answer before it goes on. This keeps the answers in the order of
      // the requests, so that they can be compared by index, and a request without an answer would
      // hold up the turn.
      steps.push_back({{"await", "permission_response"}});
    }
    steps.push_back(out_step(interactive_result("asked")));
    agent.set_scenario({{"turns", {steps}}});
    auto runner = make_runner();
    start(*runner, c.options);
    // The reply is empty although the result says "asked": it is built from assistant messages,
    // and this turn has none.
    EXPECT_EQ(runner->send_interactive_message("go"), "");
    auto answers = input_of_type("permission_response");
    ASSERT_EQ(answers.size(), c.asks.size());
    for (size_t i = 0; i < c.asks.size(); ++i) {
      SCOPED_TRACE(c.asks[i].tool);
      EXPECT_EQ(answers[i]["request_id"], "perm_" + std::to_string(i));
      if (c.asks[i].approved) {
        EXPECT_EQ(answers[i]["subtype"], "success");
        // An approval lets the tool run with the input it asked for: null means no replacement,
        // and the empty list changes no permissions.
        EXPECT_EQ(answers[i]["response"], (oj{{"updated_input", nullptr}, {"permission_updates", oj::array()}}));
      } else {
        EXPECT_EQ(answers[i]["subtype"], "error");
        // A refusal has to give a reason, but its wording is left open here.
        EXPECT_FALSE(answers[i]["error"].get<std::string>().empty());
      }
    }
    runner->stop_interactive();
  }
}

// Two forms of failure are covered: a result flagged as an error, whose type is derived from the
// text "429 rate limit", and a separate error line that states its type and is followed by no
// result. Both have to end the turn, or the blocking send would go on waiting.
TEST_F(InteractiveRunnerTest, ModelErrorsEndTheTurnAndRaiseFromTheBlockingSend) {
  agent.set_scenario(
      {{"turns",
        {oj::array({out_step(qvtest::result_line({{"is_error", true}, {"duration_api_ms", 0}, {"result", "429 rate limit"}}))}),
         oj::array({out_step({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}),
         answer_turn("fine")}}});
  auto runner = make_runner();
  start(*runner);
  // A try block is used and not EXPECT_THROW because the fields of the exception are checked;
  // ADD_FAILURE covers the path on which nothing is thrown.
  try {
    runner->send_interactive_message("one");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "rate_limit");
  }
  try {
    runner->send_interactive_message("two");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "overloaded_error");
    EXPECT_EQ(e.message(), "Overloaded");
  }
  auto errors = log.of_type("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].data["error_type"], "rate_limit");
  // Nothing follows the error of a turn: it says so itself.
  for (const auto& e : errors) EXPECT_EQ(e.data["terminal"], true) << e.data.dump();
  // A failed turn ends with its error event alone, so a listener gets one end per turn and not
  // two.
  EXPECT_TRUE(log.of_type("turn_complete").empty());
  EXPECT_EQ(runner->send_interactive_message("three"), "fine") << "the session goes on";
}

// The denials arrive as failed tool results and not as permission requests. The fifth in a row
// makes the runner kill the child, since a tool that has every command refused would go on trying.
TEST_F(InteractiveRunnerTest, FifthPermissionDenialKillsTheChild) {
  oj steps = oj::array();
  for (int i = 0; i < 5; ++i) {
    // Each call has an id of its own, "b0" to "b4", so that every result is matched to its call
    // and counted as a separate denial.
    const std::string id = "b" + std::to_string(i);
    steps.push_back(out_step(qvtest::assistant_line({qvtest::tool_use_block(id, "Bash", {{"command", "touch x"}})})));
    steps.push_back(out_step(qvtest::tool_result_line(id, "This command requires approval", true)));
  }
  // The tool would stay here without ever ending the turn, so the exception and the end of the
  // process must both come from the runner.
  steps.push_back({{"hang", true}});
  agent.set_scenario({{"turns", {steps}}});
  auto runner = make_runner();
  start(*runner);
  const int pid = *runner->process_pid();
  try {
    runner->send_interactive_message("touch it");
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "连续 5 次权限拒绝，CLI 进程已终止");
  }
  auto errors = log.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data["message"], "CLI 权限跳过未生效，所有写操作被拒绝。请检查 Claude Code CLI 版本或权限配置。");
  // The fifth denial is still sent out as a tool_result, so the chat shows the call that led to
  // the kill.
  EXPECT_TRUE(log.wait_for("tool_result", 5));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 2s));
}

TEST_F(InteractiveRunnerTest, ReplyTimeOutKillsTheChildAndReturnsTheTextSoFar) {
  agent.set_scenario({{"turns", {oj::array({out_step(qvtest::assistant_line({qvtest::text_block("half")})), {{"hang", true}}})}}});
  auto runner = make_runner();
  start(*runner);
  const int pid = *runner->process_pid();
  // The caller gets just the text the tool produced. The time-out note is sent separately as an
  // agent_text event and is not part of the returned string.
  EXPECT_EQ(runner->send_interactive_message("slow", 500ms), "half");
  EXPECT_EQ(texts_of("agent_text").back(), "\n\n[回复超时]");
  EXPECT_TRUE(qvtest::process_gone_within(pid, 2s));
  // The time-out ended the child, so the session cannot take another message until it is started
  // again.
  EXPECT_THROW(runner->send_interactive_message("again"), std::runtime_error);
}

TEST_F(InteractiveRunnerTest, DestroyingTheRunnerLeavesNoChild) {
  agent.set_scenario({{"turns", {oj::array({{{"hang", true}}})}}});
  // Declared outside the block because the runner, the one object that knows the id, is gone when
  // the process is checked.
  int pid = -1;
  {
    auto runner = make_runner();
    start(*runner);
    pid = *runner->process_pid();
    runner->send_message_nowait("hang");
  }
  // The turn is still running when the runner is destroyed, so its destructor has to end a busy
  // child and not just an idle one. This child does not ignore SIGTERM, so 1 s is enough.
  EXPECT_TRUE(qvtest::process_gone_within(pid, 1s));
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
}

// Calls the helper directly and starts no child. The prefix goes into the first text block even
// when an image comes before it; without a text block a new one is put in front. The hint comes
// before the prefix, separated by a blank line.
TEST_F(InteractiveRunnerTest, FirstMessagePrefixAndNewConversationHint) {
  const std::string hint = "注意：之前的对话已结束（进程重启），请忽略之前未完成的操作，专注回答用户的新问题。";
  struct Case {
    std::string name;
    bool hint;
    std::string prefix;
    oj message, expected;
  } cases[] = {
      {"nothing pending", false, "", "hello", "hello"},
      {"text", false, "[ctx] ", "hello", "[ctx] hello"},
      {"first text block", false, "P:", oj::array({{{"type", "image"}}, {{"type", "text"}, {"text", "a"}}}),
       oj::array({{{"type", "image"}}, {{"type", "text"}, {"text", "P:a"}}})},
      {"no text block", false, "P", oj::array({{{"type", "image"}}}),
       oj::array({{{"type", "text"}, {"text", "P"}}, {{"type", "image"}}})},
      {"hint alone", true, "", "hello", hint + "\n\nhello"},
      {"hint and prefix", true, "[ctx] ", "hello", hint + "\n\n[ctx] hello"},
  };
  // One runner serves all cases, which works because each call uses up what is pending and every
  // case sets both values anew.
  auto runner = make_runner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->set_new_conversation_hint(c.hint);
    runner->set_pending_first_user_prefix(c.prefix);
    EXPECT_EQ(runner->_apply_first_user_prefix(c.message), c.expected);
    // The second call must return the message unchanged, otherwise the prefix would be repeated in
    // every later message of the session.
    EXPECT_EQ(runner->_apply_first_user_prefix(c.message), c.message) << "used up";
  }
}

// ---- The restart after an expired session ----

class SessionRestartTest : public InteractiveRunnerTest {
 protected:
  void SetUp() override {
    InteractiveRunnerTest::SetUp();
    // Connects the runner's history reader to the real conversation store, so these tests cover
    // the path from a saved message to the prompt of the restarted child.
    make_process_object<RunnerHistoryHooks>(
        RunnerHistoryHooks{.load_conversations = [](const std::filesystem::path& dir, const std::string& module,
                                                    const std::string& window, int64_t limit) {
          return window_manager().conversations().load_conversations(dir, module, window, 0, limit);
        }});
    // Five long messages, then the recent turn: the oldest two no longer fit.
    for (char c : std::string("pqrst")) save(c == 'q' || c == 's' ? "assistant" : "user", std::string(2000, c));
    save("user", "recent question");
    save("assistant", "recent answer");
  }
  // Module and window have to match the runner of make_chat_runner, whose task type "product_chat"
  // stands for the module "product". With other values the restart would find no history.
  void save(const std::string& role, const std::string& content) {
    window_manager().conversations().save_conversation(project.path(), "product", "win_restart0001",
                                                       {{"role", role}, {"content", content}});
  }
  // The preset session id makes the first start a resume, and the fake then plays its "on_resume"
  // scenario. The restarted child has no id to resume and gets the ordinary turns.
  std::unique_ptr<CLIAgentRunner> make_chat_runner() {
    auto runner = make_runner();
    runner->set_window_id("win_restart0001");
    runner->set_task_type("product_chat");
    runner->set_session_id("sess-old");
    return runner;
  }
  // The restarted child's system prompt.
  std::string restarted_prompt() const {
    // The condition i + 1 < size keeps the access to the value in range when the flag is the last
    // argument, and a missing flag gives an empty string.
    auto args = recorded_args();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--system-prompt") return args[i + 1];
    return "";
  }
};

// The caller of the blocking send notices nothing of the expiry: one call returns the answer of
// the second child, and the first one's failure appears as a system message and not as an error.
TEST_F(SessionRestartTest, ExpiredSessionRestartsOnceWithTheNewestHistory) {
  // The resumed child reports the expired session and exits; the fresh one answers.
  agent.set_scenario({{"turns", {answer_turn("fresh answer")}},
                      {"on_resume", {{"turns", {oj::array({out_step(expired_result("sess-old")), {{"exit", 1}}})}}}}});
  save("user", "what now?");  // the chat socket stores a message before it sends it
  for (int round = 0; round < 5; ++round) {  // the reader and the blocking send race for the restart
    SCOPED_TRACE(round);
    auto runner = make_chat_runner();
    start(*runner);
    EXPECT_EQ(runner->send_interactive_message("what now?"), "fresh answer");
    // One process for the resumed session and one for the fresh one. A third would mean that the
    // reader and the blocking send had both restarted.
    EXPECT_EQ(log.of_type("process_spawned").size(), 2u);
    auto restarts = log.of_type("system_message");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].data,
              (oj{{"subtype", "session_restart"}, {"status", ""}, {"message", "旧会话已失效，正在自动开启新会话..."}}));
    EXPECT_TRUE(log.of_type("error").empty());
    oj record = agent.record();
    // With --resume the new child would ask for the expired session again and fail in the same
    // way.
    EXPECT_EQ(std::find(record["argv"].begin(), record["argv"].end(), "--resume"), record["argv"].end());
    // The messages of 'p' and 'q' are missing because the newest are kept first. The stored "what
    // now?" is missing too, since it is sent as a message and would otherwise reach the model
    // twice.
    EXPECT_EQ(restarted_prompt(), "[Previous Conversation Context]\n用户: " + std::string(2000, 'r') + "\n\nAI: " +
                                      std::string(2000, 's') + "\n\n用户: " + std::string(2000, 't') +
                                      "\n\n用户: recent question\n\nAI: recent answer\n"
                                      "[End of Previous Conversation Context]\n\nYou chat.");
    // The record belongs to the second child, so this single line is the message sent again after
    // the restart.
    auto users = input_of_type("user");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["message"]["content"], "what now?");
    EXPECT_EQ(runner->session_id(), "sess-new");
    runner->stop_interactive();
    log.clear();
  }
}

TEST_F(SessionRestartTest, NonWaitingSendRestartsFromTheReaderAndKeepsTheTurnBusy) {
  // The fresh child answers after 400 ms, which leaves time to look at the state between its start
  // and the end of the turn.
  agent.set_scenario({{"turns", {answer_turn("fresh answer", 400)}},
                      {"on_resume", {{"turns", {oj::array({out_step(expired_result("sess-old")), {{"exit", 1}}})}}}}});
  bool busy_after_restart = false;
  auto runner = make_chat_runner();
  start(*runner);
  const int old_pid = *runner->process_pid();
  runner->send_message_nowait("what now?");
  // The second spawn event marks the restart. No caller is waiting in this test, so the restart
  // must have been made by the reader.
  ASSERT_TRUE(log.wait_for("process_spawned", 2));
  busy_after_restart = runner->is_turn_in_progress();
  EXPECT_TRUE(busy_after_restart) << "the re-sent message is a turn in progress";
  ASSERT_TRUE(log.wait_for("turn_complete"));
  EXPECT_EQ(texts_of("turn_complete"), (std::vector<std::string>{"fresh answer"}));
  EXPECT_FALSE(runner->is_turn_in_progress());
  EXPECT_EQ(log.of_type("system_message").size(), 1u);
  EXPECT_EQ(input_of_type("user").at(0)["message"]["content"], "what now?");
  EXPECT_TRUE(qvtest::process_gone_within(old_pid, 2s));
  // The old child's PID is gone from the registry; the new one's is there.
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), std::to_string(*runner->process_pid()) + "\n");
  // The restarted session stays idle afterwards: the old reader's end changed nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(runner->is_turn_in_progress());
  runner->stop_interactive();
}

TEST_F(SessionRestartTest, ASecondExpiryDoesNotRestartAgain) {
  // Every child reports the expired session.
  const oj expired_turn = oj::array({out_step(expired_result("sess-old")), {{"exit", 1}}});
  // There is no "on_resume" entry, so the resumed child and the fresh one play the same expired
  // turn, and the restart itself runs into the expiry.
  agent.set_scenario({{"turns", {expired_turn}}});
  {
    auto runner = make_chat_runner();
    start(*runner);
    // The first expiry is handled silently and the second is raised. This gives the counts below:
    // one restart message, two processes and one error.
    EXPECT_THROW(runner->send_interactive_message("blocking"), CLIAPIError);
    EXPECT_EQ(log.of_type("system_message").size(), 1u);
    EXPECT_EQ(log.of_type("process_spawned").size(), 2u);
    EXPECT_EQ(log.of_type("error").size(), 1u);
    runner->stop_interactive();
  }
  log.clear();
  {
    auto runner = make_chat_runner();
    start(*runner);
    runner->send_message_nowait("non-waiting");
    ASSERT_TRUE(log.wait_for("error"));
    ASSERT_TRUE(qvtest::eventually([&] { return !runner->is_turn_in_progress(); }));
    // A further restart would come late and unannounced, so the test waits before it counts the
    // processes.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.of_type("system_message").size(), 1u);
    EXPECT_EQ(log.of_type("process_spawned").size(), 2u);
    runner->stop_interactive();
  }
}

TEST_F(SessionRestartTest, FailedRestartReportsAndLeavesNoChild) {
  // Nothing is scripted for a fresh child, because the restart has to fail before one exists.
  agent.set_scenario({{"on_resume", {{"turns", {oj::array({out_step(expired_result("sess-old")), {{"exit", 1}}})}}}}});
  auto runner = make_chat_runner();
  start(*runner);
  const int old_pid = *runner->process_pid();
  // The tool vanishes before the restart.
  qvtest::EnvGuard gone("CLAUDE_CLI_PATH", (agent.dir() / "missing-claude").string());
  qvtest::EnvGuard path("PATH", agent.dir().string());
  runner->send_message_nowait("what now?");
  ASSERT_TRUE(log.wait_for("error"));
  // Just the beginning is compared, as the rest carries the cause of the failure and may vary.
  EXPECT_EQ(log.of_type("error")[0].data["message"].get<std::string>().rfind("会话恢复失败: ", 0), 0u);
  // The failed restart must also release the turn: the message was not delivered, and without this
  // the session would stay busy for good.
  EXPECT_FALSE(runner->is_turn_in_progress());
  EXPECT_FALSE(runner->is_process_alive());
  EXPECT_TRUE(qvtest::process_gone_within(old_pid, 2s));
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
}

// ---- The history text ----

TEST(RestartHistory, KeepsTheNewestMessagesThatFit) {
  // The content may be a string, an array of blocks or null, and the cases below use all three.
  auto msg = [](const std::string& role, const oj& content) { return oj{{"role", role}, {"content", content}}; };
  const std::string long_text(2500, 'x');
  // The two bytes are one character in UTF-8, so n characters take 2n bytes. This tells a limit in
  // characters from one in bytes, and a cut inside a character would leave invalid text.
  auto two_byte = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xc3\xa9";
    return text;
  };
  oj many = oj::array();
  // Odd numbers are user messages and even ones assistant messages, so each line of the expected
  // text shows which message it came from.
  for (int i = 1; i <= 25; ++i) many.push_back(msg(i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
  std::string last20;
  // Of 25 messages the last 20 are m6 to m25. m6 is even, so the text starts with "AI: m6" and
  // ends with "用户: m25".
  for (int i = 6; i <= 25; ++i) last20 += std::string(last20.empty() ? "" : "\n\n") + (i % 2 ? "用户: m" : "AI: m") + std::to_string(i);
  auto wrap = [](const std::string& lines) {
    return "[Previous Conversation Context]\n" + lines + "\n[End of Previous Conversation Context]\n\nSYS";
  };
  // Messages without content are skipped, and if none remain the prompt comes back without
  // markers. A role other than "user" is shown as "AI". Of four messages of 2000 characters and
  // "newest", the oldest is dropped and the other three fit along with it.
  struct Case {
    std::string name;
    oj messages;
    std::string expected;
  } cases[] = {
      {"no messages", oj::array(), "SYS"},
      {"only empty contents", oj::array({msg("user", ""), msg("assistant", nullptr)}), "SYS"},
      {"blocks and roles", oj::array({msg("user", oj::array({{{"type", "text"}, {"text", "look"}}, {{"type", "image"}}})),
                                      msg("system", "note")}),
       wrap("用户: look\n\nAI: note")},
      {"the last 20", many, wrap(last20)},
      {"a long message is cut", oj::array({msg("assistant", long_text)}),
       wrap("AI: " + std::string(2000, 'x') + "...(截断)")},
      {"the budget keeps the newest", oj::array({msg("user", std::string(2000, 'a')), msg("user", std::string(2000, 'b')),
                                                 msg("user", std::string(2000, 'c')), msg("user", std::string(2000, 'd')),
                                                 msg("assistant", "newest")}),
       wrap("用户: " + std::string(2000, 'b') + "\n\n用户: " + std::string(2000, 'c') + "\n\n用户: " +
            std::string(2000, 'd') + "\n\nAI: newest")},
      {"characters, not bytes", oj::array({msg("user", two_byte(3996))}), wrap("用户: " + two_byte(2000) + "...(截断)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_with_history(c.messages, "SYS"), c.expected);
  }
}

// The chat stores a message before it is sent, so the history may end with the very text that is
// about to follow as the user's message. That copy is left out, and what is still unanswered
// before it is kept.
TEST(RestartHistory, LeavesOutTheStoredCopyOfTheMessageBeingSent) {
  auto msg = [](const std::string& role, const oj& content) { return oj{{"role", role}, {"content", content}}; };
  const std::string head = "[Previous Conversation Context]\n";
  const std::string tail = "\n[End of Previous Conversation Context]\n\nSYS";
  // The stored and the sent text need not be equal: "q" is found inside "MEMORY\n\nq\n\n[附件]", and
  // a stored "/plan do it" matches the sent "do it". The last message alone is considered, so an
  // earlier "x" stays when the assistant's "y" follows it.
  struct Case {
    std::string name;
    oj messages;
    // An empty string means that nothing is being sent, and then the last message stays even if it
    // is the user's.
    std::string sending, expected;
  } cases[] = {
      {"the trailing copy", oj::array({msg("user", "a"), msg("assistant", "b"), msg("user", "again")}), "again",
       head + "用户: a\n\nAI: b" + tail},
      // A question cut by a kill stays: only the message being sent goes.
      {"an unanswered one before it", oj::array({msg("user", "slow turn"), msg("user", "after the restart")}),
       "after the restart", head + "用户: slow turn" + tail},
      {"memory text around the words", oj::array({msg("user", "x"), msg("user", "q")}), "MEMORY\n\nq\n\n[附件]",
       head + "用户: x" + tail},
      {"a plan turn sends its words without /plan", oj::array({msg("user", "x"), msg("user", "/plan do it")}), "do it",
       head + "用户: x" + tail},
      {"blocks", oj::array({msg("user", "x"), msg("user", oj::array({{{"type", "text"}, {"text", "look"}}}))}), "look",
       head + "用户: x" + tail},
      {"the last one is another message", oj::array({msg("user", "x"), msg("assistant", "y")}), "x",
       head + "用户: x\n\nAI: y" + tail},
      {"nothing being sent", oj::array({msg("user", "x")}), "", head + "用户: x" + tail},
      {"only the copy", oj::array({msg("user", "q")}), "q", "SYS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_with_history(c.messages, "SYS", c.sending), c.expected);
  }
}

// Calls the prompt function directly, without a child. Whatever prevents reading the history, be
// it the task type, the window or a failing reader, the system prompt must come back unchanged.
TEST_F(InteractiveRunnerTest, HistoryNeedsAChatWindowAndAReader) {
  make_process_object<RunnerHistoryHooks>(RunnerHistoryHooks{
      .load_conversations = [](const std::filesystem::path&, const std::string& module, const std::string& window, int64_t limit) {
        // The reader is asked for no more than 20 messages, the same number that
        // prompt_with_history keeps.
        EXPECT_EQ(limit, 20);
        // The module comes from the task type without its "_chat" ending: "qa_chat" asks for "qa",
        // while "issue_chat" asks for "issue" and meets this exception. The exception must not
        // reach the caller, as a missing history is no reason for a start to fail.
        if (module != "qa" || window != "win_1") throw std::runtime_error("unknown window");
        return oj::array({{{"role", "user"}, {"content", "hi"}}});
      }});
  struct Case {
    std::string task_type, window, expected;
  } cases[] = {
      {"qa_chat", "win_1", "[Previous Conversation Context]\n用户: hi\n[End of Previous Conversation Context]\n\nS"},
      {"qa", "win_1", "S"},          // not a chat window's runner
      {"qa_chat", "-", "S"},         // no window
      {"_chat", "win_1", "S"},       // no module
      {"issue_chat", "win_1", "S"},  // the reader fails
  };
  auto runner = make_runner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_type + " " + c.window);
    runner->set_task_type(c.task_type);
    runner->set_window_id(c.window);
    EXPECT_EQ(runner->_inject_history_into_system_prompt("S"), c.expected);
  }
}

}  // namespace
}  // namespace quorvanel
