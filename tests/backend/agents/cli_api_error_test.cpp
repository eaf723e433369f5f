#include "backend/agents/cli_api_error.h"

#include <gtest/gtest.h>

#include "backend/agents/context_error_utils.h"

namespace quorvanel {
namespace {

TEST(CliApiError, ClassificationRulesInTheirOrder) {
  struct Case {
    std::string text, type;
  } cases[] = {
      {"API Error: prompt is too long and exceeds the context window. Please reduce the length of the messages.",
       "context_overflow"},
      {"API Error: 400 message role must be user or assistant", "provider_compatibility"},
      {"Error 429: Too Many Requests", "rate_limit"},
      {"Your credit balance is too low", "insufficient_funds"},
      {"401 Unauthorized: invalid x-api-key", "invalid_key"},
      {"network failure: 500 Internal Server Error", "upstream_error"},
      {"Ripgrep is not available, Falling back to GrepTool., No input provided via stdin.", "cli_environment"},
      {"Connection reset by peer", "api_error"},
      {"something else entirely", "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_classify_api_error(c.text).first, c.type);
  }
  EXPECT_EQ(_classify_api_error("Ripgrep is not available").second,
            "CLI 工具链缺少 ripgrep 或 stdin 输入，Windows 下请补齐 rg / Git Bash 后重试");
  EXPECT_EQ(_classify_api_error(std::string(150, 'z')).second, "模型 API 错误: " + std::string(120, 'z'));
}

TEST(CliApiError, ContextOverflowPhrasesAndTheUserMessage) {
  EXPECT_TRUE(is_context_overflow_error("Codex ran out of room in the model's context window"));
  EXPECT_TRUE(is_context_overflow_error("CONTEXT_LENGTH_EXCEEDED"));
  EXPECT_TRUE(is_context_overflow_error("The context limit is exceeded, start a new chat"));
  EXPECT_FALSE(is_context_overflow_error("context window of 200k tokens"));
  EXPECT_FALSE(is_context_overflow_error(""));
  EXPECT_EQ(context_overflow_user_message().rfind("CLI ", 0), 0u);
  EXPECT_EQ(context_overflow_user_message("Codex"),
            "Codex 旧会话上下文已超过模型窗口，不能继续重复重试。Quorvanel 将改用摘要继续；如果仍失败，请新建会话或减少附件/历史上下文。");
}

}  // namespace
}  // namespace quorvanel
