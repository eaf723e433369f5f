#include "backend/agents/structured_cli_call.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/backend/agents/runner_test_util.h"
#include "backend/utils/process_object.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/local_http_server.h"
#include "tests/support/provider_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;

const oj kSchema = {{"type", "object"},
                    {"properties", {{"answer", {{"type", "string"}}}}},
                    {"required", oj::array({"answer"})}};

oj result_line(const oj& extra) {
  oj line = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 10}};
  for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  return line;
}

oj assistant_text(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"content", oj::array({{{"type", "text"}, {"text", text}}})}}}};
}

class StructuredCliCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_structured_call_bridge();
  }

  StructuredCallOptions options() {
    StructuredCallOptions o;
    o.on_event = [this](const oj& event) {
      std::lock_guard lock(mu);
      events.push_back(event);
    };
    o.watchdog_interval = 100ms;
    o.kill_grace = 500ms;
    o.wait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    };
    return o;
  }

  std::vector<std::string> log_messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.value("type", "") == "task_log") out.push_back(e["data"].value("message", ""));
    return out;
  }

  std::string failure_of(const StructuredCallOptions& o) {
    try {
      _run_cli_json_schema(project.path(), "sys", "msg", kSchema, o);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  qvtest::FakeAgent agent;
  qvtest::TempDir project;
  std::mutex mu;
  std::vector<oj> events;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(StructuredCliCallTest, AnswersTheToolsStructuredOutputWithItsUsage) {
  agent.set_scenario({{"structured_output", {{"answer", "四十二"}}},
                      {"usage", {{"model", "claude-opus-4-1"}, {"input_tokens", 321}, {"output_tokens", 45}}},
                      {"cost_usd", 0.25}});
  StructuredCallResult r = _run_cli_json_schema(project.path(), "你是助手", "问题", kSchema, options());
  EXPECT_EQ(r.output, oj({{"answer", "四十二"}}));
  EXPECT_EQ(r.cost, oj({{"input_tokens", 321}, {"output_tokens", 45}, {"total_cost_usd", 0.25}, {"model", "claude-opus-4-1"}}));

  const oj record = agent.record();
  EXPECT_EQ(record["stdin"], "问题");
  EXPECT_EQ(record["json_schema"], kSchema);
  std::vector<std::string> args = record["argv"].get<std::vector<std::string>>();
  args.erase(args.begin());
  ASSERT_GE(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--print", "--output-format", "stream-json", "--json-schema"}));
  EXPECT_NE(std::find(args.begin(), args.end(), "--dangerously-skip-permissions"), args.end());
  auto sp = std::find(args.begin(), args.end(), "--system-prompt");
  ASSERT_NE(sp, args.end());
  EXPECT_EQ(*(sp + 1), "你是助手");
  EXPECT_EQ(record["env"].value("KELVORY_CLI", ""), "1");
  EXPECT_FALSE(record["env"].contains("CLAUDECODE"));

  const auto lines = log_messages();
  for (const char* expected : {"AI 结构化调用开始", "AI 结构化 CLI 已启动", "AI 结构化调用完成"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  bool tool_call = false;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_call" && e["data"].value("name", "") == "StructuredOutput") tool_call = true;
  EXPECT_TRUE(tool_call);
}

TEST_F(StructuredCliCallTest, ReadsTheResultAsTheCliPrintsIt) {
  struct Case {
    const char* name;
    oj steps;
    int exit_code;
    oj output;  // null: `error` is expected
    oj cost;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"answer only as JSON text in result",
       oj::array({out_step(result_line({{"result", R"({"answer":"x"})"}, {"total_cost_usd", 0.5},
                                        {"modelUsage", {{"m1", {{"inputTokens", 3}, {"outputTokens", 4}}},
                                                        {"m2", {{"inputTokens", 5}, {"outputTokens", 6}}}}}}))}),
       0, {{"answer", "x"}}, {{"input_tokens", 8}, {"output_tokens", 10}, {"total_cost_usd", 0.5}, {"model", "m2"}}, ""},
      {"exit 1 with a good result",
       oj::array({out_step(result_line({{"structured_output", {{"answer", "y"}}}}))}), 1, {{"answer", "y"}},
       {{"input_tokens", 0}, {"output_tokens", 0}, {"total_cost_usd", 0.0}, {"model", ""}}, ""},
      {"usage without modelUsage",
       oj::array({out_step(result_line({{"structured_output", {{"answer", "z"}}}, {"modelUsage", oj::object()},
                                        {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}))}),
       0, {{"answer", "z"}}, {{"input_tokens", 100}, {"output_tokens", 20}, {"total_cost_usd", 0.0}, {"model", ""}}, ""},
      {"no result message", oj::array({out_step(assistant_text("thinking"))}), 0, nullptr, nullptr,
       "CLI 返回列表中未找到 type=result 消息，共 1 条"},
      {"error result with exit 0",
       oj::array({out_step(result_line({{"is_error", true}, {"result", "API Error"}}))}), 0, nullptr, nullptr,
       "CLI 未返回 structured_output，result keys: ['type', 'subtype', 'is_error'"},
      {"result text that is an array", oj::array({out_step(result_line({{"result", "[1,2]"}}))}), 0, nullptr, nullptr,
       "CLI 未返回 structured_output"},
      {"nothing at all", oj::array({{{"err", "boom"}}}), 2, nullptr, nullptr, "CLI 无输出 (exit 2): boom"},
      {"failed without text",
       oj::array({out_step(result_line({{"is_error", true}})),
                  out_step(oj{{"type", "assistant"}, {"message", {{"content", oj::array()}}}})}),
       3, nullptr, nullptr, "CLI 失败且无可提取内容 (exit 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.set_scenario({{"steps", c.steps}, {"exit_code", c.exit_code}});
    if (!c.output.is_null()) {
      StructuredCallResult r = _run_cli_json_schema(project.path(), "", "m", kSchema, options());
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.cost, c.cost);
    } else {
      EXPECT_EQ(failure_of(options()).substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(StructuredCliCallTest, PlainTextGoesToTheExtractionFallbackByTheInstancesType) {
  struct Case {
    const char* type;
    const char* path;
    const char* key_header;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"claude", "/v1/messages", "x-api-key",
       oj({{"content", oj::array({{{"type", "text"}, {"text", "```json\n{\"answer\": \"fenced\"}\n```"}}})},
           {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})
           .dump()},
      {"openai", "/chat/completions", "authorization",
       oj({{"choices", oj::array({{{"message", {{"content", "{\"answer\": \"fenced\"}"}}}}})}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    qvtest::LocalHttpServer server([&](const qvtest::SeenRequest&) { return qvtest::Reply{200, c.answer}; });
    qvtest::use_provider(c.type, server.url(""), "sk-secret-key-1234");
    agent.set_scenario({{"steps", oj::array({out_step("Here is the answer: answer=fenced")})}});
    events.clear();
    StructuredCallResult r = _run_cli_json_schema(project.path(), "", "m", kSchema, options());
    EXPECT_EQ(r.output, oj({{"answer", "fenced"}}));
    EXPECT_EQ(r.cost["model"], "fallback");
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_NE(request.target.find(c.path), std::string::npos) << request.target;
    EXPECT_NE(request.header(c.key_header).find("sk-secret-key-1234"), std::string::npos);
    EXPECT_NE(request.body.find("answer=fenced"), std::string::npos);
    const auto lines = log_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "AI 输出非标准 JSON，进入结构化提取兜底"), lines.end());
  }
}

TEST_F(StructuredCliCallTest, FallbackRetriesWithItsWaitsAndGivesUpAfterFive) {
  std::atomic<int> calls{0};
  qvtest::LocalHttpServer server([&](const qvtest::SeenRequest&) {
    ++calls;
    if (calls == 1) return qvtest::Reply{429, R"({"error":{"message":"slow down"}})"};
    if (calls == 2) return qvtest::Reply{200, R"({"content":[{"type":"text","text":"[1]"}]})"};
    return qvtest::Reply{200, R"({"content":[{"type":"text","text":"{\"answer\":\"late\"}"}]})"};
  });
  qvtest::use_provider("claude", server.url(""), "sk-one");
  agent.set_scenario({{"steps", oj::array({out_step("no json here")})}});
  StructuredCallOptions o = options();
  o.fallback_client_retries = {};
  StructuredCallResult r = _run_cli_json_schema(project.path(), "", "m", kSchema, o);
  EXPECT_EQ(r.output, oj({{"answer", "late"}}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s, 10s}));

  // Every attempt failing: five calls and the fallback's error.
  calls = 100;
  qvtest::LocalHttpServer refusing([&](const qvtest::SeenRequest&) { return qvtest::Reply{500, "{}"}; });
  qvtest::use_provider("claude", refusing.url(""), "sk-one");
  waits.clear();
  EXPECT_EQ(failure_of(o), "CLI 输出异常且 LLM fallback 提取失败");
  EXPECT_EQ(refusing.request_count(), 5u);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s, 10s, 15s, 20s}));
}

TEST_F(StructuredCliCallTest, WithoutAnyInstanceTheFallbackCallsNothing) {
  agent.set_scenario({{"steps", oj::array({out_step("plain words")})}});
  EXPECT_EQ(failure_of(options()), "CLI 输出异常且 LLM fallback 提取失败");
}

// A command the tool started goes too, in its group or in a session of its own.
TEST_F(StructuredCliCallTest, AStopEndsTheWholeTreeWithinThreeSeconds) {
  for (bool own_session : {false, true})
  for (bool ignore_sigterm : {false, true}) {
    SCOPED_TRACE(std::string(ignore_sigterm ? "ignores SIGTERM" : "obeys SIGTERM") + (own_session ? ", own session" : ""));
    const fs::path pid_file =
        agent.dir() / ((ignore_sigterm ? "g1" : "g0") + std::string(own_session ? "s" : "") + ".pid");
    agent.set_scenario({{"steps", oj::array({{{"ignore_sigterm", ignore_sigterm}},
                                             {{"spawn_grandchild", {{"pid_file", pid_file.string()},
                                                                    {"ignore_sigterm", ignore_sigterm},
                                                                    {"setsid", own_session},
                                                                    {"close_stdio", own_session}}}},
                                             {{"hang", true}}})}});
    std::atomic<bool> stop{false};
    StructuredCallOptions o = options();
    o.should_stop = [&] { return stop.load(); };
    std::string error;
    std::thread call([&] { error = failure_of(o); });
    const int grandchild = qvtest::wait_for_pid_file(pid_file, 10s);
    ASSERT_GT(grandchild, 0);
    const int child = agent.record().value("pid", -1);
    ASSERT_GT(child, 0);
    const auto asked = std::chrono::steady_clock::now();
    stop = true;
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(error, "已取消");
    EXPECT_TRUE(qvtest::process_gone_within(child, 0ms));
    EXPECT_TRUE(qvtest::process_gone_within(grandchild, 1s));
  }
}

TEST_F(StructuredCliCallTest, TheOverallTimeoutEndsAHangingRun) {
  agent.set_scenario({{"steps", oj::array({{{"hang", true}}})}});
  StructuredCallOptions o = options();
  o.timeout = 500ms;
  EXPECT_EQ(failure_of(o), "AI 结构化调用超时 (1 秒)");
  const int child = agent.record().value("pid", -1);
  EXPECT_TRUE(qvtest::process_gone_within(child, 0ms));
}

TEST_F(StructuredCliCallTest, LargeInputsNeitherDeadlockNorOverflowTheCommandLine) {
  // 200 KiB of input while the tool writes before it reads everything: no pipe deadlock.
  const std::string message(200 * 1024, 'm');
  const std::string long_prompt(STRUCTURED_CALL_ARG_LIMIT + 1, 'p');
  agent.set_scenario({{"structured_output", {{"answer", "ok"}}}});
  StructuredCallResult r = _run_cli_json_schema(project.path(), long_prompt, message, kSchema, options());
  EXPECT_EQ(r.output["answer"], "ok");
  const oj record = agent.record();
  EXPECT_EQ(record["stdin"].get<std::string>().size(), message.size());
  ASSERT_TRUE(record.contains("system_prompt_file"));
  EXPECT_EQ(record["system_prompt_file"]["content"], long_prompt);
  EXPECT_EQ(record["system_prompt_file"]["mode"], "600");
  EXPECT_FALSE(fs::exists(record["system_prompt_file"]["path"].get<std::string>()));

  // A schema too long for one argument is refused before anything starts.
  fs::remove(agent.record_path());
  oj huge = kSchema;
  huge["description"] = std::string(STRUCTURED_CALL_ARG_LIMIT, 'd');
  try {
    _run_cli_json_schema(project.path(), "", "m", huge, options());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("JSON schema 过长"), std::string::npos);
  }
  EXPECT_TRUE(agent.record().is_null());
}

TEST(StructuredCostTest, MergeAddsCountsAndKeepsTheLastModel) {
  oj running = structured_cost_record();
  _merge_cost_info(running, {{"input_tokens", 10}, {"output_tokens", 2}, {"total_cost_usd", 0.5}, {"model", "a"}});
  _merge_cost_info(running, {{"input_tokens", nullptr}, {"output_tokens", 3}, {"model", ""}});
  EXPECT_EQ(running, oj({{"input_tokens", 10}, {"output_tokens", 5}, {"total_cost_usd", 0.5}, {"model", "a"}}));
  EXPECT_EQ(_extract_assistant_text(oj::array({assistant_text("a"),
                                               {{"type", "assistant"}, {"message", {{"content", "b"}}}},
                                               result_line({{"result", "  "}}), result_line({{"result", "c"}})})),
            "a\nb\nc");
}

}  // namespace
}  // namespace quorvanel
