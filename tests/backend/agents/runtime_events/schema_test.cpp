/*
 * Checks the shared rules beneath the provider adapters: how a tool name becomes a kind and
 * display name, how its input becomes a one-line summary, which keys the emitted JSON carries, and
 * how loosely typed numbers are read. The tests call free functions on literal values and share no
 * state, so they can run in any order. Several expectations are exact strings, so a change of
 * label, limit or key order shows up here.
 */
#include "backend/agents/runtime_events/schema.h"

#include <gtest/gtest.h>

namespace quorvanel::runtime_events {
namespace {

using oj = nlohmann::ordered_json;

// Plain names match in any case, so LIST_DIR is a search, but the mcp__ prefix must be lower case.
// What follows the prefix is split at its first double underscore: mcp__a__b__c gives server a and
// tool b__c. A name that no rule covers is its own display name, and an empty one gets the
// placeholder.
TEST(ClassifyTool, EveryRuleOfTheTable) {
  struct Case {
    std::string name;
    ToolKind kind;
    std::string display;
  } cases[] = {
      {"", ToolKind::kUnknown, "工具调用"},
      {"Bash", ToolKind::kShell, "Bash"},
      {"shell", ToolKind::kShell, "Bash"},
      {"terminal", ToolKind::kShell, "Bash"},
      {"run_shell_command", ToolKind::kShell, "Bash"},
      {"command_execution", ToolKind::kShell, "Bash"},
      {"execute_command", ToolKind::kShell, "Bash"},
      {"Read", ToolKind::kRead, "Read"},
      {"read_file", ToolKind::kRead, "Read"},
      {"ReadFile", ToolKind::kRead, "Read"},
      {"cat", ToolKind::kRead, "Read"},
      {"file_read", ToolKind::kRead, "Read"},
      {"Write", ToolKind::kWrite, "Write"},
      {"write_file", ToolKind::kWrite, "Write"},
      {"writefile", ToolKind::kWrite, "Write"},
      {"create_file", ToolKind::kWrite, "Write"},
      {"file_write", ToolKind::kWrite, "Write"},
      {"Edit", ToolKind::kEdit, "Edit"},
      {"edit_file", ToolKind::kEdit, "Edit"},
      {"editfile", ToolKind::kEdit, "Edit"},
      {"patch", ToolKind::kEdit, "Edit"},
      {"patch_file", ToolKind::kEdit, "Edit"},
      {"replace", ToolKind::kEdit, "Edit"},
      {"file_edit", ToolKind::kEdit, "Edit"},
      {"Grep", ToolKind::kSearch, "Search"},
      {"Glob", ToolKind::kSearch, "Search"},
      {"search", ToolKind::kSearch, "Search"},
      {"search_file", ToolKind::kSearch, "Search"},
      {"search_files", ToolKind::kSearch, "Search"},
      {"find", ToolKind::kSearch, "Search"},
      {"find_files", ToolKind::kSearch, "Search"},
      {"LIST_DIR", ToolKind::kSearch, "Search"},
      {"WebFetch", ToolKind::kUnknown, "WebFetch"},
      {"mcp__github__create_issue", ToolKind::kMcp, "MCP github.create_issue"},
      {"mcp__a__b__c", ToolKind::kMcp, "MCP a.b__c"},
      {"mcp__solo", ToolKind::kMcp, "MCP solo"},
      {"MCP__github__create_issue", ToolKind::kUnknown, "MCP__github__create_issue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, display] = classify_tool(c.name);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(display, c.display);
  }
}

// The limits apply to the value and not to the label before it: a command keeps 80 characters, a
// search pattern 60. An empty file_path falls through to path, and an MCP input without a server
// gives an empty summary. Kinds without a rule of their own show the input as JSON, with a space
// after each colon and comma and with Chinese text left unescaped.
TEST(InputSummary, ByKindWithCharacterLimits) {
  const std::string long_command(200, 'x');
  const std::string long_pattern(100, 'p');
  struct Case {
    ToolKind kind;
    oj input;
    std::string expected;
  } cases[] = {
      {ToolKind::kShell, {{"command", "ls -la"}}, "命令: ls -la"},
      {ToolKind::kShell, {{"command", long_command}}, "命令: " + std::string(80, 'x')},
      {ToolKind::kShell, oj::object(), ""},
      {ToolKind::kRead, {{"file_path", "/项目/源码/主程序.cpp"}}, "文件: /项目/源码/主程序.cpp"},
      {ToolKind::kWrite, {{"path", "a.txt"}}, "文件: a.txt"},
      {ToolKind::kEdit, {{"file_path", ""}, {"path", "b.txt"}}, "文件: b.txt"},
      {ToolKind::kEdit, oj::object(), ""},
      {ToolKind::kMcp, {{"server", "github"}, {"tool", "create_issue"}}, "github → create_issue"},
      {ToolKind::kMcp, {{"tool", "create_issue"}}, ""},
      {ToolKind::kSearch, {{"pattern", long_pattern}}, "搜索: " + std::string(60, 'p')},
      {ToolKind::kSearch, {{"query", "需要找的文字"}}, "搜索: 需要找的文字"},
      {ToolKind::kUnknown, {{"url", "https://x"}, {"n", 1}}, R"({"url": "https://x", "n": 1})"},
      {ToolKind::kWeb, {{"q", "中文"}}, R"({"q": "中文"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(generate_input_summary(c.kind, c.input), c.expected);
  }
  // For the JSON form the limit of 100 covers the whole text, opening brace and key included. The
  // input is plain ASCII, so size() counts characters here.
  oj big = {{"text", std::string(300, 'y')}};
  std::string summary = generate_input_summary(ToolKind::kUnknown, big);
  EXPECT_EQ(summary.size(), 100u);
  EXPECT_EQ(summary.substr(0, 10), R"({"text": ")");
}

TEST(EmitData, KeysInTheirOrderWithTheRepeatedNames) {
  NormalizedToolCall call{"tu_1", "claude", ToolKind::kShell, "Bash", "Bash", {{"command", "ls"}}, "命令: ls"};
  oj data = to_emit_data(call);
  std::vector<std::string> keys;
  // Ordered JSON iterates in insertion order, so this list shows the order in which to_emit_data
  // wrote the keys.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "kind", "display_name", "raw_name", "input_summary",
                                            "name", "input", "tool_use_id"}));
  EXPECT_EQ(data["kind"], "shell");
  EXPECT_EQ(data["name"], "Bash");
  EXPECT_EQ(data["tool_use_id"], "tu_1");

  // A call without an id or raw name reads back as null under id, raw_name and tool_use_id.
  NormalizedToolCall anonymous{std::nullopt, "codex", ToolKind::kUnknown, "工具调用", std::nullopt, oj::object(), ""};
  oj codex = to_emit_data(anonymous);
  EXPECT_TRUE(codex["id"].is_null());
  EXPECT_TRUE(codex["raw_name"].is_null());
  EXPECT_TRUE(codex["tool_use_id"].is_null());

  oj result = to_emit_data(NormalizedToolResult{"tu_1", "claude", "error", "boom"});
  EXPECT_EQ(result.dump(), R"({"id":"tu_1","provider":"claude","status":"error","result":"boom","tool_use_id":"tu_1"})");
  // Five different counts, so that two swapped fields could not go unnoticed.
  oj usage = to_emit_data(NormalizedUsage{"codex", 1, 2, 3, 4, 5});
  EXPECT_EQ(usage.dump(), R"({"provider":"codex","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,)"
                          R"("cache_creation_tokens":4,"reasoning_output_tokens":5})");
}

// Fractions are cut toward zero: 12.9 gives 12 and -3.7 gives -3. A string must hold a whole
// number, with spaces around it allowed, so "1.5" gives 0, as do null, false and an array.
TEST(RawNumbers, WholeNumbersFirstKeysAndTheCacheSplit) {
  struct Case {
    oj value;
    int64_t expected;
  } cases[] = {{12, 12}, {12.9, 12}, {-3.7, -3}, {"42", 42}, {" 7 ", 7}, {"1.5", 0}, {"abc", 0},
               {nullptr, 0}, {false, 0}, {oj::array(), 0}};
  for (const auto& c : cases) EXPECT_EQ(_to_int(c.value), c.expected) << c.value.dump();

  // The first key whose value reads as non-zero wins. Here a is 0 and b is not a number, so c
  // gives 9 and d is not reached. When no key yields a number, the result is 0.
  oj record = {{"a", 0}, {"b", "x"}, {"c", "9"}, {"d", 5}};
  EXPECT_EQ(_first_int(record, {"a", "b", "c", "d"}), 9);
  EXPECT_EQ(_first_int(record, {"missing", "a"}), 0);
  // The cached part is subtracted from the input, with two guards: a cache larger than the input
  // gives 0, and a negative cache count is ignored, so the input stays at 100.
  EXPECT_EQ(_split_openai_input_tokens(100, 90), 10);
  EXPECT_EQ(_split_openai_input_tokens(100, 150), 0);
  EXPECT_EQ(_split_openai_input_tokens(100, -5), 100);
}

}  // namespace
}  // namespace quorvanel::runtime_events
