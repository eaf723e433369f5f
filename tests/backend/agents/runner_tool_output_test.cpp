// What the runners make of the tools' output as the real tools write it (the fake agent does the
// same): Codex's usage after a resume is the thread's running total, its items carry ids that
// pair calls with results, and Claude Code streams a reply's text in pieces while it is written.
#include <gtest/gtest.h>

#include <memory>

#include "backend/agents/cli_runner.h"
#include "backend/agents/codex_runner.h"
#include "backend/agents/gemini_runner.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

oj codex_turn(const std::string& thread, const std::string& text, int64_t input, int64_t cached, int64_t output) {
  return {{"steps",
           {out_step({{"type", "thread.started"}, {"thread_id", thread}}), out_step({{"type", "turn.started"}}),
            out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}),
            out_step({{"type", "turn.completed"},
                      {"usage", {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}}}})}}};
}

class ToolOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(
        nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "O"}, {"model", "gpt-5"}},
                               {{"id", "c1"}, {"type", "claude"}, {"name", "C"}, {"model", "claude-sonnet-4-5"}},
                               {{"id", "g1"}, {"type", "gemini"}, {"name", "G"}, {"model", "gemini-2.5-pro"}}}),
        "o1");
  }
  std::unique_ptr<CodexAgentRunner> codex_runner() {
    auto runner = std::make_unique<CodexAgentRunner>(project.path(), log.callback(), StopCallback{}, nullptr, "coder", "o1");
    runner->timings.drain_after_exit = 300ms;
    return runner;
  }

  qvtest::TempDir project;
  qvtest::EventLog log;
};

TEST_F(ToolOutputTest, CodexUsageIsEachTurnsOwnAlsoOnALaterRunnerOfTheThread) {
  qvtest::FakeAgent agent("codex");
  agent.set_scenario(codex_turn("th-1", "一", 1000, 600, 50));
  auto runner = codex_runner();
  runner->run("", "first");
  agent.set_scenario(codex_turn("th-1", "二", 300, 100, 20));
  runner->run("", "second");  // resumes th-1: the tool reports 1300 / 700 / 70
  // A chat window starts a new runner for each message, resuming the saved thread.
  auto later = codex_runner();
  later->set_session_id("th-1");
  agent.set_scenario(codex_turn("th-1", "三", 10, 0, 1));
  later->run("", "third");

  auto usage = log.of_type("agent_usage");
  auto stats = log.of_type("agent_stats");
  ASSERT_EQ(usage.size(), 3u);
  ASSERT_EQ(stats.size(), 3u);
  struct Want {
    int64_t input, cache_read, output;
  } want[] = {{400, 600, 50}, {200, 100, 20}, {10, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (const auto* data : {&usage[i].data, &stats[i].data}) {
      EXPECT_EQ((*data)["input_tokens"], want[i].input);
      EXPECT_EQ((*data)["cache_read_tokens"], want[i].cache_read);
      EXPECT_EQ((*data)["output_tokens"], want[i].output);
      EXPECT_EQ((*data)["session_id"], "th-1") << "the usage row knows its thread";
    }
  }
  EXPECT_LT(stats[2].data["cost_usd"].get<double>(), stats[0].data["cost_usd"].get<double>());
  EXPECT_EQ(runner->tokens_used(), 1050 + 320) << "the runner's total counts each turn once";
}

TEST_F(ToolOutputTest, GeminiUsageRowsKnowTheirSession) {
  qvtest::FakeAgent agent("gemini");
  agent.set_scenario({{"steps", {out_step({{"type", "init"}, {"session_id", "gs-1"}}),
                                 out_step({{"type", "message"}, {"role", "assistant"}, {"content", "好"}}),
                                 out_step({{"type", "result"}, {"status", "success"},
                                           {"stats", {{"input_tokens", 30}, {"output_tokens", 3}}}})}}});
  GeminiAgentRunner runner(project.path(), log.callback(), StopCallback{}, nullptr, "coder", "g1");
  runner.timings.stderr_join_wait = 1s;
  runner.run("", "task");
  ASSERT_EQ(log.of_type("agent_stats").size(), 1u);
  EXPECT_EQ(log.of_type("agent_stats")[0].data["session_id"], "gs-1");
}

TEST_F(ToolOutputTest, CodexToolCallsAndResultsPairByTheirItemIds) {
  qvtest::FakeAgent agent("codex");
  // Two commands that finish in the other order; the tool numbers the items.
  agent.set_scenario(
      {{"steps",
        {out_step({{"type", "thread.started"}, {"thread_id", "th-2"}}),
         out_step({{"type", "item.started"}, {"item", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "make a"}}}}),
         out_step({{"type", "item.started"}, {"item", {{"id", "item_2"}, {"type", "command_execution"}, {"command", "make b"}}}}),
         out_step({{"type", "item.completed"},
                   {"item", {{"id", "item_2"}, {"type", "command_execution"}, {"command", "make b"}, {"aggregated_output", "b done"}, {"exit_code", 0}}}}),
         out_step({{"type", "item.completed"},
                   {"item", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "make a"}, {"aggregated_output", "a failed"}, {"exit_code", 2}}}}),
         out_step({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "完成"}}}}),
         out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}})}}});
  auto runner = codex_runner();
  runner->run("", "task");
  auto calls = log.of_type("tool_call");
  auto results = log.of_type("tool_result");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(calls[0].data["id"], "item_1");
  EXPECT_EQ(calls[0].data["tool_use_id"], "item_1");
  EXPECT_EQ(calls[1].data["tool_use_id"], "item_2");
  EXPECT_EQ(results[0].data["tool_use_id"], "item_2");
  EXPECT_EQ(results[0].data["status"], "success");
  EXPECT_EQ(results[1].data["tool_use_id"], "item_1");
  EXPECT_EQ(results[1].data["status"], "error");
  // The turn's entries each got their own result.
  oj entries = runner->_interactive_turn_tool_calls();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["input"]["command"], "make a");
  EXPECT_EQ(entries[0]["result"], "a failed");
  EXPECT_EQ(entries[1]["result"], "b done");
}

TEST_F(ToolOutputTest, ClaudeStreamsTheReplyInPiecesAsItIsWrittenAndShowsItOnce) {
  qvtest::FakeAgent agent;
  const std::string reply = "第一段回答，内容较长，分几次写出。";
  agent.set_scenario({{"turns", {{{{"sleep_ms", 10}},
                                  out_step(qvtest::assistant_line({qvtest::text_block(reply)}, nullptr, "s-p")),
                                  out_step(qvtest::result_line({{"result", reply}, {"session_id", "s-p"}}))}}},
                      {"partial_chunk_bytes", 9},
                      {"partial_delay_ms", 150}});
  CLIAgentRunner runner(project.path(), log.callback(), StopCallback{}, nullptr, "qa", "c1");
  runner.timings.kill_wait = 2s;
  runner.start_interactive("You chat.");
  runner.send_message_nowait("问");
  // The first piece arrives while the tool is still writing the rest.
  ASSERT_TRUE(log.wait_for("agent_text", 1, 10s));
  EXPECT_TRUE(log.of_type("turn_complete").empty());
  ASSERT_TRUE(log.wait_for("turn_complete", 1, 20s));
  std::string streamed;
  for (const auto& e : log.of_type("agent_text")) streamed += e.data["text"].get<std::string>();
  EXPECT_EQ(streamed, reply) << "each piece once, the whole message not again";
  EXPECT_GT(log.of_type("agent_text").size(), 2u);
  EXPECT_EQ(log.of_type("turn_complete")[0].data["text"], reply);
  oj argv = agent.record()["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--include-partial-messages"), argv.end());
  runner.stop_interactive();
}

TEST_F(ToolOutputTest, ClaudeOneShotRunsStreamToo) {
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("abcdefghij")})),
                                 out_step(qvtest::result_line({}))}},
                      {"partial_chunk_bytes", 3}});
  CLIAgentRunner runner(project.path(), log.callback(), StopCallback{}, nullptr, "coder", "c1");
  EXPECT_EQ(runner._run_once("", "task"), "abcdefghij");
  std::vector<std::string> pieces;
  for (const auto& e : log.of_type("agent_text")) pieces.push_back(e.data["text"]);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "ghi", "j"}));
  EXPECT_EQ(log.of_type("turn_start").size(), 1u);
}

}  // namespace
}  // namespace quorvanel
