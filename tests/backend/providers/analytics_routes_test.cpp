// The usage analytics routes over a seeded usage database: the row filter, the currency
// label and conversion, the token rule, the timeline buckets, the top lists, the per-project
// table, the cleanup with its guard and its refusals, and parameters that try to be SQL.
#include "tests/backend/providers/settings_routes_fixture.h"

#include "backend/foundation/settings/config.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

class AnalyticsRoutes : public qvtest::SettingsRoutesFixture {
 protected:
  AnalyticsRoutes() {
    seed({
        {"p1", "2026-03-01T10:05:00Z", "agent_stats", 100, 50, 0.5, "USD", 7.0, "m-a"},
        {"p1", "2026-03-01T10:30:00Z", "agent_usage", 10, 5, 0, "USD", 7.0, "m-a", "s1"},
        {"p1", "2026-03-01T11:10:00Z", "tool_call", 0, 0, 0, "USD", 1.0, "", "s1", "bash"},
        {"p1", "2026-03-01T11:20:00Z", "session_start", 0, 0, 0, "USD", 1.0, "", "s1"},
        {"p1", "2026-03-02T09:00:00Z", "agent_stats", 200, 0, 7.0, "CNY", 7.0, "m-b"},
        {"p2", "2026-02-01T00:00:00Z", "agent_stats", 40, 0, 1.0, "USD", 7.2, "m-a"},
    });
  }
};

TEST_F(AnalyticsRoutes, TheSummaryFollowsTheFilterAndTheDisplayCurrency) {
  struct Case {
    std::string query;
    int64_t tokens;
    double cost;
    int64_t messages;
    std::string currency;
  };
  const Case cases[] = {
      // Only agent_stats rows in range: their tokens count; the yuan row is converted back
      // for USD and counted as stored without a display currency.
      {"project_id=p1&start_date=2026-03-02&display_currency=USD", 200, 1.0, 0, "USD"},
      {"project_id=p1&start_date=2026-03-02", 200, 7.0, 0, "USD"},
      // One agent_usage row in range: only agent_usage tokens count; cost only from agent_stats.
      {"project_id=p1&display_currency=CNY", 15, 10.5, 1, "CNY"},
      {"project_id=p1&display_currency=EUR", 15, 7.5, 1, "EUR"},
      // A date-only end ends before any time of that day.
      {"project_id=p1&end_date=2026-03-01", 0, 0, 0, "USD"},
      {"start_date=2026-02-01T00:00:00Z&end_date=2026-02-28", 40, 1.0, 0, "USD"},
      // Parameters are bound, never spliced: these match no row and break nothing.
      {"project_id=p1'%20OR%20'1'='1", 0, 0, 0, "USD"},
      {"start_date=x'%3B%20DELETE%20FROM%20usage_records%3B--", 0, 0, 0, "USD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const oj r = send("GET", "/api/analytics/usage?" + c.query);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["currency"], c.currency);
    EXPECT_EQ(r["data"]["total_tokens"], c.tokens);
    EXPECT_DOUBLE_EQ(r["data"]["total_cost"].get<double>(), c.cost);
    EXPECT_EQ(r["data"]["messages"], c.messages);
  }
  EXPECT_EQ(usage_rows(), 6);

  const oj p1 = send("GET", "/api/analytics/usage?project_id=p1")["data"];
  EXPECT_EQ(p1["tool_calls"], 1);
  EXPECT_EQ(p1["sessions"], 1);
  EXPECT_EQ(p1["errors"], 0);
}

TEST_F(AnalyticsRoutes, TopListsTimelineAndTheProjectTable) {
  const oj top = send("GET", "/api/analytics/top-stats?project_id=p1")["data"];
  // The token rule holds within each group: m-b has agent_stats rows only.
  ASSERT_EQ(top["top_models"].size(), 2u) << top.dump();
  EXPECT_EQ(top["top_models"][0], oj({{"name", "m-b"}, {"tokens", 200}, {"cost", 7.0}, {"messages", 0}}));
  EXPECT_EQ(top["top_models"][1], oj({{"name", "m-a"}, {"tokens", 15}, {"cost", 0.5}, {"messages", 1}}));
  EXPECT_EQ(top["top_tools"][0]["name"], "bash");
  EXPECT_EQ(top["top_tools"][0]["calls"], 1);
  EXPECT_EQ(top["top_providers"][0]["name"], "unknown");
  EXPECT_EQ(top["top_agents"][0]["name"], "unknown");

  struct Case {
    std::string granularity;
    std::vector<std::string> buckets;
  };
  const Case cases[] = {
      {"&granularity=hour", {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "2026-03-02T09:00:00Z"}},
      {"&granularity=week", {"2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"}},
      {"", {"2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity);
    std::vector<std::string> buckets;
    const oj timeline = send("GET", "/api/analytics/timeline?project_id=p1" + c.granularity);
    for (const auto& entry : timeline["data"]) buckets.push_back(entry["timestamp"]);
    EXPECT_EQ(buckets, c.buckets);
  }

  qvtest::write_file(config().data_dir() / "projects.json", R"({"p1": {"name": "Alpha"}})");
  // project_id is ignored by the table: both projects, dearest first.
  const oj global = send("GET", "/api/analytics/global?project_id=p1")["data"];
  ASSERT_EQ(global["projects"].size(), 2u) << global.dump();
  EXPECT_EQ(global["projects"][0]["project_id"], "p1");
  EXPECT_EQ(global["projects"][0]["name"], "Alpha");
  EXPECT_EQ(global["projects"][1]["name"], "p2");
  EXPECT_EQ(global["total"]["total_tokens"], 15);  // one agent_usage row in the whole range

  const oj empty = send("GET", "/api/analytics/top-stats?start_date=2027")["data"];
  for (const char* list : {"top_models", "top_providers", "top_tools", "top_agents"}) EXPECT_TRUE(empty[list].empty());
  EXPECT_TRUE(send("GET", "/api/analytics/timeline?start_date=2027")["data"].empty());
}

TEST_F(AnalyticsRoutes, CleanupIsGuardedChecksItsDateAndRemovesOlderRowsOfEveryProject) {
  // Reading takes the read scope, the cleanup the operate scope.
  EXPECT_EQ(remote("GET", "/api/analytics/usage", "").status, 401);
  EXPECT_EQ(remote("GET", "/api/analytics/usage", read_token_).status, 200);
  EXPECT_EQ(remote("DELETE", "/api/analytics/cleanup?before_date=2027-01-01", read_token_).status, 403);

  for (const char* target : {"/api/analytics/cleanup", "/api/analytics/cleanup?before_date=",
                             "/api/analytics/cleanup?before_date=soon", "/api/analytics/cleanup?before_date=2026-13-45"}) {
    const auto r = call("DELETE", target);
    EXPECT_EQ(r.status, 422) << target << ": " << r.body;
  }
  EXPECT_EQ(usage_rows(), 6) << "nothing was deleted";

  EXPECT_EQ(send("DELETE", "/api/analytics/cleanup?before_date=2026-03-02&project_id=p2")["deleted"], 1);
  const auto r = remote("DELETE", "/api/analytics/cleanup?before_date=2026-03-02", operate_token_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(oj::parse(r.body)["deleted"], 4);
  EXPECT_EQ(usage_rows(), 1);
}

}  // namespace
}  // namespace quorvanel
