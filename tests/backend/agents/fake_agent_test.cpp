// The fake agent tool itself: the runner tests of this and the other runners rely on it.
#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

TEST(FakeAgentTool, ActsAsTheToolItIsStartedAs) {
  struct Case {
    std::string tool, version;
  } cases[] = {{"claude", "2.1.80 (Claude Code)"}, {"codex", "codex-cli 0.50.0"}, {"gemini", "0.12.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    qvtest::FakeAgent agent(c.tool);
    auto version = run_command({agent.program().string(), "--version"}, {.timeout = 5s});
    EXPECT_EQ(version.stdout_text, c.version + "\n");
    EXPECT_FALSE(agent.record().is_object()) << "a version probe records nothing";

    // A scenario of the tool's own name wins over the common one.
    agent.set_scenario({{"steps", {out_step("common")}}});
    qvtest::write_file(agent.dir() / "own.json", oj{{"steps", {out_step("own " + c.tool)}}, {"exit_code", 4}}.dump());
    std::string upper = c.tool;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    qvtest::EnvGuard own("FAKE_" + upper + "_SCENARIO", (agent.dir() / "own.json").string());
    auto run = run_command({agent.program().string(), "exec", "--json"}, {.timeout = 5s, .input = std::string("hi")});
    EXPECT_EQ(run.stdout_text, "own " + c.tool + "\n");
    EXPECT_EQ(run.exit_code, 4);
    oj record = agent.record();
    EXPECT_EQ(record["name"], c.tool);
    EXPECT_EQ(record["argv"][1], "exec");
    EXPECT_EQ(record["stdin"], "hi");
  }
}

TEST(FakeAgentTool, ServesStreamJsonInputTurnByTurn) {
  qvtest::FakeAgent agent;
  agent.set_scenario(
      {{"turns", {{out_step(qvtest::assistant_line({qvtest::text_block("first")})), out_step(qvtest::result_line({}))},
                  {{{"err", "warning"}}, out_step(qvtest::result_line({{"result", "second"}}))}}},
       {"on_control", {{"interrupt", {out_step({{"type", "interrupted"}})}}}},
       {"after_turns", {out_step("bye")}},
       {"exit_code", 0}});
  ChildProcess child({agent.program().string(), "--input-format", "stream-json", "--output-format", "stream-json"},
                     {.stdin_mode = Stdio::kPipe, .text = true});
  std::string line;
  auto next = [&] {
    EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
    return oj::parse(line, nullptr, false);
  };
  const oj user = {{"type", "user"}, {"session_id", ""}, {"message", {{"role", "user"}, {"content", "hello"}}},
                   {"parent_tool_use_id", nullptr}};
  ASSERT_TRUE(child.write_stdin(oj{{"type", "control_request"}, {"request_id", "req_1_abcd"},
                                   {"request", {{"subtype", "initialize"}}}}.dump() + "\n"));
  EXPECT_EQ(next(), (oj{{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", "req_1_abcd"}}}}));
  ASSERT_TRUE(child.write_stdin(user.dump() + "\n"));
  EXPECT_EQ(next()["type"], "assistant");
  EXPECT_EQ(next()["type"], "result");
  EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 200ms), ReadStatus::kTimeout) << "the tool waits for the next turn";
  ASSERT_TRUE(child.write_stdin(user.dump() + "\n"));
  EXPECT_EQ(next()["result"], "second");
  ASSERT_EQ(child.read_line(ChildStream::kStderr, line, 5s), ReadStatus::kLine);
  EXPECT_EQ(line, "warning");
  ASSERT_TRUE(child.write_stdin(oj{{"type", "control_request"}, {"request_id", "req_2_abcd"},
                                   {"request", {{"subtype", "interrupt"}}}}.dump() + "\n"));
  EXPECT_EQ(next()["type"], "interrupted");
  child.close_stdin();
  ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  EXPECT_EQ(line, "bye");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(agent.record()["stdin_lines"].size(), 4u);
}

}  // namespace
}  // namespace quorvanel
