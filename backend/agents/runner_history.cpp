#include "backend/agents/runner_history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "backend/agents/agent_runner.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger runner_history_log{"cli_runner"};

constexpr std::string_view kHistoryChatSuffix = "_chat";

// Whether the stored user message `message` is the copy of the message a restart is about to
// send (`sending`: that message's text, which may carry context or memory text around the
// words typed, and a "/plan" turn's words without their "/plan").
bool history_stored_copy(const oj& message, std::string_view sending) {
  if (sending.empty() || text_field(message, "role") != "user") return false;
  std::string typed = trim(cli_result_text(runner_field(message, "content")));
  if (to_lower(typed).rfind("/plan", 0) == 0) typed = trim(typed.substr(5));
  return !typed.empty() && sending.find(typed) != std::string_view::npos;
}

}  // namespace

std::string prompt_with_history(const oj& messages, const std::string& system_prompt, std::string_view sending) {
  if (!messages.is_array() || messages.empty()) return system_prompt;
  // The message being sent was stored before its send: the tool gets it as the turn's own
  // message, not a second time here. Earlier ones, unanswered or not, stay.
  const size_t end = history_stored_copy(messages.back(), sending) ? messages.size() - 1 : messages.size();
  const size_t first = end > static_cast<size_t>(RESTART_HISTORY_MESSAGES)
                           ? end - static_cast<size_t>(RESTART_HISTORY_MESSAGES)
                           : 0;
  // From the newest back, so that a long old message never pushes out the latest turns.
  std::vector<std::string> lines;
  size_t budget = RESTART_HISTORY_BUDGET;
  for (size_t i = end; i-- > first;) {
    const oj& message = messages[i];
    // A turn's stored error is no part of the conversation the model had.
    if (text_field(message, "role") == "error") continue;
    std::string content = cli_result_text(runner_field(message, "content"));
    if (content.empty()) continue;
    if (utf8_length(content) > RESTART_HISTORY_MESSAGE_CHARS)
      content = std::string(utf8_prefix(content, RESTART_HISTORY_MESSAGE_CHARS)) + "...(截断)";
    std::string line = (text_field(message, "role") == "user" ? "用户" : "AI") + std::string(": ") + content;
    const size_t length = utf8_length(line);
    if (length > budget) break;
    budget -= length;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return system_prompt;
  std::reverse(lines.begin(), lines.end());
  std::string out = "[Previous Conversation Context]\n";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n\n" : "") + lines[i];
  out += "\n[End of Previous Conversation Context]\n\n";
  out += system_prompt;
  return out;
}

std::string AgentRunner::_inject_history_into_system_prompt(const std::string& system_prompt,
                                                            std::string_view sending) const {
  try {
    std::string module = task_type();
    if (module.size() <= kHistoryChatSuffix.size() ||
        module.compare(module.size() - kHistoryChatSuffix.size(), kHistoryChatSuffix.size(), kHistoryChatSuffix) != 0)
      return system_prompt;
    module.resize(module.size() - kHistoryChatSuffix.size());
    const std::string window = window_id();
    if (window.empty() || window == "-") return system_prompt;
    const auto* hooks = find_process_object<RunnerHistoryHooks>();
    if (!hooks || !hooks->load_conversations) {
      runner_history_log()->debug("没有会话历史读取方式，重启不带历史");
      return system_prompt;
    }
    // One more than is shown: the stored copy of the message being sent may be left out.
    return prompt_with_history(
        hooks->load_conversations(project_dir_, module, window, RESTART_HISTORY_MESSAGES + (sending.empty() ? 0 : 1)),
        system_prompt, sending);
  } catch (const std::exception& e) {
    runner_history_log()->warn("读取会话历史失败，重启不带历史: {}", e.what());
    return system_prompt;
  }
}

}  // namespace quorvanel
