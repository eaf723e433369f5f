/*
 * Runs the Gemini runner against a scripted fake tool and checks what the caller sees and what the
 * child was given. A test sets a scenario for the fake, makes a runner on the shared project
 * folder and event log, and runs a prompt. It then compares the returned text, the logged events,
 * and the arguments, input and environment the fake recorded. The first tests need no child: they
 * feed sample text straight to the functions that classify errors and tidy the error stream. The
 * scenario has to be set before the run, and the log cleared between runs whose events are counted
 * separately.
 */
#include "backend/agents/gemini_runner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/utils/error_kinds.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;
using Args = std::vector<std::string>;

// The role is a parameter because a message with the role "user" may appear in the stream too, and
// its text must not become part of the answer.
oj message_line(const std::string& text, const std::string& role = "assistant") {
  return {{"type", "message"}, {"role", role}, {"content", text}};
}
// Content and stats are left out unless given, so a bare call only closes the stream and adds no
// text. One non-zero count brings in both: (10, 2) gives input 10 and output 2, while (0, 0) gives
// no stats at all.
oj result_line(const std::string& text = "", int input = 0, int output = 0) {
  oj line = {{"type", "result"}, {"status", "success"}};
  if (!text.empty()) line["content"] = text;
  if (input || output) line["stats"] = {{"input_tokens", input}, {"output_tokens", output}};
  return line;
}
// The counterpart of out_step for the error stream, where the runner finds retry notices and the
// reason for a failed exit.
oj err_step(const std::string& text) { return {{"err", text}}; }

class GeminiRunnerTest : public ::testing::Test {
 protected:
  // Both must be in place before a runner is made, since make_runner names the instance "g1". The
  // model set here is the one CommandLines expects after -m.
  void SetUp() override {
    qvtest::use_offline_prices();
    use_instance({{"model", "gemini-2.5-pro"}});
  }

  // Short waits keep the tests for hanging and failing children quick. The empty default stop
  // callback means that the run is never asked to stop.
  std::unique_ptr<GeminiAgentRunner> make_runner(StopCallback stop = {}) {
    auto runner = std::make_unique<GeminiAgentRunner>(project.path(), log.callback(), stop, nullptr, "coder", "g1");
    runner->timings.linger_wait = 1s;
    runner->timings.stderr_join_wait = 1s;
    runner->timings.retry_delay_unit = 1ms;
    return runner;
  }

  void use_instance(const oj& extra) {
    qvtest::use_only_instance(qvtest::provider_instance("g1", "gemini", "Gemini", extra));
  }

  Args recorded_args() const { return qvtest::recorded_args(agent); }

  // Counts prompt files left behind in the test's own temporary folder. Zero after a run means
  // that none was made or that it was removed again.
  size_t prompt_files() const { return qvtest::entries_named(tmp.path(), "quorvanel-gemini-prompt-"); }

  qvtest::FakeAgent agent{"gemini"};
  qvtest::TempDir project;
  qvtest::TempDir tmp;
  // Must stay below tmp: members are built in the order they are declared, and this one reads
  // tmp's path. They are destroyed in reverse, so the guard goes before the folder it points to.
  qvtest::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  // The runners hold a callback into this log. They are local to the test bodies, so they are gone
  // before the log is.
  qvtest::EventLog log;
};

// The type is compared whole, the message by its start. The cases also fix what wins when a text
// fits several kinds, and that a status number must stand alone: "15030" contains 503 but stays an
// unknown error.
TEST(GeminiRunnerTexts, ClassifiesErrors) {
  struct Case {
    std::string text, type, message_start;
  } cases[] = {
      {"No input provided via stdin. input can be provided by piping data in", "cli_environment",
       "Gemini CLI 未收到非交互输入"},
      {"Gemini CLI is not running in a trusted directory", "workspace_not_trusted", "Gemini CLI 工作区未信任"},
      // The option parser's refusal lists every option, the trust options too.
      {"Not enough arguments following: prompt\nUsage: gemini [options] [command]\n\nOptions:\n"
       "      --skip-trust   Trust the current workspace for this session.  [boolean]\n",
       "cli_arguments", "Gemini CLI 拒绝了命令行参数: Not enough arguments following: prompt"},
      {"TerminalQuotaError: You have exhausted your daily quota", "rate_limit", "Gemini 配额已耗尽"},
      {"status 429 Too Many Requests", "rate_limit", "Gemini 配额已耗尽"},
      {"402 billing required", "insufficient_funds", "Gemini API 余额不足"},
      {"API key not valid (401)", "invalid_key", "Gemini API Key 无效或已过期"},
      {"got 503 from upstream", "upstream_error", "Gemini 服务暂时不可用"},
      {"request id 15030 broke", "unknown_error", "Gemini API 错误: request id 15030 broke"},
      {"YOLO mode is enabled. All tool calls will be automatically approved.\nsomething odd", "unknown_error",
       "Gemini API 错误: something odd"},
      // A request the vendor refused is no bad key, whatever words it has; a bad key sent as
      // INVALID_ARGUMENT still is one.
      {"[API Error: {\"error\":{\"code\":400,\"message\":\"Request contains an invalid argument.\",\"status\":\"INVALID_ARGUMENT\"}}]",
       "invalid_request", "模型 API 拒绝了请求（400）: Request contains an invalid argument."},
      {"{\"error\":{\"code\":400,\"message\":\"API key not valid. Please pass a valid API key.\",\"status\":\"INVALID_ARGUMENT\"}}",
       "invalid_key", "Gemini API Key 无效或已过期"},
      // The tool's own summary of the vendor's error names the status, not its number.
      {"[API Error: Internal error encountered. (Status: INTERNAL)]", "upstream_error", "Gemini 服务暂时不可用"},
      {"[API Error: Request rate exceeded. (Status: RESOURCE_EXHAUSTED)]", "rate_limit", "Gemini 配额已耗尽"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [type, message] = _classify_gemini_error(c.text);
    EXPECT_EQ(type, c.type);
    // With a start position of 0, rfind can match at index 0 or nowhere, so this is a prefix test.
    // Whatever detail follows the start is left open.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
  }
}

// nullopt means that the line is not worth showing to the user. This holds for an empty line, for
// harmless start-up chatter and for skill warnings.
TEST(GeminiRunnerTexts, StderrStatusNoiseAndCompactDetail) {
  struct Case {
    std::string line;
    std::optional<std::string> status;
  } cases[] = {
      {"Attempt 1 failed with status 503. Retrying with backoff...", "Gemini 请求失败，CLI 正在自动重试"},
      {"TypeError: fetch failed, retrying", "Gemini 网络请求失败，CLI 正在自动重试"},
      {"Error: ECONNRESET", "Gemini 网络请求暂时失败，等待 CLI 重试"},
      {"Skill conflict detected: two skills named x", std::nullopt},
      {"Loaded cached credentials.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_gemini_stderr_status(c.line), c.status);
  }

  // Two warnings run together on one line are both cut, and the useful text after the last one
  // survives.
  EXPECT_EQ(_strip_gemini_skill_conflicts("Skill conflict detected: a vs b Skill conflict detected: c vs d "
                                          "Attempt 2 failed with status 429"),
            "Attempt 2 failed with status 429");
  // Text without a warning comes back unchanged, down to its trailing blank.
  EXPECT_EQ(_strip_gemini_skill_conflicts("no warning here "), "no warning here ");
  // Here noise is dropped by whole lines, and what remains is trimmed: of three lines only "real
  // line" is left, without its indentation.
  EXPECT_EQ(_clean_gemini_cli_noise("(node:1) [DEP0040] DeprecationWarning: punycode\n  real line  \n"
                                    "Ripgrep is not available, falling back\n"),
            "real line");

  // Of an HTML error page only the title is kept, so the 502 in the heading is not repeated. The
  // dots after "backoff" shrink to one full stop.
  EXPECT_EQ(_compact_gemini_stderr_detail("Attempt 3 failed with status 502. Retrying with backoff... <html><head>"
                                          "<title>Bad Gateway</title></head><body><h1>502</h1></body></html>"),
            "Attempt 3 failed with status 502. Retrying with backoff. Bad Gateway.");
  // With neither a title nor an attempt notice to use, the sentence is built from the code and
  // status of the JSON inside the page.
  EXPECT_EQ(_compact_gemini_stderr_detail("<html><body>{\"code\": 500, \"status\": \"INTERNAL\"}</body></html>"),
            "Gemini request failed with status 500. INTERNAL.");
  // A backslash followed by the letter n, as found in escaped JSON, counts as a line break just
  // like a real one. Runs of white space become one blank and the end is trimmed.
  EXPECT_EQ(_compact_gemini_stderr_detail("line one\\nline   two\r\n"), "line one line two");
}

// Argument vectors are compared whole, so order counts as well. skip_permissions decides whether
// the approval mode is passed, and a prompt goes either into one --prompt= argument or to standard
// input, not both.
TEST_F(GeminiRunnerTest, CommandLines) {
  // Linux allows 131072 bytes for a single argument, so a prompt of 200000 cannot travel on the
  // command line and has to go through standard input.
  const std::string big(200000, 'x');
  struct Case {
    std::string name;
    bool skip;
    std::optional<std::string> session;
    std::string prompt;
    Args args;
    std::string stdin_text;
  } cases[] = {
      {"default", true, std::nullopt, "do it",
       {"--prompt=do it", "--output-format", "stream-json", "--approval-mode", "yolo", "-m", "gemini-2.5-pro"},
       ""},
      {"restricted", false, std::nullopt, "do it",
       {"--prompt=do it", "--output-format", "stream-json", "-m", "gemini-2.5-pro"}, ""},
      {"resume", true, "s-1", "do it",
       {"--prompt=do it", "--output-format", "stream-json", "--resume", "s-1", "--approval-mode", "yolo", "-m",
        "gemini-2.5-pro"},
       ""},
      // A skill's front matter: one argument, or the tool's option parser takes it for options.
      {"prompt starting with dashes", true, std::nullopt, "---\nname: architect\n---\ndo it",
       {"--prompt=---\nname: architect\n---\ndo it", "--output-format", "stream-json", "--approval-mode", "yolo", "-m",
        "gemini-2.5-pro"},
       ""},
      {"long prompt", true, std::nullopt, big,
       {"--output-format", "stream-json", "--approval-mode", "yolo", "-m", "gemini-2.5-pro"}, big},
  };
  agent.set_scenario({{"steps", {out_step(message_line("ok")), out_step(result_line())}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = make_runner();
    if (c.session) runner->set_session_id(c.session);
    RunOptions options;
    options.skip_permissions = c.skip;
    // The two content arguments are empty, so what reaches the tool comes from the prompt argument
    // alone.
    EXPECT_EQ(runner->run_content(oj(""), oj(""), options, c.prompt), "ok");
    EXPECT_EQ(recorded_args(), c.args);
    EXPECT_EQ(agent.record()["stdin"], c.stdin_text);
    // The long prompt has no --prompt argument to look at; the comparison of standard input above
    // already covers it.
    if (c.stdin_text.empty()) {
      EXPECT_EQ(agent.record()["gemini_prompt"], c.prompt);
    }
    // The workspace is declared trusted even in the restricted case, since the tool refuses to
    // work in an untrusted folder. CLAUDECODE must not reach the child.
    const oj env = agent.record()["env"];
    EXPECT_EQ(env["GEMINI_CLI_TRUST_WORKSPACE"], "true");
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_FALSE(env.contains("CLAUDECODE"));
  }
  // Checked after all the cases, so it covers the long prompt as well.
  EXPECT_EQ(prompt_files(), 0u);
}

// The first start complains that it got no input and exits with 1. The runner must then start the
// tool again with the same prompt on standard input.
TEST_F(GeminiRunnerTest, NoInputByOptionSwitchesToStandardInputOnce) {
  // The entries of a sequence are used one per start: the first fails, the second answers.
  agent.set_scenario(
      {{"sequence",
        {{{"steps", {err_step("No input provided via stdin. input can be provided by piping data in")}},
          {"exit_code", 1}},
         {{"steps", {out_step({{"type", "init"}, {"session_id", "sess-9"}}), out_step(message_line("done"))}}}}}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run("system", "task"), "done");
  // The record is that of the second start, which is why there is no --prompt argument. The system
  // text and the task arrive joined by a blank line.
  EXPECT_EQ(recorded_args(), (Args{"--output-format", "stream-json", "--approval-mode", "yolo", "-m", "gemini-2.5-pro"}));
  EXPECT_EQ(agent.record()["stdin"], "system\n\ntask");
  EXPECT_EQ(runner->session_id(), "sess-9");
  auto retries = log.of_type("api_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].data["error_type"], "cli_environment");
  EXPECT_EQ(retries[0].data["attempt"], 1);
  // The switch is allowed once. A second refusal would not lead to another attempt of this kind.
  EXPECT_EQ(retries[0].data["max_retries"], 1);
  // A switch that succeeds shows up as a retry, not as an error.
  EXPECT_TRUE(log.of_type("error").empty());
  EXPECT_EQ(prompt_files(), 0u);
}

TEST_F(GeminiRunnerTest, StreamLines) {
  // The scenario mixes message lines with a foreign role, a tool call and a line that is not a
  // message object. It has no result line, so the run must close properly without one.
  agent.set_scenario(
      {{"steps",
        {out_step(message_line("我会先读代码。")), out_step(message_line("ignored", "user")),
         out_step(message_line("然后给出方案。")),
         out_step({{"type", "tool_use"}, {"tool_name", "read_file"}, {"tool_id", "t1"}, {"parameters", {{"path", "a"}}}}),
         out_step({{"type", "tool_result"}, {"tool_id", "other"}, {"status", "success"}, {"output", "content"}}),
         out_step("plain output line")}}});
  auto runner = make_runner();
  // Separate assistant messages are joined by a blank line. The plain line is shown as text but
  // does not become part of the answer.
  EXPECT_EQ(runner->run("", "task"), "我会先读代码。\n\n然后给出方案。");
  auto texts = log.of_type("agent_text");
  // Two assistant messages and the plain line make three; the user message gives no event. The
  // separator travels with the second text, so a listener can simply append what it receives.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1].data["text"], "\n\n然后给出方案。");
  EXPECT_EQ(texts[2].data["text"], "plain output line");
  // The result names the id "other" while the call was "t1". With just one call open, it is still
  // attached to that call.
  const oj calls = runner->_interactive_turn_tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].contains("result")) << calls.dump();
  EXPECT_EQ(runner->_interactive_session_tool_calls(), calls);
  auto stats = log.of_type("agent_stats");
  // A run without token counts still reports its statistics once, marked as unavailable so that
  // they are not taken for a usage of zero.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].data["usage_status"], "unavailable");
  EXPECT_EQ(stats[0].data["provider"], "gemini");
  EXPECT_EQ(log.of_type("result").size(), 1u);
}

TEST_F(GeminiRunnerTest, ResultStatsCountAsUsage) {
  agent.set_scenario({{"steps", {out_step(result_line("final", 100, 20))}}});
  auto runner = make_runner();
  // No message line was sent, so the answer is taken from the content of the result line.
  EXPECT_EQ(runner->run("", "task"), "final");
  auto stats = log.of_type("agent_stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].data["usage_status"], "available");
  EXPECT_EQ(stats[0].data["input_tokens"], 100);
  // Input and output are added: 100 + 20 = 120.
  EXPECT_EQ(runner->tokens_used(), 120);
}

// Each retry notice is a paid request that failed: the fifth ends the child, however soon it
// comes (the first try and at most 5 more per failure).
TEST_F(GeminiRunnerTest, StderrRetryNoticesAreDeduplicatedAndTheFifthEndsTheChild) {
  // The text is the same each time, attempt number included, so the runner has to count the
  // notices itself: the fifth "Attempt 1" still ends the child.
  const std::string notice = "Attempt 1 failed with status 503. Retrying with backoff...";
  struct Case {
    std::string name;
    int notices;
    std::chrono::seconds step;
    size_t statuses;
    bool killed;
  } cases[] = {
      {"four within 15 s", 4, 1s, 1, false},
      {"four within 60 s", 4, 14s, 2, false},  // shown at 0 and 28 s
      {"five within 60 s", 5, 14s, 2, true},
      {"five over 200 s", 5, 50s, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    oj steps = oj::array();
    for (int i = 0; i < c.notices; ++i) steps.push_back(err_step(notice));
    // Gives the runner time to handle the notices before the answer arrives. In the killed cases
    // the child should be ended during this pause.
    steps.push_back({{"sleep_ms", 200}});
    steps.push_back(out_step(message_line("ok")));
    agent.set_scenario({{"steps", steps}});
    auto runner = make_runner();
    // A clock that moves only when read: the first reading is 1000 s and each later one is a step
    // further. With 14 s the notices fall at 0, 14, 28, 42 and 56 s after the first. The expected
    // counts rely on one reading per notice. The counter is shared and atomic, so copies of the
    // lambda advance the same time from whichever thread reads it.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    runner->timings.now = [now, step = c.step] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(now->fetch_add(step.count()) + 1000));
    };
    // _run_once is used instead of run so that no retry follows and the events counted below come
    // from a single child.
    if (c.killed) {
      EXPECT_THROW(runner->_run_once("task"), GeminiAPIError);
    } else {
      EXPECT_EQ(runner->_run_once("task"), "ok");
    }
    size_t statuses = 0, errors = 0;
    for (const auto& e : log.of_type("system_message")) {
      EXPECT_EQ(e.data["source"], "gemini_stderr");
      if (e.data["subtype"] == "status") {
        ++statuses;
        EXPECT_EQ(e.data["status"], "Gemini 请求失败，CLI 正在自动重试");
      } else {
        ++errors;
        EXPECT_EQ(e.data["status"], "Gemini 服务持续不可用，已终止请求");
        EXPECT_EQ(e.data["detail"], "连续 5 次重试失败，请稍后再试或检查网络");
      }
    }
    // The notice that ends the child is reported as an error in place of a status. So five notices
    // 50 s apart give 4 statuses and 1 error, and with 14 s the fifth adds nothing to the 2
    // already shown.
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(errors, c.killed ? 1u : 0u);
  }
}

TEST_F(GeminiRunnerTest, NonZeroExitWithAndWithoutStop) {
  agent.set_scenario({{"steps", {out_step(message_line("partial"))}}, {"exit_code", 1}});
  {
    // The callback says stop from the start, so exit code 1 is put down to the stop. Statistics
    // and result events are still sent once each, so listeners see the run end.
    auto runner = make_runner([] { return true; });
    // The stop is noticed with the first line: nothing of it is kept, and no error.
    runner->run("", "task");
    EXPECT_TRUE(log.of_type("error").empty());
    EXPECT_EQ(log.of_type("agent_stats").size(), 1u);
    EXPECT_EQ(log.of_type("result").size(), 1u);
  }
  log.clear();
  agent.set_scenario({{"steps", oj::array()}, {"exit_code", 1}});
  auto runner = make_runner();
  // Without a delay unit, any further attempts follow one another at once.
  runner->timings.retry_delay_unit = 0ms;
  try {
    runner->run("", "task");
    // Reached only if run returns normally, which would otherwise let the test pass without
    // checking the error.
    ADD_FAILURE() << "no error raised";
  } catch (const GeminiAPIError& e) {
    EXPECT_EQ(e.error_type, "unknown_error");
    // The child wrote nothing before it exited, so there is no text to quote and the message falls
    // back to naming the non-zero status.
    EXPECT_EQ(std::string(e.message()), "Gemini API 错误: Gemini CLI 返回非 0 状态");
  }
  auto errors = log.of_type("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].data["message"], "Gemini API 错误: Gemini CLI 返回非 0 状态");
}

TEST_F(GeminiRunnerTest, InteractiveTurnEndsAChildThatLingersAfterItsResult) {
  // The child ignores SIGTERM and hangs after its result, so a polite request is not enough to end
  // it; the runner has to go on to a signal that cannot be ignored.
  agent.set_scenario({{"steps",
                       {{{"ignore_sigterm", true}}, out_step(message_line("answer")), out_step(result_line()),
                        {{"hang", true}}}}});
  auto runner = make_runner();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->_run_once("task", true, true), "answer");
  // Generous beside the 1 s waits set in make_runner, but short enough to show that the runner did
  // not wait for the child to leave by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A turn run this way sends no start or result events of its own, even though the stream held a
  // result line.
  EXPECT_TRUE(log.of_type("result").empty());
  EXPECT_TRUE(log.of_type("agent_start").empty());
  EXPECT_TRUE(log.of_type("error").empty());
  ASSERT_TRUE(runner->process_pid());
  EXPECT_TRUE(qvtest::process_gone_within(*runner->process_pid(), 2s));
}

TEST_F(GeminiRunnerTest, StopEndsTheWholeGroup) {
  const fs::path grandchild_file = agent.dir() / "grandchild.pid";
  // A command in the tool's group, and one that left it for a session of its own.
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "tool's group");
    // The pid file of the first round would otherwise be read in the second, and the check would
    // look at a process that is already gone.
    fs::remove(grandchild_file);
    // The stopper waits for the first text event. One left from the previous round would make it
    // stop the run before the child has said anything.
    log.clear();
    agent.set_scenario({{"steps",
                         {{{"spawn_grandchild",
                            {{"pid_file", grandchild_file}, {"setsid", own_session}, {"close_stdio", own_session}}}},
                          out_step(message_line("working")),
                          {{"hang", true}}}}});
    std::atomic<bool> stop{false};
    auto runner = make_runner([&] { return stop.load(); });
    // Waits until the child has spoken, so the stop hits a run in progress. The flag is set before
    // stop() is called, so a runner that sees its child end can already tell that a stop was asked
    // for.
    std::thread stopper([&] {
      while (log.of_type("agent_text").empty()) std::this_thread::sleep_for(10ms);
      stop = true;
      runner->stop();
    });
    // A stopped run returns the text received so far instead of throwing.
    EXPECT_EQ(runner->run("", "task"), "working");
    stopper.join();
    const int grandchild = qvtest::wait_for_pid_file(grandchild_file, 1s);
    ASSERT_GT(grandchild, 0);
    // The grandchild with its own session is not reached by a signal to the tool's process group,
    // so the runner must find and end it separately.
    EXPECT_TRUE(qvtest::process_gone_within(grandchild, 4s));
    EXPECT_FALSE(runner->is_process_alive());
  }
}

TEST_F(GeminiRunnerTest, MissingToolAndEmptyPrompt) {
  auto runner = make_runner();
  // A prompt of blanks counts as empty. This is checked while the fake can still be found, so the
  // error cannot come from a missing tool.
  EXPECT_THROW(runner->run("", "  "), InvalidInputError);
  // HOME is redirected along with PATH, so that a copy installed below the user's home is not
  // found instead.
  qvtest::EnvGuard path("PATH", "/nonexistent");
  qvtest::EnvGuard home("HOME", tmp.path().string());
  try {
    runner->run("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLINotFoundError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Gemini CLI not found. Please install it first:\n", 0), 0u);
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this one gets just the errors that are not CLINotFoundError.
    // A real tool in some other place makes the test meaningless, hence a skip and not a failure.
    GTEST_SKIP() << "the tool is still found elsewhere: " << e.what();
  }
}

TEST_F(GeminiRunnerTest, ASessionTheToolCannotResumeIsStartedAfresh) {
  // A first turn cut after the tool named its session: the tool never kept it.
  agent.set_scenario({{"steps", {out_step({{"type", "init"}, {"session_id", "g-lost"}}), {{"signal", "KILL"}}}}});
  // _run_once leaves the failure as it is; run could start the tool again and change what the fake
  // knows of the session.
  EXPECT_THROW(make_runner()->_run_once("first"), GeminiAPIError);

  agent.set_scenario({{"steps", {out_step({{"type", "init"}, {"session_id", "g-2"}}), out_step(message_line("fresh")),
                                 out_step(result_line("", 10, 2))}}});
  // The pattern gives each start a record file of its own, where the usual record would keep just
  // one. It is set after the first turn, so that start is not among those counted below.
  qvtest::EnvGuard every_start{"FAKE_AGENT_RECORD", (agent.dir() / "start-%p.json").string()};
  log.clear();
  auto runner = make_runner();
  runner->set_session_id("g-lost");
  EXPECT_EQ(runner->run("", "task"), "fresh");
  // The new id replaces the lost one, so the next turn resumes a session that exists.
  EXPECT_EQ(runner->session_id(), "g-2");
  EXPECT_TRUE(log.of_type("error").empty()) << "the refusal is no failure of the run";
  size_t resumed = 0, fresh = 0;
  for (const auto& e : std::filesystem::directory_iterator(agent.dir())) {
    if (e.path().filename().string().rfind("start-", 0) != 0) continue;
    const oj start = oj::parse(qvtest::read_file(e.path()));
    const oj argv = start["argv"];
    const bool resumes = std::find(argv.begin(), argv.end(), "--resume") != argv.end();
    // The conditional yields the variable itself, so the matching counter is raised. One start
    // with --resume and one without prove that the refused attempt was made and then repeated
    // once.
    ++(resumes ? resumed : fresh);
    EXPECT_EQ(start.value("gemini_prompt", ""), "task") << "the same prompt";
  }
  EXPECT_EQ(resumed, 1u);
  EXPECT_EQ(fresh, 1u);
}

TEST_F(GeminiRunnerTest, RetriesAndFallback) {
  const oj bad_key = {{"steps", {err_step("API key not valid. Please pass a valid API key.")}}, {"exit_code", 1}};
  const oj ok = {{"steps", {out_step(message_line("from g2"))}}};
  // The list is built as oj, then written out and parsed again to get the nlohmann::json value
  // passed on here. The two Gemini instances differ in their key, and o1 is of another type.
  qvtest::set_provider_instances(
      nlohmann::json::parse(oj::array({{{"id", "g1"}, {"type", "gemini"}, {"api_key", "k1"}},
                                       {{"id", "g2"}, {"type", "gemini"}, {"api_key", "k2"}},
                                       {{"id", "o1"}, {"type", "openai"}, {"api_key", "k3"}}})
                                .dump()),
      "g1");
  // The fake picks its scenario by the key in its environment, so the answer "from g2" proves that
  // the second instance's key reached the child.
  agent.set_scenario({{"by_env", {{"GEMINI_API_KEY", {{"k1", bad_key}, {"k2", ok}}}}}});
  {
    // Built directly because make_runner takes no list of fallback instances.
    auto runner = std::make_unique<GeminiAgentRunner>(project.path(), log.callback(), StopCallback{}, nullptr,
                                                      "coder", "g1", std::vector<std::string>{"g2"});
    EXPECT_EQ(runner->run("", "task"), "from g2");
    EXPECT_EQ(runner->provider_instance_id(), "g2");
    auto fallbacks = log.of_type("provider_fallback");
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0].data["reason"], "invalid_key");
    // Trying again with the same bad key would not help, so the runner moves on without a retry.
    EXPECT_TRUE(log.of_type("api_retry").empty());
  }
  log.clear();
  {
    // This runner cannot run an OpenAI instance. It reports that with an error type of its own,
    // which lets the caller tell this case from a failed request.
    auto runner = std::make_unique<GeminiAgentRunner>(project.path(), log.callback(), StopCallback{}, nullptr,
                                                      "coder", "g1", std::vector<std::string>{"o1"});
    try {
      runner->run("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const GeminiAPIError& e) {
      EXPECT_EQ(e.error_type, "provider_fallback_cross_type");
      EXPECT_EQ(std::string(e.message()), "Fallback 到非 gemini 类型 provider o1，需要外层处理");
    }
  }
  log.clear();
  // An overloaded upstream is retried on the same instance.
  agent.set_scenario({{"sequence",
                       {{{"steps", {err_step("got 503 Service Unavailable")}}, {"exit_code", 1}},
                        {{"steps", {out_step(message_line("second"))}}}}}});
  auto runner = make_runner();
  runner->timings.retry_delay_unit = 1ms;
  EXPECT_EQ(runner->run("", "task"), "second");
  auto retries = log.of_type("api_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].data["error_type"], "upstream_error");
  // The event says 2 although the delay unit is only 1 ms, so the number shown to the user is not
  // shrunk along with the test's waits.
  EXPECT_EQ(retries[0].data["retry_in"], 2);
  auto errors = log.of_type("error");
  // Unlike the switch to standard input, a failed request is reported as an error, with will_retry
  // telling listeners that the run goes on.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data["will_retry"], true);
}

}  // namespace
}  // namespace quorvanel
