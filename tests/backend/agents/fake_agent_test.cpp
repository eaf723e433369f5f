// The fake agent tool itself: the runner tests of this and the other runners rely on it.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/utils/child_process.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

TEST(FakeAgentTool, ActsAsTheToolItIsStartedAs) {
  struct Case {
    std::string tool, version;
  } cases[] = {{"claude", "2.1.80 (Claude Code)"}, {"codex", "codex-cli 0.50.0"}, {"gemini", "0.12.0"}};
  // The tools run in a repository of the test's own: the codex fake, as the real one, refuses
  // to work outside one, and the folder the suite runs in need not be inside one.
  qvtest::TempDir work;
  qvtest::make_git_repo(work.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    qvtest::FakeAgent agent(c.tool);
    auto version = run_command({agent.program().string(), "--version"}, {.cwd = work.path(), .timeout = 5s});
    EXPECT_EQ(version.stdout_text, c.version + "\n");
    EXPECT_FALSE(agent.record().is_object()) << "a version probe records nothing";

    // A scenario of the tool's own name wins over the common one.
    agent.set_scenario({{"steps", {out_step("common")}}});
    qvtest::write_file(agent.dir() / "own.json", oj{{"steps", {out_step("own " + c.tool)}}, {"exit_code", 4}}.dump());
    std::string upper = c.tool;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    qvtest::EnvGuard own("FAKE_" + upper + "_SCENARIO", (agent.dir() / "own.json").string());
    auto run = run_command({agent.program().string(), "exec", "--json"},
                           {.cwd = work.path(), .timeout = 5s, .input = std::string("hi")});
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

// An interrupt in the middle of a turn ends it with the tool's own error result of a cut turn:
// a cut first request that still streams has spent no API time yet; a cut tool has (its
// request was answered).
TEST(FakeAgentTool, ClaudeEndsAnInterruptedTurnWithTheApiTimeOfItsAnsweredRequests) {
  const oj stream_delta = out_step(
      {{"type", "stream_event"},
       {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "写到"}}}}}});
  struct Case {
    const char* name;
    oj cut_turn;
    const char* terminal_reason;
    bool api_time;
  } cases[] = {
      {"first request streaming", oj::array({stream_delta, {{"hang", true}}}), "aborted_streaming", false},
      {"tool running",
       oj::array({out_step(qvtest::assistant_line({qvtest::tool_use_block("tu-1", "Bash", {{"command", "sleep 9"}})})),
                  {{"hang", true}}}),
       "aborted_tools", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::FakeAgent agent;
    agent.set_scenario({{"turns", {c.cut_turn}}});
    ChildProcess child({agent.program().string(), "--input-format", "stream-json", "--output-format", "stream-json",
                        "--verbose", "--include-partial-messages"},
                       {.stdin_mode = Stdio::kPipe, .text = true});
    const oj user = {{"type", "user"}, {"session_id", ""}, {"message", {{"role", "user"}, {"content", "hello"}}},
                     {"parent_tool_use_id", nullptr}};
    ASSERT_TRUE(child.write_stdin(user.dump() + "\n"));
    std::string line;
    ASSERT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
    ASSERT_TRUE(child.write_stdin(oj{{"type", "control_request"}, {"request_id", "req_1_abcd"},
                                     {"request", {{"subtype", "interrupt"}}}}.dump() + "\n"));
    oj result;
    while (!result.is_object() && child.read_line(ChildStream::kStdout, line, 5s) == ReadStatus::kLine) {
      oj parsed = oj::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "result") result = parsed;
    }
    ASSERT_TRUE(result.is_object()) << "no result after the interrupt";
    EXPECT_EQ(result["subtype"], "error_during_execution");
    EXPECT_EQ(result["is_error"], true);
    EXPECT_EQ(result["terminal_reason"], c.terminal_reason);
    EXPECT_EQ(result["duration_api_ms"].get<int64_t>() > 0, c.api_time) << result.dump();
    child.kill_group();
  }
}

TEST(FakeAgentTool, AwaitsInputWithinATurnAndReplaysItsResumeScenario) {
  qvtest::FakeAgent agent;
  agent.set_scenario(
      {{"turns", {{out_step("asking"), {{"await", "permission_response"}}, out_step("granted"), {{"await", "interrupt"}},
                   out_step("stopped")},
                  {out_step("second turn")}}},
       {"on_control", {{"interrupt", {out_step("interrupt seen")}}}},
       {"on_resume", {{"turns", {{out_step("resumed")}}}}}});
  const std::string user = oj{{"type", "user"}, {"message", {{"role", "user"}, {"content", "x"}}}}.dump() + "\n";
  std::string line;
  {
    ChildProcess child({agent.program().string(), "--input-format", "stream-json"}, {.stdin_mode = Stdio::kPipe, .text = true});
    auto next = [&] {
      EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
      return line;
    };
    ASSERT_TRUE(child.write_stdin(user));
    EXPECT_EQ(next(), "asking");
    // A user line while the turn waits is served after it.
    ASSERT_TRUE(child.write_stdin(user));
    EXPECT_EQ(child.read_line(ChildStream::kStdout, line, 200ms), ReadStatus::kTimeout);
    ASSERT_TRUE(child.write_stdin(oj{{"type", "permission_response"}, {"request_id", "r1"}}.dump() + "\n"));
    EXPECT_EQ(next(), "granted");
    ASSERT_TRUE(child.write_stdin(oj{{"type", "control_request"}, {"request_id", "q"}, {"request", {{"subtype", "interrupt"}}}}.dump() + "\n"));
    EXPECT_EQ(next(), "interrupt seen");
    EXPECT_EQ(next(), "stopped");
    EXPECT_EQ(next(), "second turn");
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
  }
  ChildProcess resumed({agent.program().string(), "--input-format", "stream-json", "--resume", "s1"},
                       {.stdin_mode = Stdio::kPipe, .text = true});
  ASSERT_TRUE(resumed.write_stdin(user));
  ASSERT_EQ(resumed.read_line(ChildStream::kStdout, line, 5s), ReadStatus::kLine);
  EXPECT_EQ(line, "resumed");
  resumed.close_stdin();
  EXPECT_EQ(resumed.wait(), 0);
}


// The lines of a text, each parsed (null for a line that is no JSON).
std::vector<oj> json_lines(const std::string& text) {
  std::vector<oj> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(oj::parse(line, nullptr, false));
  return lines;
}

TEST(FakeAgentTool, ClaudeStreamsPartialTextOnlyWhenAskedAndReportsVendorErrorsAsTheToolDoes) {
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("你好世界")})),
                                 out_step({{"type", "stream_event"}, {"event", {{"type", "message_stop"}}}}),
                                 {{"api_error", {{"status", 400}, {"message", "messages.0: bad"}}}}}},
                      {"partial_chunk_bytes", 4}});
  const std::vector<std::string> base = {agent.program().string(), "--print", "--output-format", "stream-json", "--verbose"};
  auto plain = run_command(base, {.timeout = 5s, .input = std::string("hi")});
  auto lines = json_lines(plain.stdout_text);
  ASSERT_EQ(lines.size(), 3u) << plain.stdout_text;  // no stream events without the option
  EXPECT_EQ(lines[0]["type"], "assistant");
  EXPECT_EQ(lines[1]["type"], "assistant");
  EXPECT_EQ(lines[1]["error"], "invalid_request");
  const std::string text = lines[1]["message"]["content"][0]["text"];
  EXPECT_EQ(text.rfind("API Error: 400 {", 0), 0u) << text;
  EXPECT_EQ(lines[2]["type"], "result");
  EXPECT_EQ(lines[2]["subtype"], "success");
  EXPECT_EQ(lines[2]["is_error"], true);
  EXPECT_EQ(lines[2]["api_error_status"], 400);
  EXPECT_EQ(lines[2]["result"], text);
  // The running total: 700 of the request that was answered and 30 of the one that failed.
  EXPECT_EQ(lines[2]["duration_api_ms"], 730);
  EXPECT_EQ(plain.exit_code, 1) << "an API error ends the tool with 1";

  std::vector<std::string> partial = base;
  partial.push_back("--include-partial-messages");
  auto streamed = run_command(partial, {.timeout = 5s, .input = std::string("hi")});
  std::string deltas;
  std::vector<std::string> order;
  for (const auto& line : json_lines(streamed.stdout_text)) {
    if (line["type"] == "stream_event") {
      order.push_back(line["event"]["type"]);
      if (line["event"]["type"] == "content_block_delta") deltas += line["event"]["delta"]["text"].get<std::string>();
    } else {
      order.push_back(line["type"]);
    }
  }
  EXPECT_EQ(deltas.substr(0, std::string("你好世界").size()), "你好世界");
  EXPECT_EQ(std::count(order.begin(), order.end(), "content_block_delta") >= 4, true) << "4-byte pieces of whole characters";
  EXPECT_EQ(std::find(order.begin(), order.end(), "message_start") - order.begin(), 0);
}

// Without a login, claude runs nothing of its scenario and says so, in its output format, as
// the real tool does; each place the real tool finds a login lets it run.
TEST(FakeAgentTool, ClaudeRunsNothingWithoutALogin) {
  qvtest::FakeAgent agent;
  agent.set_scenario({{"steps", {out_step("ran")}}});
  qvtest::EnvGuard no_token(qvtest::CLAUDE_LOGIN_VARIABLE, std::nullopt);
  std::vector<std::unique_ptr<qvtest::EnvGuard>> cleared;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                           "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CONFIG_DIR"})
    cleared.push_back(std::make_unique<qvtest::EnvGuard>(name, std::nullopt));
  const std::string claude = agent.program().string();
  const std::string refusal = "Not logged in · Please run /login";

  auto text = run_command({claude, "-p"}, {.timeout = 5s, .input = std::string("hi")});
  EXPECT_EQ(text.stdout_text, refusal + "\n");
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(agent.record()["stdin"], "hi") << "it read its input first";
  auto streamed = run_command({claude, "-p", "--output-format", "stream-json", "--verbose"},
                              {.timeout = 5s, .input = std::string("hi")});
  auto lines = json_lines(streamed.stdout_text);
  ASSERT_EQ(lines.size(), 3u) << streamed.stdout_text;
  EXPECT_EQ(lines[0]["subtype"], "init");
  EXPECT_EQ(lines[0]["apiKeySource"], "none");
  EXPECT_EQ(lines[1]["error"], "authentication_failed");
  EXPECT_EQ(lines[1]["message"]["content"][0]["text"], refusal);
  EXPECT_EQ(lines[2]["is_error"], true);
  EXPECT_EQ(lines[2]["result"], refusal);
  EXPECT_EQ(streamed.exit_code, 1);

  struct Login {
    const char* name;
    std::function<std::vector<std::string>()> arrange;  // the extra arguments
  } logins[] = {
      {"ANTHROPIC_API_KEY",
       [] {
         ::setenv("ANTHROPIC_API_KEY", "sk-ant-1", 1);  // put back by its guard above
         return std::vector<std::string>{};
       }},
      {"--settings with a key",
       [] { return std::vector<std::string>{"--settings", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tok"}})"}; }},
      {"user settings with an apiKeyHelper",
       [] {
         qvtest::write_file(qvtest::home() / ".claude" / "settings.json", R"({"apiKeyHelper": "echo key"})");
         return std::vector<std::string>{};
       }},
      {"credentials of /login",
       [] {
         qvtest::write_file(qvtest::home() / ".claude" / ".credentials.json", R"({"claudeAiOauth": {}})");
         return std::vector<std::string>{};
       }},
  };
  for (const Login& login : logins) {
    SCOPED_TRACE(login.name);
    std::error_code ec;
    std::filesystem::remove_all(qvtest::home() / ".claude", ec);
    ::unsetenv("ANTHROPIC_API_KEY");
    std::vector<std::string> argv{claude, "-p"};
    for (auto& arg : login.arrange()) argv.push_back(arg);
    auto run = run_command(argv, {.timeout = 5s, .input = std::string("hi")});
    EXPECT_EQ(run.stdout_text, "ran\n");
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST(FakeAgentTool, ClaudeRetriesAsSystemLinesAndExitsOneWhenInputEndsAfterAnError) {
  qvtest::FakeAgent agent;
  agent.set_scenario({{"turns", {{{{"api_error", {{"status", 529}, {"message", "Overloaded"}, {"retries", 2}}}}}}}});
  auto run = run_command({agent.program().string(), "--input-format", "stream-json", "--output-format", "stream-json"},
                         {.timeout = 5s,
                          .input = oj{{"type", "user"}, {"message", {{"role", "user"}, {"content", "x"}}}}.dump() + "\n"});
  auto lines = json_lines(run.stdout_text);
  ASSERT_EQ(lines.size(), 4u) << run.stdout_text;
  for (int i : {0, 1}) {
    EXPECT_EQ(lines[i]["subtype"], "api_retry");
    EXPECT_EQ(lines[i]["attempt"], i + 1);
    EXPECT_EQ(lines[i]["max_retries"], 10);
    EXPECT_EQ(lines[i]["error_status"], 529);
    EXPECT_TRUE(lines[i].contains("retry_delay_ms"));
  }
  EXPECT_GT(lines[3]["duration_api_ms"].get<int>(), 0) << "failed requests take API time too";
  EXPECT_EQ(run.exit_code, 1);
}

TEST(FakeAgentTool, CodexNumbersItemsWarnsAboutItsModelAndCountsUsageOverTheThread) {
  qvtest::FakeAgent agent("codex");
  qvtest::TempDir work;  // a repository: codex works in one only
  qvtest::make_git_repo(work.path());
  const oj turn = {{"steps", {out_step({{"type", "thread.started"}, {"thread_id", "th-9"}}),
                              out_step({{"type", "item.started"}, {"item", {{"type", "command_execution"}, {"command", "ls"}}}}),
                              out_step({{"type", "item.completed"}, {"item", {{"type", "command_execution"}, {"exit_code", 0}}}}),
                              out_step({{"type", "turn.completed"}, {"usage", {{"input_tokens", 100}, {"output_tokens", 5}}}})}}};
  agent.set_scenario(turn);
  auto first = run_command({agent.program().string(), "exec", "--json", "-"},
                           {.cwd = work.path(), .timeout = 5s, .input = std::string("a")});
  auto lines = json_lines(first.stdout_text);
  ASSERT_EQ(lines.size(), 5u) << first.stdout_text;
  EXPECT_EQ(lines[1]["item"]["type"], "error");
  EXPECT_EQ(lines[1]["item"]["id"], "item_0");
  EXPECT_EQ(lines[2]["item"]["id"], "item_1");
  EXPECT_EQ(lines[3]["item"]["id"], "item_1") << "the completion pairs with its start";
  EXPECT_EQ(lines[4]["usage"]["input_tokens"], 100);
  EXPECT_NE(first.stderr_text.find("WARN"), std::string::npos);
  auto resumed = run_command({agent.program().string(), "exec", "resume", "--json", "-m", "gpt", "th-9", "-"},
                             {.cwd = work.path(), .timeout = 5s, .input = std::string("b")});
  lines = json_lines(resumed.stdout_text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4]["usage"]["input_tokens"], 200) << "the thread's running total";
  EXPECT_EQ(lines[4]["usage"]["output_tokens"], 10);

  agent.set_scenario({{"steps", {{{"api_error", {{"status", 500}}}}}}, {"metadata_warning", false}});
  auto failing = run_command({agent.program().string(), "exec", "--json", "-"},
                             {.cwd = work.path(), .timeout = 5s, .input = std::string("c")});
  lines = json_lines(failing.stdout_text);
  ASSERT_EQ(lines.size(), 7u) << failing.stdout_text;
  EXPECT_EQ(lines[0]["message"].get<std::string>().rfind("Reconnecting... 1/5 (unexpected status 500", 0), 0u);
  EXPECT_EQ(lines[6]["type"], "turn.failed");
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.stderr_text, "");
}

// What codex 0.177.3 refuses before its first request, as it refuses it.
TEST(FakeAgentTool, CodexRefusesWithoutALoginAndOutsideAGitRepository) {
  qvtest::FakeAgent agent("codex");
  qvtest::TempDir home, project;
  qvtest::EnvGuard codex_home("CODEX_HOME", home.path().string());
  qvtest::write_file(project.path() / ".codex" / "config.toml", "model = \"gpt-5\"\n");
  const std::string not_logged_in = "Error: Not logged in. Run `codex login` or set CODEX_API_KEY";
  const std::string outside_git = "Not inside a trusted directory and --skip-git-repo-check was not specified.";
  struct Case {
    std::string name;
    std::optional<std::string> codex_key;
    std::vector<std::string> options;
    bool logged_in_file = false;
    std::string refusal;  // empty: it runs
  } cases[] = {
      {"OPENAI_API_KEY alone is no login", std::nullopt, {"--skip-git-repo-check"}, false, not_logged_in},
      {"CODEX_API_KEY", "sk-1", {"--skip-git-repo-check"}, false, ""},
      {"a login", std::nullopt, {"--skip-git-repo-check"}, true, ""},
      {"a custom provider reads its own key", std::nullopt,
       {"--skip-git-repo-check", "-c", "model_provider=\"custom\""}, false, ""},
      {"outside a git repository", "sk-1", {}, false, outside_git},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::EnvGuard codex_key("CODEX_API_KEY", c.codex_key);
    qvtest::EnvGuard openai_key("OPENAI_API_KEY", "sk-openai");
    std::filesystem::remove(home.path() / "auth.json");
    if (c.logged_in_file) qvtest::write_file(home.path() / "auth.json", "{}");
    agent.set_scenario({{"steps", {out_step({{"type", "thread.started"}, {"thread_id", "t-1"}})}}});
    std::vector<std::string> argv = {agent.program().string(), "exec", "--json"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("-");
    auto run = run_command(argv, {.cwd = project.path(), .timeout = 5s, .input = std::string("x")});
    // The project's own configuration is ignored in an untrusted folder, with a warning.
    EXPECT_NE(run.stderr_text.find("Warning: Untrusted project-local configuration"), std::string::npos);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
      EXPECT_FALSE(json_lines(run.stdout_text).empty());
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.stderr_text.find(c.refusal), std::string::npos) << run.stderr_text;
      EXPECT_EQ(run.stdout_text, "");
    }
  }

  // A 400: the vendor's body as the tool reports it, indented and without the status.
  agent.set_scenario({{"steps", {{{"api_error", {{"status", 400}, {"message", "Unsupported parameter: reasoning"}}}}}},
                      {"metadata_warning", false}});
  auto refused = run_command({agent.program().string(), "exec", "--json", "--skip-git-repo-check", "-"},
                             {.cwd = project.path(), .timeout = 5s, .input = std::string("x")});
  auto lines = json_lines(refused.stdout_text);
  ASSERT_EQ(lines.size(), 2u) << refused.stdout_text;
  const std::string text = lines[1]["error"]["message"];
  EXPECT_EQ(oj::parse(text)["error"]["type"], "invalid_request_error");
  EXPECT_NE(text.find("\n    \"type\": \"invalid_request_error\""), std::string::npos) << text;
  EXPECT_EQ(text.find("400"), std::string::npos) << text;
  EXPECT_EQ(agent.record()["vendor_requests"], 1);
}

TEST(FakeAgentTool, CodexStartsTheMcpServersOfItsOptionsAndOfATrustedProjectOnly) {
  qvtest::FakeAgent agent("codex");
  qvtest::TempDir home, project;
  qvtest::EnvGuard codex_home("CODEX_HOME", home.path().string());
  qvtest::write_file(project.path() / ".codex" / "config.toml", "[mcp_servers.local]\ncommand = \"node\"\n");
  const std::string cwd = std::filesystem::canonical(project.path()).string();
  auto servers = [&] {
    run_command({agent.program().string(), "exec", "--json", "--skip-git-repo-check", "-c",
                 "mcp_servers.\"from-option\".command=\"node\"", "-"},
                {.cwd = cwd, .timeout = 5s, .input = std::string("x")});
    return agent.record()["codex_mcp_servers"];
  };
  EXPECT_EQ(servers(), oj::array({"from-option"})) << "an untrusted project's own file is ignored";
  qvtest::write_file(home.path() / "config.toml", "[projects.\"" + cwd + "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(servers(), oj::array({"from-option", "local"}));
}

TEST(FakeAgentTool, GeminiRetriesOnStandardErrorExitsWith143OnSigtermAndStartsItsMcpServers) {
  qvtest::FakeAgent agent("gemini");
  qvtest::TempDir project;
  qvtest::write_file(project.path() / ".gemini" / "settings.json",
                     oj{{"mcpServers", {{"gone", {{"command", "node"}, {"args", {"/nonexistent/index.js"}}}}}}}.dump());
  agent.set_scenario({{"steps", {{{"api_error", {{"status", 500}}}}}}});
  auto failing = run_command({agent.program().string(), "--output-format", "stream-json"},
                             {.cwd = project.path(), .timeout = 5s});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_NE(failing.stderr_text.find("Attempt 2 failed with status 500. Retrying with backoff"), std::string::npos)
      << failing.stderr_text;
  EXPECT_EQ(json_lines(failing.stdout_text).at(0)["status"], "error");
  EXPECT_EQ(agent.record()["gemini_mcp_servers"][0]["script_missing"], true);

  agent.set_scenario({{"steps", {{{"api_error", {{"status", 400}}}}}}});
  auto invalid = run_command({agent.program().string()}, {.timeout = 5s});
  EXPECT_EQ(invalid.stderr_text.find("Attempt"), std::string::npos) << "a 400 is not retried";
  EXPECT_NE(invalid.stderr_text.find("\"status\": \"INVALID_ARGUMENT\""), std::string::npos) << "the body, indented";
  EXPECT_NE(invalid.stderr_text.find("    at throwErrorIfNotOK (file:///"), std::string::npos) << "and its stack";

  agent.set_scenario({{"steps", {{{"hang", true}}}}});
  ChildProcess child({agent.program().string()}, {.text = true});
  ASSERT_TRUE(qvtest::eventually([&] { return agent.record().value("pid", 0) == child.pid(); }));
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait(), 143);
}

}  // namespace
}  // namespace quorvanel
