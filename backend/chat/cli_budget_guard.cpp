/*
 * Judges whether a chat turn needs the user's confirmation, from text lengths, stored statistics
 * and a price breakdown. estimate_turn_budget prices the visible prompt and learns of a risky
 * resume only through a flag in its request. The two resume assessments share one path: they read
 * costs and token counts from loosely typed JSON, let successive checks add triggers, costs and
 * severity to one estimate, take the largest cost, choose a message and settle the confirmation
 * flags last. No state is kept between calls. A figure equal to a threshold counts as reaching it.
 */
#include "backend/chat/cli_budget_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "backend/chat/conversation_store.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// Ordered from mildest to worst: severity_rank returns the index in this array, so moving an entry
// changes which severity wins in raise_severity.
constexpr std::array<std::string_view, 4> kSeverities = {"none", "medium", "high", "critical"};

// A value that converts to a finite number: a JSON number, or a text holding one.
std::optional<double> budget_finite_number(const ojson& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    auto text = trim(value.get_ref<const std::string&>());
    // For an empty text strtod reads nothing and leaves end at the start, which is also the end,
    // so without this test it would pass as 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // Leftover characters mean the text is not just a number: "12.5" passes, "12.5 USD" does not.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod accepts "nan" and "inf" and turns "1e999" into infinity; none of these may reach the
  // threshold comparisons.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// The first of the keys whose value is a finite number.
std::optional<double> budget_stat(const ojson& stats, std::initializer_list<const char*> keys) {
  if (!stats.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = stats.find(key);
    if (it == stats.end()) continue;
    // A key that is present but holds no finite number does not end the search: {"costUsd": null,
    // "cost_usd": 2} gives 2.
    if (auto n = budget_finite_number(*it)) return n;
  }
  return std::nullopt;
}

// An absent figure counts as 0 and a fraction is cut toward zero, so 1500.9 becomes 1500 tokens.
int64_t budget_tokens(std::optional<double> value) {
  return value ? static_cast<int64_t>(*value) : 0;
}

std::string budget_model(std::string_view model) { return model.empty() ? "unknown" : std::string(model); }

std::string money_text(double amount) { return fmt::format("{:.2f}", amount); }

// 1200000 -> "1,200,000".
std::string token_count_text(int64_t count) {
  auto digits = std::to_string(count < 0 ? -count : count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to be written are a multiple of three: in "1200000"
    // at i = 1 (6 left) and i = 4 (3 left). Testing i keeps "200000" from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return count < 0 ? "-" + out : out;
}

// Severity only moves up, so a later, milder check cannot lower what an earlier one set. An
// unknown word ranks 0 and raises nothing.
void raise_severity(std::string& severity, std::string_view at_least) {
  if (severity_rank(at_least) > severity_rank(severity)) severity = std::string(at_least);
}

// A missing or non-numeric total reads as 0, and estimate_turn_budget words a cost of 0 as one
// that cannot be estimated.
double breakdown_total(const ojson& breakdown) {
  auto it = breakdown.find("total_cost_usd");
  return it != breakdown.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Prices only the context that would be carried in: the output count is passed as 0, so no answer
// is included.
double context_input_cost(std::string_view model, int64_t input, int64_t cache_read, int64_t cache_creation) {
  return breakdown_total(build_cost_breakdown(budget_model(model), input, 0, cache_read, cache_creation));
}

// The result for no risk: no triggers, severity "none" and no confirmation. The token count is
// still reported.
ResumeRiskEstimate empty_estimate(int64_t tokens) {
  ResumeRiskEstimate estimate;
  estimate.estimated_tokens = tokens;
  return estimate;
}

// A value that json_truthy rejects is passed over like a missing one, so a later key can still
// supply the text.
std::string budget_text_of(const ojson& record, std::initializer_list<const char*> keys) {
  if (!record.is_object()) return {};
  for (const char* key : keys) {
    auto it = record.find(key);
    if (it != record.end() && json_truthy(*it)) return json_text(*it);
  }
  return {};
}

// The characters of the saved history text: messages from the newest back, each
// "[role]\ncontent" and "[tool name]\nsummary\nresult" per tool call, joined by line breaks;
// the message that passes the budget keeps only its end and ends the walk; the kept texts are
// joined by blank lines.
int64_t saved_history_chars(const ojson& conversations) {
  if (!conversations.is_array()) return 0;
  int64_t budget = SAVED_HISTORY_CHAR_BUDGET;
  int64_t total = 0;
  int64_t kept = 0;
  // Walking from the newest message means that the oldest ones are left out when the budget runs
  // out.
  for (auto it = conversations.rbegin(); it != conversations.rend() && budget > 0; ++it) {
    if (!it->is_object()) continue;
    const auto& message = *it;
    std::string role = budget_text_of(message, {"role", "type"});
    if (role.empty()) role = "message";
    int64_t length = static_cast<int64_t>(utf8_length(role)) + 3;  // "[" role "]" "\n"
    if (message.contains("content")) length += static_cast<int64_t>(utf8_length(conversation_content_text(message["content"])));
    const ojson* calls = nullptr;
    // The first usable key wins, so calls stored under both names are counted once.
    for (const char* key : {"toolCalls", "tool_calls"}) {
      auto c = message.find(key);
      if (c != message.end() && json_truthy(*c)) {
        calls = &*c;
        break;
      }
    }
    // Each call adds its text to the length of the same message. A name of 4, a summary of 5 and a
    // result of 20 characters add 1 + 6 + 4 + 1 + 1 + 5 + 1 + 20 = 39.
    if (calls && calls->is_array()) {
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        std::string name = budget_text_of(call, {"display_name", "name"});
        if (name.empty()) name = "tool";
        std::string summary = budget_text_of(call, {"input_summary", "input"});
        std::string result = budget_text_of(call, {"result"});
        // "\n" "[tool " name "]" "\n" summary "\n" result
        length += 1 + 6 + static_cast<int64_t>(utf8_length(name)) + 1 + 1 +
                  static_cast<int64_t>(utf8_length(summary)) + 1 + static_cast<int64_t>(utf8_length(result));
      }
    }
    // With 100 characters of budget left, a message of 250 counts as 100 and brings the budget to
    // 0, which stops the loop.
    int64_t take = std::min(length, budget);
    // Separators go into the total but are not charged to the budget, so the result can exceed the
    // budget by 2 for each message after the first.
    if (kept > 0) total += 2;  // the blank line between two kept texts
    total += take;
    budget -= take;
    ++kept;
  }
  return total;
}

// The medium text tells the user that sending goes on, in line with settle_confirmation, which
// asks for no confirmation at that level. The cost appears only in the last text, used for "high".
std::string tier_message(std::string_view severity, int64_t tokens, double cost) {
  if (severity == "medium")
    return "旧 CLI session 可能带上约 " + token_count_text(tokens) +
           " tokens 的隐藏上下文。本轮先继续发送；如果后续变慢或接近窗口上限，建议改用“摘要 + 最近上下文”。";
  if (severity == "critical")
    return "上一轮完整上下文已达到约 " + token_count_text(tokens) +
           " tokens。继续恢复旧 CLI session 很可能触发模型上下文窗口上限，建议改用“摘要 + 最近上下文”。";
  return "完整上下文恢复预计会带上约 " + token_count_text(tokens) + " tokens 的历史上下文，费用风险约 $" +
         money_text(cost) + "。建议改用“摘要 + 最近上下文”。";
}

bool has_trigger(const std::vector<std::string>& triggers, std::string_view trigger) {
  return std::find(triggers.begin(), triggers.end(), trigger) != triggers.end();
}

// Run this after the last raise_severity, since both flags are derived from the final severity. A
// "medium" estimate keeps its triggers and message but does not ask for confirmation.
void settle_confirmation(ResumeRiskEstimate& estimate) {
  estimate.requires_confirmation = estimate.severity == "high" || estimate.severity == "critical";
  estimate.high_risk = estimate.requires_confirmation;
}

}  // namespace

int64_t estimate_text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  auto chars = static_cast<int64_t>(utf8_length(text));
  // Adding 2 before the division rounds up: 3 characters give 1 token, 4 give 2.
  return std::max<int64_t>(1, (chars + 2) / 3);
}

int severity_rank(std::string_view severity) {
  for (size_t i = 0; i < kSeverities.size(); ++i)
    if (kSeverities[i] == severity) return static_cast<int>(i);
  return 0;
}

// Tested from the highest limit down, because a count of 5000000 also passes the two lower limits.
std::string context_token_tier(int64_t tokens) {
  if (tokens >= NATIVE_RESUME_CONTEXT_STRONG_CONFIRM_TOKEN_THRESHOLD) return "critical";
  if (tokens >= NATIVE_RESUME_CONTEXT_CONFIRM_TOKEN_THRESHOLD) return "high";
  if (tokens >= NATIVE_RESUME_CONTEXT_NOTICE_TOKEN_THRESHOLD) return "medium";
  return "none";
}

BudgetDecision estimate_turn_budget(const TurnBudgetRequest& request) {
  std::string message_text =
      request.message.is_null() ? std::string() : conversation_content_text(request.message);
  std::string prompt;
  // The blank line is added only between two non-empty parts, so a missing system prompt adds no
  // characters to the estimate.
  for (const std::string* part : std::initializer_list<const std::string*>{&request.system_prompt, &message_text}) {
    if (part->empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += *part;
  }
  int64_t input_tokens = estimate_text_tokens(prompt);
  // An empty prompt is given no answer tokens either; the image count still goes into the
  // breakdown.
  int64_t output_tokens = input_tokens > 0 ? DEFAULT_OUTPUT_TOKEN_ESTIMATE : 0;
  auto model = budget_model(request.model);
  ojson breakdown = build_cost_breakdown(model, input_tokens, output_tokens, 0, 0, 0, request.image_count, true);
  double cost = breakdown_total(breakdown);
  auto known = breakdown.find("pricing_known");
  // A missing or non-boolean flag counts as unknown pricing, which by itself is enough to require
  // confirmation.
  bool pricing_known = known != breakdown.end() && known->is_boolean() && known->get<bool>();

  std::vector<std::string> triggers;
  if (cost >= request.threshold_usd) triggers.push_back("estimated_cost");
  if (request.resume_risk) triggers.push_back("resume_risk");
  if (!pricing_known) triggers.push_back("unknown_pricing");

  std::string message;
  // Written as a negation so that a NaN cost lands here too. The message is filled in on every
  // path; requires_confirmation tells whether to ask.
  if (!pricing_known || !(cost > 0)) {
    message = "本轮费用不可精确估算，已按高风险拦截。请确认后再发送。";
  } else if (request.resume_risk && cost < request.threshold_usd) {
    message = "完整上下文恢复可能带上大量隐藏历史。可改用“摘要 + 最近上下文”继续，以避免旧 CLI session 产生不可见的大额输入。";
  } else {
    message = "本轮预计费用约 $" + money_text(cost) + "，超过单轮确认阈值 $" + money_text(request.threshold_usd) +
              "。请确认后再发送。";
  }

  BudgetDecision decision;
  decision.requires_confirmation = !triggers.empty();
  // The breakdown is moved into the payload, so the cost and the pricing flag must have been read
  // from it before this point.
  decision.payload = ojson{{"thresholdUsd", request.threshold_usd},
                           {"estimatedCostUsd", cost},
                           {"model", model},
                           {"provider", request.provider.empty() ? std::string("unknown") : request.provider},
                           {"resumeMode", request.resume_mode},
                           {"resumeRisk", request.resume_risk},
                           {"pricingKnown", pricing_known},
                           {"triggers", triggers},
                           {"inputTokens", input_tokens},
                           {"outputTokens", output_tokens},
                           {"imageCount", request.image_count},
                           {"costBreakdown", std::move(breakdown)},
                           {"message", message}};
  return decision;
}

namespace {

// The context size triggers of a resume, `prefix` + "_input_cost" (the previous context's input
// cost reaches the threshold) and `prefix` + "_tokens" (its tokens reach a tier): the tokens of
// the previous context (0 when it had none) and whether a trigger fired.
struct ContextTriggers {
  // Set even when nothing fired: the checkpoint assessment reports it either way, the native one
  // only when fired is true.
  int64_t tokens = 0;
  bool fired = false;
};
ContextTriggers add_context_triggers(ResumeRiskEstimate& estimate, std::vector<double>& costs,
                                     const std::string& prefix, std::string_view model, double threshold_usd,
                                     double previous_cost, int64_t input, int64_t cache_read,
                                     int64_t cache_creation) {
  ContextTriggers out;
  // Without any tokens there is nothing to price, so neither trigger is tried, even with a
  // threshold of 0.
  if (input == 0 && cache_read == 0 && cache_creation == 0) return out;
  out.tokens = input + cache_read + cache_creation;
  double context_cost = context_input_cost(model, input, cache_read, cache_creation);
  if (context_cost >= threshold_usd) {
    estimate.triggers.push_back(prefix + "_input_cost");
    costs.push_back(context_cost);
    raise_severity(estimate.severity, "high");
    out.fired = true;
  }
  // Independent of the price test above: cheap but large context can fire this one alone, and both
  // can fire for the same context.
  auto tier = context_token_tier(out.tokens);
  if (tier != "none") {
    estimate.triggers.push_back(prefix + "_tokens");
    // The previous turn's cost can exceed the input cost, as it may include the answer. With 4 for
    // the context and 12 for that turn, 12 is recorded.
    costs.push_back(std::max(context_cost, previous_cost));
    raise_severity(estimate.severity, tier);
    out.fired = true;
  }
  return out;
}

}  // namespace

ResumeRiskEstimate assess_native_resume_budget_risk(const ojson& conversations, std::string_view model,
                                                    double threshold_usd, bool has_native_resume_context) {
  if (!has_native_resume_context) return empty_estimate(0);

  ojson stats = ojson::object();
  // Only the newest message with a stats object is used; figures are not added up across turns.
  if (conversations.is_array())
    for (auto it = conversations.rbegin(); it != conversations.rend(); ++it)
      if (it->is_object() && it->contains("stats") && (*it)["stats"].is_object()) {
        stats = (*it)["stats"];
        break;
      }

  ResumeRiskEstimate estimate;
  std::vector<double> costs;
  std::vector<int64_t> token_figures;
  double previous_cost = budget_stat(stats, {"costUsd", "cost_usd"}).value_or(0.0);
  // A missing cost reads as 0, so it fires only when the threshold is 0 or less.
  if (previous_cost >= threshold_usd) {
    estimate.triggers.push_back("previous_turn_cost");
    costs.push_back(previous_cost);
    raise_severity(estimate.severity, "high");
  }

  int64_t input = budget_tokens(budget_stat(stats, {"inputTokens", "input_tokens"}));
  int64_t cache_read = budget_tokens(budget_stat(stats, {"cacheReadTokens", "cache_read_tokens"}));
  int64_t cache_creation = budget_tokens(budget_stat(stats, {"cacheCreationTokens", "cache_creation_tokens"}));
  const ContextTriggers context = add_context_triggers(estimate, costs, "previous_context", model, threshold_usd,
                                                       previous_cost, input, cache_read, cache_creation);
  if (context.fired) token_figures.push_back(context.tokens);

  int64_t history_chars = saved_history_chars(conversations);
  // The same rounding as estimate_text_tokens, applied to a length: 3000000 characters give
  // 1000000 tokens.
  int64_t history_tokens = history_chars > 0 ? std::max<int64_t>(1, (history_chars + 2) / 3) : 0;
  if (history_tokens > 0) {
    double history_cost = context_input_cost(model, history_tokens, 0, 0);
    // Saved history is judged by price only; its token count does not go through
    // context_token_tier.
    if (history_cost >= threshold_usd) {
      estimate.triggers.push_back("saved_history_estimate");
      costs.push_back(history_cost);
      token_figures.push_back(history_tokens);
      raise_severity(estimate.severity, "high");
    }
  }

  if (estimate.triggers.empty()) return empty_estimate(history_tokens);
  estimate.estimated_cost_usd = costs.empty() ? 0.0 : *std::max_element(costs.begin(), costs.end());
  // Only figures whose check fired compete here. If the previous turn's cost alone fired, the
  // history estimate is reported instead.
  estimate.estimated_tokens =
      token_figures.empty() ? history_tokens : *std::max_element(token_figures.begin(), token_figures.end());

  // The real cost of the last turn takes precedence in the wording, even when the token tier made
  // the severity critical.
  if (has_trigger(estimate.triggers, "previous_turn_cost")) {
    estimate.message = "上一轮实际费用已达到 $" + money_text(previous_cost) +
                       "。继续完整上下文可能再次带上大量隐藏历史，建议改用“摘要 + 最近上下文”；如确实需要完整 CLI "
                       "session，可确认发送。";
  } else if (has_trigger(estimate.triggers, "previous_context_tokens")) {
    // The severity may come from another check: 250000 tokens are "medium", but an input cost at
    // the threshold makes this the "high" text.
    estimate.message = tier_message(estimate.severity, estimate.estimated_tokens, estimate.estimated_cost_usd);
  } else {
    estimate.message = tier_message("high", estimate.estimated_tokens, estimate.estimated_cost_usd);
  }
  settle_confirmation(estimate);
  return estimate;
}

ResumeRiskEstimate assess_checkpoint_resume_budget_risk(const ojson& checkpoint, std::string_view model,
                                                        double threshold_usd) {
  if (!checkpoint.is_object() || !json_truthy(checkpoint.value("native_session_id", ojson(nullptr))))
    return empty_estimate(0);
  ojson stats = checkpoint.contains("stats") && checkpoint["stats"].is_object() ? checkpoint["stats"]
                                                                                : ojson::object();
  ResumeRiskEstimate estimate;
  std::vector<double> costs;

  double previous_cost = 0.0;
  auto stats_cost = budget_stat(stats, {"costUsd", "cost_usd"});
  auto own_cost = budget_stat(checkpoint, {"last_cost_usd"});
  // A cost of 0 in the statistics falls through to the checkpoint's own cost. The token counts
  // below differ: there a 0 in the statistics stands.
  if (stats_cost && *stats_cost != 0) previous_cost = *stats_cost;
  else if (own_cost && *own_cost != 0) previous_cost = *own_cost;
  if (previous_cost >= threshold_usd) {
    estimate.triggers.push_back("checkpoint_previous_turn_cost");
    costs.push_back(previous_cost);
    raise_severity(estimate.severity, "high");
  }

  auto count = [&](std::initializer_list<const char*> stat_keys, const char* own_key) {
    if (auto v = budget_stat(stats, stat_keys)) return budget_tokens(v);
    return budget_tokens(budget_stat(checkpoint, {own_key}));
  };
  int64_t input = count({"inputTokens", "input_tokens"}, "input_tokens");
  int64_t cache_read = count({"cacheReadTokens", "cache_read_tokens"}, "cache_read_tokens");
  int64_t cache_creation = count({"cacheCreationTokens", "cache_creation_tokens"}, "cache_creation_tokens");
  const int64_t token_figure = add_context_triggers(estimate, costs, "checkpoint_context", model, threshold_usd,
                                                    previous_cost, input, cache_read, cache_creation)
                                   .tokens;

  // Only an explicit false counts, so a checkpoint that does not mention pricing is treated as
  // having known prices.
  auto is_false = [](const ojson& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && !it->get<bool>();
  };
  if (is_false(checkpoint, "pricing_known") || is_false(stats, "pricingKnown")) {
    estimate.triggers.push_back("checkpoint_unknown_pricing");
    raise_severity(estimate.severity, "high");
  }

  if (estimate.triggers.empty()) return empty_estimate(token_figure);
  // Unknown pricing adds a trigger without a cost, so the list can be empty here and the previous
  // cost is reported instead.
  estimate.estimated_cost_usd = costs.empty() ? previous_cost : *std::max_element(costs.begin(), costs.end());
  estimate.estimated_tokens = token_figure;

  std::string label = budget_text_of(checkpoint, {"label"});
  if (label.empty()) label = "旧完整上下文";
  if (has_trigger(estimate.triggers, "checkpoint_previous_turn_cost")) {
    estimate.message = "检查点“" + label + "”上一轮实际费用已达到 $" + money_text(previous_cost) +
                       "。恢复完整 CLI session 可能再次带上大量隐藏历史，建议改用“摘要 + 最近上下文”。";
  } else if (has_trigger(estimate.triggers, "checkpoint_unknown_pricing")) {
    estimate.message = "检查点“" + label + "”的历史费用无法精确估算。恢复完整 CLI session 已按高风险处理，建议改用“摘要 + 最近上下文”。";
  } else {
    estimate.message = "检查点“" + label + "”预计会带上约 " + token_count_text(estimate.estimated_tokens) +
                       " tokens 的隐藏上下文，费用风险约 $" + money_text(estimate.estimated_cost_usd) +
                       "。建议改用“摘要 + 最近上下文”。";
  }
  settle_confirmation(estimate);
  return estimate;
}

}  // namespace quorvanel
