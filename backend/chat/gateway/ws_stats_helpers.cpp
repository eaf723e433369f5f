/*
 * Adds up a turn's token and cost figures from loosely typed JSON and shapes them for storage.
 * Usage events are summed into a snapshot, a full statistics event may replace it, and the result
 * is finally mapped to one fixed set of keys. Both merges ask the same billable-usage test which
 * side wins, and a marker inside the snapshot tells summed figures from reported ones. No state is
 * kept here: the caller passes the snapshot in and keeps what comes back. The reading helpers turn
 * unusable counts into 0 or nothing instead of throwing.
 */
#include "backend/chat/gateway/ws_stats_helpers.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// The order matters: `_merge_agent_usage_stats` unpacks its sums by position as input, output,
// cache read, cache creation, reasoning.
constexpr const char* kUsageCounts[] = {"input_tokens", "output_tokens", "cache_read_tokens",
                                        "cache_creation_tokens", "reasoning_output_tokens"};
// Must stay parallel to `kUsageCounts`, since one index picks both spellings of a count.
constexpr const char* kUsageCountsCamel[] = {"inputTokens", "outputTokens", "cacheReadTokens",
                                             "cacheCreationTokens", "reasoningOutputTokens"};

// The pointer leads into `object` and holds only while that object lives and gains no keys. A key
// holding null still gives a pointer; only a missing key gives nullptr.
const ojson* stats_field(const ojson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value read as a whole number the way int() reads it: numbers cut to their whole part,
// texts of an integer, booleans as 0 or 1; null, missing or anything else is nothing.
std::optional<int64_t> stats_whole_number(const ojson* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // The bound lies just under the int64 maximum of about 9.22e18, so the cast below is always
    // defined; NaN and infinities stop here too.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value->is_string()) {
    auto text = trim(value->get_ref<const std::string&>());
    auto digits = std::string_view(text);
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Eighteen digits always fit an int64, so `stoll` cannot throw for range. "+12" gives 12,
    // while "1.5" gives nothing.
    if (!all_digits(digits) || digits.size() > 18) return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

// Negative and unreadable values become 0, so a bad count can never lower a sum.
int64_t stats_count(const ojson* value) {
  auto n = stats_whole_number(value);
  return n && *n > 0 ? *n : 0;
}

// A value read as a number the way float() reads it; nothing when it is no number.
std::optional<double> stats_number(const ojson* value) {
  // Missing and null count as 0 here, unlike in `stats_whole_number`, which answers nothing for
  // them.
  if (!value || value->is_null()) return 0.0;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    auto text = trim(value->get_ref<const std::string&>());
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "1.5x" is refused. Empty text needs its own test because
    // `end` then equals the end of the text as well.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

bool stats_synthetic(const ojson& snapshot) {
  const auto* marker = stats_field(snapshot, "_synthetic_from_usage");
  return marker && marker->is_boolean() && marker->get<bool>();
}

// The first key of the pair that holds a non-null value.
const ojson* stats_first_set(const ojson& object, const char* a, const char* b) {
  for (const char* key : {a, b})
    if (const auto* v = stats_field(object, key); v && !v->is_null()) return v;
  return nullptr;
}

// The event's value, else the snapshot's (each when truthy), else nothing.
const ojson* stats_preferred(const ojson& event, const ojson& snapshot, const char* key) {
  // Truthiness makes an empty text or a 0 in the event fall through to the snapshot, whereas
  // `stats_first_set` accepts both as set.
  for (const ojson* source : {&event, &snapshot})
    if (const auto* v = stats_field(*source, key); v && json_truthy(*v)) return v;
  return nullptr;
}

}  // namespace

bool _stats_has_billable_usage(const ojson& snapshot) {
  if (!snapshot.is_object()) return false;
  for (const char* key : {"input_tokens", "inputTokens", "output_tokens", "outputTokens", "cache_read_tokens",
                          "cacheReadTokens", "cache_creation_tokens", "cacheCreationTokens", "tokens_used",
                          "tokensUsed"})
    if (stats_count(stats_field(snapshot, key)) > 0) return true;
  // Presence of the key decides: `costUsd` is read only when `cost_usd` is missing, not when it is
  // null.
  const ojson* cost = stats_field(snapshot, "cost_usd");
  if (!cost) cost = stats_field(snapshot, "costUsd");
  auto amount = stats_number(cost);
  return amount && *amount > 0;
}

ojson _merge_agent_usage_stats(const ojson& current, const ojson& usage) {
  if (!usage.is_object()) return current;
  bool have_current = current.is_object();
  // Reported figures with usage are final; adding usage events to them would count the same tokens
  // twice. An unmarked snapshot without usage passes and serves as the base.
  if (have_current && !stats_synthetic(current) && _stats_has_billable_usage(current)) return current;

  ojson snapshot = have_current ? current : ojson::object();
  int64_t sums[5];
  for (size_t i = 0; i < 5; ++i)
    sums[i] = stats_count(stats_first_set(snapshot, kUsageCounts[i], kUsageCountsCamel[i])) +
              stats_count(stats_field(usage, kUsageCounts[i]));
  auto [input, output, cache_read, cache_creation, reasoning] = sums;
  // Reasoning tokens alone do not get past this test, as they enter neither the cost nor
  // `tokens_used`.
  if (input == 0 && output == 0 && cache_read == 0 && cache_creation == 0) return current;

  std::string model = "unknown";
  if (const auto* m = stats_preferred(usage, snapshot, "model")) model = json_text(*m);
  // Priced anew from the summed counts rather than added to the previous cost, so the latest
  // model's price applies to the whole sum.
  double cost = calculate_cost(model, input, output, cache_read, cache_creation);

  for (size_t i = 0; i < 5; ++i) snapshot[kUsageCounts[i]] = sums[i];
  snapshot["tokens_used"] = input + output + cache_read + cache_creation;
  snapshot["cost_usd"] = cost;
  snapshot["session_cost_usd"] = cost;
  snapshot["cost_source"] = "estimated_from_usage_plan_pause";
  snapshot["cost_breakdown"] = build_cost_breakdown(model, input, output, cache_read, cache_creation, reasoning);
  // Each lookup stands directly before its own write. Adding a key to an ordered_json can move its
  // elements, which would leave an earlier pointer into `snapshot` dangling.
  const auto* currency = stats_preferred(usage, snapshot, "currency");
  snapshot["currency"] = currency ? *currency : ojson(get_currency(model));
  const auto* rate = stats_preferred(usage, snapshot, "exchange_rate");
  snapshot["exchange_rate"] = rate ? *rate : ojson(exchange_rate_service().get_rate("USD", "CNY"));
  snapshot["duration_ms"] = stats_count(stats_first_set(snapshot, "duration_ms", "elapsedMs"));
  // Goes up by one per merged event: inputs of 100 and then 50 leave `input_tokens` at 150 and
  // `num_turns` at 2.
  snapshot["num_turns"] = std::max<int64_t>(1, stats_count(stats_first_set(snapshot, "num_turns", "turnCount")) + 1);
  snapshot["model"] = model;
  for (const char* key : {"provider", "agent_type", "session_id"}) {
    const auto* v = stats_preferred(usage, snapshot, key);
    snapshot[key] = v ? *v : ojson("");
  }
  // Without this marker the next usage event would find billable usage, take the snapshot for a
  // reported one and be dropped.
  snapshot["_synthetic_from_usage"] = true;
  return snapshot;
}

ojson _merge_agent_stats_snapshot(const ojson& current, const ojson& stats) {
  if (!stats.is_object()) return current;
  if (_stats_has_billable_usage(stats)) return stats;
  // A report without usage must not wipe out summed tokens, so only its positive times and turn
  // counts are taken over. With 120 tokens summed and a report of just `duration_ms` 900, the 120
  // stay and the duration becomes 900. A synthetic marker stays as well, so later usage events
  // still add up.
  if (_stats_has_billable_usage(current)) {
    ojson kept = current;
    for (const char* key : {"duration_ms", "elapsedMs", "num_turns", "turnCount"})
      if (const auto* v = stats_field(stats, key); v && stats_count(v) > 0) kept[key] = *v;
    return kept;
  }
  return stats;
}

ojson _persist_agent_stats(const ojson& snapshot) {
  if (!snapshot.is_object() || snapshot.empty()) return nullptr;
  // One stored key, the snapshot keys it may come from in order of preference, and the value used
  // when none of them is present.
  struct StoredKey {
    const char* name;
    std::vector<const char*> sources;
    ojson fallback;
  };
  const StoredKey keys[] = {
      {"inputTokens", {"input_tokens", "inputTokens"}, 0},
      {"outputTokens", {"output_tokens", "outputTokens"}, 0},
      {"tokensUsed", {"tokens_used", "tokensUsed"}, 0},
      {"cacheReadTokens", {"cache_read_tokens", "cacheReadTokens"}, 0},
      {"cacheCreationTokens", {"cache_creation_tokens", "cacheCreationTokens"}, 0},
      {"reasoningOutputTokens", {"reasoning_output_tokens", "reasoningOutputTokens"}, 0},
      {"costUsd", {"cost_usd", "costUsd"}, 0},
      {"sessionCostUsd", {"session_cost_usd", "sessionCostUsd", "cost_usd", "costUsd"}, 0},
      {"rawCliTotalCostUsd", {"raw_cli_total_cost_usd", "rawCliTotalCostUsd"}, nullptr},
      {"costSource", {"cost_source", "costSource"}, ""},
      {"costBreakdown", {"cost_breakdown", "costBreakdown"}, nullptr},
      {"currency", {"currency"}, "USD"},
      {"elapsedMs", {"duration_ms", "elapsedMs"}, 0},
      {"turnCount", {"num_turns", "turnCount"}, 0},
  };
  ojson stored = ojson::object();
  for (const auto& key : keys) {
    const ojson* found = nullptr;
    // The first key present wins even if its value is null; the fallback covers only missing keys.
    // `sessionCostUsd` thus takes the turn's cost when no session cost is there. Snapshot keys
    // outside the table, such as the model or the synthetic marker, are not stored.
    for (const char* source : key.sources)
      if ((found = stats_field(snapshot, source))) break;
    stored[key.name] = found ? *found : key.fallback;
  }
  return stored;
}

bool _is_empty_cli_turn(std::string_view text, const ojson& tool_calls, bool plan_question_open,
                        const ojson& snapshot) {
  // Any visible result or an open question rules out an empty turn before tokens are looked at.
  // Without a snapshot the answer is false, because nothing shows that the turn used tokens.
  if (!trim(text).empty()) return false;
  if (tool_calls.is_array() && !tool_calls.empty()) return false;
  if (plan_question_open) return false;
  if (!snapshot.is_object()) return false;
  // Cache counts and cost are not consulted: blank text with `output_tokens` 12 is an empty turn,
  // but one showing only `cache_read_tokens` is not.
  for (const char* key : {"input_tokens", "output_tokens", "tokens_used", "inputTokens", "outputTokens", "tokensUsed"}) {
    auto n = stats_whole_number(stats_field(snapshot, key));
    if (n && *n > 0) return true;
  }
  return false;
}

}  // namespace quorvanel
