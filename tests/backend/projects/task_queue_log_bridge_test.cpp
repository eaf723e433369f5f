// The task log bridge: runner and structured-call events become task log lines in order,
// the backend log mirror is cut and masked, and a failing callback never reaches the job.
#include "backend/projects/task_queue_log_bridge.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "backend/projects/task_queue_service.h"
#include "backend/utils/logger_config.h"
#include "tests/support/manual_loop.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Follows events on their way to task log lines. bridge_test_event wraps a type and parsed JSON
// data into the event shape the bridge takes. The first test calls normalize_task_log_event as a
// plain function, and the second collects what emit_cli_json_schema_events sends to a callback.
// The third joins the parts up: a handler for a real task is called from another thread, its
// appends wait on a ManualLoop, and the log file is read afterwards. There the order matters:
// logging is set up first, then the loop is bound, the thread joined and the loop run.
ordered_json bridge_test_event(const char* type, const char* data) {
  return ordered_json{{"type", type}, {"data", ordered_json::parse(data)}};
}

TEST(TaskLogBridge, NormalisesRunnerEvents) {
  struct Case {
    const char* type;
    const char* data;
    const char* line;  // null: no line
  };
  // Rules the rows pin: input, result and content are stored as JSON text, so the string done
  // keeps its quotes; task_log data that isn't an object becomes {}; a blank text falls back to
  // content; a blank message, a missing phase or agent_usage gives no line.
  const Case cases[] = {
      {"task_log", R"({"level": "warning", "message": "  注意  ", "data": {"k": 1}})",
       R"({"level": "warning", "message": "注意", "data": {"k": 1}})"},
      {"task_log", R"({"message": "x", "data": "not an object"})", R"({"level": "info", "message": "x", "data": {}})"},
      {"task_log", R"({"level": "info", "message": "   "})", nullptr},
      {"agent_usage", R"({"tokens": 5})", nullptr},
      {"agent_start", R"({"model": "m", "input": {"a": "中"}})",
       R"({"level": "info", "message": "AI 开始执行", "data": {"model": "m", "input": "{\"a\": \"中\"}"}})"},
      {"agent_end", R"({"result": "done"})", R"({"level": "info", "message": "AI 执行完成", "data": {"result": "\"done\""}})"},
      {"agent_text", R"({"text": "  ", "content": "正文"})", R"({"level": "info", "message": "AI 输出: 正文", "data": {}})"},
      {"agent_text", R"({"text": ""})", nullptr},
      {"tool_call", R"({"name": "Read", "input": {"file_path": "README.md"}})",
       R"({"level": "info", "message": "调用工具: Read", "data": {"name": "Read", "input": "{\"file_path\": \"README.md\"}"}})"},
      {"tool_call", R"({"tool": "Bash"})", R"({"level": "info", "message": "调用工具: Bash", "data": {"tool": "Bash"}})"},
      {"tool_call", R"({})", R"({"level": "info", "message": "调用工具: tool", "data": {}})"},
      {"tool_result", R"({"content": [1, 2]})", R"({"level": "debug", "message": "工具返回", "data": {"content": "[1, 2]"}})"},
      {"phase_change", R"({"phase": "coding"})", R"({"level": "info", "message": "阶段: coding", "data": {"phase": "coding"}})"},
      {"phase_change", R"({})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    auto line = normalize_task_log_event(bridge_test_event(c.type, c.data));
    if (!c.line) {
      EXPECT_FALSE(line.has_value());
      continue;
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, ordered_json::parse(c.line));
  }
  EXPECT_FALSE(normalize_task_log_event(ordered_json("text")).has_value());

  auto long_text = normalize_task_log_event(
      ordered_json{{"type", "agent_text"}, {"data", {{"text", std::string(1000, 'x')}}}});
  // The limit of 300 covers the text alone; the prefix comes on top.
  EXPECT_EQ((*long_text)["message"], "AI 输出: " + std::string(300, 'x'));
  auto long_input = normalize_task_log_event(
      ordered_json{{"type", "tool_call"}, {"data", {{"name", "Write"}, {"input", std::string(2000, 'y')}}}});
  // The input is turned into JSON text first and cut to 500 after that, so the opening quote takes
  // one place, 499 letters follow and the closing quote is lost. The stored value is a preview,
  // not JSON to parse.
  EXPECT_EQ((*long_input)["data"]["input"].get<std::string>(), "\"" + std::string(499, 'y'));
}

TEST(TaskLogBridge, StructuredCallOutputBecomesEventsInOrder) {
  std::vector<ordered_json> events;
  TaskEventCallback collect = [&](const ordered_json& e) { events.push_back(e); };
  auto messages = ordered_json::parse(R"([
    {"type": "system", "subtype": "init"},
    {"type": "assistant", "message": {"content": [{"type": "text", "text": "正在分析"},
        {"type": "tool_use", "id": "tool-1", "name": "Read", "input": {"file_path": "a.md"}}]}},
    {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tool-1", "is_error": false,
        "content": "文件内容"}, {"type": "text", "text": "ignored"}]}},
    "not an object",
    {"type": "result", "is_error": false, "duration_ms": 1200, "total_cost_usd": 0.02, "subtype": "success"}
  ])");
  // Five messages give four events: the system message and the bare string give none, the
  // assistant message gives one per content block, and the text block beside the tool result is
  // passed over.
  emit_cli_json_schema_events(messages, collect);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"task_log", "tool_call", "tool_result", "task_log"}));
  EXPECT_EQ(events[0]["data"]["message"], "AI 输出: 正在分析");
  EXPECT_EQ(events[1]["data"], ordered_json::parse(R"({"name": "Read", "tool_use_id": "tool-1", "input": {"file_path": "a.md"}})"));
  EXPECT_EQ(events[2]["data"], ordered_json::parse(R"({"tool_use_id": "tool-1", "is_error": false, "content": "文件内容"})"));
  // is_error picks the level and message and isn't copied, while total_cost_usd is handed on as
  // cost_usd.
  EXPECT_EQ(events[3]["data"], ordered_json::parse(R"({"level": "info", "message": "AI 结构化调用完成",
      "data": {"duration_ms": 1200, "cost_usd": 0.02, "subtype": "success"}})"));

  events.clear();
  // content may also be a plain string in place of blocks; it is trimmed before use.
  emit_cli_json_schema_events(ordered_json::parse(R"([{"type": "assistant", "message": {"content": " 文本 "}},
      {"type": "result", "is_error": true, "subtype": "error_max_turns"}])"), collect);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["message"], "AI 输出: 文本");
  EXPECT_EQ(events[1]["data"]["level"], "error");
  EXPECT_EQ(events[1]["data"]["message"], "AI 结构化调用失败");

  events.clear();
  emit_cli_json_schema_events(CliRawTextResult{"这不是 JSON " + std::string(600, 'z')}, collect);
  emit_cli_json_schema_events(ordered_json::parse(R"({"a": 1})"), collect);
  emit_cli_json_schema_events(ordered_json(nullptr), collect);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"]["level"], "warning");
  EXPECT_EQ(events[0]["data"]["message"], "AI 输出非标准 JSON，进入结构化提取兜底");
  // The preview is cut at 500 characters, not bytes: the opening words take 9, which leaves 491
  // for the z's.
  EXPECT_EQ(events[0]["data"]["data"]["raw_preview"], "这不是 JSON " + std::string(491, 'z'));
  EXPECT_EQ(events[1]["data"]["message"], "AI 返回类型: dict");
  EXPECT_EQ(events[2]["data"]["message"], "AI 返回类型: NoneType");

  // No callback: nothing; a failing callback never reaches the caller.
  emit_cli_json_schema_events(messages, TaskEventCallback());
  emit_task_log(TaskEventCallback(), "info", "x");
  TaskEventCallback failing = [](const ordered_json&) { throw std::runtime_error("boom"); };
  EXPECT_NO_THROW(emit_cli_json_schema_events(messages, failing));
  EXPECT_NO_THROW(emit_task_log(failing, "info", "x", {{"k", 1}}));
}

TEST(TaskLogBridge, LinesReachTheTaskInOrderAndTheLogMasked) {
  qvtest::TempDir logs;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  logger_config::setup_logging({.console = false});
  qvtest::ManualLoop loop;
  auto id = task_queue().create_or_get_task({.project_id = "p1", .project_name = "p", .type = "dev_requirements"}).id();

  auto handler = make_task_queue_event_handler(id);
  // The task gets no line from this call, but the log mirror does, which is why the counts below
  // are 52 and 53.
  handler(bridge_test_event("agent_start", R"({})"));  // no loop yet: dropped
  task_queue().set_loop(loop.poster());
  // The thread captures handler by reference, so join must come before the handler goes out of
  // scope; it also makes sure that everything is posted before the loop runs.
  std::thread runner([&] {
    for (int i = 0; i < 50; ++i) emit_task_log(handler, "info", "第 " + std::to_string(i) + " 行");
    // Secrets are planted in three shapes: a value under a telling key, a bearer token inside free
    // text, and a password field in the next call.
    handler(bridge_test_event("tool_call", R"({"name": "Bash", "input": {"env": {"ANTHROPIC_API_KEY": "sk-secret-1"},
        "cmd": "curl -H 'Authorization: Bearer tok-secret-2' x"}})"));
    emit_task_log(handler, "error", "失败 {} %s", {{"password", "hunter2"}, {"pad", std::string(2000, 'p')}});
  });
  runner.join();
  EXPECT_TRUE(task_queue().get_task(id).value()["logs"].is_null()) << "appends wait for the loop";
  loop.run();
  auto lines = task_queue().get_task(id).value()["logs"];
  // 50 numbered lines, the tool call and the error; the indexes below need the exact size.
  ASSERT_EQ(lines.size(), 52u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i]["message"], "第 " + std::to_string(i) + " 行");
  EXPECT_EQ(lines[50]["message"], "调用工具: Bash");
  EXPECT_EQ(lines[51]["level"], "error");
  EXPECT_EQ(lines[51]["message"], "失败 {} %s");

  logger_config::reset_logging_for_tests();
  std::string text = qvtest::read_file(logs / "app.log");
  EXPECT_EQ(text.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("tok-secret-2"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  std::vector<std::string> mirrored;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("[task_box] task_id=" + id) != std::string::npos) mirrored.push_back(line);
  ASSERT_EQ(mirrored.size(), 53u) << "the line dropped before start-up is mirrored too";
  // mirrored runs one ahead of the task's lines, as agent_start is at 0: the tool call is
  // lines[50] but mirrored[51].
  EXPECT_NE(mirrored[51].find("message=调用工具: Bash data="), std::string::npos);
  // The input was already JSON text when it was put into data, so its quotes are escaped here;
  // masking has to work inside that nested text.
  EXPECT_NE(mirrored[51].find("\\\"ANTHROPIC_API_KEY\\\": \\\"***\\\""), std::string::npos) << mirrored[51];
  EXPECT_NE(mirrored[52].find("[ERROR]"), std::string::npos);
  EXPECT_NE(mirrored[52].find("message=失败 {} %s data="), std::string::npos) << "the message is no format string";
  std::string data = mirrored[52].substr(mirrored[52].find(" data=") + 6);
  // rfind with position 0 is a prefix test: a result of 0 means that data starts with this text.
  EXPECT_EQ(data.rfind("{\"password\": \"***\", \"pad\": \"ppp", 0), 0u) << data;
  EXPECT_LT(data.size(), 800u);
}

}  // namespace
}  // namespace quorvanel
