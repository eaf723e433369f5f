/*
 * Settles how a conversation resumes by checking, in turn, native support, interruption and the
 * remembered preference. The two normalizers reduce free text to the known names, and
 * decide_resume_policy runs the preference through the first of them. When none of the checks
 * settles the matter, the decision carries the payload from which the user chooses.
 */
#include "backend/chat/context_resume_policy.h"

#include <algorithm>

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

ojson resume_option(std::string_view id, std::string_view label, bool recommended, std::string_view description) {
  return ojson{{"id", id}, {"label", label}, {"recommended", recommended}, {"description", description}};
}

}  // namespace

std::string normalize_resume_mode(std::optional<std::string_view> mode) {
  if (!mode) return {};
  // The alias is translated before the lookup because RESUME_MODES does not contain it.
  if (*mode == "full_resume") return "native_resume";
  if (std::find(RESUME_MODES.begin(), RESUME_MODES.end(), *mode) != RESUME_MODES.end()) return std::string(*mode);
  return {};
}

std::string normalize_context_action(std::optional<std::string_view> action) {
  if (action && std::find(CONTEXT_ACTIONS.begin(), CONTEXT_ACTIONS.end(), *action) != CONTEXT_ACTIONS.end())
    return std::string(*action);
  return "continue_current";
}

ResumePolicyDecision decide_resume_policy(bool interrupted, std::string_view preference,
                                          bool supports_native_resume, std::string_view provider,
                                          std::string_view model) {
  // Only a remembered mode counts as a preference; "cancel" and anything unknown mean "ask".
  std::string pref = normalize_resume_mode(preference);
  if (pref == "cancel") pref = "ask";
  // An empty result from a non-empty preference means an unknown mode. "ask" and no preference at
  // all both end in the question below.
  if (pref.empty() && !preference.empty()) pref = "ask";

  // The order matters: without native resume the answer is "compact_resume" even for an
  // uninterrupted turn or a remembered "fresh_start". An uninterrupted turn then ignores the
  // preference. Only after both does, say, "full_resume" yield "native_resume" without asking.
  if (!supports_native_resume) return {false, "compact_resume", ojson::object()};
  if (!interrupted) return {false, "normal", ojson::object()};
  if (pref == "native_resume" || pref == "compact_resume" || pref == "visible_history_resume" ||
      pref == "fresh_start")
    return {false, pref, ojson::object()};

  // `recommended` repeats the id of the option flagged true, so the two must change together.
  ojson payload{
      {"recommended", "compact_resume"},
      {"provider", provider.empty() ? std::string_view("unknown") : provider},
      {"model", model.empty() ? std::string_view("unknown") : model},
      {"message",
       "上次回复被停止。下一轮可以完整恢复旧 CLI session，也可以用“摘要 + 最近上下文”继续以降低隐藏上下文和费用风险。"},
      {"options", ojson::array({
                      resume_option("compact_resume", "摘要 + 最近上下文", true,
                                    "成本更可控，保留最近对话和关键工具结果。"),
                      resume_option("visible_history_resume", "带可见完整历史继续", false,
                                    "可跨 CLI，注入 Quorvanel 可见记录，但不包含隐藏 session。"),
                      resume_option("native_resume", "原生完整上下文恢复", false,
                                    "继续旧 CLI session，仅适合同一 CLI/provider，可能带上大量隐藏上下文。"),
                      resume_option("fresh_start", "新会话", false, "切断旧 CLI session，不注入历史上下文。"),
                      resume_option("cancel", "取消发送", false, "不启动模型，也不写入本条消息。"),
                  })}};
  return {true, "ask", std::move(payload)};
}

}  // namespace quorvanel
