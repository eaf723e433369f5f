/*
 * Stores short hand-written conversations and compares the context texts built from them. The
 * budget rule is first checked alone on the line formatter, then through the summary, whose body
 * is filled with it. The compact capsule and the visible history are built from the same messages,
 * which shows where the two differ in detail. Budgets count characters, not bytes, and the newest
 * text wins over the oldest in all of them.
 */
#include "backend/chat/context_payload_builder.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/chat/window_manager.h"
#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The piece may be a multi-byte character such as "字", so it is appended as a whole string; n
// counts pieces, not bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// All messages go to one fixed window id that is never created in the window store, since the
// builder needs nothing but the conversation. The text-only add wraps its arguments and goes
// through the JSON one.
class ContextPayloadTest : public ::testing::Test {
 protected:
  fs::path project() const { return tmp_.path() / "proj"; }
  void add(ojson message) { wm_.conversations().save_conversation(project(), "qa", "win_ctx", std::move(message)); }
  void add(const std::string& role, const std::string& content) { add(ojson{{"role", role}, {"content", content}}); }

  qvtest::TempDir tmp_;
  WindowManager wm_;
};

// Lines are taken from the newest back until the budget is used up, and the result is in reading
// order. The line that no longer fits keeps its role marker and the end of its text, or is dropped
// if there is no room for any text after the marker.
TEST(FormatMessagesWithBudget, KeepsTheNewestAndCutsFromTheFront) {
  auto format = [](const char* messages, int64_t max) {
    return ContextPayloadBuilder::_format_messages_with_budget(ojson::parse(messages), max);
  };
  const char* three = R"([{"role": "user", "content": "first"}, {"role": "assistant", "content": "second"},
                          {"content": "third"}])";
  struct Case {
    const char* messages;
    int64_t max;
    std::string want;
  };
  // With a budget of 12, "[user]: " takes 8 and leaves 4, so "ghij" remains; with 8 the marker
  // alone fills it and the result is empty. With 10, two Chinese characters fit, which a count in
  // bytes would not allow. A missing role reads as unknown, and the bare 7 is skipped because it
  // isn't a message object.
  const Case cases[] = {
      {three, 0, ""},
      {three, -5, ""},
      {three, 1000, "[user]: first\n[assistant]: second\n[unknown]: third"},
      // "[unknown]: third" is 16; the separator leaves 3 for the next line, less than its marker.
      {three, 20, "[unknown]: third"},
      // 16 + 1 + "[assistant]: " (13) + the last 2 characters of "second".
      {three, 32, "[assistant]: nd\n[unknown]: third"},
      {R"([{"role": "user", "content": "abcdefghij"}])", 12, "[user]: ghij"},
      {R"([{"role": "user", "content": "abcdefghij"}])", 8, ""},
      {R"([{"role": "user", "content": "一二三四五六"}])", 10, "[user]: 五六"},
      {R"([{"role": "user", "content": [{"type": "text", "text": "块"}]}, 7])", 100, "[user]: 块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.messages << " / " << c.max);
    auto text = format(c.messages, c.max);
    EXPECT_EQ(text, c.want);
    // A budget of zero or less gives an empty text, and a length can't be below a negative bound.
    if (c.max > 0) {
      EXPECT_LE(static_cast<int64_t>(utf8_length(text)), c.max);
    }
  }
}

// The 8000 characters apply to the body; the head and tail lines add 73, hence 8073 in total. Of
// the thirteen messages the three oldest don't appear at all.
TEST_F(ContextPayloadTest, SummaryStaysWithinItsBudget) {
  for (int i = 0; i < 12; ++i) add("assistant", repeat("字", 900));
  add("user", "最新的一条");
  auto summary = wm_.payloads().get_context_summary(project(), "qa", "win_ctx");
  const std::string head = "[Previous Conversation Context]\n";
  const std::string tail = "\n[End of Previous Conversation Context]\n\n";
  ASSERT_THAT(summary, StartsWith(head));
  ASSERT_THAT(summary, EndsWith(tail));
  auto body = summary.substr(head.size(), summary.size() - head.size() - tail.size());
  // The body fills the budget exactly because the oldest kept line is cut to whatever room is
  // left.
  EXPECT_EQ(utf8_length(body), 8000u);
  EXPECT_LE(utf8_length(summary), 8073u);
  std::vector<std::string> lines;
  // Splitting at line breaks gives one entry per message, as none of the stored texts contains a
  // break itself.
  for (size_t start = 0;;) {
    auto end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The newest whole, 8 whole older ones, and the oldest kept one cut to its marker and the
  // end of its text.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back(), "[user]: 最新的一条");
  const std::string whole = "[assistant]: " + repeat("字", 900);
  // Comparing inside EXPECT_TRUE keeps two strings of 900 characters out of the failure output;
  // the index says which line differs.
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i] == whole) << "line " << i;
  // The newest line has 13 characters and a whole one 913, plus a separator each: 8000 - 13 - 8 *
  // 914 - 1 - 13 leaves 661 characters for the cut text. The last 1 and 13 are its separator and
  // its marker.
  auto cut = 8000 - utf8_length(lines.back()) - 8 * (utf8_length(whole) + 1) - 1 - 13;
  EXPECT_TRUE(lines[0] == "[assistant]: " + repeat("字", cut)) << "cut to " << cut << " characters";
}

// The second message mixes complete and partial entries: an empty display name falls back to the
// name, and the string among the calls and the empty file object are skipped. The third has an
// empty role and one token count, so the other count reads 0 and no cost is shown.
TEST_F(ContextPayloadTest, CapsuleAndVisibleHistoryLines) {
  add("user", "please build");
  add(ojson::parse(R"({"role": "assistant", "content": "done",
      "stats": {"costUsd": 0.0012, "inputTokens": 12, "outputTokens": 3, "cacheReadTokens": 5},
      "toolCalls": [{"name": "Bash", "display_name": "", "input_summary": "ls -la", "status": "ok"},
                    {"display_name": "读取", "input": {"path": "a.txt"}}, "not a call"],
      "generated_files": [{"path": "a.py"}, {"name": "b.md"}, {}]})"));
  add(ojson::parse(R"({"role": "", "content": "x", "stats": {"outputTokens": 7}})"));

  auto capsule = wm_.payloads().build_context_capsule(project(), "qa", "win_ctx");
  EXPECT_THAT(capsule, StartsWith("[context]: [Compact Resume Context]\nThe previous CLI turn was stopped or "
                                  "interrupted. Continue from this compact context instead of native session "
                                  "resume.\n[user]: please build\n"));
  EXPECT_THAT(capsule, HasSubstr("\n[assistant] (cost=$0.0012, tokens in=12 out=3): done\n  tools: Bash, 读取\n"
                                 "  generated: a.py, b.md\n"));
  EXPECT_THAT(capsule, HasSubstr("\n[] (tokens in=0 out=7): x"));
  EXPECT_THAT(capsule, EndsWith("\n[End Compact Resume Context]\n\n"));

  auto history = wm_.payloads().build_visible_history_context(project(), "qa", "win_ctx");
  EXPECT_THAT(history, StartsWith("[context]: [Visible Conversation History]\nThis is Quorvanel-visible "
                                  "conversation history for continuing across CLI providers."));
  // The visible history says more than the capsule: cache reads, the input of a tool call and its
  // status. Without an input summary the input itself is written out as JSON, and without a status
  // there are no brackets.
  EXPECT_THAT(history, HasSubstr("\n[assistant] (cost=$0.0012, tokens in=12 out=3, cache_read=5): done\n"
                                 "  tools: Bash: ls -la (ok); 读取: {\"path\": \"a.txt\"}\n  generated: a.py, b.md\n"));
  EXPECT_THAT(history, HasSubstr("\n[message] (tokens in=0 out=7): x"));
  EXPECT_THAT(history, EndsWith("\n[End Visible Conversation History]\n\n"));

  // Too long: the header goes first, the role marker stays.
  auto small = wm_.payloads().build_context_capsule(project(), "qa", "win_ctx", 12, 60);
  EXPECT_THAT(small, StartsWith("[context]: "));
  EXPECT_THAT(small, Not(HasSubstr("[Compact Resume Context]")));
  EXPECT_THAT(small, HasSubstr("out=7): x\n[End Compact Resume Context]"));
}

// Without messages all three builders return an empty text, with no header or end line around
// nothing.
TEST_F(ContextPayloadTest, UpToIndexAndEmptyConversations) {
  EXPECT_EQ(wm_.payloads().get_context_summary(project(), "qa", "win_ctx"), "");
  EXPECT_EQ(wm_.payloads().build_context_capsule(project(), "qa", "win_ctx"), "");
  EXPECT_EQ(wm_.payloads().build_visible_history_context(project(), "qa", "win_ctx"), "");
  add("user", "one");
  add("assistant", "two");
  add("user", "three-later");
  // The three methods need the same signature to share this list. Calls through a member pointer
  // can't use default arguments, so every argument is spelled out.
  for (auto build : {&ContextPayloadBuilder::build_context_summary, &ContextPayloadBuilder::build_context_capsule,
                     &ContextPayloadBuilder::build_visible_history_context}) {
    auto upto2 = (wm_.payloads().*build)(project(), "qa", "win_ctx", 80, 30000, 2);
    EXPECT_THAT(upto2, HasSubstr("two"));
    EXPECT_THAT(upto2, Not(HasSubstr("three-later")));
    // Index 0 is a real bound that admits no message, whereas nullopt means no bound; treating 0
    // as unset would return the whole conversation.
    EXPECT_EQ((wm_.payloads().*build)(project(), "qa", "win_ctx", 80, 30000, 0), "");
    // A message count of 1 keeps just the newest message, so "two" is left out.
    EXPECT_THAT((wm_.payloads().*build)(project(), "qa", "win_ctx", 1, 30000, std::nullopt), Not(HasSubstr("two")));
  }
}

}  // namespace
}  // namespace quorvanel
