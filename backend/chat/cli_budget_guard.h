// backend/chat/cli_budget_guard.h: whether a chat turn may cost enough to need the
// user's confirmation before it is sent.
//
// Two things make a turn expensive: the visible prompt (estimate_turn_budget), and hidden
// context that an agent tool brings back when it resumes its own earlier session, judged
// from what earlier turns of the window (assess_native_resume_budget_risk) or a saved
// checkpoint (assess_checkpoint_resume_budget_risk) actually cost and carried. Odd data never
// raises: values that are not finite numbers count as absent, and a model without known
// pricing is priced at the default and needs confirmation.
//
// Threads: any thread but the event loop while the price table may need loading
// (model_pricing_service.h); otherwise pure computation on the caller's data.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

inline constexpr double BUDGET_CONFIRMATION_THRESHOLD_USD = 30.0;
inline constexpr int64_t DEFAULT_OUTPUT_TOKEN_ESTIMATE = 4096;
// Hidden-context tiers of a resumed session: a notice, a confirmation, a strong confirmation.
inline constexpr int64_t NATIVE_RESUME_CONTEXT_NOTICE_TOKEN_THRESHOLD = 200000;
inline constexpr int64_t NATIVE_RESUME_CONTEXT_CONFIRM_TOKEN_THRESHOLD = 1000000;
inline constexpr int64_t NATIVE_RESUME_CONTEXT_STRONG_CONFIRM_TOKEN_THRESHOLD = 5000000;
// Most characters of saved conversation read for one history estimate.
inline constexpr int64_t SAVED_HISTORY_CHAR_BUDGET = 24000000;

struct BudgetDecision {
  bool requires_confirmation = false;
  // {thresholdUsd, estimatedCostUsd, model, provider, resumeMode, resumeRisk, pricingKnown,
  //  triggers, inputTokens, outputTokens, imageCount, costBreakdown, message}
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};

struct ResumeRiskEstimate {
  bool high_risk = false;  // always equal to requires_confirmation
  double estimated_cost_usd = 0.0;
  int64_t estimated_tokens = 0;
  std::vector<std::string> triggers;
  std::string message;
  std::string severity = "none";  // "none", "medium", "high" or "critical"
  bool requires_confirmation = false;
};

struct TurnBudgetRequest {
  std::string model;
  std::string provider;
  std::string system_prompt;
  nlohmann::ordered_json message = "";  // a text or a list of content blocks
  double threshold_usd = BUDGET_CONFIRMATION_THRESHOLD_USD;
  std::string resume_mode = "normal";
  bool resume_risk = false;
  int64_t image_count = 0;
};

// 0 for an empty text, else its characters / 3 rounded up (at least 1).
int64_t estimate_text_tokens(std::string_view text);

// Rank of a severity ("none" 0 ... "critical" 3; unknown values rank as "none").
int severity_rank(std::string_view severity);
// "critical" from 5000000 tokens, "high" from 1000000, "medium" from 200000, else "none".
std::string context_token_tier(int64_t tokens);

// The visible prompt: system prompt and message, priced with a 4096-token answer.
BudgetDecision estimate_turn_budget(const TurnBudgetRequest& request);

// Hidden context of the window's own saved session (`conversations`: its stored messages,
// oldest first). Nothing is estimated unless `has_native_resume_context`.
ResumeRiskEstimate assess_native_resume_budget_risk(const nlohmann::ordered_json& conversations,
                                                    std::string_view model,
                                                    double threshold_usd = BUDGET_CONFIRMATION_THRESHOLD_USD,
                                                    bool has_native_resume_context = false);

// Hidden context of a saved checkpoint (null for none); nothing without `native_session_id`.
ResumeRiskEstimate assess_checkpoint_resume_budget_risk(const nlohmann::ordered_json& checkpoint,
                                                        std::string_view model,
                                                        double threshold_usd = BUDGET_CONFIRMATION_THRESHOLD_USD);

}  // namespace quorvanel
