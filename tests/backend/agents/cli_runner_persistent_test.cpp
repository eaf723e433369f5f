// The persistent run of the Claude Code runner against the fake tool in its stream-JSON mode:
// the task on one child, pause by interrupt, resume on the same child, stop while paused.
#include "backend/agents/cli_runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/run_state.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/workspace/mcp_servers_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

oj persistent_text_line(const std::string& text) {
  return qvtest::assistant_line({qvtest::text_block(text)});
}

class PersistentRunTest : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::use_offline_prices(); }

  // The runner stops whenever the run state is not "running", as the development engine's do.
  std::unique_ptr<CLIAgentRunner> make_runner(RunnerEventCallback on_event = {}) {
    if (!on_event) on_event = log.callback();
    auto runner = std::make_unique<CLIAgentRunner>(project.path(), on_event,
                                                   [this] { return state->status() != "running"; }, state, "coder");
    runner->timings.watchdog_interval = 100ms;
    runner->timings.kill_wait = 2s;
    runner->timings.drain_after_exit = 300ms;
    runner->timings.resume_wait_slice = 100ms;
    runner->timings.retry_delay_unit = 1ms;
    return runner;
  }
  std::vector<oj> input_lines() const {
    std::vector<oj> out;
    const oj record = agent.record();
    for (const auto& line : record["stdin_lines"]) out.push_back(oj::parse(line.get<std::string>()));
    return out;
  }
  // The first part of a task that the engine pauses: the run state turns "paused" as the
  // first text arrives, the tool goes on talking until the interrupt, whose result pauses.
  oj paused_first_turn() const {
    return oj::array({out_step(persistent_text_line("part one")),
                      out_step({{"type", "system"}, {"subtype", "status"}, {"status", "working"}}),
                      {{"await", "interrupt"}},
                      out_step(qvtest::result_line({{"result", "interrupted"}}))});
  }
  RunnerEventCallback pausing_callback() {
    return [this](const RunnerEvent& e) {
      log.add(e);
      if (e.type == "agent_text" && e.data["text"] == "part one") state->set_status("paused");
    };
  }

  qvtest::FakeAgent agent;
  qvtest::TempDir project;
  qvtest::EventLog log;
  std::shared_ptr<RunState> state = std::make_shared<RunState>("p1", project.path(), RunStatus::running);
};

TEST_F(PersistentRunTest, CommandLineAndAFinishedTask) {
  qvtest::PlatformServerScript platform_script;  // the platform's MCP server, in a file of its own
  agent.set_scenario({{"turns", {{out_step(persistent_text_line("Done ")), out_step(persistent_text_line("here.")),
                                  out_step(qvtest::result_line({{"session_id", "s1"}, {"total_cost_usd", 0.02}}))}}}});
  auto runner = make_runner();
  runner->set_session_id("sess-9");
  RunOptions options;
  options.allowed_tools = std::vector<std::string>{"Read", "Edit"};
  EXPECT_EQ(runner->run_persistent("Build it.", "the task", options), "Done here.")
      << "the clean-up kills the waiting tool, the text stands";
  std::vector<std::string> args;
  oj argv = agent.record()["argv"];
  for (size_t i = 1; i < argv.size(); ++i)
    args.push_back(argv[i - 1] == "--settings" ? "<settings>" : argv[i - 1] == "--mcp-config" ? "<mcp>" : argv[i].get<std::string>());
  EXPECT_EQ(args, (std::vector<std::string>{"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                            "--include-partial-messages", "--settings", "<settings>", "--mcp-config", "<mcp>", "--system-prompt",
                                            "Build it.", "--tools", "Read,Edit", "--allowedTools", "Read,Edit",
                                            "--dangerously-skip-permissions", "--permission-mode", "bypassPermissions",
                                            "--resume", "sess-9"}));
  auto lines = input_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["request"], (oj{{"subtype", "initialize"}}));
  EXPECT_EQ(lines[1]["message"]["content"], "the task");
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "process_spawned", "turn_start", "agent_text", "turn_start",
                                                   "agent_text", "agent_stats", "process_exited"}));
  EXPECT_EQ(log.of_type("process_exited")[0].data["return_code"], nullptr) << "it still ran when clean-up came";
  const int pid = agent.record()["pid"];
  EXPECT_TRUE(qvtest::process_gone_within(pid, 2s));
  EXPECT_TRUE(state->cli_pids().empty());
  EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
}

TEST_F(PersistentRunTest, TheToolsSessionIsKeptForTheNextRun) {
  // The tool names its session at the line level of every assistant line; the caller stores
  // the runner's session id after the run to resume it later.
  agent.set_scenario({{"turns", {{out_step(qvtest::assistant_line({qvtest::text_block("ok")}, nullptr, "sess-new")),
                                  out_step(qvtest::result_line({{"session_id", "sess-new"}}))}}}});
  auto runner = make_runner();
  runner->set_session_id("sess-old");
  EXPECT_EQ(runner->run_persistent("", "the task"), "ok");
  EXPECT_EQ(runner->session_id(), "sess-new");
}

TEST_F(PersistentRunTest, PauseByInterruptAndResumeOnTheSameChild) {
  // Whole messages only: the status line is the one after the text.
  agent.set_scenario({{"turns", {paused_first_turn(),
                                 {out_step(persistent_text_line(" part two")), out_step(qvtest::result_line({}))}}},
                      {"partial_messages", false}});
  auto runner = make_runner(pausing_callback());
  std::thread engine([&] {
    // The engine resumes once the pause is reached (the interrupt's result is in).
    ASSERT_TRUE(log.wait_for("agent_stats"));
    std::this_thread::sleep_for(250ms);  // a few slices of waiting
    state->set_status("running");
    runner->_resume_event.set();
  });
  EXPECT_EQ(runner->run_persistent("", "the task"), "part one part two");
  engine.join();

  EXPECT_EQ(log.of_type("process_spawned").size(), 1u) << "resumed on the same child";
  auto starts = log.of_type("agent_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].data["system_prompt_preview"], "(resumed)");
  EXPECT_EQ(log.of_type("system_message").size(), 0u) << "the line that found the pause was skipped";
  auto lines = input_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["request"]["subtype"], "interrupt");
  EXPECT_EQ(lines[3]["message"]["content"], "请继续之前被中断的工作");
  const std::string raw = agent.record()["stdin_lines"][3];
  EXPECT_EQ(raw.find("请"), std::string::npos) << "non-ASCII goes escaped: " << raw;
  EXPECT_FALSE(runner->_interrupted);
  EXPECT_FALSE(runner->_resume_event.is_set());
}

// The tool ends a turn cut by an interrupt with an error result of its own (the engine's
// diagnostic as its error; no API time when it cut the process's first request while that
// still streamed): the pause's, after which the run resumes on the same child. One that
// carries the vendor's error is still the model error, with API time or without.
TEST_F(PersistentRunTest, TheResultOfAnInterruptPausesUnlessTheVendorFailed) {
  const oj vendor_failed = out_step(qvtest::result_line(
      {{"subtype", "error_during_execution"}, {"is_error", true}, {"api_error_status", 529},
       {"result", "API Error: 529 {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}"}}));
  const oj vendor_text_failed = out_step(qvtest::result_line(
      {{"subtype", "error_during_execution"}, {"is_error", true}, {"duration_api_ms", 0},
       {"errors", {"[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null", "503 overloaded"}}}));
  const oj first_stream = out_step(
      {{"type", "stream_event"},
       {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "part one"}}}}}});
  struct Case {
    std::string name;
    oj first_turn;
    bool pauses;
    bool partial_messages = false;
  } cases[] = {
      // The fake answers the interrupt as the tool does while it runs a tool.
      {"the tool's own result of the cut turn",
       oj::array({out_step(qvtest::assistant_line({qvtest::text_block("part one"),
                                                   qvtest::tool_use_block("tu-1", "Bash", {{"command", "sleep 9"}})})),
                  {{"hang", true}}}),
       true},
      // ... and while its first request streams: is_error true, duration_api_ms 0.
      {"the tool's own result of a cut first stream", oj::array({first_stream, {{"hang", true}}}), true, true},
      {"a vendor error after the interrupt",
       oj::array({out_step(persistent_text_line("part one")), {{"await", "interrupt"}}, vendor_failed}), false},
      {"a vendor error text without API time",
       oj::array({out_step(persistent_text_line("part one")), {{"await", "interrupt"}}, vendor_text_failed}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    state->set_status("running");
    agent.set_scenario({{"turns", {c.first_turn, {out_step(persistent_text_line(" part two")), out_step(qvtest::result_line({}))}}},
                        {"partial_messages", c.partial_messages}});
    auto runner = make_runner(pausing_callback());
    std::thread engine([&] {
      if (!c.pauses || !log.wait_for("agent_stats")) return;
      state->set_status("running");
      runner->_resume_event.set();
    });
    if (c.pauses) {
      EXPECT_EQ(runner->run_persistent("", "the task"), "part one part two");
      EXPECT_EQ(log.of_type("process_spawned").size(), 1u) << "resumed on the same child";
      EXPECT_EQ(log.of_type("error").size(), 0u) << "no model error";
    } else {
      EXPECT_THROW(runner->run_persistent("", "the task"), CLIAPIError);
    }
    engine.join();
  }
}

TEST_F(PersistentRunTest, PausedThenStoppedEndsWithTheTextSoFar) {
  struct Case {
    std::string name;
    bool wake;  // the engine sets the resume event too (else the waiting notices by itself)
  } cases[] = {{"woken", true}, {"noticed between slices", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->set_status("running");
    log.clear();
    // The tool runs a shell command (in a session of its own, as the real tool does) meanwhile.
    const std::string shell_file = (agent.dir() / ("shell-" + std::to_string(c.wake) + ".pid")).string();
    oj first = paused_first_turn();
    first.insert(first.begin(), oj{{"shell_tool", {{"pid_file", shell_file}}}});
    agent.set_scenario({{"turns", {first, {out_step(persistent_text_line("never"))}}}});
    auto runner = make_runner(pausing_callback());
    runner->timings.watchdog_interval = 10s;  // the pause itself must notice
    std::thread engine([&] {
      ASSERT_TRUE(log.wait_for("agent_stats"));
      state->set_status("stopped");
      if (c.wake) runner->_resume_event.set();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runner->run_persistent("", "the task"), "part one");
    engine.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(log.of_type("agent_start").size(), 1u) << "never resumed";
    EXPECT_TRUE(log.of_type("error").empty());
    EXPECT_TRUE(qvtest::process_gone_within(agent.record()["pid"], 2s));
    const int shell = qvtest::wait_for_pid_file(shell_file, 1s);
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(qvtest::process_gone_within(shell, 4s)) << "the command outlived its tool";
  }
}

size_t persistent_interrupts(const std::vector<oj>& lines) {
  size_t interrupts = 0;
  for (const auto& line : lines)
    interrupts += line.value("type", "") == "control_request" && line["request"]["subtype"] == "interrupt";
  return interrupts;
}

TEST_F(PersistentRunTest, APauseWithNoLineToFindItStillInterruptsTheTool) {
  // Paused as the text came and no interrupt written by the engine (as for an agent that was
  // still starting), the tool then writes nothing until it is interrupted.
  agent.set_scenario({{"turns", {{out_step(persistent_text_line("part one")), {{"await", "interrupt"}},
                                  out_step(qvtest::result_line({{"result", "interrupted"}}))},
                                 {out_step(persistent_text_line(" part two")), out_step(qvtest::result_line({}))}}},
                      {"partial_messages", false}});
  auto runner = make_runner(pausing_callback());
  std::thread engine([&] {
    const bool paused = log.wait_for("agent_stats");
    // Without the pause's result the run is stopped, so that the test ends.
    state->set_status(paused ? "running" : "stopped");
    runner->_resume_event.set();
  });
  EXPECT_EQ(runner->run_persistent("", "the task"), "part one part two");
  engine.join();
  EXPECT_EQ(persistent_interrupts(input_lines()), 1u);
  EXPECT_EQ(log.of_type("process_spawned").size(), 1u) << "resumed on the same child";
}

TEST_F(PersistentRunTest, AResultBeforeAnyInterruptEndsTheTaskAsItCame) {
  // The pause comes as the last text of the task arrives: the result that follows ends the
  // turn, and no interrupt would bring another one.
  agent.set_scenario({{"turns", {{out_step(persistent_text_line("part one")), out_step(qvtest::result_line({}))}}},
                      {"partial_messages", false}});
  auto runner = make_runner(pausing_callback());
  std::thread guard([&] {
    // A run that waits for a result which never comes is stopped, so that the test ends.
    if (!log.wait_for("process_exited")) state->set_status("stopped");
  });
  EXPECT_EQ(runner->run_persistent("", "the task"), "part one");
  guard.join();
  EXPECT_EQ(log.of_type("agent_stats").size(), 1u) << "the result was read";
  EXPECT_EQ(persistent_interrupts(input_lines()), 0u);
  EXPECT_FALSE(runner->_interrupted);
  EXPECT_TRUE(qvtest::process_gone_within(agent.record()["pid"], 2s));
}

TEST_F(PersistentRunTest, EngineInterruptAndStopRequests) {
  // The engine pauses through the runner itself: the runner then writes no interrupt of its own.
  agent.set_scenario({{"turns", {paused_first_turn(), {out_step(persistent_text_line(" resumed")), out_step(qvtest::result_line({}))}}}});
  CLIAgentRunner* runner_ptr = nullptr;
  auto runner = make_runner([&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "agent_text" && e.data["text"] == "part one") {
      state->set_status("paused");
      runner_ptr->_interrupt_for_pause();
    }
    if (e.type == "agent_stats") {
      state->set_status("running");
      runner_ptr->_resume_event.set();
    }
  });
  runner_ptr = runner.get();
  EXPECT_EQ(runner->run_persistent("", "task"), "part one resumed");
  EXPECT_EQ(persistent_interrupts(input_lines()), 1u);
  EXPECT_EQ(log.of_type("system_message").size(), 1u) << "with the interrupt sent, lines are handled as usual";

  // A stop (not a pause) kills the tool at the next line.
  log.clear();
  state->set_status("running");
  agent.set_scenario({{"turns", {{out_step(persistent_text_line("before")), {{"sleep_ms", 100}},
                                  out_step(persistent_text_line("after")), {{"hang", true}}}}}});
  auto stopping = make_runner([&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "agent_text" && e.data["text"] == "before") state->set_status("stopped");
  });
  stopping->timings.watchdog_interval = 10s;  // the next line finds the stop
  EXPECT_EQ(stopping->run_persistent("", "task"), "before");
  EXPECT_EQ(log.of_type("agent_text").back().data["text"], "\n\n[用户已停止执行]");
}

TEST_F(PersistentRunTest, ModelFailuresRaise) {
  struct Case {
    std::string name;
    oj steps;
    std::string type;
    bool event_has_type;
  } cases[] = {
      {"error result", {out_step(qvtest::result_line({{"is_error", true}, {"duration_api_ms", 0}, {"result", "402 insufficient balance"}}))},
       "insufficient_funds", true},
      {"error line", {out_step({{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}})},
       "rate_limit_error", false},
      {"exit with error output", {{{"err", R"({"type": "invalid_key", "message": "bad key"})"}}, {{"exit", 2}}},
       "invalid_key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    agent.set_scenario({{"turns", {c.steps}}});
    auto runner = make_runner();
    try {
      runner->run_persistent("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, c.type);
    }
    auto errors = log.of_type("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].data.contains("error_type"), c.event_has_type) << errors[0].data.dump();
    EXPECT_EQ(qvtest::read_file(cli_pid_registry::registry_path()), "");
  }
}

TEST_F(PersistentRunTest, ModelErrorsAreRetriedOnANewChildUnlessPaused) {
  const oj overloaded = out_step(qvtest::result_line({{"is_error", true}, {"duration_api_ms", 0}, {"result", "503 overloaded"}}));
  agent.set_scenario({{"sequence", {{{"turns", {{overloaded}}}},
                                    {{"turns", {{out_step(persistent_text_line("second try")), out_step(qvtest::result_line({}))}}}}}}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run_persistent("", "task"), "second try");
  EXPECT_EQ(log.of_type("api_retry").size(), 1u);
  EXPECT_EQ(log.of_type("process_spawned").size(), 2u);

  // An error while the run is paused is raised at once.
  log.clear();
  agent.set_scenario({{"turns", {{out_step(persistent_text_line("part one")),
                                  out_step({{"type", "system"}, {"subtype", "status"}}), {{"await", "interrupt"}}, overloaded}}}});
  auto paused = make_runner(pausing_callback());
  try {
    paused->run_persistent("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "upstream_error");
    EXPECT_EQ(e.retried, 0);
  }
  EXPECT_TRUE(log.of_type("api_retry").empty());
}

TEST_F(PersistentRunTest, PermissionRequestsFollowTheRunsGrants) {
  struct Case {
    std::string name;
    bool skip;
    std::optional<std::vector<std::string>> tools;
    std::vector<std::pair<std::string, std::string>> asks;  // tool, expected subtype
  } cases[] = {
      {"skipped", true, std::nullopt, {{"Bash", "success"}}},
      {"allowed tools", false, std::vector<std::string>{"Edit"}, {{"Edit", "success"}, {"Bash", "error"}}},
      {"no grants", false, std::nullopt, {{"Read", "error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oj steps = oj::array();
    for (size_t i = 0; i < c.asks.size(); ++i) {
      steps.push_back(out_step({{"type", "permission_request"}, {"request_id", "r" + std::to_string(i)},
                                {"tool_name", c.asks[i].first}}));
      steps.push_back({{"await", "permission_response"}});
    }
    steps.push_back(out_step(qvtest::result_line({})));
    agent.set_scenario({{"turns", {steps}}});
    auto runner = make_runner();
    RunOptions options;
    options.skip_permissions = c.skip;
    options.allowed_tools = c.tools;
    runner->run_persistent("", "task", options);
    std::vector<std::string> subtypes;
    for (const auto& line : input_lines())
      if (line.value("type", "") == "permission_response") subtypes.push_back(line["subtype"]);
    std::vector<std::string> expected;
    for (const auto& ask : c.asks) expected.push_back(ask.second);
    EXPECT_EQ(subtypes, expected);
  }
}

}  // namespace
}  // namespace quorvanel
