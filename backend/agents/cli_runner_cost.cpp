// CLIAgentRunner: usage and cost accounting of the Claude Code tool's results.
//
// The tool reports its cost as a running total over its whole session, which a resumed
// session continues. A turn's cost is the growth of that total since the last result of the
// same session; where the total cannot be trusted (the first result after a resume, a total
// that went down, no total at all) the price of the token counts stands in.
#include <cmath>

#include "backend/agents/cli_runner.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger cli_cost_log{"cli_runner"};

// The tool's running total as a number: a JSON number or a text that reads as one; nullopt
// for anything else (missing, null, other text, not finite).
std::optional<double> cli_cost_total(const oj& value) {
  double v = 0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    // The number has to use up the whole text: "1.25" gives 1.25, while "1.25 USD" gives nothing
    // rather than a partial reading.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "inf" and "nan" and returns infinity on overflow, as for "1e999". Stored
  // as a total, such a value would spoil each later difference.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Stricter than cli_cost_total: a text such as "5" becomes 0 here, and a number keeps its JSON
// type.
oj cli_cost_number_or_zero(const oj& value) { return value.is_number() ? value : oj(0); }

}  // namespace

oj RunnerMetadata::to_json() const {
  oj out = oj::object();
  out["model"] = model;
  out["provider"] = provider;
  out["agent_type"] = agent_type;
  return out;
}

RunnerMetadata CLIAgentRunner::_get_metadata() const {
  RunnerMetadata meta;
  meta.agent_type = agent_type_;
  try {
    auto record = provider_record();
    // Without a record, model and provider keep the defaults of the struct; "unknown" is set only
    // for a record without a model or after a failure.
    if (!record) return meta;
    std::string model = text_field(*record, "model");
    meta.model = model.empty() ? "unknown" : model;
    const std::string base_url = to_lower(text_field(*record, "base_url"));
    // The address decides before the type: a record of type "claude" whose base_url contains
    // "Bedrock" is reported as "bedrock". The lowering above makes the search ignore case.
    if (base_url.find("bedrock") != std::string::npos) {
      meta.provider = "bedrock";
    } else if (base_url.find("vertex") != std::string::npos) {
      meta.provider = "vertex";
    } else {
      std::string type = text_field(*record, "type");
      meta.provider = type.empty() ? "claude" : type;
    }
  } catch (const std::exception& e) {
    cli_cost_log()->debug("读取 provider 元数据失败: {}", e.what());
    // Both are set, so that a model read before the failure is not paired with a provider that was
    // never found.
    meta.model = meta.provider = "unknown";
  }
  return meta;
}

void CLIAgentRunner::_reset_cost_tracking_for_process() {
  std::lock_guard lock(state_mu_);
  // Decides how the first total without a stored predecessor is read: as the first turn's cost, or
  // as a sum that includes earlier turns. It has to be set before the first result of the new
  // process.
  resumed_start_ = session_id_.has_value() && !session_id_->empty();
  tokens_used_ = 0;
  last_turn_cost_usd_ = 0;
  last_raw_cli_total_cost_usd_.reset();
  last_cost_source_.clear();
  // A resumed session keeps its sum and its stored totals, so the next total can be compared with
  // the last one seen here.
  if (!resumed_start_) {
    cost_usd_ = 0;
    session_cli_totals_.clear();
  }
}

TurnCost CLIAgentRunner::_resolve_turn_cost(const std::string& model, int64_t raw_input, int64_t output_tokens,
                                            int64_t cache_read_tokens, int64_t cache_creation_tokens,
                                            const oj& cli_total_cost, const std::optional<std::string>& session_id) {
  TurnCost cost;
  // Computed in any case and before the lock: it is the fallback of three branches and is also
  // returned beside the chosen cost.
  cost.estimated_cost_usd = calculate_cost(model, raw_input, output_tokens, cache_read_tokens, cache_creation_tokens);
  const std::optional<double> total = cli_cost_total(cli_total_cost);
  const std::string& context_session = trace_context::current().session_id;

  std::lock_guard lock(state_mu_);
  std::optional<std::string> key;
  // The id of the result wins over the runner's own, and the trace context comes last; its "-"
  // means no session. Without a key nothing is stored, and no earlier total can be found.
  if (session_id && !session_id->empty()) key = session_id;
  else if (session_id_ && !session_id_->empty()) key = session_id_;
  else if (!context_session.empty() && context_session != "-") key = context_session;

  double turn = cost.estimated_cost_usd;
  if (!total) {
    cost.cost_source = "estimated_from_usage";
  } else if (auto stored = key ? session_cli_totals_.find(*key) : session_cli_totals_.end();
             stored != session_cli_totals_.end()) {
    // Fresh session, totals 0.10 and then 0.25: the first turn costs 0.10, the second 0.15, the
    // session 0.25. An unchanged total is a valid turn of cost 0. If the next total is 0.05, the
    // difference is negative and the estimate is used.
    double delta = *total - stored->second;
    if (delta >= 0) {
      turn = delta;
      cost.cost_source = "cli_total_delta";
    } else {
      cost.cost_source = "estimated_from_usage_after_reset";
    }
  } else if (resumed_start_) {
    // turn keeps the estimate: the total already holds turns from before the resume, and taking it
    // whole would charge them again.
    cost.cost_source = "estimated_from_usage_resumed";
  } else {
    turn = *total;
    cost.cost_source = "cli_total_first_turn";
  }
  // Stored in each branch that has a total, also after a drop or a resume, so the next turn is
  // measured from the newest value.
  if (total && key) session_cli_totals_[*key] = *total;

  cost.turn_cost_usd = round_places(turn, 6);
  cost.raw_cli_total_cost_usd = total;
  last_turn_cost_usd_ = cost.turn_cost_usd;
  last_raw_cli_total_cost_usd_ = total;
  last_cost_source_ = cost.cost_source;
  // Adds the rounded turn and not the raw one, so the session's cost agrees with the sum of the
  // turn costs that were reported.
  cost_usd_ = round_places(cost_usd_ + cost.turn_cost_usd, 6);
  cost.session_cost_usd = cost_usd_;
  return cost;
}

oj CLIAgentRunner::_build_agent_stats_payload(const std::string& model, const TurnTokens& tokens, const TurnCost& cost,
                                              const std::string& currency, double exchange_rate,
                                              const oj& duration_ms, const oj& num_turns,
                                              const std::string& session_id, const RunnerMetadata& metadata,
                                              int64_t image_count) {
  oj data = oj::object();
  data["input_tokens"] = tokens.input_tokens;
  data["output_tokens"] = tokens.output_tokens;
  data["cache_read_tokens"] = tokens.cache_read_tokens;
  data["cache_creation_tokens"] = tokens.cache_creation_tokens;
  data["reasoning_output_tokens"] = tokens.reasoning_output_tokens;
  data["tokens_used"] =
      tokens.input_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens + tokens.output_tokens;
  data["cost_usd"] = cost.turn_cost_usd;
  data["session_cost_usd"] = cost.session_cost_usd;
  // Null tells a missing total from a reported total of 0.
  data["raw_cli_total_cost_usd"] = json_or_null<oj>(cost.raw_cli_total_cost_usd);
  data["cost_source"] = cost.cost_source;
  data["currency"] = currency;
  data["exchange_rate"] = exchange_rate;
  data["duration_ms"] = cli_cost_number_or_zero(duration_ms);
  data["num_turns"] = cli_cost_number_or_zero(num_turns);
  data["session_id"] = session_id;
  data["cost_breakdown"] = build_cost_breakdown(model, tokens.input_tokens, tokens.output_tokens,
                                                tokens.cache_read_tokens, tokens.cache_creation_tokens,
                                                tokens.reasoning_output_tokens, image_count,
                                                /*include_image_estimate_in_total=*/false);
  const oj meta = metadata.to_json();
  // Merged last, so model, provider and agent_type would replace keys of the same name set above.
  for (auto it = meta.begin(); it != meta.end(); ++it) data[it.key()] = it.value();
  return data;
}

}  // namespace quorvanel
