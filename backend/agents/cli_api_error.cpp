#include "backend/agents/cli_api_error.h"

#include <initializer_list>

#include "backend/agents/context_error_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

bool contains_any(const std::string& lower, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool contains_status_number(std::string_view text, std::initializer_list<std::string_view> numbers) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    for (auto number : numbers)
      if (run == number) return true;
    i = end;
  }
  return false;
}

std::pair<std::string, std::string> _classify_api_error(std::string_view text) {
  const std::string lower = to_lower(text);
  if (is_context_overflow_error(text)) return {CONTEXT_OVERFLOW_ERROR_TYPE, context_overflow_user_message("Claude CLI")};
  if (contains_any(lower, {"message role must be user or assistant"}))
    return {"provider_compatibility",
            "Claude 兼容端点拒绝了 Claude Code 的消息格式。请改用官方 Anthropic 端点，或确认当前 base_url 完整支持 "
            "Anthropic Messages/Claude Code 协议。"};
  if (contains_status_number(lower, {"429"}) || contains_any(lower, {"rate limit", "rate_limit", "too many requests"}))
    return {"rate_limit", "模型 API 限流（429），请求频率超出配额"};
  if (contains_status_number(lower, {"402"}) ||
      contains_any(lower, {"insufficient", "credit", "balance", "quota exceeded", "billing"}))
    return {"insufficient_funds", "模型 API 余额不足，请检查账户充值情况"};
  if (contains_status_number(lower, {"401"}) ||
      contains_any(lower, {"invalid api key", "invalid x-api-key", "authentication", "unauthorized", "invalid_api_key"}))
    return {"invalid_key", "模型 API Key 无效或已过期，请检查模型配置"};
  if (contains_status_number(lower, {"500", "502", "503", "504"}) ||
      contains_any(lower, {"upstream", "overloaded", "service unavailable", "bad gateway"}))
    return {"upstream_error", "模型服务暂时不可用（上游错误），正在重试"};
  if (contains_any(lower, {"ripgrep is not available", "falling back to greptool", "no input provided via stdin"}))
    return {"cli_environment", "CLI 工具链缺少 ripgrep 或 stdin 输入，Windows 下请补齐 rg / Git Bash 后重试"};
  if (contains_any(lower, {"api error", "apierror", "api_error", "network", "connection", "timeout"}))
    return {"api_error", "调用模型 API 时发生网络错误"};
  return {"api_error", "模型 API 错误: " + std::string(utf8_prefix(text, 120))};
}

}  // namespace quorvanel
