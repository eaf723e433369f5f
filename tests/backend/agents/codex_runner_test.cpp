#include "backend/agents/codex_runner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/agents/circuit_breaker.h"
#include "backend/agents/codex_endpoint.h"
#include "backend/files/image_cache_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/base64.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/trace_context.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/git_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;
using Args = std::vector<std::string>;

// Lines of `codex exec --json`.
oj thread_started(const std::string& id) { return {{"type", "thread.started"}, {"thread_id", id}}; }
// The outer type tells the stage of the item (started, completed) and the inner one its kind. The
// id that pairs a completion with its start sits in the item, not in this envelope.
oj item_line(const std::string& event, const oj& item) { return {{"type", event}, {"item", item}}; }
// Messages share the id "msg" on purpose or not, it must not matter: two of them in one run are
// expected as two texts joined by a blank line, not as one replacing the other.
oj agent_message(const std::string& text) {
  return item_line("item.completed", {{"id", "msg"}, {"type", "agent_message"}, {"text", text}});
}
// Takes the counts as the tool reports them, where the cached tokens are part of the input.
// turn_completed(1000, 200, 50, 10) therefore has to come out of the runner as 800 input, 200
// cache read, 50 output and 10 reasoning tokens.
oj turn_completed(int64_t input, int64_t cached, int64_t output, int64_t reasoning = 0) {
  return {{"type", "turn.completed"},
          {"usage",
           {{"input_tokens", input},
            {"cached_input_tokens", cached},
            {"output_tokens", output},
            {"reasoning_output_tokens", reasoning}}}};
}

oj openai_instance(const std::string& id, const oj& extra = oj::object()) {
  return qvtest::provider_instance(id, "openai", "OpenAI", extra);
}

// The parts one after the other.
Args args_cat(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The custom-provider elements for a normalised address, its retries bounded (the first try
// and 5 more per failed request).
Args custom_args(const std::string& url) {
  // The tool reads the value after -c as TOML, hence the inner quotes around strings and none
  // around true, 0 and 5. The provider names the variable that holds the key, never the key
  // itself. The expected vectors are compared whole, so the order of these pairs counts.
  return {"-c", "model_provider=\"custom\"",
          "-c", "model_providers.custom.name=\"custom\"",
          "-c", "model_providers.custom.wire_api=\"responses\"",
          "-c", "model_providers.custom.requires_openai_auth=true",
          "-c", "model_providers.custom.env_key=\"OPENAI_API_KEY\"",
          "-c", "model_providers.custom.base_url=\"" + url + "\"",
          "-c", "model_providers.custom.request_max_retries=0",
          "-c", "model_providers.custom.stream_max_retries=5"};
}

// A one-pixel PNG.
const std::string kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Gives a test its own tool, project folder, temporary folder and event log. Settings may be
// changed between runs of one runner, because they are looked up when a run starts: the review
// test sets a model after making its runner and expects it in the next command.
class CodexRunnerTest : public ::testing::Test {
 protected:
  // The instance "o1" holds a key (the tool refuses its default provider without one).
  void SetUp() override {
    qvtest::use_offline_prices();
    use_instance(oj::object());
  }

  // A runner of instance `id` (whether or not the settings hold it), waits shortened.
  std::unique_ptr<CodexAgentRunner> make_runner(StopCallback stop = {}, RunnerEventCallback on_event = {},
                                                std::vector<std::string> fallbacks = {}, std::string id = "o1") {
    // A test that brings its own callback takes over the logging: `log` then stays empty unless
    // the callback adds to it, as the first part of the stop test does with log.add.
    if (!on_event) on_event = log.callback();
    auto runner = std::make_unique<CodexAgentRunner>(project.path(), on_event, stop, nullptr, "coder", id,
                                                     std::move(fallbacks));
    runner->timings.exit_wait = 2s;
    runner->timings.kill_wait = 2s;
    runner->timings.drain_after_exit = 300ms;
    // Shortens the sleep between attempts without touching what is announced: the api_retry event
    // still says retry_in 2 for the first retry. Failure tests that go through five retries would
    // otherwise spend most of their time asleep.
    runner->timings.retry_delay_unit = 1ms;
    return runner;
  }

  // Instance "o1" with `extra`, and a key unless `extra` names one.
  void use_instance(const oj& extra) {
    // `extra` is copied because the key may have to be added. A key given by the test wins over
    // the default, which lets the environment test look for a value it knows.
    oj settings = extra;
    if (!settings.contains("api_key")) settings["api_key"] = "sk-test";
    qvtest::use_only_instance(openai_instance("o1", settings));
  }

  // The recorded arguments without the program, image paths as "<image>".
  Args recorded_args() const { return qvtest::recorded_args(agent, "--image", "<image>"); }

  // The image folders of this test's temporary folder.
  size_t image_folders() const { return qvtest::entries_named(tmp.path(), "quorvanel-codex-images-"); }

  qvtest::FakeAgent agent{"codex"};
  qvtest::TempDir project;
  qvtest::TempDir tmp;
  // Must stay below `tmp`, whose path it reads while being constructed. Since members are
  // destroyed in reverse, the variable is put back before the folder goes. Counting image folders
  // relies on this redirection, as the machine's shared temporary folder could hold those of other
  // processes.
  qvtest::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  qvtest::EventLog log;
};

TEST(CodexEndpoint, NormalisesTheBaseAddress) {
  struct Case {
    std::optional<std::string> value;
    std::string normalized;
    bool custom;
    std::string responses;
  } cases[] = {
      {std::nullopt, "", false, "https://api.openai.com/v1/responses"},
      {"  ", "", false, "https://api.openai.com/v1/responses"},
      {"https://api.openai.com", "https://api.openai.com/v1", false, "https://api.openai.com/v1/responses"},
      {"https://api.openai.com/v1/", "https://api.openai.com/v1", false, "https://api.openai.com/v1/responses"},
      {" https://gw.example// ", "https://gw.example/v1", true, "https://gw.example/v1/responses"},
      {"https://gw.example/v1", "https://gw.example/v1", true, "https://gw.example/v1/responses"},
      {"https://gw.example/openai/v1/", "https://gw.example/openai/v1", true, "https://gw.example/openai/v1/responses"},
      {"https://gw.example/v10", "https://gw.example/v10/v1", true, "https://gw.example/v10/v1/responses"},
      // A host named v1 is no path segment.
      {"http://v1", "http://v1/v1", true, "http://v1/v1/responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(normalize_codex_base_url(c.value), c.normalized);
    EXPECT_EQ(is_codex_custom_base_url(c.value), c.custom);
    EXPECT_EQ(codex_responses_url(c.value), c.responses);
  }
  // The scheme is compared without regard to case, and a plain IP address with a port is accepted
  // as a host.
  for (const char* ok : {"https://gw.example/v1", "HTTP://10.0.0.1:8080/v1"}) EXPECT_TRUE(is_safe_codex_override_url(ok)) << ok;
  // Refused are another scheme, no scheme, an empty host, and quotes, backslashes or control
  // characters anywhere. The address ends up between double quotes in a -c option, where a quote
  // would close the value early and a backslash would start an escape.
  for (const char* bad : {"ftp://gw.example/v1", "https:///v1", "gw.example/v1", "https://gw.example/\"x/v1",
                          "https://gw.example\\x/v1", "https://gw.example/\nx/v1", "https://gw\x7f/v1"})
    EXPECT_FALSE(is_safe_codex_override_url(bad)) << bad;
}

// Several samples fit more than one rule, so the order of the rules is what is tested. The 401
// that mentions api_key_required has to be taken as an endpoint problem before the general 401
// rule makes it an invalid key, and the context_length_exceeded body before its
// invalid_request_error type is looked at. A new rule belongs above the more general ones it
// overlaps.
TEST(CodexErrorClassification, FirstMatchingRuleWins) {
  struct Case {
    std::string text, type, message_start;
  } cases[] = {
      {"Codex ran out of room in the model's context window. Start a new thread.", "context_overflow", "Codex CLI 旧会话"},
      {"Input exceeds the maximum length of 1048576 characters", "context_length", "Codex CLI 单次输入超过约 1MB"},
      {"unexpected status 401 Unauthorized: responses endpoint says api_key_required", "api_error", "自定义 Codex 端点"},
      {"stream disconnected before completion: error sending request (HTTP 500)", "upstream_error",
       "Codex CLI 流式连接中断"},
      {"stream closed: response.completed never came before the end", "upstream_error", "Codex CLI 流式连接中断"},
      {"No prompt provided via stdin.", "cli_environment", "Codex CLI 未收到"},
      {"Not inside a trusted directory and --skip-git-repo-check was not specified.", "cli_environment",
       "Codex CLI 工作目录或 stdin 环境异常"},
      {"[error] Selected model is at capacity. Please try a different model.", "upstream_error", "当前 Codex 模型容量已满"},
      {"failed to connect to websocket: refused", "upstream_error", "Codex API WebSocket"},
      {"exceeded retry limit, last status: 429 Too Many Requests", "rate_limit", "Codex API 限流"},
      {"HTTP 402: billing hard limit reached", "insufficient_funds", "Codex API 余额不足"},
      {"unexpected status 401 Unauthorized", "invalid_key", "OpenAI API Key 无效"},
      {"upstream answered 503", "upstream_error", "Codex 服务暂时不可用"},
      {"server overloaded", "upstream_error", "Codex 服务暂时不可用"},
      // Status numbers count only as numbers of their own.
      {"model gpt-5-2025-04-29 failed: request id 15003", "api_error", "Codex API 错误: model gpt-5-2025"},
      {"read 4290 bytes, then 5021 more", "api_error", "Codex API 错误: "},
      {"something odd happened", "api_error", "Codex API 错误: something odd happened"},
      // A request the vendor refused, with the vendor's own message.
      {"unexpected status 400 Bad Request: {\"error\":{\"message\":\"Unsupported parameter: reasoning\"}}",
       "invalid_request", "模型 API 拒绝了请求（400）: Unsupported parameter: reasoning"},
      // The tool's own form of a 400: the vendor's body alone, indented, no status.
      {"{\n  \"error\": {\n    \"message\": \"Invalid value: 'x'.\",\n    \"type\": \"invalid_request_error\",\n"
       "    \"param\": \"input\",\n    \"code\": \"invalid_value\"\n  }\n}",
       "invalid_request", "模型 API 拒绝了请求: Invalid value: 'x'."},
      // A full context window is refused as an invalid request too, and stays what it is.
      {"{\"error\": {\"message\": \"Your input exceeds the context window of this model.\", \"type\": "
       "\"invalid_request_error\", \"code\": \"context_length_exceeded\"}}",
       "context_overflow", "Codex CLI 旧会话"},
      // No log-in and no key: nothing reached the vendor.
      {"Error: Not logged in. Run `codex login` or set CODEX_API_KEY", "invalid_key", "Codex CLI 未登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [type, message] = _classify_codex_error(c.text);
    EXPECT_EQ(type, c.type);
    // rfind from position 0 can match nowhere but at the start, which makes this a prefix test.
    // The message itself is shown on failure because the rest of it is not compared.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
  }
  const std::string long_text(300, 'z');
  // Text that no rule knows is quoted up to 120 characters: of the 300 given, 180 are dropped. The
  // sample is ASCII, so it does not tell whether bytes or code points are counted.
  EXPECT_EQ(_classify_codex_error(long_text).second, "Codex API 错误: " + std::string(120, 'z'));
}

// Compares the complete argument vector, order and repeats included. The closing "-" makes the
// tool read the prompt from standard input. A resumed thread has its id before the custom provider
// options, and with skip_permissions off it gets neither the bypass nor a --sandbox argument.
TEST_F(CodexRunnerTest, ArgumentVectorForEachCase) {
  const std::string dir = project.path().string();
  // Only the new-thread form names the folder with -C. The resume form below leaves it out, so the
  // two heads cannot be merged into one with an optional word.
  const Args new_head = {"exec", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check", "-C", dir};
  const Args resume_head = {"exec", "resume", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check"};
  const Args bypass = {CODEX_BYPASS_APPROVALS_ARG};
  // A project rendered for the tool: its MCP servers are passed (the default one here, the file
  // server, installed as npm installs it globally).
  fs::create_directories(project.path() / ".codex");
  // The file is empty, so the server options expected below cannot have been copied out of it. Its
  // presence marks the project as rendered.
  qvtest::write_file(project.path() / ".codex" / "config.toml", "");
  qvtest::TempDir prefix;
  fs::path program;
  // The result is held to the end of the test although nothing reads it. `program` is filled in by
  // this call, so the expected options can be built only afterwards.
  const auto path = qvtest::install_filesystem_mcp_server(prefix.path(), program);
  // Both values are TOML again, a string and a list with one string. The project folder is the
  // server's single argument.
  const Args mcp = {"-c", "mcp_servers.filesystem.command=\"" + program.string() + "\"", "-c",
                    "mcp_servers.filesystem.args=[\"" + dir + "\"]"};
  const oj image_block = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPngBase64}}}};
  struct Case {
    std::string name;
    oj instance;  // provider settings besides the key; null: none besides it
    std::string session;
    bool skip = true;
    oj user = "the task";
    Args expected;
  } cases[] = {
      {"new thread", nullptr, "", true, "the task", args_cat({new_head, bypass, {"-"}})},
      {"sandbox", nullptr, "", false, "the task", args_cat({new_head, {"--sandbox", "workspace-write", "-"}})},
      {"resume", nullptr, "thread-7", true, "the task", args_cat({resume_head, bypass, {"thread-7", "-"}})},
      {"resume sandboxed", nullptr, "thread-7", false, "the task", args_cat({resume_head, {"thread-7", "-"}})},
      {"model and effort", {{"model", "gpt-5-codex"}, {"reasoning_effort", "high"}}, "", true, "the task",
       args_cat({new_head, bypass, {"-m", "gpt-5-codex", "-c", "model_reasoning_effort=\"high\"", "-"}})},
      {"unknown effort left out", {{"reasoning_effort", "high\" x=\"1"}}, "", true, "the task", args_cat({new_head, bypass, {"-"}})},
      {"custom base without /v1", {{"base_url", "https://gw.example/"}}, "", true, "the task",
       args_cat({new_head, bypass, custom_args("https://gw.example/v1"), {"-"}})},
      {"custom base with /v1, resumed", {{"base_url", "https://gw.example/v1"}, {"model", "m"}}, "t-1", true, "the task",
       args_cat({resume_head, bypass, {"-m", "m", "t-1"}, custom_args("https://gw.example/v1"), {"-"}})},
      {"the default base", {{"base_url", "https://api.openai.com"}}, "", true, "the task", args_cat({new_head, bypass, {"-"}})},
      {"image with $imagegen", nullptr, "", true, oj::array({"Draw it. $ImageGen", image_block}),
       args_cat({new_head, bypass, {"--enable", "image_generation", "--image", "<image>", "-"}})},
      {"image without $imagegen", nullptr, "", true, oj::array({"Look at it.", image_block}),
       args_cat({new_head, bypass, {"--image", "<image>", "-"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null instance turns into an empty object here, and use_instance then adds the key. Null
    // and empty settings thus mean the same in the table.
    use_instance(c.instance.is_null() ? oj::object() : c.instance);
    agent.set_scenario({{"steps", {out_step(agent_message("done"))}}});
    auto runner = make_runner();
    if (!c.session.empty()) runner->set_session_id(c.session);
    RunOptions options;
    options.skip_permissions = c.skip;
    EXPECT_EQ(runner->run_content("", c.user, options), "done");
    // The project's MCP servers come as options before the prompt.
    Args expected = c.expected;
    // end() - 1 points at the final "-", so the server options land just before it: {...,
    // "thread-7", "-"} becomes {..., "thread-7", "-c", ..., "-"}. Appending them would put them
    // behind the prompt argument.
    expected.insert(expected.end() - 1, mcp.begin(), mcp.end());
    EXPECT_EQ(recorded_args(), expected);
    oj record = agent.record();
    // Holds for the two image cases alone. Whether the file existed is taken from the tool's
    // record, made while it ran, because the copy is gone by the time run_content returns.
    if (record.contains("images")) {
      const std::string path = record["images"][0]["path"];
      EXPECT_EQ(fs::path(path).extension(), ".png");
      EXPECT_TRUE(record["images"][0]["exists"].get<bool>());
      EXPECT_NE(record["stdin"].get<std::string>().find("[图片 1 已作为 Codex --image 输入附加]"), std::string::npos);
    }
  }
}

TEST_F(CodexRunnerTest, ThePromptGoesToStandardInput) {
  agent.set_scenario({{"steps", {out_step(agent_message("ok"))}}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run("系统提示", "用户消息 ✓"), "ok");
  // The system and the user text are joined by one blank line, and characters outside ASCII arrive
  // unchanged.
  EXPECT_EQ(agent.record()["stdin"], "系统提示\n\n用户消息 ✓");
  // A prompt given as such is sent unchanged, instead of the two.
  runner->run_content("ignored", "ignored too", {}, "the whole prompt");
  EXPECT_EQ(agent.record()["stdin"], "the whole prompt");
  // Text items, text blocks and the text form of other items, one per line; other blocks give nothing.
  runner->run_content(oj::array({"a", {{"type", "text"}, {"text", "b"}}, {{"type", "tool_use"}}, 7}), "");
  // The list is passed in the first argument with an empty second one. Item conversion therefore
  // applies to the system part too, and an empty part leaves no blank line at the end. The
  // tool_use block has no text and adds no line of its own.
  EXPECT_EQ(agent.record()["stdin"], "a\nb\n7");
}

// Each of these characters takes three bytes in UTF-8, so the accepted input is 3145728 bytes long
// for a limit of 1048576 characters. A limit applied to the byte length would refuse it, and the
// first run would throw.
TEST_F(CodexRunnerTest, TheKnownInputLimitCountsCodePoints) {
  agent.set_scenario({{"steps", {out_step(agent_message("ok"))}}});
  auto runner = make_runner();
  std::string at_limit;
  for (size_t i = 0; i < CODEX_CLI_KNOWN_MAX_INPUT_CHARS; ++i) at_limit += "中";
  EXPECT_EQ(runner->run("", at_limit), "ok");
  // Shows that the whole text arrived. It is far larger than a pipe holds at once, so a writer
  // that stopped after one partial write would be noticed here.
  EXPECT_EQ(agent.record()["stdin"].get<std::string>().size(), at_limit.size());

  // The accepted run above left a record. Without removing it, the last check could not tell an
  // old start from a new one.
  fs::remove(agent.record_path());
  try {
    runner->run("", at_limit + "x");
    FAIL() << "expected context_length";
  } catch (const CodexAPIError& e) {
    EXPECT_EQ(e.error_type, "context_length");
    EXPECT_EQ(e.message(), "Codex CLI 单次输入超过约 1MB，请减少附件、日志或历史上下文后重试。");
    EXPECT_EQ(e.detail, "Codex CLI turn/start payload length 1048577 exceeds known limit 1048576 characters.");
  }
  EXPECT_FALSE(agent.record().is_object()) << "no process started";
}

TEST_F(CodexRunnerTest, AnEmptyPromptOrAMissingToolFailsBeforeAnythingStarts) {
  auto runner = make_runner();
  // Blank text counts as empty: a space and a line break together still make no prompt.
  EXPECT_THROW(runner->run(" ", "\n"), InvalidInputError);
  {
    // PATH and HOME are both redirected, so that a codex installed on the machine is found neither
    // through the search path nor below the home folder. The braces end the redirection before the
    // checks that follow.
    qvtest::EnvGuard path("PATH", (agent.dir() / "empty-bin").string());
    qvtest::EnvGuard home("HOME", (agent.dir() / "no-home").string());
    try {
      runner->run("", "task");
      FAIL() << "expected CLINotFoundError";
    } catch (const CLINotFoundError& e) {
      EXPECT_STREQ(e.what(), "Codex CLI not found. Please install it first:\n  npm install -g @openai/codex");
    }
  }
  EXPECT_FALSE(agent.record().is_object());
  // Not even agent_start was sent. Listeners hear nothing of a run that fails this early and learn
  // of it from the exception alone.
  EXPECT_TRUE(log.events().empty());
}

TEST_F(CodexRunnerTest, EventsOfTextCommandMcpFileChangeAndFileReadItems) {
  use_instance({{"model", "gpt-5-codex"}});
  const oj command = {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls -la"}, {"status", "in_progress"}};
  // The completion is a copy of the start with the outcome added, so both lines carry item_1. That
  // id is what the runner pairs them by.
  oj command_done = command;
  command_done["aggregated_output"] = "a\nb";
  command_done["exit_code"] = 0;
  command_done["status"] = "completed";
  const oj mcp = {{"id", "item_2"}, {"type", "mcp_tool_call"}, {"server", "github"}, {"tool", "create_issue"},
                  {"arguments", {{"title", "x"}}}, {"status", "in_progress"}};
  oj mcp_done = mcp;
  mcp_done["result"] = {{"content", oj::array({{{"type", "text"}, {"text", "#12"}}})}};
  mcp_done["status"] = "completed";
  const oj change = {{"id", "item_3"}, {"type", "file_change"},
                     {"changes", oj::array({{{"path", "a.txt"}, {"kind", "add"}}, {{"path", "b.txt"}}})},
                     {"status", "in_progress"}};
  // A file change completes without any output of its own. Its result is the list of changes
  // again, and a change without a kind is shown as "change", as for b.txt.
  oj change_done = change;
  change_done["status"] = "completed";
  const oj read = {{"id", "item_4"}, {"type", "file_read"}, {"path", "src/main.cpp"}, {"content", "int main"}};
  // Two lines here leave no event: turn.started and the reasoning item. The file read has no start
  // line, yet its completion must give both a tool_call and a tool_result, so that listeners see a
  // pair as for the other tools.
  agent.set_scenario({{"steps", oj::array({out_step(thread_started("thread-1")), out_step({{"type", "turn.started"}}),
                                           out_step(agent_message("我会先读代码。")),
                                           out_step(item_line("item.started", command)),
                                           out_step(item_line("item.completed", command_done)),
                                           out_step(item_line("item.started", mcp)),
                                           out_step(item_line("item.completed", mcp_done)),
                                           out_step(item_line("item.started", change)),
                                           out_step(item_line("item.completed", change_done)),
                                           out_step(item_line("item.completed", read)),
                                           out_step(item_line("item.completed", {{"type", "reasoning"}, {"text", "hmm"}})),
                                           out_step(agent_message("然后给出方案。")),
                                           out_step(turn_completed(1000, 200, 50, 10))})}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run("", "task"), "我会先读代码。\n\n然后给出方案。");
  EXPECT_EQ(runner->session_id(), "thread-1");
  // The checks below address events by their position in this list: 2 and 3 are the command, 4 and
  // 5 the MCP call, 6 and 7 the file change, 8 and 9 the read, 11 the usage, 12 the statistics. An
  // event added or removed in the runner shifts them.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "agent_text", "tool_call", "tool_result", "tool_call",
                                                   "tool_result", "tool_call", "tool_result", "tool_call", "tool_result",
                                                   "agent_text", "agent_usage", "agent_stats", "result"}));
  auto events = log.events();
  for (const auto& e : events) EXPECT_EQ(e.source, "codex_runner");
  EXPECT_EQ(events[0].data, (oj{{"agent_type", "coder"}, {"model", "gpt-5-codex"}, {"provider", "codex"}}));
  EXPECT_EQ(events[1].data["text"], "我会先读代码。");
  // The blank line between two messages travels at the head of the later event's text. A listener
  // that simply appends the agent_text pieces gets the same text as run() returns.
  EXPECT_EQ(events[10].data["text"], "\n\n然后给出方案。");

  // The command run, normalised, with the tool's item id (which pairs its result).
  EXPECT_EQ(events[2].data, (oj{{"id", "item_1"}, {"provider", "codex"}, {"kind", "shell"}, {"display_name", "Bash"},
                                {"raw_name", "command_execution"}, {"input_summary", "命令: ls -la"}, {"name", "Bash"},
                                {"input", {{"command", "ls -la"}}}, {"tool_use_id", "item_1"}}));
  // The item said "completed" with exit code 0, and the event says "success".
  EXPECT_EQ(events[3].data, (oj{{"id", "item_1"}, {"provider", "codex"}, {"status", "success"}, {"result", "a\nb"},
                                {"tool_use_id", "item_1"}}));
  // The MCP call and its result, by the item's id.
  EXPECT_EQ(events[4].data, (oj{{"name", "mcp__github__create_issue"}, {"raw_name", "mcp__github__create_issue"},
                                {"kind", "mcp"}, {"display_name", "create_issue"}, {"input", {{"title", "x"}}},
                                {"input_summary", "{\"title\": \"x\"}"}, {"tool_use_id", "item_2"},
                                {"status", "in_progress"}}));
  // A result that is an object is passed on as JSON text. A result that already is a string stays
  // as it is, as the lone call in the cancelled-call test shows.
  EXPECT_EQ(events[5].data, (oj{{"tool_use_id", "item_2"},
                                {"result", "{\"content\": [{\"type\": \"text\", \"text\": \"#12\"}]}"},
                                {"status", "success"}}));
  // The file change.
  EXPECT_EQ(events[6].data["display_name"], "FileChange");
  EXPECT_EQ(events[6].data["input_summary"], "add: a.txt\nchange: b.txt");
  // Here the item's own "completed" is kept and not turned into "success" as for commands and MCP
  // calls. Code that reads the status has to accept both words.
  EXPECT_EQ(events[7].data, (oj{{"tool_use_id", "item_3"}, {"result", "add: a.txt\nchange: b.txt"}, {"status", "completed"}}));
  // The file read carries its content.
  EXPECT_EQ(events[8].data["kind"], "read");
  EXPECT_EQ(events[8].data["input"], (oj{{"file_path", "src/main.cpp"}}));
  EXPECT_EQ(events[8].data["result"], "int main");
  EXPECT_EQ(events[9].data["result"], "int main");

  // The turn's list has every call with its outcome; the session list the command run and the read.
  oj turn = runner->_interactive_turn_tool_calls();
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_EQ(turn[0]["status"], "success");
  EXPECT_EQ(turn[0]["result"], "a\nb");
  EXPECT_EQ(turn[1]["status"], "success");
  EXPECT_EQ(turn[2]["status"], "completed");
  EXPECT_EQ(turn[2]["result"], "add: a.txt\nchange: b.txt");
  oj session = runner->_interactive_session_tool_calls();
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[0]["raw_name"], "command_execution");
  EXPECT_EQ(session[1]["raw_name"], "file_read");
  EXPECT_EQ(runner->_interactive_turn_text(), "我会先读代码。\n\n然后给出方案。");

  // Usage: the cached input split off, reasoning apart.
  const oj& usage = events[11].data;
  // 1000 input tokens less the 200 cached ones. The two counts are priced apart, so leaving the
  // cached tokens in both would charge them twice.
  EXPECT_EQ(usage["input_tokens"], 800);
  EXPECT_EQ(usage["cache_read_tokens"], 200);
  EXPECT_EQ(usage["output_tokens"], 50);
  EXPECT_EQ(usage["reasoning_output_tokens"], 10);
  // The cost is given in agent_stats and stays 0 here, so a listener that adds up both events does
  // not count it twice.
  EXPECT_EQ(usage["cost_usd"], 0);
  EXPECT_EQ(usage["model"], "gpt-5-codex");
  EXPECT_EQ(usage["session_id"], "thread-1");
  const oj& stats = events[12].data;
  // The order of the keys is compared as well as their names. It is not alphabetical, which works
  // because the JSON type keeps the order of insertion.
  const std::vector<std::string> stats_keys = {
      "input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens", "reasoning_output_tokens",
      "tokens_used", "cost_usd", "cost_breakdown", "currency", "exchange_rate", "duration_ms", "num_turns",
      "session_id", "model", "provider", "agent_type"};
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, stats_keys);
  // 800 input, 200 cache read and 50 output tokens. The 10 reasoning tokens are left out, as they
  // are already part of the output count.
  EXPECT_EQ(stats["tokens_used"], 1050);
  EXPECT_EQ(stats["num_turns"], 1);
  // Exact equality of doubles is fine here, since the expectation comes from the same function
  // with the same counts: uncached input, output, then cache read.
  EXPECT_EQ(stats["cost_usd"].get<double>(), calculate_cost("gpt-5-codex", 800, 50, 200));
  EXPECT_EQ(runner->cost_usd(), stats["cost_usd"].get<double>());
  EXPECT_EQ(runner->tokens_used(), 1050);
  EXPECT_EQ(events[13].data, (oj{{"text", "我会先读代码。\n\n然后给出方案。"}, {"model", "gpt-5-codex"},
                                 {"provider", "codex"}, {"agent_type", "coder"}}));
  EXPECT_EQ(events[13].session_id, "thread-1");
}

// The subtraction must not go below zero: 100 input with 150 cached gives 0 and 150, not -50. In
// the last case 8442834 less 7505792 leaves 937042. A turn with nothing but reasoning tokens
// counts as no usage at all, so it sends no agent_usage and adds no turn.
TEST_F(CodexRunnerTest, UsageSplits) {
  struct Case {
    std::string name;
    oj line;
    oj expected;  // input, cache read, output, reasoning of agent_usage; null: none
  } cases[] = {
      {"cached above input", turn_completed(100, 150, 5), oj::array({0, 150, 5, 0})},
      {"reasoning only", turn_completed(0, 0, 0, 40), nullptr},
      {"openai split", turn_completed(8442834, 7505792, 27833, 11207), oj::array({937042, 7505792, 27833, 11207})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario({{"steps", {out_step(agent_message("ok")), out_step(c.line)}}});
    qvtest::EventLog events;
    auto runner = make_runner({}, events.callback());
    runner->run("", "task");
    auto usage = events.of_type("agent_usage");
    const oj stats = events.of_type("agent_stats").at(0).data;
    // agent_stats is sent even without usage, which is why it can be read above before the two
    // kinds of cases part.
    if (c.expected.is_null()) {
      EXPECT_TRUE(usage.empty());
      EXPECT_EQ(stats["num_turns"], 0);
      EXPECT_EQ(runner->tokens_used(), 0);
      continue;
    }
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].data["input_tokens"], c.expected[0]);
    EXPECT_EQ(usage[0].data["cache_read_tokens"], c.expected[1]);
    EXPECT_EQ(usage[0].data["output_tokens"], c.expected[2]);
    EXPECT_EQ(usage[0].data["reasoning_output_tokens"], c.expected[3]);
    // The total has three parts and leaves reasoning out: 937042 + 7505792 + 27833 = 8470667 in
    // the last case, not 11207 more.
    EXPECT_EQ(runner->tokens_used(), c.expected[0].get<int64_t>() + c.expected[1].get<int64_t>() +
                                         c.expected[2].get<int64_t>());
  }
}

// The same notice comes as plain text or as a JSON error line, with or without a counter and with
// a stray blank in "3/ 5". Each one has to become an api_retry event while the run goes on,
// because the tool itself sends the request again.
TEST_F(CodexRunnerTest, ReconnectNoticesAreRetriesOfTheToolItself) {
  agent.set_scenario({{"steps", oj::array({
      out_step("[error] Reconnecting... 1/5 (stream disconnected before completion: connection reset)"),
      out_step({{"type", "error"}, {"message", "Reconnecting... 3/ 5 (transport error: tls)"}}),
      out_step("Reconnecting (network error)"),
      out_step({{"type", "error"}, {"message", "Reconnecting... 2/5 (unexpected status 503 Service Unavailable: busy)"}}),
      out_step(agent_message("back")),
  })}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run("", "task"), "back");
  auto retries = log.of_type("api_retry");
  ASSERT_EQ(retries.size(), 4u);
  // A request the vendor failed, which the tool sends again: its status.
  EXPECT_EQ(retries[3].data["error_type"], "upstream_error");
  // The status is taken from the reason in parentheses and turns the notice from a broken stream
  // into a failed request. The attempt number still comes from the "2/5".
  EXPECT_EQ(retries[3].data["error_status"], 503);
  EXPECT_EQ(retries[3].data["attempt"], 2);
  EXPECT_EQ(retries[3].data["message"], "Codex 服务请求失败，CLI 正在自动重试");
  // The whole object is compared, so a notice without an HTTP status must have no error_status
  // key, not one set to 0 or null. retry_in is 0 because the runner does not wait here.
  EXPECT_EQ(retries[0].data, (oj{{"error_type", "network_stream"}, {"message", "Codex CLI 流式连接中断，CLI 正在自动重连"},
                                 {"attempt", 1}, {"max_retries", 5}, {"retry_in", 0},
                                 {"detail", "[error] Reconnecting... 1/5 (stream disconnected before completion: connection reset)"}}));
  EXPECT_EQ(retries[1].data["attempt"], 3);
  EXPECT_EQ(retries[1].data["max_retries"], 5);
  // This notice carries no counter, so the first of five tries is assumed.
  EXPECT_EQ(retries[2].data["attempt"], 1);
  EXPECT_EQ(retries[2].data["max_retries"], 5);
  EXPECT_TRUE(log.of_type("error").empty());
  // A line that only says it reconnects is the tool's own text; the tool's wait for a vendor it
  // cannot reach names no broken stream and counts no try: no notice (the run ends with it).
  for (const char* line : {"Reconnecting to the MCP server", "Reconnecting... waiting for network",
                           "Reconnecting... waiting for network (Connection failed: error sending request)"})
    EXPECT_FALSE(_parse_codex_reconnect_notice(line).has_value()) << line;
}

// One scenario serves all attempts of a case, so a failure of a retried type happens six times,
// the first try and five retries. The other types must end the run at the first failure, since
// trying again with the same instance cannot help.
TEST_F(CodexRunnerTest, ModelFailuresEndTheRunWithTheirType) {
  struct Case {
    std::string name;
    oj scenario;
    std::string type, detail;
  } cases[] = {
      {"[error] line",
       {{"steps", {out_step("[error] Selected model is at capacity. Please try a different model.")}}},
       "upstream_error", "[error] Selected model is at capacity. Please try a different model."},
      {"turn.failed with an error object",
       {{"steps", {out_step({{"type", "turn.failed"}, {"error", {{"message", "status 429 Too Many Requests"}}}})}}},
       "rate_limit", "status 429 Too Many Requests"},
      // What no rule knows is an API error of the tool's (retried).
      {"turn.failed without text", {{"steps", {out_step({{"type", "turn.failed"}})}}}, "api_error",
       "{\"type\": \"turn.failed\"}"},
      {"error line", {{"steps", {out_step({{"type", "error"}, {"message", "unexpected status 401 Unauthorized"}})}}},
       "invalid_key", "unexpected status 401 Unauthorized"},
      {"exit with error output",
       {{"steps", {{{"err", "Error: stream disconnected before completion"}}}}, {"exit_code", 1}}, "upstream_error",
       "Error: stream disconnected before completion"},
      // The tool's reconnect notices are not the failure: the error after them is.
      {"exit after reconnect notices",
       {{"steps", {{{"err", "Reconnecting... waiting for network"}}, {{"err", "Error: stream disconnected before completion"}},
                   {{"err", "[error] Reconnecting... 2/5 (stream disconnected before completion)"}}}},
        {"exit_code", 1}},
       "upstream_error", "Error: stream disconnected before completion"},
      // Offline: the tool waits for the network without end; its first wait line ends the run.
      {"vendor unreachable", {{"steps", {{{"offline", {{"interval_ms", 50}}}}}}}, "api_error",
       "Reconnecting... waiting for network (Connection failed: error sending request)"},
      {"exit without error output", {{"steps", oj::array()}, {"exit_code", 3}}, "api_error",
       "Codex CLI exited with code 3"},
      {"killed, nobody asked", {{"steps", {out_step(agent_message("partial")), {{"signal", "KILL"}}}}}, "api_error",
       "Codex CLI exited with code -9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario(c.scenario);
    qvtest::EventLog events;
    // An instance of its own each: six upstream failures open an instance's breaker.
    qvtest::use_only_instance(openai_instance("f-" + c.name, {{"api_key", "sk-test"}}));
    auto runner = make_runner({}, events.callback(), {}, "f-" + c.name);
    // The retried types get five retries on the one instance.
    const bool retried = c.type == "api_error" || c.type == "rate_limit" || c.type == "upstream_error";
    try {
      runner->run("", "task");
      ADD_FAILURE() << "expected CodexAPIError";
    } catch (const CodexAPIError& e) {
      EXPECT_EQ(e.error_type, c.type);
      // The detail keeps the tool's own words, where the message is the classified text. A failure
      // line without any text gives its whole JSON, an exit without error output gives the exit
      // code, and death by a signal gives its negative number, so KILL (9) appears as -9.
      EXPECT_EQ(e.detail, c.detail);
      EXPECT_EQ(e.retried, retried ? 5 : 0);
      auto errors = events.of_type("error");
      ASSERT_EQ(errors.size(), retried ? 6u : 1u);
      // Each retried attempt's failure is marked; only the last one ends the run.
      for (size_t i = 0; i < errors.size(); ++i) {
        oj want{{"error_type", c.type}, {"message", e.message()}, {"detail", c.detail}};
        // With six errors, indexes 0 to 4 are marked and 5 is not; with a single error none is.
        // The last one must lack the key altogether, as the objects are compared whole.
        if (i + 1 < errors.size()) want["will_retry"] = true;
        EXPECT_EQ(errors[i].data, want) << i;
      }
      EXPECT_EQ(events.of_type("api_retry").size(), retried ? 5u : 0u);
    }
    EXPECT_TRUE(events.of_type("result").empty());
    EXPECT_FALSE(runner->is_process_alive());
  }
  // The "[error]" line is no reply text.
  agent.set_scenario({{"steps", {out_step("[error] model is at capacity")}}});
  qvtest::EventLog events;
  auto runner = make_runner({}, events.callback());
  EXPECT_THROW(runner->run("", "task"), CLIAPIError);
  // Plain lines normally count as reply text, as "plain words" in the stop test shows. A line that
  // starts with the error mark must be sorted out before that.
  EXPECT_TRUE(events.of_type("agent_text").empty());
}

// The tool exits with success here, so the exit code does not reveal the failure. What does is a
// turn that reports usage, 296118 input tokens, but brought neither text nor a tool call.
TEST_F(CodexRunnerTest, AnEmptyTurnFailsAfterItsStatistics) {
  agent.set_scenario({{"steps", {out_step(thread_started("thread-1")), out_step({{"type", "turn.started"}}),
                                 out_step(turn_completed(296118, 0, 0))}}});
  auto runner = make_runner();
  try {
    runner->run("", "task");
    FAIL() << "expected empty_output";
  } catch (const CodexAPIError& e) {
    EXPECT_EQ(e.error_type, "empty_output");
    EXPECT_EQ(e.detail,
              "Codex CLI exited successfully but emitted no agent_message/tool output. "
              "events=[thread.started, item.completed, turn.started, turn.completed], input_tokens=296118, "
              "cache_read_tokens=0, output_tokens=0");
  }
  EXPECT_EQ(runner->session_id(), "thread-1");
  // Usage and statistics come before the error, so the tokens spent are reported although the run
  // fails. The single agent_start shows that empty_output is not retried.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "agent_usage", "agent_stats", "error"}));
  const oj error = log.of_type("error")[0].data;
  EXPECT_EQ(error["error_type"], "empty_output");
  EXPECT_NE(error["message"].get<std::string>().find("没有返回可展示内容"), std::string::npos);

  // The tool calls of an earlier run on the same runner do not make a later empty one a success.
  const oj command = {{"id", "c"}, {"type", "command_execution"}, {"command", "true"}};
  agent.set_scenario({{"steps", {out_step(item_line("item.started", command)), out_step(turn_completed(10, 0, 1))}}});
  // A command that was started but never reported as completed is already enough to make an empty
  // answer a success.
  EXPECT_EQ(runner->run("", "task"), "");
  agent.set_scenario({{"steps", {out_step(turn_completed(10, 0, 1))}}});
  // Needs the same runner as above. The calls it collected in the previous run have to be cleared
  // when a run starts, or this empty turn would pass because of the old command.
  EXPECT_THROW(runner->run("", "again"), CodexAPIError);
  // No usage at all: an empty answer, no failure.
  agent.set_scenario({{"steps", oj::array()}});
  EXPECT_EQ(runner->run("", "task"), "");
}

TEST_F(CodexRunnerTest, AStopRequestReturnsTheTextSoFar) {
  // Killed after the caller asked to stop: the text so far, no error.
  std::atomic<bool> stop{false};
  // The 200 ms leave time for the text to reach the callback, which sets the flag, before the tool
  // dies. Without the flag the same death is an api_error, as in the killed case of the failure
  // test.
  agent.set_scenario({{"steps", {out_step(agent_message("partial")), {{"sleep_ms", 200}}, {{"signal", "KILL"}}}}});
  auto runner = make_runner([&] { return stop.load(); }, [&](const RunnerEvent& e) {
    log.add(e);
    if (e.type == "agent_text") stop = true;
  });
  EXPECT_EQ(runner->run("", "task"), "partial");
  EXPECT_TRUE(log.of_type("error").empty());
  // A stopped run leaves neither an error nor statistics behind, so listeners cannot count on
  // agent_stats to mark the end of a run.
  EXPECT_TRUE(log.of_type("agent_stats").empty());

  // A stop asked while lines come: the tool gets SIGTERM at the next line; one that ignores it
  // is killed once the exit wait is over.
  agent.set_scenario({{"steps", {{{"ignore_sigterm", true}}, out_step("plain words"),
                                 {{"repeat", 100000}, {"steps", {out_step(agent_message("more"))}}}, {{"hang", true}}}}});
  stop = false;
  auto started = std::chrono::steady_clock::now();
  // Despite its name this counts calls of the stop callback: the first three answer no, the fourth
  // and later ones yes. The expected text without any "more" depends on how often the runner asks,
  // so an additional query in the runner can change the result.
  std::atomic<int> lines{0};
  auto runner2 = make_runner([&] { return ++lines > 3; });
  EXPECT_EQ(runner2->run("", "task"), "plain words");
  // The bound has to leave room for the two shortened waits, 2 s for the exit after SIGTERM and 2
  // s after the kill. It still lies far below what 100000 lines and a hang would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const int pid = agent.record()["pid"];
  EXPECT_TRUE(qvtest::process_gone_within(pid, 2s));
  // The process itself being gone is not enough, as helpers in its group could live on. The group
  // number equals the pid because the tool leads its own group.
  EXPECT_TRUE(qvtest::live_group_members(pid).empty());

  // A stop asked while the tool prints nothing (it thinks, or hangs) is seen all the same; a
  // run the stop never reached is ended after 10 s here.
  agent.set_scenario({{"steps", {out_step(agent_message("thinking")), {{"hang", true}}}}});
  stop = false;
  auto runner3 = make_runner([&] { return stop.load(); }, [&](const RunnerEvent& e) {
    if (e.type == "agent_text") stop = true;
  });
  std::atomic<bool> ended{false};
  // Turns a hang into a failed check: 1000 rounds of 10 ms, then the tree is killed so that run()
  // can return. It uses runner3 and `ended` by reference, so it must be joined before either goes
  // out of scope.
  std::thread rescue([&] {
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    if (!ended) runner3->_kill_process_tree();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner3->run("", "task"), "thinking");
  // Set before the join, or the thread would use up its 10 s and then kill a run that is already
  // over.
  ended = true;
  rescue.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the stop reached the silent tool";
  const int silent = agent.record()["pid"];
  EXPECT_TRUE(qvtest::process_gone_within(silent, 2s));
}

TEST_F(CodexRunnerTest, AnMcpCallCancelledByTheToolIsExplained) {
  const oj call = {{"id", "m1"}, {"type", "mcp_tool_call"}, {"server", "fs"}, {"tool", "write"}};
  oj done = call;
  // An item may carry an error object in place of a result. Its message is kept at the end of the
  // explanation, so the tool's original words are not lost.
  done["error"] = {{"message", "user cancelled MCP tool call"}};
  // A completion without a start adds a whole entry.
  const oj lone = {{"id", "m2"}, {"type", "mcp_tool_call"}, {"tool", "lookup"}, {"result", "found"}};
  agent.set_scenario({{"steps", {out_step(item_line("item.started", call)), out_step(item_line("item.completed", done)),
                                 out_step(item_line("item.completed", lone)), out_step(agent_message("ok"))}}});
  auto runner = make_runner();
  runner->run("", "task");
  auto results = log.of_type("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].data["status"], "error");
  EXPECT_EQ(results[0].data["result"],
            "MCP 工具调用被 Codex CLI 自动取消：通常是非交互审批没有通过，不代表检测到你手动取消。原始错误: user cancelled "
            "MCP tool call");
  oj turn = runner->_interactive_turn_tool_calls();
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["status"], "error");
  // Without a server name the tool's plain name is used, not the mcp__server__tool form. A text
  // result without an error counts as success.
  EXPECT_EQ(turn[1]["name"], "lookup");
  EXPECT_EQ(turn[1]["result"], "found");
  EXPECT_EQ(turn[1]["status"], "success");
  // The lone completion gives a tool_result but no tool_call, unlike a file read, which gives
  // both. Listeners may therefore meet a result whose call they never saw.
  EXPECT_EQ(log.of_type("tool_call").size(), 1u);
}

// A block may name its image by data, by "path" or by "file_path", and a relative path is taken
// from the project. What cannot be used leaves a note in the prompt in its place, and the run goes
// on with the other images.
TEST_F(CodexRunnerTest, ImageBlocksAreUsedOnlyFromTheProjectAndTheImageCache) {
  const std::string png = *base64_decode(kPngBase64);
  qvtest::write_file(project / "shot.png", png);
  fs::create_directories(image_cache_service::cache_dir());
  // The five extra bytes make this file longer than the other images, so the size in the tool's
  // record proves that the cached file was passed.
  qvtest::write_file(image_cache_service::cache_dir() / "0123.png", png + "cache");
  qvtest::TempDir outside;
  qvtest::write_file(outside / "secret.png", "not for the vendor");
  // The link lies in the project but its target does not. It has to be refused, so the check must
  // be made on the resolved path and not on the name. The folder created below, named like a
  // picture, covers entries that are no regular file.
  fs::create_symlink(outside / "secret.png", project / "link.png");
  fs::create_directories(project / "folder.png");
  const oj content = oj::array({
      "look",
      {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", kPngBase64}}}},
      {{"type", "image"}, {"path", "/etc/passwd"}},
      {{"type", "image"}, {"path", (project / "shot.png").string()}},
      {{"type", "image"}, {"file_path", "link.png"}},
      {{"type", "image"}, {"file_path", (image_cache_service::cache_dir() / "0123.png").string()}},
      {{"type", "image"}, {"path", "folder.png"}},
      {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "%%% not base64"}}}},
  });
  agent.set_scenario({{"steps", {out_step(agent_message("seen"))}}});
  auto runner = make_runner();
  EXPECT_EQ(runner->run_content("", content), "seen");
  oj record = agent.record();
  // The numbers count the images passed, not the blocks: of seven blocks the first, third and
  // fifth become 1, 2 and 3. This keeps the numbers in the text in step with the --image
  // arguments.
  EXPECT_EQ(record["stdin"],
            "look\n[图片 1 已作为 Codex --image 输入附加]\n[图片无法读取]\n[图片 2 已作为 Codex --image 输入附加]\n"
            "[图片无法读取]\n[图片 3 已作为 Codex --image 输入附加]\n[图片无法读取]\n[图片无法读取]");
  const oj& images = record["images"];
  ASSERT_EQ(images.size(), 3u);
  // The extension follows the declared media type, here image/jpeg, and not the bytes of the
  // image.
  EXPECT_EQ(fs::path(images[0]["path"].get<std::string>()).filename(), "quorvanel-input-1.jpg");
  EXPECT_EQ(images[0]["size"], png.size());
  // A project file is handed over by its resolved path and is not copied to the temporary folder.
  // The clean-up of that folder therefore cannot touch it.
  EXPECT_EQ(images[1]["path"], fs::canonical(project / "shot.png").string());
  EXPECT_EQ(images[2]["size"], png.size() + 5);
  for (const auto& image : images) EXPECT_TRUE(image["exists"].get<bool>());
  // The run's image folder went with the run.
  EXPECT_FALSE(fs::exists(images[0]["path"].get<std::string>()));
  EXPECT_EQ(image_folders(), 0u);
  EXPECT_TRUE(fs::exists(project / "shot.png")) << "the user's own files stay";
}

// In the second case the text alone is exactly at the limit and would pass. The line that stands
// for the image takes it over, so the image has been handled by the time the length is refused,
// and the folder must go although no tool was started.
TEST_F(CodexRunnerTest, TheImageFolderGoesOnEveryWayOut) {
  const oj image = {{"type", "image"}, {"source", {{"type", "base64"}, {"data", kPngBase64}}}};
  struct Case {
    std::string name;
    oj scenario;
    oj user;
  } cases[] = {
      {"failure", {{"steps", {out_step("[error] overloaded")}}}, oj::array({"task", image})},
      {"input too long", {{"steps", oj::array()}}, oj::array({std::string(CODEX_CLI_KNOWN_MAX_INPUT_CHARS, 'x'), image})},
      {"killed", {{"steps", {{{"signal", "KILL"}}}}}, oj::array({"task", image})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario(c.scenario);
    // Separate ids keep the failed attempts of one case from opening the breaker of the next,
    // which would then end without reaching the path under test.
    auto runner = make_runner({}, {}, {}, "i-" + c.name);
    EXPECT_THROW(runner->run_content("", c.user), CLIAPIError);
    EXPECT_EQ(image_folders(), 0u);
  }
}

// About 10 MB of error output come before the answer. A runner that read the error stream only
// after the answer would leave the tool blocked on a full pipe, and both would wait for each
// other.
TEST_F(CodexRunnerTest, ALargeErrorOutputNeitherBlocksNorGrowsWithoutBound) {
  const std::string kilobyte(1023, 'e');
  agent.set_scenario({{"steps", {{{"err", "FIRST LINE"}}, {{"repeat", 10240}, {"steps", {{{"err", kilobyte}}}}},
                                 {{"err", "LAST LINE"}}, out_step(agent_message("fine"))}}});
  auto runner = make_runner();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->run("", "task"), "fine");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  agent.set_scenario({{"steps", {{{"err", "FIRST LINE"}}, {{"repeat", 10240}, {"steps", {{{"err", kilobyte}}}}},
                                 {{"err", "LAST LINE"}}}},
                      {"exit_code", 2}});
  try {
    runner->run("", "task");
    FAIL() << "expected CodexAPIError";
  } catch (const CodexAPIError& e) {
    // The beginning and the end are kept, with a note between them that tells how much was cut.
    // The size check allows for two kept parts and 100 bytes for that note.
    EXPECT_EQ(e.detail.rfind("FIRST LINE", 0), 0u);
    EXPECT_NE(e.detail.find("LAST LINE"), std::string::npos);
    EXPECT_NE(e.detail.find("字节]"), std::string::npos);
    EXPECT_LE(e.detail.size(), 2 * CODEX_STDERR_KEEP_BYTES + 100);
  }
}

TEST_F(CodexRunnerTest, ChildEnvironmentAndWorkspace) {
  qvtest::EnvGuard claudecode("CLAUDECODE", "1");
  // Removed from the test's own environment, so the key found in the child can have come from
  // nowhere but the instance's settings.
  qvtest::EnvGuard key_var("OPENAI_API_KEY", std::nullopt);
  qvtest::register_tool_project(project.path());
  trace_context::current().trace_id = qvtest::kToolTraceId;
  const std::string key = "sk-proj-0123456789abcdef";
  use_instance({{"api_key", key}, {"base_url", "https://gw.example"}});
  agent.set_scenario({{"steps", {out_step(agent_message("ok"))}}});
  auto runner = make_runner();
  runner->set_window_id(qvtest::kToolWindowId);
  runner->run("", "task");
  oj record = agent.record();
  const oj& env = record["env"];
  qvtest::expect_tool_ids(env);
  EXPECT_EQ(env["OPENAI_API_KEY"], key);
  // The custom address reaches the tool through the -c options and not through this variable.
  EXPECT_FALSE(env.contains("OPENAI_BASE_URL"));
  EXPECT_EQ(record["cwd"], fs::canonical(project.path()).string());
  // Just the three standard streams: no other descriptor of the parent leaked into the tool. An
  // inherited pipe end would keep that pipe open for as long as the tool or its helpers live.
  EXPECT_EQ(record["fds"], (oj{0, 1, 2}));
  // The tool leads a process group of its own. Killing the tree depends on this, as a signal to a
  // shared group would hit the test process too.
  EXPECT_EQ(record["pgid"], record["pid"]);
  // Arguments can be read by other users in a process list, so the key may appear in the
  // environment only.
  for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(key), std::string::npos);
  // An instance with a base address has the project's Codex files rendered before the tool starts.
  ASSERT_TRUE(fs::exists(project / ".codex" / "config.toml"));
  // Not later than, instead of earlier than, because both files can get the same time on a file
  // system with coarse timestamps.
  EXPECT_LE(fs::last_write_time(project / ".codex" / "config.toml"), fs::last_write_time(agent.record_path()));

  // An unregistered folder has no project id, whatever the trace context says.
  qvtest::TempDir other;
  trace_context::current().project_id = "from-trace";
  CodexAgentRunner elsewhere(other.path(), log.callback(), {}, nullptr, "coder", "o1");
  elsewhere.run("", "task");
  // The project id depends on the folder's registration alone. The window id is missing too, since
  // it was set on the other runner and belongs to that object.
  EXPECT_FALSE(agent.record()["env"].contains("QUORVANEL_PROJECT_ID"));
  EXPECT_FALSE(agent.record()["env"].contains("QUORVANEL_WINDOW_ID"));
}

// The first address would close the quoted option value and add a second key. Both run and
// run_review have to check it, as they build their commands separately, and the removed record
// shows that neither started the tool.
TEST_F(CodexRunnerTest, AnUnsafeBaseAddressFailsBeforeAnythingStarts) {
  for (const char* url : {"https://gw.example/v1\" x=\"y", "file:///etc/v1", "https://gw.example/a\\b"}) {
    SCOPED_TRACE(url);
    use_instance({{"base_url", url}});
    fs::remove(agent.record_path());
    auto runner = make_runner();
    EXPECT_THROW(runner->run("", "task"), InvalidInputError);
    EXPECT_THROW(runner->run_review(), InvalidInputError);
    EXPECT_FALSE(agent.record().is_object());
  }
}

TEST_F(CodexRunnerTest, AResumedThreadThatCannotStartIsForgotten) {
  qvtest::TempDir gone;
  // A path below an existing folder that was never created, so starting the tool there has to
  // fail.
  const fs::path missing = gone.path() / "removed";
  CodexAgentRunner runner(missing, log.callback(), {}, nullptr, "coder", "o1");
  runner.set_session_id("thread-9");
  try {
    runner.run("", "task");
    FAIL() << "expected cli_error";
  } catch (const CodexAPIError& e) {
    EXPECT_EQ(e.error_type, "cli_error");
    EXPECT_EQ(e.message().rfind("Codex CLI 启动失败: ", 0), 0u);
  }
  // The session id is dropped so that the next run on this runner opens a new thread and does not
  // try to resume this one again.
  EXPECT_EQ(runner.session_id(), std::nullopt);
  EXPECT_FALSE(agent.record().is_object());
}

// A review reports failure in its result and does not throw as run() does, apart from refused
// input. Its lines are not interpreted either: they are passed on as text, whatever JSON they
// hold.
TEST_F(CodexRunnerTest, ReviewCommandsAndOutcome) {
  // A review reads the changes of a git repository (the tool refuses any other folder).
  qvtest::make_git_repo(project.path());
  agent.set_scenario({{"steps", {out_step({{"type", "item.completed"}, {"n", 1}}), out_step("  "), out_step("plain review")}}});
  auto runner = make_runner();
  CodexReviewResult review = runner->run_review();
  // A review only reads.
  EXPECT_EQ(recorded_args(), (Args{"exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "-c", "sandbox_mode=\"read-only\"", "--uncommitted"}));
  EXPECT_TRUE(review.success);
  // The JSON line is kept as written and the blank line is dropped. The two lines left are joined
  // by a line break and sent as one agent_text each.
  EXPECT_EQ(review.output, "{\"type\":\"item.completed\",\"n\":1}\nplain review");
  EXPECT_EQ(agent.record()["stdin"], "") << "standard input is the null device";
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_start", "agent_text", "agent_text", "result"}));
  EXPECT_EQ(log.events()[0].data,
            (oj{{"agent_type", "code_review"}, {"model", "default"}, {"provider", "codex"}, {"mode", "review"}}));
  EXPECT_EQ(log.events()[3].data, (oj{{"text", review.output}, {"mode", "review"}}));

  use_instance({{"model", "gpt-5-codex"}, {"base_url", "https://gw.example"}});
  runner->run_review("main", "focus on the parser");
  // The "--" ends the options, so the tool takes what follows as its prompt whatever it starts
  // with. A base branch replaces --uncommitted, and the model and provider options come between
  // the two.
  EXPECT_EQ(recorded_args(), args_cat({{"exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "-c", "sandbox_mode=\"read-only\"", "--base", "main",
                                        "-m", "gpt-5-codex"},
                                           custom_args("https://gw.example/v1"), {"--", "focus on the parser"}}));
  // Instructions alone name the scope: the tool refuses them beside --uncommitted.
  runner->run_review(std::nullopt, "review git diff abc1234");
  EXPECT_EQ(recorded_args(), args_cat({{"exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "-c", "sandbox_mode=\"read-only\"", "-m", "gpt-5-codex"},
                                           custom_args("https://gw.example/v1"), {"--", "review git diff abc1234"}}));
  // Instructions that start with dashes reach the tool as its prompt.
  runner->run_review(std::nullopt, "--- focus: parser");
  EXPECT_EQ(agent.record()["codex_positional"], oj::array({"--- focus: parser"}));

  agent.set_scenario({{"steps", {out_step("some line"), {{"err", "fatal: bad revision"}}}}, {"exit_code", 128}});
  review = runner->run_review("nope");
  EXPECT_FALSE(review.success);
  // After a failed exit the error output is preferred, so "some line" is missing here. The next
  // case has no error output and falls back on what was printed.
  EXPECT_EQ(review.output, "fatal: bad revision");
  agent.set_scenario({{"steps", {out_step("only output")}}, {"exit_code", 1}});
  review = runner->run_review();
  EXPECT_FALSE(review.success);
  EXPECT_EQ(review.output, "only output");
}

TEST_F(CodexRunnerTest, KillingTheTreeEndsTheRunningTool) {
  const std::string grandchild_file = (agent.dir() / "grandchild.pid").string();
  // A command in the tool's group, and one in a session of its own, both deaf to SIGTERM.
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "tool's group");
    // The path is used in both rounds. A file left by the first would give the second the pid of a
    // process already dead, and its check would pass without proving anything.
    std::filesystem::remove(grandchild_file);
    agent.set_scenario(
        {{"steps",
          {{{"spawn_grandchild", {{"pid_file", grandchild_file}, {"ignore_sigterm", true}, {"setsid", own_session},
                                  {"close_stdio", own_session}}}},
           out_step(agent_message("working")),
           {{"hang", true}}}}});
    // The helper is spawned before the text is printed, so once the text is seen the helper
    // exists. Killing earlier could miss it and leave nothing to test.
    std::atomic<bool> seen{false};
    auto runner = make_runner({}, [&](const RunnerEvent& e) {
      if (e.type == "agent_text") seen = true;
    });
    std::thread killer([&] {
      while (!seen) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(runner->is_process_alive());
      runner->_kill_process_tree();
    });
    // A kill nobody asked to stop for is a failure, and the kill also ends the retries.
    try {
      runner->run("", "task");
      ADD_FAILURE() << "expected CodexAPIError";
    } catch (const CodexAPIError& e) {
      // An api_error is normally retried five times. After a kill the count has to stay 0, or the
      // runner would start a new tool right after its tree was ended.
      EXPECT_EQ(e.error_type, "api_error");
      EXPECT_EQ(e.retried, 0);
    }
    killer.join();
    EXPECT_FALSE(runner->is_process_alive());
    const int grandchild = qvtest::wait_for_pid_file(grandchild_file, 2s);
    // In the second round the helper has left the tool's group, so a signal to that group does not
    // reach it. It must be found as a descendant, and killed outright because it ignores SIGTERM.
    EXPECT_TRUE(qvtest::process_gone_within(grandchild, 4s));
    runner->_kill_process_tree();  // nothing to kill: no effect
  }
}

// The sections build on each other through the breakers of o1 and o2: the failures of the early
// runs are counted in the later ones. Moving or removing a section changes the counts and states
// that follow.
TEST_F(CodexRunnerTest, RetriesFallbackInstancesAndCircuitBreakers) {
  const std::string key1 = "sk-first-0123456789", key2 = "sk-second-0123456789";
  qvtest::set_provider_instances(
      nlohmann::json::array({{{"id", "o1"}, {"type", "openai"}, {"name", "A"}, {"api_key", key1}},
                             {{"id", "o2"}, {"type", "openai"}, {"name", "B"}, {"api_key", key2}},
                             {{"id", "x1"}, {"type", "codex"}, {"name", "X"}, {"api_key", key2}},
                             {{"id", "c1"}, {"type", "claude"}, {"name", "C"}}}),
      "o1");
  const std::string capacity = "[error] Selected model is at capacity. Please try a different model.";

  // A model at capacity is retried on the same instance after 2 s.
  agent.set_scenario({{"sequence", {{{"steps", {out_step(capacity)}}}, {{"steps", {out_step(agent_message("ok"))}}}}}});
  {
    qvtest::EventLog events;
    auto runner = make_runner({}, events.callback());
    EXPECT_EQ(runner->run("", "task"), "ok");
    // The error of the failed attempt comes first, then the retry notice, then a second
    // agent_start. agent_stats is sent although the scenario reports no usage, and there is no
    // agent_usage.
    EXPECT_EQ(events.types(), (std::vector<std::string>{"agent_start", "error", "api_retry", "agent_start", "agent_text",
                                                        "agent_stats", "result"}));
    EXPECT_EQ(events.of_type("error")[0].data["error_type"], "upstream_error");
    EXPECT_EQ(events.of_type("api_retry")[0].data,
              (oj{{"error_type", "upstream_error"}, {"message", "当前 Codex 模型容量已满，请稍后重试或切换模型"},
                  {"attempt", 1}, {"max_retries", 5}, {"retry_in", 2}}));
  }

  // A bad key moves on to the next instance at once; the runner keeps it.
  const oj by_key = {{"by_env",
                      {{"OPENAI_API_KEY",
                        {{key1, {{"steps", {out_step({{"type", "turn.failed"},
                                                     {"error", {{"message", "unexpected status 401 Unauthorized"}}}})}}}},
                         {key2, {{"steps", {out_step(agent_message("from the fallback"))}}}}}}}}};
  // The tool now answers by the key it is given: key1 is refused, key2 works. The answer therefore
  // shows which instance was used. x1 has the type "codex" and must be accepted as a fallback just
  // like one of type "openai".
  agent.set_scenario(by_key);
  for (const char* fallback : {"o2", "x1"}) {
    SCOPED_TRACE(fallback);
    qvtest::EventLog events;
    auto runner = make_runner({}, events.callback(), {fallback});
    EXPECT_EQ(runner->run("", "task"), "from the fallback");
    EXPECT_EQ(runner->provider_instance_id(), fallback);
    EXPECT_TRUE(events.of_type("api_retry").empty());
    auto switched = events.of_type("provider_fallback");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].data, (oj{{"provider_instance_id", fallback}, {"fallback_index", 1}, {"total_providers", 2},
                                    {"reason", "invalid_key"}}));
  }
  // One refused key from each of the two rounds. The capacity failure of the first section is no
  // longer counted, as a success on o1 followed it.
  EXPECT_EQ(circuit_breaker::get("o1")->failure_count(), 2);
  EXPECT_EQ(circuit_breaker::get("o2")->state(), "closed");

  // A fallback of another tool's type ends the run.
  try {
    make_runner({}, {}, {"c1"})->run("", "task");
    FAIL() << "expected provider_fallback_cross_type";
  } catch (const CodexAPIError& e) {
    EXPECT_EQ(e.error_type, "provider_fallback_cross_type");
    EXPECT_EQ(e.message(), "Fallback 到非 codex 类型 provider c1，需要外层处理");
    // The detail is the bare instance id, so an outer caller can pick the right runner without
    // parsing the message.
    EXPECT_EQ(e.detail, "c1");
  }

  // An open breaker is skipped; the switch then has no reason.
  for (int i = 0; i < 3; ++i) circuit_breaker::get("o1")->record_failure("invalid_key");
  // The runs above brought o1 three refused keys, two in the loop and one before the cross-type
  // fallback, and three more were recorded directly.
  ASSERT_EQ(circuit_breaker::get("o1")->state(), "open");
  {
    qvtest::EventLog events;
    auto runner = make_runner({}, events.callback(), {"o2"});
    EXPECT_EQ(runner->run("", "task"), "from the fallback");
    EXPECT_EQ(events.of_type("provider_fallback").at(0).data["reason"], "unknown");
    // A single start means o1 was passed over without launching the tool. No failure happened in
    // this run, which is why the reason reads "unknown".
    EXPECT_EQ(events.of_type("agent_start").size(), 1u);
  }

  // Every instance refused, or none given: nothing starts.
  for (int i = 0; i < 5; ++i) circuit_breaker::get("o2")->record_failure("upstream_error");
  for (std::vector<std::string> fallbacks : {std::vector<std::string>{"o2"}, std::vector<std::string>{}}) {
    qvtest::EventLog events;
    auto runner = make_runner({}, events.callback(), fallbacks);
    try {
      runner->run("", "task");
      ADD_FAILURE() << "expected api_error";
    } catch (const CodexAPIError& e) {
      EXPECT_EQ(e.error_type, "api_error");
      EXPECT_EQ(e.message(), "所有 provider 重试耗尽（含熔断跳过）");
      // With nothing started there was nothing to retry, so the count is 0 although the message
      // speaks of used-up retries.
      EXPECT_EQ(e.retried, 0);
    }
    EXPECT_TRUE(events.of_type("agent_start").empty());
  }
  CodexAgentRunner without_instance(project.path(), log.callback());
  // Without an instance id there is no provider to try, and the run ends in an exception as well.
  EXPECT_THROW(without_instance.run("", "task"), CodexAPIError);

  // A stop asked after a failure ends the run without waiting for a retry.
  agent.set_scenario({{"steps", {out_step(capacity)}}});
  std::atomic<bool> stop{false};
  qvtest::EventLog events;
  // The fallback x1 is needed here: the breakers of o1 and o2 are open by now, and without it no
  // attempt would start and no error event would set the flag.
  auto runner = make_runner([&] { return stop.load(); }, [&](const RunnerEvent& e) {
    events.add(e);
    if (e.type == "error") stop = true;
  }, {"x1"});
  try {
    runner->run("", "task");
    FAIL() << "expected upstream_error";
  } catch (const CodexAPIError& e) {
    EXPECT_EQ(e.error_type, "upstream_error");
    EXPECT_EQ(e.retried, 0);
  }
  // One start in all: the stop is looked at before the wait for a retry, so neither a second
  // attempt nor another instance follows.
  EXPECT_EQ(events.of_type("agent_start").size(), 1u);
}

}  // namespace
}  // namespace quorvanel
