#include "backend/chat/gateway/ws_context_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;

std::vector<std::string> item_kinds(const ojson& audit) {
  std::vector<std::string> kinds;
  for (const auto& item : audit["items"]) kinds.push_back(item["kind"]);
  return kinds;
}

TEST(ChatContextAudit, FreshStartCarriesNothing) {
  auto audit = build_chat_context_audit({.effective_resume_mode = "fresh_start", .compact_context = "[user]: ignored"});
  EXPECT_EQ(audit["mode"], "fresh_start");
  EXPECT_EQ(audit["mode_label"], "从零开始");
  EXPECT_EQ(audit["completeness"], "none");
  EXPECT_EQ(audit["source_label"], "不带历史");
  EXPECT_EQ(audit["has_main_context"], false);
  EXPECT_EQ(audit["message_count"], 0);
  EXPECT_EQ(audit["char_count"], 0);
  ASSERT_EQ(audit["items"].size(), 1u);
  EXPECT_EQ(audit["items"][0], ojson::parse(R"({"kind": "main_context", "label": "主窗口历史",
      "detail": "本轮选择不带历史", "completeness": "none", "count": 0, "char_count": 0, "included": false})"));
  std::vector<std::string> keys;
  for (auto it = audit.begin(); it != audit.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("source", "mode", "mode_label", "context_type", "completeness", "source_kind",
                                "source_label", "checkpoint_id", "checkpoint_label", "message_count", "char_count",
                                "truncated", "has_main_context", "memory_count", "memory_char_count",
                                "memory_entries", "attachment_count", "mention_count", "related_issue_count",
                                "image_count", "items"));
}

TEST(ChatContextAudit, SummaryFromACheckpointWithMemory) {
  auto audit = build_chat_context_audit({
      .effective_resume_mode = "compact_resume",
      .selected_checkpoint = ojson::parse(R"({"id": "cp_1", "label": "前 8 轮完整上下文"})"),
      .compact_context = "[user]: a\n[assistant]: b",
      .memory_context = ojson::parse(R"({"count": 2, "content_length": 120,
          "entries": [{"title": " 偏好 "}, {"title": ""}, {"title": "c"}, {"title": "d"}, {"title": "e"}]})"),
      .memory_hidden_text = "ignored because content_length is given",
  });
  EXPECT_EQ(audit["mode_label"], "摘要继续");
  EXPECT_EQ(audit["context_type"], "compact_resume");
  EXPECT_EQ(audit["source_kind"], "checkpoint");
  EXPECT_EQ(audit["source_label"], "前 8 轮完整上下文");
  EXPECT_EQ(audit["checkpoint_id"], "cp_1");
  EXPECT_EQ(audit["checkpoint_label"], "前 8 轮完整上下文");
  EXPECT_EQ(audit["has_main_context"], true);
  EXPECT_EQ(audit["message_count"], 2);
  EXPECT_EQ(audit["char_count"], 24);
  EXPECT_EQ(audit["memory_count"], 2);
  EXPECT_EQ(audit["memory_char_count"], 120);
  EXPECT_EQ(audit["memory_entries"].size(), 4u);
  EXPECT_THAT(item_kinds(audit), ElementsAre("main_context", "memory"));
  EXPECT_EQ(audit["items"][0]["detail"], "Quorvanel 摘要上下文");
  EXPECT_EQ(audit["items"][0]["included"], true);
  EXPECT_EQ(audit["items"][1]["names"], ojson::parse(R"(["偏好", "c", "d"])"));
}

TEST(ChatContextAudit, VisibleHistoryAndEveryExtraInOrder) {
  auto audit = build_chat_context_audit({
      .effective_resume_mode = "visible_history_resume",
      .selected_checkpoint = ojson::parse(R"({"checkpoint_id": "cp_2"})"),
      .visible_history_context = "[context]: [Visible Conversation History]\n[USER]: x [truncated]\n[tool]: y",
      .memory_context = ojson::parse(R"({"entries": [{"title": "t"}]})"),
      .memory_hidden_text = "记忆文本",
      .attachments = ojson::parse(R"([{"name": " ", "path": "/u/a.png"}])"),
      .mentions = ojson::parse(R"([{"id": "doc-1"}])"),
      .related_issue_ids = ojson::parse(R"(["issue_1"])"),
      .image_count = 1,
  });
  EXPECT_EQ(audit["source_label"], "当前窗口可见历史") << "a checkpoint without a label";
  EXPECT_EQ(audit["source_kind"], "checkpoint");
  EXPECT_EQ(audit["checkpoint_id"], "cp_2");
  EXPECT_TRUE(audit["checkpoint_label"].is_null());
  EXPECT_EQ(audit["completeness"], "visible_history");
  EXPECT_EQ(audit["message_count"], 3);
  EXPECT_EQ(audit["truncated"], true);
  EXPECT_EQ(audit["memory_count"], 1);
  EXPECT_EQ(audit["memory_char_count"], 4);
  EXPECT_THAT(item_kinds(audit), ElementsAre("main_context", "memory", "attachment", "mention", "issue", "image"));
  for (size_t i = 1; i < audit["items"].size(); ++i) EXPECT_EQ(audit["items"][i]["count"], 1) << i;
  EXPECT_EQ(audit["items"][2]["names"], ojson::parse(R"(["/u/a.png"])"));
  EXPECT_EQ(audit["items"][3]["names"], ojson::parse(R"(["doc-1"])"));
  EXPECT_EQ(audit["items"][4]["names"], ojson::parse(R"(["issue_1"])"));

  auto plain = build_chat_context_audit({.effective_resume_mode = "visible_history_resume",
                                         .visible_history_context = "some text"});
  EXPECT_EQ(plain["source_label"], "当前窗口可见历史");
  EXPECT_EQ(plain["source_kind"], "current_window");
  EXPECT_GT(plain["char_count"].get<int>(), 0);
  auto empty = build_chat_context_audit({.effective_resume_mode = "compact_resume"});
  EXPECT_EQ(empty["has_main_context"], false);
  EXPECT_EQ(empty["items"][0]["included"], false);
}

TEST(ChatContextAudit, NativeAndNormalContinuations) {
  struct Case {
    ChatContextAuditInput input;
    const char* mode;
    const char* label;
    const char* context_type;
    const char* completeness;
    const char* source_label;
    bool has_main;
    const char* detail;
  };
  const Case cases[] = {
      {{.effective_resume_mode = "native_resume"}, "native_resume", "原生完整", "native_session", "native_session",
       "当前 CLI session", true, "CLI 原生会话上下文"},
      {{.context_action = "restore_checkpoint_native", .selected_checkpoint = ojson::parse(R"({"id": "cp"})")},
       "normal", "自动继续", "native_checkpoint", "native_session", "检查点", true, "CLI 原生会话上下文"},
      {{.effective_resume_mode = "ask"}, "ask", "自动继续", "current_line", "native_session", "当前窗口", true,
       "CLI 原生会话上下文"},
      {{.native_context_available = false, .normal_context_detail = "本轮只带当前消息"}, "normal", "自动继续",
       "current_line", "none", "当前消息", false, "本轮只带当前消息"},
      {{.native_context_available = false}, "normal", "自动继续", "current_line", "none", "当前消息", false,
       "未检测到可恢复 CLI session，本轮不带窗口历史"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context_type + std::string(" ") + c.source_label);
    auto audit = build_chat_context_audit(c.input);
    EXPECT_EQ(audit["mode"], c.mode);
    EXPECT_EQ(audit["mode_label"], c.label);
    EXPECT_EQ(audit["context_type"], c.context_type);
    EXPECT_EQ(audit["completeness"], c.completeness);
    EXPECT_EQ(audit["source_label"], c.source_label);
    EXPECT_EQ(audit["has_main_context"], c.has_main);
    EXPECT_EQ(audit["items"][0]["included"], c.has_main);
    EXPECT_EQ(audit["items"][0]["detail"], c.detail);
    EXPECT_EQ(audit["message_count"], 0);
  }
}

TEST(ChatContextAudit, MessageCountsOfTextsWithoutMarkers) {
  for (auto [length, want] : {std::pair{4000, 5}, {100000, 99}, {10, 1}}) {
    auto audit = build_chat_context_audit({.effective_resume_mode = "compact_resume",
                                           .compact_context = std::string(static_cast<size_t>(length), 'x')});
    EXPECT_EQ(audit["message_count"], want) << length;
  }
}

}  // namespace
}  // namespace quorvanel
