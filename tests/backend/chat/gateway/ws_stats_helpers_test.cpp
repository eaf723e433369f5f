/*
 * Checks how token usage from agent turns becomes a running statistics snapshot and then the
 * camelCase record that is stored. Usage events pass through _merge_agent_usage_stats, which
 * starts or extends a snapshot; _merge_agent_stats_snapshot then lets an authoritative snapshot
 * take over, and _persist_agent_stats converts the result. Two predicates read the same statistics
 * in either naming to tell billable usage and empty turns. The fixture sets up prices and exchange
 * rates before each test, because the first merge already yields a cost and a rate.
 */
#include "backend/chat/gateway/ws_stats_helpers.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// Built-in prices and default rates: nothing is fetched.
class TurnStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_process_object<ModelPricingService>(PricingSettings{.price_list_url = [] { return std::string(); }});
    make_process_object<ExchangeRateService>(ExchangeRateSettings{.url = [] { return std::string(); }});
  }
  // ordered_json keeps keys in the order written and compares objects as sequences, so an
  // EXPECT_EQ on two whole objects checks key order as well as values. Malformed text throws and
  // fails the test.
  static ojson usage(const char* text) { return ojson::parse(text); }
};

TEST_F(TurnStatsTest, UsageBuildsASyntheticSnapshotThatIsStored) {
  const ojson plan_usage = usage(R"({"input_tokens": 1000, "output_tokens": 200, "cache_read_tokens": 500,
      "cache_creation_tokens": 0, "reasoning_output_tokens": 25, "model": "claude-opus-4-7", "provider": "claude",
      "agent_type": "qa", "session_id": "sid-plan"})");
  const ojson before = plan_usage;
  // A null snapshot means no statistics yet, so the event itself starts one, with num_turns at 1
  // and the mark that shows it was built from usage.
  auto snapshot = _merge_agent_usage_stats(nullptr, plan_usage);
  EXPECT_EQ(plan_usage, before) << "inputs are not changed";
  EXPECT_EQ(snapshot["_synthetic_from_usage"], true);
  EXPECT_EQ(snapshot["num_turns"], 1);
  EXPECT_EQ(snapshot["session_id"], "sid-plan");
  EXPECT_EQ(snapshot["currency"], "USD");
  EXPECT_TRUE(snapshot["exchange_rate"].is_number());

  auto stored = _persist_agent_stats(snapshot);
  EXPECT_EQ(stored["inputTokens"], 1000);
  EXPECT_EQ(stored["outputTokens"], 200);
  EXPECT_EQ(stored["cacheReadTokens"], 500);
  EXPECT_EQ(stored["reasoningOutputTokens"], 25);
  // The total is 1000 input + 200 output + 500 cache read + 0 cache creation = 1700. The 25
  // reasoning tokens are kept in their own field and not added.
  EXPECT_EQ(stored["tokensUsed"], 1700);
  EXPECT_GT(stored["costUsd"].get<double>(), 0.0);
  EXPECT_EQ(stored["sessionCostUsd"], stored["costUsd"]);
  EXPECT_EQ(stored["costSource"], "estimated_from_usage_plan_pause");
  EXPECT_THAT(stored["costBreakdown"]["formula"].get<std::string>(), ::testing::HasSubstr("M × $"));
  EXPECT_TRUE(stored["rawCliTotalCostUsd"].is_null());
  EXPECT_EQ(_persist_agent_stats(stored), stored) << "a stored shape converts to itself";
  EXPECT_TRUE(_persist_agent_stats(nullptr).is_null());
  EXPECT_TRUE(_persist_agent_stats(ojson::object()).is_null());
}

TEST_F(TurnStatsTest, UsageAccumulatesUntilAnAuthoritativeSnapshot) {
  auto once = _merge_agent_usage_stats(nullptr, usage(R"({"input_tokens": 100, "model": "claude-sonnet-4-6"})"));
  // This event has no model, so pricing has to fall back on the one in the snapshot. The counts
  // add up, 100 + 100 = 200, and num_turns goes from 1 to 2.
  auto twice = _merge_agent_usage_stats(once, usage(R"({"input_tokens": 100})"));
  EXPECT_EQ(twice["input_tokens"], 200);
  EXPECT_EQ(twice["num_turns"], 2);
  EXPECT_EQ(twice["model"], "claude-sonnet-4-6") << "the snapshot's model when the event has none";

  // An authoritative snapshot without usage keeps the counted usage and takes its times.
  auto kept = _merge_agent_stats_snapshot(twice, usage(R"({"input_tokens": 0, "output_tokens": 0, "cost_usd": 0,
                                                            "duration_ms": 25300, "num_turns": 0})"));
  EXPECT_EQ(kept["input_tokens"], 200);
  EXPECT_EQ(kept["cost_usd"], twice["cost_usd"]);
  EXPECT_EQ(kept["duration_ms"], 25300);
  // Only useful values are taken over: the incoming num_turns of 0 does not erase the counted 2,
  // while the duration of 25300 ms is adopted.
  EXPECT_EQ(kept["num_turns"], 2);

  // One with usage replaces it entirely, and later usage events change nothing.
  const ojson cli = usage(R"({"input_tokens": 1000, "cost_usd": 1.23, "cost_source": "cli_total_delta"})");
  // The 200 tokens counted so far are dropped, not added to the 1000, since the authoritative
  // figure would otherwise count them twice.
  auto replaced = _merge_agent_stats_snapshot(twice, cli);
  EXPECT_EQ(replaced, cli);
  EXPECT_EQ(_merge_agent_usage_stats(replaced, usage(R"({"input_tokens": 5})")), cli);

  EXPECT_TRUE(_merge_agent_usage_stats(nullptr, usage(R"({"reasoning_output_tokens": 40})")).is_null())
      << "reasoning tokens alone make no snapshot";
  EXPECT_EQ(_merge_agent_usage_stats(once, "not an object"), once);
  EXPECT_EQ(_merge_agent_stats_snapshot(once, nullptr), once);
  // With nothing to keep, the incoming snapshot is returned as it is, even though it holds a
  // duration and no usage.
  EXPECT_EQ(_merge_agent_stats_snapshot(nullptr, usage(R"({"duration_ms": 5})")), usage(R"({"duration_ms": 5})"));
}

TEST_F(TurnStatsTest, StoredShapeTakesTheFirstSourceKeyPresent) {
  auto stored = _persist_agent_stats(usage(R"({"input_tokens": null, "inputTokens": 9, "raw_cli_total_cost_usd": 7.89,
      "cost_breakdown": {"formula": "f"}, "costUsd": 0.5, "elapsedMs": 12, "num_turns": 3})"));
  EXPECT_TRUE(stored["inputTokens"].is_null()) << "a key counts as present even when null";
  EXPECT_EQ(stored["rawCliTotalCostUsd"], 7.89);
  EXPECT_EQ(stored["costBreakdown"], usage(R"({"formula": "f"})"));
  EXPECT_EQ(stored["costUsd"], 0.5);
  // No session cost is given, so it takes the turn's cost of 0.5.
  EXPECT_EQ(stored["sessionCostUsd"], 0.5);
  EXPECT_EQ(stored["elapsedMs"], 12);
  EXPECT_EQ(stored["turnCount"], 3);
  EXPECT_EQ(stored["currency"], "USD");
  EXPECT_EQ(stored["costSource"], "");
}

TEST_F(TurnStatsTest, BillableUsageAndEmptyTurns) {
  EXPECT_FALSE(_stats_has_billable_usage(nullptr));
  // A negative count and a null cost both count as no usage; only amounts above zero make
  // statistics billable. Numeric text such as "3" is read as a number, other text is not.
  EXPECT_FALSE(_stats_has_billable_usage(usage(R"({"input_tokens": -5, "cost_usd": null})")));
  EXPECT_TRUE(_stats_has_billable_usage(usage(R"({"tokensUsed": "3"})")));
  EXPECT_TRUE(_stats_has_billable_usage(usage(R"({"costUsd": 0.01})")));
  EXPECT_FALSE(_stats_has_billable_usage(usage(R"({"cost_usd": "lots"})")));

  const ojson none = ojson::array();
  const ojson one_call = ojson::parse(R"([{"name": "Bash"}])");
  // A turn is empty when tokens were spent but it has only blank text, no tool calls and a false
  // third argument. The cases below change one condition at a time, and each change makes the
  // result false.
  EXPECT_TRUE(_is_empty_cli_turn("", none, false, usage(R"({"input_tokens": 296118})")));
  EXPECT_TRUE(_is_empty_cli_turn("  \n", none, false, usage(R"({"tokensUsed": 12})")));
  EXPECT_FALSE(_is_empty_cli_turn("ok", none, false, usage(R"({"input_tokens": 1})")));
  EXPECT_FALSE(_is_empty_cli_turn("", one_call, false, usage(R"({"input_tokens": 1})")));
  EXPECT_FALSE(_is_empty_cli_turn("", none, true, usage(R"({"input_tokens": 1})")));
  EXPECT_FALSE(_is_empty_cli_turn("", none, false, ojson::object()));
  EXPECT_FALSE(_is_empty_cli_turn("", none, false, nullptr));
  EXPECT_FALSE(_is_empty_cli_turn("", none, false, usage(R"({"cache_read_tokens": 900})")))
      << "cache tokens alone do not count";
}

}  // namespace
}  // namespace quorvanel
