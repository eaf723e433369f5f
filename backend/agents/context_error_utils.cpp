/*
 * Recognises a full context window in two passes over the lowercased text: a complete phrase
 * decides alone, while a mere mention of the window also needs a hint that it is full. Table
 * entries must therefore be lowercase, or they would never match.
 */
#include "backend/agents/context_error_utils.h"

#include <array>

#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

constexpr std::array<std::string_view, 12> kOverflowPhrases = {
    "ran out of room in the model's context window",
    "ran out of room in the model context window",
    "context_length_exceeded",
    "context length exceeded",
    "maximum context length",
    "max context length",
    "context window exceeded",
    "exceeds the context window",
    "exceeded the context window",
    "context window is full",
    "context window full",
    "too many tokens",
};

constexpr std::array<std::string_view, 2> kWindowWords = {"context window", "context limit"};

// Consulted only once a window word was found, because these words also occur in unrelated errors:
// "rate limit exceeded" gives false, while "Context limit exceeded" matches "context limit" and
// then "exceeded".
constexpr std::array<std::string_view, 9> kWindowFullHints = {
    "start a new thread", "start a new chat", "clear earlier history", "reduce the length", "too long",
    "too large",          "is full",          "exceeded",              "exceeds",
};

bool overflow_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool is_context_overflow_error(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = to_lower(text);
  for (auto phrase : kOverflowPhrases)
    if (overflow_contains(lower, phrase)) return true;
  bool window = false;
  for (auto word : kWindowWords) window = window || overflow_contains(lower, word);
  if (!window) return false;
  for (auto hint : kWindowFullHints)
    if (overflow_contains(lower, hint)) return true;
  return false;
}

std::string context_overflow_user_message(std::string_view label) {
  return std::string(label) +
         " 旧会话上下文已超过模型窗口，不能继续重复重试。Quorvanel 将改用摘要继续；如果仍失败，请新建会话或减少附件/历史上下文。";
}

}  // namespace quorvanel
