/*
 * Feeds literal JSON records to the adapters and compares the normalized usage, tool calls and
 * tool results that come back. Each test gets its adapter by provider name from
 * get_runtime_event_adapter and calls the normalize functions on it directly, so no agent tool has
 * to run. An empty optional means the adapter had nothing to report for that record. JSON objects
 * are ordered here, so dumped text can be compared key by key.
 */
#include "backend/agents/runtime_events/adapters.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorvanel::runtime_events {
namespace {

using oj = nlohmann::ordered_json;

// The expected values list input, output, cache read, cache creation and reasoning tokens, in that
// order. For Codex the cached part is taken out of the input: 8442834 - 7505792 = 937042. When the
// cache exceeds the input, as with 50 and 80, the input stops at 0 instead of going negative.
TEST(RuntimeEventAdapters, UsageSplitsOfTheThreeTools) {
  struct Case {
    std::string provider;
    oj raw;
    // Empty when the record has no usable counts. Cache counts alone are not enough for Claude,
    // nor reasoning tokens alone for Codex, while Gemini does report a record that holds only a
    // cache count.
    std::optional<NormalizedUsage> expected;
  } cases[] = {
      // Claude's input already leaves the cache out: kept as it is.
      {"claude",
       {{"input_tokens", 100}, {"cache_read_input_tokens", 90}, {"cache_creation_input_tokens", 20}, {"output_tokens", 5}},
       NormalizedUsage{"claude", 100, 5, 90, 20, 0}},
      {"claude", {{"cache_read_input_tokens", 90}, {"cache_creation_input_tokens", 20}}, std::nullopt},
      {"anthropic", {{"input_tokens", 3}, {"output_tokens", 0}}, NormalizedUsage{"claude", 3, 0, 0, 0, 0}},
      // Codex counts the cache into its input.
      {"codex",
       {{"input_tokens", 8442834}, {"cached_input_tokens", 7505792}, {"output_tokens", 27833},
        {"reasoning_output_tokens", 11207}},
       NormalizedUsage{"codex", 937042, 27833, 7505792, 0, 11207}},
      {"openai", {{"input_tokens", 100}, {"cached_input_tokens", 90}, {"output_tokens", 5}},
       NormalizedUsage{"codex", 10, 5, 90, 0, 0}},
      {"codex", {{"input_tokens", 50}, {"cached_input_tokens", 80}}, NormalizedUsage{"codex", 0, 0, 80, 0, 0}},
      {"codex", {{"reasoning_output_tokens", 400}}, std::nullopt},
      // Gemini too, under any of its key spellings, alone or under `usage`.
      {"gemini", {{"promptTokenCount", 100}, {"cachedContentTokenCount", 90}, {"candidatesTokenCount", 5}},
       NormalizedUsage{"gemini", 10, 5, 90, 0, 0}},
      {"gemini", {{"prompt_tokens", 250}, {"cached_tokens", 200}, {"completion_tokens", 30}},
       NormalizedUsage{"gemini", 50, 30, 200, 0, 0}},
      {"gemini", {{"type", "turn_complete"}, {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}},
       NormalizedUsage{"gemini", 7, 2, 0, 0, 0}},
      {"gemini", {{"cache_read_input_tokens", 64}}, NormalizedUsage{"gemini", 0, 0, 64, 0, 0}},
      {"gemini", {{"promptTokenCount", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.raw.dump());
    auto usage = get_runtime_event_adapter(c.provider).normalize_usage(c.raw);
    // A mismatch has to end the test here, because the lines below dereference both optionals.
    ASSERT_EQ(usage.has_value(), c.expected.has_value());
    // Both sides are empty at this point, which is what the case expected.
    if (!usage) continue;
    EXPECT_EQ(to_emit_data(*usage), to_emit_data(*c.expected));
  }
}

TEST(RuntimeEventAdapters, ClaudeToolUseAndToolResultBlocks) {
  const auto& claude = get_runtime_event_adapter("claude");
  auto call = claude.normalize_tool_call(
      {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "npm test"}}}});
  ASSERT_TRUE(call);
  // Comparing the whole dump pins the order of the keys as well as their values.
  EXPECT_EQ(to_emit_data(*call).dump(),
            R"({"id":"toolu_1","provider":"claude","kind":"shell","display_name":"Bash","raw_name":"Bash",)"
            R"("input_summary":"命令: npm test","name":"Bash","input":{"command":"npm test"},"tool_use_id":"toolu_1"})");
  // An empty name counts as no name: raw_name stays unset and the display name falls back to a
  // placeholder. Input that is not an object becomes an empty object, so readers can rely on its
  // type.
  auto odd = claude.normalize_tool_call({{"type", "tool_use"}, {"name", ""}, {"input", "not an object"}});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->raw_name);
  EXPECT_EQ(odd->display_name, "工具调用");
  EXPECT_EQ(odd->input, oj::object());

  // Only the text blocks of a content list count. They are joined with a newline, and the image
  // between them leaves no blank line.
  auto blocks = claude.normalize_tool_result(
      {{"type", "tool_result"},
       {"tool_use_id", "toolu_1"},
       {"is_error", true},
       {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}}});
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->status, "error");
  EXPECT_EQ(blocks->result, "a\nb");
  // Without is_error the result counts as a success. Plain string content is cut to 500
  // characters, here from 600.
  auto long_text = claude.normalize_tool_result({{"tool_use_id", "t"}, {"content", std::string(600, 'z')}});
  EXPECT_EQ(long_text->status, "success");
  EXPECT_EQ(long_text->result, std::string(500, 'z'));
}

TEST(RuntimeEventAdapters, CodexItemsAndGeminiLines) {
  const auto& codex = get_runtime_event_adapter("codex");
  // The item has no id, so the call has none either. Its status is left out of the input, which
  // holds just the command.
  auto command = codex.normalize_tool_call({{"item_type", "command_execution"}, {"command", "ls"}, {"status", "x"}});
  ASSERT_TRUE(command);
  EXPECT_FALSE(command->id);
  EXPECT_EQ(command->kind, ToolKind::kShell);
  EXPECT_EQ(command->raw_name, "command_execution");
  EXPECT_EQ(command->input, (oj{{"command", "ls"}}));
  // The item's path is renamed to file_path, the key from which the summary is then built.
  auto read = codex.normalize_tool_call({{"item_type", "file_read"}, {"path", "src/a.rs"}});
  EXPECT_EQ(read->kind, ToolKind::kRead);
  EXPECT_EQ(read->input, (oj{{"file_path", "src/a.rs"}}));
  EXPECT_EQ(read->input_summary, "文件: src/a.rs");
  // An item type without a rule of its own keeps its name for display and passes the whole item on
  // as input.
  auto other = codex.normalize_tool_call({{"item_type", "web_search"}, {"query", "x"}});
  EXPECT_EQ(other->kind, ToolKind::kUnknown);
  EXPECT_EQ(other->display_name, "web_search");
  EXPECT_EQ(other->input, (oj{{"item_type", "web_search"}, {"query", "x"}}));

  // The exit code decides the status. A command without one counts as failed, even when it
  // produced output.
  EXPECT_EQ(codex.normalize_tool_result({{"item_type", "command_execution"}, {"exit_code", 0}})->status, "success");
  EXPECT_EQ(codex.normalize_tool_result({{"item_type", "command_execution"}, {"exit_code", 2}})->status, "error");
  EXPECT_EQ(codex.normalize_tool_result({{"item_type", "command_execution"}, {"aggregated_output", "out"}})->status,
            "error");
  EXPECT_EQ(codex.normalize_tool_result({{"item_type", "agent_message"}, {"text", "hi"}})->result, "hi");

  const auto& gemini = get_runtime_event_adapter("GeMiNi");
  EXPECT_EQ(gemini.provider, "gemini");
  auto tool = gemini.normalize_tool_call(
      {{"type", "tool_use"}, {"tool_name", "read_file"}, {"tool_id", "g1"}, {"parameters", {{"file_path", "a"}}}});
  EXPECT_EQ(tool->id, "g1");
  EXPECT_EQ(tool->kind, ToolKind::kRead);
  // Second spelling of the same fields: name and id stand in for tool_name and tool_id. The args
  // value is a string, and the input ends up as an empty object.
  auto fallback = gemini.normalize_tool_call({{"type", "tool_use"}, {"name", "grep"}, {"id", "g2"}, {"args", "x"}});
  EXPECT_EQ(fallback->id, "g2");
  EXPECT_EQ(fallback->input, oj::object());
  // With no status given, Gemini's result is "unknown"; the output text does not turn it into a
  // success.
  EXPECT_EQ(gemini.normalize_tool_result({{"type", "tool_result"}, {"tool_id", "g1"}, {"output", "ok"}})->status,
            "unknown");
  EXPECT_EQ(gemini.normalize_tool_result({{"tool_id", "g1"}, {"status", "success"}, {"result", "r"}})->result, "r");
}

TEST(RuntimeEventAdapters, LookupIsCaseInsensitiveAndUnknownProvidersGetTheNullAdapter) {
  // Comparing addresses shows that both spellings lead to one shared adapter object.
  EXPECT_EQ(&get_runtime_event_adapter("Claude"), &get_runtime_event_adapter("claude"));
  EXPECT_EQ(get_runtime_event_adapter("anthropic").provider, "claude");
  EXPECT_EQ(get_runtime_event_adapter("OPENAI").provider, "codex");
  // Unrecognised names share one adapter too. It returns nothing even for records that other
  // adapters accept, so callers need no null check on the lookup itself.
  const auto& null_adapter = get_runtime_event_adapter("mystery");
  EXPECT_EQ(null_adapter.provider, "unknown");
  EXPECT_EQ(&null_adapter, &get_runtime_event_adapter("other"));
  EXPECT_FALSE(null_adapter.normalize_tool_call({{"type", "tool_use"}, {"name", "Bash"}}));
  EXPECT_FALSE(null_adapter.normalize_tool_result({{"tool_use_id", "x"}}));
  EXPECT_FALSE(null_adapter.normalize_usage({{"input_tokens", 5}}));
}

}  // namespace
}  // namespace quorvanel::runtime_events
