#include "backend/agents/cli_api_error.h"

#include <gtest/gtest.h>

#include "backend/agents/context_error_utils.h"

namespace quorvanel {
namespace {

TEST(CliApiError, ClassificationTable) {
  struct Case {
    std::string text, type;
  } cases[] = {
      // 1. A full context window, before every other rule.
      {"API Error: prompt is too long and exceeds the context window. Please reduce the length of the messages.",
       "context_overflow"},
      {"API Error: 429 context_length_exceeded", "context_overflow"},
      {"Too Many Tokens in the request (500)", "context_overflow"},
      // 2. An endpoint that rejects the message format.
      {"API Error: 400 message role must be user or assistant", "provider_compatibility"},
      // 3. Rate limits.
      {"Error 429: slow down", "rate_limit"},
      {"HTTP/1.1 429", "rate_limit"},
      {"status=429;", "rate_limit"},
      {"Rate Limit reached", "rate_limit"},
      {"rate_limit_error", "rate_limit"},
      {"TOO MANY REQUESTS", "rate_limit"},
      // 4. Balance.
      {"402 Payment Required", "insufficient_funds"},
      {"Insufficient funds", "insufficient_funds"},
      {"Your credit balance is too low", "insufficient_funds"},
      {"Account Balance exhausted", "insufficient_funds"},
      {"Quota Exceeded for this month", "insufficient_funds"},
      {"billing hard limit", "insufficient_funds"},
      // 5. Keys.
      {"401", "invalid_key"},
      {"Invalid API Key", "invalid_key"},
      {"invalid x-api-key", "invalid_key"},
      {"Authentication failed", "invalid_key"},
      {"Unauthorized", "invalid_key"},
      {"error code: invalid_api_key", "invalid_key"},
      // 6. Upstream failures; a status number beats "network".
      {"network failure: 500 Internal Server Error", "upstream_error"},
      {"502", "upstream_error"},
      {"got 503 from proxy", "upstream_error"},
      {"(504)", "upstream_error"},
      {"Upstream connect error", "upstream_error"},
      {"Overloaded", "upstream_error"},
      {"Service Unavailable", "upstream_error"},
      {"Bad Gateway", "upstream_error"},
      // 7. A broken tool environment.
      {"Ripgrep is not available, Falling back to GrepTool., No input provided via stdin. input can be provided by "
       "piping data in",
       "cli_environment"},
      {"no input provided via stdin", "cli_environment"},
      // A request the vendor refused: never a network error, whatever words its body holds.
      {"API Error: 400 {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"bad\"}}",
       "invalid_request"},
      {"unexpected status 422 Unprocessable Entity: connection field missing", "invalid_request"},
      {"[API Error: {\"error\":{\"code\":400,\"message\":\"x\",\"status\":\"INVALID_ARGUMENT\"}}]", "invalid_request"},
      // 8. Network failures.
      {"API Error: socket hang up", "api_error"},
      {"Network unreachable", "api_error"},
      {"Connection reset by peer", "api_error"},
      {"Request Timeout", "api_error"},
      {"port 40123: network down", "api_error"},
      // Status numbers count only as numbers of their own, never inside a date or an id.
      {"model claude-3-opus-20240229 refused the request", "unknown_error"},
      {"request id req_14290 failed", "unknown_error"},
      {"build 5003 crashed", "unknown_error"},
      {"trace 4011 / 1500 / 25040", "unknown_error"},
      {"claude-3-opus-20240229 said: 429", "rate_limit"},
      // 9. Anything else: the words "API error" alone say nothing about the network.
      {"APIError", "unknown_error"},
      {"something else entirely", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_classify_api_error(c.text).first, c.type);
  }
}

TEST(CliApiError, UserMessagesOfTheRules) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"exceeds the context window", context_overflow_user_message("Claude CLI")},
      {"message role must be user or assistant",
       "Claude 兼容端点拒绝了 Claude Code 的消息格式。请改用官方 Anthropic 端点，或确认当前 base_url 完整支持 "
       "Anthropic Messages/Claude Code 协议。"},
      {"429", "模型 API 限流（429），请求频率超出配额"},
      {"402", "模型 API 余额不足，请检查账户充值情况"},
      {"401", "模型 API Key 无效或已过期，请检查模型配置"},
      {"500", "模型服务暂时不可用（上游错误），正在重试"},
      {"Ripgrep is not available", "CLI 工具链缺少 ripgrep 或 stdin 输入，Windows 下请补齐 rg / Git Bash 后重试"},
      {"timeout", "调用模型 API 时发生网络错误"},
      {"API Error: 400 {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"messages.1: "
       "too long\"}} trailing",
       "模型 API 拒绝了请求（400）: messages.1: too long"},
      {"unexpected status 404 Not Found", "模型 API 拒绝了请求（404）: unexpected status 404 Not Found"},
      {"Odd Failure", "模型 API 错误: Odd Failure"},
      {std::string(150, 'z'), "模型 API 错误: " + std::string(120, 'z')},
      // The first 120 characters, not bytes: a multi-byte character is never cut.
      {std::string(119, 'z') + "错误", "模型 API 错误: " + std::string(119, 'z') + "错"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_classify_api_error(c.text).second, c.message);
  }
}

TEST(CliApiError, ContextOverflowPhrasesAndTheUserMessage) {
  const std::string overflow[] = {
      "Codex ran out of room in the model's context window",
      "ran out of room in the model context window",
      "CONTEXT_LENGTH_EXCEEDED",
      "Context length exceeded",
      "This model's maximum context length is 200000 tokens",
      "max context length reached",
      "Context Window Exceeded",
      "input exceeds the context window",
      "you exceeded the context window",
      "the context window is full",
      "context window full",
      "too many tokens",
      "The context limit is exceeded, start a new chat",
      "context window: please start a new thread",
      "context window reached, clear earlier history",
      "context limit: reduce the length",
      "context window: input too long",
      "context window: request too large",
      "context limit exceeds",
  };
  for (const auto& text : overflow) EXPECT_TRUE(is_context_overflow_error(text)) << text;
  const std::string not_overflow[] = {
      "context window of 200k tokens",
      "the limit is exceeded",
      "too long",
      "",
  };
  for (const auto& text : not_overflow) EXPECT_FALSE(is_context_overflow_error(text)) << text;

  EXPECT_EQ(context_overflow_user_message().rfind("CLI ", 0), 0u);
  EXPECT_EQ(context_overflow_user_message("Codex"),
            "Codex 旧会话上下文已超过模型窗口，不能继续重复重试。Quorvanel 将改用摘要继续；如果仍失败，请新建会话或减少附件/历史上下文。");
}

TEST(CliApiError, TheRecord) {
  CLIAPIError plain("rate_limit", "limited");
  EXPECT_EQ(plain.error_type, "rate_limit");
  EXPECT_EQ(plain.message(), "limited");
  EXPECT_STREQ(plain.what(), "limited");
  EXPECT_EQ(plain.detail, "");
  EXPECT_EQ(plain.retried, 0);
  CLIAPIError full("upstream_error", "down", "exit code 1: 503", 5);
  EXPECT_EQ(full.detail, "exit code 1: 503");
  EXPECT_EQ(full.retried, 5);
}

}  // namespace
}  // namespace quorvanel
