/*
 * Checks the rules that decide how a chat goes on after its last reply. Requested modes and
 * actions are first reduced to known names. The decision then weighs the interruption, the user's
 * preference and whether a native session exists, and yields either a mode or a question with
 * options.
 */
#include "backend/chat/context_resume_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// "full_resume" is an older-style alias of native_resume. Matching is exact, so capitals give an
// empty mode, and so does "normal", which a decision may return but a caller can't request.
// Unknown actions fall back to continue_current.
TEST(ContextResumePolicy, NormalisesModesAndActions) {
  const std::pair<std::optional<std::string_view>, std::string> modes[] = {
      {"full_resume", "native_resume"}, {"native_resume", "native_resume"}, {"compact_resume", "compact_resume"},
      {"visible_history_resume", "visible_history_resume"}, {"fresh_start", "fresh_start"}, {"cancel", "cancel"},
      {"ask", "ask"}, {"normal", ""}, {"NATIVE_RESUME", ""}, {"", ""}, {std::nullopt, ""}};
  for (const auto& [in, want] : modes) EXPECT_EQ(normalize_resume_mode(in), want) << in.value_or("(none)");
  for (auto action : CONTEXT_ACTIONS) EXPECT_EQ(normalize_context_action(action), action);
  for (std::optional<std::string_view> other : {std::optional<std::string_view>("restore_native"),
                                                std::optional<std::string_view>(""), std::optional<std::string_view>()})
    EXPECT_EQ(normalize_context_action(other), "continue_current");
}

// The user is asked only after an interruption, with a native session present and no usable
// preference. "cancel" is a valid mode but no way to continue, so it asks again. Without a native
// session the answer is compact_resume.
TEST(ContextResumePolicy, DecidesWhetherTheUserMustChoose) {
  struct Case {
    bool interrupted;
    const char* preference;
    bool native;
    bool requires_choice;
    const char* mode;
  };
  const Case cases[] = {
      {false, "", true, false, "normal"},
      {false, "ask", true, false, "normal"},
      {false, "", false, false, "compact_resume"},
      {true, "", false, false, "compact_resume"},
      {true, "full_resume", true, false, "native_resume"},
      {true, "compact_resume", true, false, "compact_resume"},
      {true, "visible_history_resume", true, false, "visible_history_resume"},
      {true, "fresh_start", true, false, "fresh_start"},
      {true, "ask", true, true, "ask"},
      {true, "", true, true, "ask"},
      {true, "cancel", true, true, "ask"},
      {true, "bogus", true, true, "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interrupted << " " << c.preference << " " << c.native);
    auto d = decide_resume_policy(c.interrupted, c.preference, c.native, "claude", "opus");
    EXPECT_EQ(d.requires_choice, c.requires_choice);
    EXPECT_EQ(d.resume_mode, c.mode);
    // A payload exists exactly when a choice is required, so callers can rely on either sign.
    EXPECT_EQ(d.payload.empty(), !c.requires_choice);
  }

  auto ask = decide_resume_policy(true, "ask");
  EXPECT_EQ(ask.payload["recommended"], "compact_resume");
  EXPECT_EQ(ask.payload["provider"], "unknown");
  EXPECT_EQ(ask.payload["model"], "unknown");
  EXPECT_EQ(ask.payload["message"],
            "上次回复被停止。下一轮可以完整恢复旧 CLI session，也可以用“摘要 + 最近上下文”继续以降低隐藏上下文和费用风险。");
  std::vector<std::string> ids;
  for (const auto& o : ask.payload["options"]) {
    ids.push_back(o["id"]);
    // One option carries the mark, the same one the payload recommends.
    EXPECT_EQ(o["recommended"], o["id"] == "compact_resume");
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("compact_resume", "visible_history_resume", "native_resume", "fresh_start",
                                          "cancel"));
  EXPECT_EQ(ask.payload["options"][4], ojson::parse(R"({"id": "cancel", "label": "取消发送", "recommended": false,
                                                        "description": "不启动模型，也不写入本条消息。"})"));
}

}  // namespace
}  // namespace quorvanel
