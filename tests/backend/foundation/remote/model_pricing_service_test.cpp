/*
 * Checks how model prices are found and turned into costs, using temporary price files, a fake
 * HTTP server and a movable clock. A service loads its table on first lookup, trying the remote
 * list, then the cache file, then the bundled file, then the built-in table. The source label of a
 * result tells whether a user price, the table, the built-in fallback or the default answered.
 * Files and server answers must therefore be in place before the first lookup, and a test that
 * needs another load moves the clock or builds a second service.
 */
#include "backend/foundation/remote/model_pricing_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "backend/utils/json_io.h"
#include "tests/fixtures/fake_http_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;

using qvtest::kNow;

// A price-list entry in the remote list's shape, prices per million.
json entry(double in, double out, std::optional<double> cr = std::nullopt,
           std::optional<double> cw = std::nullopt) {
  // Prices are given per million tokens but stored per token, so 3 becomes 3e-6. An omitted cache
  // price leaves its key out, which is what makes the service derive one.
  json e = {{"input_cost_per_token", in / 1e6}, {"output_cost_per_token", out / 1e6}};
  if (cr) e["cache_read_input_token_cost"] = *cr / 1e6;
  if (cw) e["cache_creation_input_token_cost"] = *cw / 1e6;
  return e;
}

// A list of `n` filler models plus the given entries, in the given order.
std::string remote_list(const std::vector<std::pair<std::string, json>>& entries, int n = 120) {
  // An ordered object keeps the entries in the caller's order, ahead of the fillers. The default
  // of 120 fillers makes the list long enough to be accepted; one test passes 50 to have it
  // refused.
  nlohmann::ordered_json list = nlohmann::ordered_json::object();
  for (const auto& [k, v] : entries) list[k] = v;
  for (int i = 0; i < n; ++i)
    list["filler-model-" + std::to_string(i)] = {{"input_cost_per_token", 1e-6},
                                                 {"output_cost_per_token", 2e-6},
                                                 {"max_tokens", 4096},
                                                 {"litellm_provider", "x"}};
  // An entry without one usable price, which must not reach the cache file.
  list["sample_spec"] = {{"max_tokens", "set to max"}, {"input_cost_per_token", nullptr}};
  return list.dump();
}

class PricingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(resources_.path() / "data");
    use_url("");
  }

  // A new service under test reading this price list address (nothing loaded yet).
  void use_url(std::string url) {
    // All callbacks but the URL and current model read the fixture's members at call time, so
    // changing provider_ or now_ takes effect without a new service.
    PricingSettings s;
    s.price_list_url = [url] { return url; };
    s.custom_providers = [this] { return providers_; };
    s.provider = [this] { return provider_; };
    s.selected_custom_id = [this] { return selected_; };
    s.current_model = [] { return std::string("claude-sonnet-4-5-20250929"); };
    s.clock = [this] { return now_.load(); };
    svc_ = std::make_unique<ModelPricingService>(std::move(s));
  }

  // The very old _ts is harmless here: the bundled file is used whatever its age, unlike the cache
  // file below.
  void write_bundled(const json& models) {
    qvtest::write_file(resources_.path() / "data" / "bundled_model_prices.json",
                       json({{"_ts", 1.0}, {"models", models}}).dump());
  }

  // ts is in seconds on the same scale as now_; its distance from the clock decides whether the
  // file still counts.
  void write_cache(double ts, const json& models) {
    qvtest::write_file(home_ / ".kelvory" / "model_prices.json",
                       json({{"_ts", ts}, {"models", models}}).dump());
  }

  const std::filesystem::path home_ = qvtest::home();
  qvtest::TempDir resources_;
  // Must follow resources_, whose path it reads while being constructed.
  qvtest::EnvGuard res_env_{"KELVORY_RESOURCES_PATH", resources_.path().string()};
  std::atomic<double> now_{kNow};
  json providers_ = json::array();
  std::string provider_ = "anthropic";
  std::string selected_;
  // Declared last so that it is destroyed first, before the members its callbacks read.
  std::unique_ptr<ModelPricingService> svc_;
};

// Takes the cache write price before the cache read price, the reverse of entry(), so arguments
// cannot be copied from one call to the other.
void expect_price(const ModelPrice& p, double in, double out, double cw, double cr) {
  EXPECT_DOUBLE_EQ(p.input, in / 1e6);
  EXPECT_DOUBLE_EQ(p.output, out / 1e6);
  EXPECT_DOUBLE_EQ(p.cache_write, cw / 1e6);
  EXPECT_DOUBLE_EQ(p.cache_read, cr / 1e6);
}

TEST_F(PricingTest, BuiltinTableLookups) {
  struct Case {
    const char* model;
    const char* source;
    double in, out, cw, cr;
  } cases[] = {
      {"claude-sonnet-4-6", "known", 3, 15, 3.75, 0.3},
      {"  Claude-Sonnet-4-6 ", "known", 3, 15, 3.75, 0.3},
      // A dated name the table lacks is found through containment.
      {"claude-sonnet-4-6-20260101", "known", 3, 15, 3.75, 0.3},
      {"gpt-4o-mini", "known", 0.15, 0.6, 0.15, 0.075},
      {"an-unheard-of-model", "default", 3, 15, 3.75, 0.3},
      {"", "default", 3, 15, 3.75, 0.3},
  };
  // The default prices equal those of claude-sonnet-4-6, so only the source label tells a hit from
  // a miss. The second row shows that case and outer spaces are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = svc_->get_pricing_with_source(c.model);
    EXPECT_EQ(r.source, c.source);
    expect_price(r.price, c.in, c.out, c.cw, c.cr);
  }
}

TEST_F(PricingTest, FuzzyDateSuffixAndBuiltinOrder) {
  write_bundled({{"zeta-model-preview", entry(1, 2)},
                 {"vendor-a/model-q", entry(4, 8)},
                 {"claude-sonnet-4-6", entry(3, 15, 0.3, 3.75)}});
  struct Case {
    const char* model;
    const char* source;
    double in;
  } cases[] = {
      {"zeta-model-preview", "known", 1},
      {"model-q", "known", 4},                 // short name of a "/" key
      {"zeta-model-20250601", "known", 1},     // date suffix removed, then contained
      {"zeta-model-123456789", "default", 3},  // nine digits are no date suffix
      {"zeta-model-1234567", "default", 3},    // seven neither
      {"deepseek-chat-v2", "builtin", 0.27},   // not in the table, built-in by containment
  };
  // For zeta-model-20250601 the eight-digit suffix is cut, leaving zeta-model, which
  // zeta-model-preview contains. With nine or seven digits nothing is cut, no key matches and the
  // default of 3 applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = svc_->get_pricing_with_source(c.model);
    EXPECT_EQ(r.source, c.source);
    EXPECT_DOUBLE_EQ(r.price.input, c.in / 1e6);
  }
  // A remembered fuzzy hit answers the same again.
  EXPECT_DOUBLE_EQ(svc_->get_pricing("zeta-model-20250601").input, 1e-6);
}

TEST_F(PricingTest, ParsesListEntriesAndShortNames) {
  // write_bundled takes a plain json, which sorts its keys, so p1/model-y comes before p2/model-y
  // in the file and claims the short name.
  write_bundled(nlohmann::ordered_json::parse(R"({
    "p1/model-y": {"input_cost_per_token": 1e-6, "output_cost_per_token": 2e-6},
    "p2/model-y": {"input_cost_per_token": 9e-6, "output_cost_per_token": 9e-6},
    "x/model-z": {"input_cost_per_token": 1e-6, "output_cost_per_token": 1e-6},
    "Model-Z ": {"input_cost_per_token": 5e-6, "output_cost_per_token": 6e-6,
                 "cache_read_input_token_cost": 0, "cache_creation_input_token_cost": null},
    "free-model": {"input_cost_per_token": 0, "output_cost_per_token": 0},
    "no-input": {"input_cost_per_token": null, "output_cost_per_token": 1e-6},
    "cached": {"input_cost_per_token": 2e-6, "output_cost_per_token": 3e-6,
               "cache_read_input_token_cost": 1e-7, "cache_creation_input_token_cost": 4e-6}
  })"));
  // The first short name stays; an entry's own key wins over an earlier short name.
  expect_price(svc_->get_pricing("model-y"), 1, 2, 1.25, 0.1);
  // A missing, null or zero cache price is derived from the input price: 5 x 1.25 = 6.25 for
  // writing and 5 x 0.1 = 0.5 for reading. The stored key "Model-Z " is matched after trimming and
  // lowering its case.
  expect_price(svc_->get_pricing("model-z"), 5, 6, 6.25, 0.5);
  expect_price(svc_->get_pricing("cached"), 2, 3, 4, 0.1);
  // A zero or null input price makes an entry useless for lookup, so the default is charged
  // instead of nothing. The raw data still holds all seven entries.
  EXPECT_EQ(svc_->get_pricing_with_source("free-model").source, "default");
  EXPECT_EQ(svc_->get_pricing_with_source("no-input").source, "default");
  EXPECT_EQ(svc_->get_raw_data().size(), 7u);
}

TEST_F(PricingTest, UserPrices) {
  providers_ = json::parse(R"([
    {"id": "a", "model": "my-model", "input_price": 5},
    {"id": "b", "model": "my-model", "input_price": 2, "output_price": -8},
    {"id": "c", "model": "bad-model", "input_price": "abc", "output_price": 1},
    {"id": "d", "model": "text-model", "input_price": "1.5", "output_price": 3,
     "cache_write_price": 2, "cache_read_price": 0.5}
  ])");
  // Of the two my-model entries, the one with both prices answers. Its output of -8 counts as 8,
  // and the missing cache prices follow from the input: 2 x 1.25 = 2.5 and 2 x 0.1 = 0.2 per
  // million.
  auto r = svc_->get_pricing_with_source("my-model");
  EXPECT_EQ(r.source, "user");
  EXPECT_DOUBLE_EQ(r.price.input, 0.000002);
  EXPECT_DOUBLE_EQ(r.price.output, 0.000008);
  EXPECT_DOUBLE_EQ(r.price.cache_write, 0.0000025);
  EXPECT_DOUBLE_EQ(r.price.cache_read, 0.0000002);
  // A numeric string is accepted as a price, and cache prices that are given replace the derived
  // ones.
  expect_price(svc_->get_pricing("text-model"), 1.5, 3, 2, 0.5);
  // Exact match only; a price that is not a number skips user prices.
  EXPECT_NE(svc_->get_pricing_with_source("My-Model").source, "user");
  EXPECT_NE(svc_->get_pricing_with_source("bad-model").source, "user");
}

TEST_F(PricingTest, RemoteListIsUsedAndCached) {
  qvtest::FakeHttpServer server;
  server.set("/prices.json", 200,
             remote_list({{"openai/gpt-x", entry(7, 9, 0.7)}, {"claude-sonnet-4-6", entry(3, 15, 0.3, 3.75)}}));
  use_url(server.url("/prices.json"));

  auto r = svc_->get_pricing_with_source("gpt-x");
  EXPECT_EQ(r.source, "known");
  // The list gives no cache write price, so 7 x 1.25 = 8.75 is derived.
  expect_price(r.price, 7, 9, 8.75, 0.7);
  EXPECT_EQ(server.last_user_agent(), "Quorvanel/1.0");
  svc_->get_pricing("claude-sonnet-4-6");
  EXPECT_EQ(server.hits("/prices.json"), 1);  // fresh for a day

  auto cache = json::parse(qvtest::read_file(home_ / ".kelvory" / "model_prices.json"));
  EXPECT_DOUBLE_EQ(cache["_ts"].get<double>(), kNow);
  // The file keeps only what the list said; the derived write price is not stored.
  EXPECT_EQ(cache["models"]["openai/gpt-x"],
            json({{"input_cost_per_token", 7e-6}, {"output_cost_per_token", 9e-6},
                  {"cache_read_input_token_cost", 7e-7}}));
  EXPECT_EQ(cache["models"]["filler-model-0"].size(), 2u);  // only the price fields
  EXPECT_FALSE(cache["models"].contains("sample_spec"));    // no price fields at all

  // A later start without the network reads the cache.
  server.set("/prices.json", 500, "down");
  // The second service has nothing in memory, so it asks the server first, which makes the second
  // request, and falls back to the hour-old file only after the 500.
  ModelPricingService other(PricingSettings{.price_list_url = [&] { return server.url("/prices.json"); },
                                            .clock = [this] { return now_.load() + 3600; }});
  EXPECT_EQ(other.get_pricing_with_source("gpt-x").source, "known");
  EXPECT_EQ(server.hits("/prices.json"), 2);

  // After a day the remote list is asked again.
  now_ = kNow + PRICING_CACHE_TTL + 1;
  svc_->get_pricing("gpt-x");
  EXPECT_EQ(server.hits("/prices.json"), 3);
}

TEST_F(PricingTest, ShortRemoteListAndStaleCacheFallThrough) {
  qvtest::FakeHttpServer server;
  // Even with a valid answer, 50 fillers plus two entries are too few for the list to replace the
  // local sources.
  server.set("/prices.json", 200, remote_list({{"remote-only", entry(7, 7)}}, 50));
  use_url(server.url("/prices.json"));
  // Eight days old, one past the week a cache file stays usable, so loading goes on to the bundled
  // file.
  write_cache(kNow - 8 * 86400, {{"cache-only", entry(6, 6)}});
  write_bundled({{"bundled-only", entry(5, 5)}});

  EXPECT_EQ(svc_->get_pricing_with_source("bundled-only").source, "known");
  EXPECT_EQ(svc_->get_pricing_with_source("remote-only").source, "default");
  EXPECT_EQ(svc_->get_pricing_with_source("cache-only").source, "default");
  EXPECT_EQ(server.hits("/prices.json"), 1);
  EXPECT_FALSE(svc_->get_raw_data().contains("remote-only"));

  // A cache file within its week is preferred over the resource file.
  write_cache(kNow - 6 * 86400, {{"cache-only", entry(6, 6)}});
  // svc_ already holds the bundled table, so only a new service reads the rewritten cache file.
  // Sources are not merged: once the cache is taken, bundled-only is unknown.
  ModelPricingService other(PricingSettings{.price_list_url = [] { return std::string(); },
                                            .clock = [this] { return now_.load(); }});
  EXPECT_EQ(other.get_pricing_with_source("cache-only").source, "known");
  EXPECT_EQ(other.get_pricing_with_source("bundled-only").source, "default");
}

TEST_F(PricingTest, BuiltinFallbackRetriesAfterFiveMinutes) {
  qvtest::FakeHttpServer server;
  server.set("/prices.json", 503, "");
  use_url(server.url("/prices.json"));
  EXPECT_EQ(svc_->get_pricing_with_source("claude-opus-4-7").source, "known");
  EXPECT_EQ(server.hits("/prices.json"), 1);
  // After a fall to the built-in table the wait is 300 s, not a day: 299 s sends nothing, 301 s
  // asks again. The gpt-4o lookup is there only to give the service a chance to ask.
  now_ = kNow + 299;
  svc_->get_pricing("gpt-4o");
  EXPECT_EQ(server.hits("/prices.json"), 1);
  server.set("/prices.json", 200, remote_list({{"late-model", entry(1, 1)}}));
  now_ = kNow + 301;
  EXPECT_EQ(svc_->get_pricing_with_source("late-model").source, "known");
  EXPECT_EQ(server.hits("/prices.json"), 2);
}

TEST_F(PricingTest, CostAndBreakdown) {
  // Tokens are passed as input, output, cache read, cache write: 0.1 x 3 + 0.01 x 15 + 0.2 x 0.3 =
  // 0.30 + 0.15 + 0.06 = 0.51.
  EXPECT_DOUBLE_EQ(svc_->calculate_cost("claude-sonnet-4-6", 100000, 10000, 200000, 0), 0.51);
  EXPECT_DOUBLE_EQ(svc_->calculate_cost("claude-sonnet-4-6", 0, 0, 0, 1000000), 3.75);

  auto b = svc_->build_cost_breakdown("claude-sonnet-4-6", 100000, 10000, 200000, 0);
  // The formula skips parts that cost nothing, while the component list below keeps all five in a
  // fixed order, so they can be addressed by index.
  EXPECT_EQ(b["formula"], "0.100M × $3/M + 0.200M × $0.3/M + 0.010M × $15/M = $0.5100");
  EXPECT_DOUBLE_EQ(b["total_cost_usd"].get<double>(), 0.51);
  ASSERT_EQ(b["components"].size(), 5u);
  std::vector<std::string> keys;
  for (const auto& c : b["components"]) keys.push_back(c["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "image", "cache_read", "cache_creation", "output"}));
  EXPECT_EQ(b["components"][0]["label"], "非缓存输入");
  EXPECT_EQ(b["pricing_source"], "known");
  EXPECT_TRUE(b["pricing_known"].get<bool>());
  EXPECT_EQ(b["note"], "");
  // Compared as text because the order of the keys matters here, not just their values.
  EXPECT_EQ(dump_line(b["pricing_per_million"]),
            R"({"input": 3.0, "output": 15.0, "cache_read": 0.3, "cache_write": 3.75})");

  // Images left out of the total (the tool already counted them as input).
  auto img = svc_->build_cost_breakdown("claude-sonnet-4-6", 1000, 0, 0, 0, 0, 2, false);
  const auto& line = img["components"][1];
  EXPECT_EQ(line["label"], "图片输入");
  EXPECT_EQ(line["tokens"], 2400);
  EXPECT_EQ(line["cost_usd"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(line["estimated_cost_usd"].get<double>(), 0.0072);
  EXPECT_EQ(line["non_billable_reason"], "included_in_input_tokens");
  EXPECT_DOUBLE_EQ(img["total_cost_usd"].get<double>(), 0.003);
  EXPECT_EQ(img["formula"], "0.001M × $3/M = $0.0030");

  // Now the images are charged: 0.003 + 0.0072 = 0.0102. The five reasoning tokens add a note but
  // no cost, being part of the output count.
  auto with = svc_->build_cost_breakdown("claude-sonnet-4-6", 1000, 0, 0, 0, 5, 2, true);
  EXPECT_EQ(with["components"][1]["label"], "图片估算");
  EXPECT_FALSE(with["components"][1].contains("non_billable_reason"));
  EXPECT_DOUBLE_EQ(with["total_cost_usd"].get<double>(), 0.0102);
  EXPECT_EQ(with["note"], "reasoning_output_tokens 是输出 token 的子项，不在公式中重复计费。");

  // A negative count is treated as zero. A model priced by default is marked as not known, and its
  // note says that the cost cannot be estimated exactly.
  auto unknown = svc_->build_cost_breakdown("no-such-model", -5, 0);
  EXPECT_FALSE(unknown["pricing_known"].get<bool>());
  EXPECT_EQ(unknown["note"], "费用不可精确估算，已按高风险拦截。");
  EXPECT_EQ(unknown["components"][0]["tokens"], 0);
  EXPECT_EQ(unknown["formula"], "");
}

TEST_F(PricingTest, Currency) {
  // Both entries have the same model, so the currency can only be told apart by the selected id.
  providers_ = json::parse(R"([{"id": "cn", "model": "m", "currency": "CNY"}, {"id": "plain", "model": "m"}])");
  struct Case {
    const char* provider;
    const char* selected;
    const char* model;
    const char* currency;
  } cases[] = {
      {"custom", "cn", "MiniMax-M2.5", "USD"},  // a USD fragment anywhere in the name
      {"custom", "cn", "my-local-llm", "CNY"},
      {"custom", "plain", "my-local-llm", "USD"},
      {"custom", "", "my-local-llm", "USD"},
      {"anthropic", "cn", "my-local-llm", "USD"},
      {"custom", "missing", "my-local-llm", "USD"},
  };
  // CNY needs three things at once: the custom provider, a selected entry that says CNY, and a
  // model name without a USD fragment. A missing or empty selection gives USD.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.selected + "/" + c.model);
    provider_ = c.provider;
    selected_ = c.selected;
    EXPECT_EQ(svc_->infer_currency(c.model), c.currency);
  }
  provider_ = "custom";
  selected_ = "cn";
  EXPECT_EQ(svc_->get_currency(), "USD");  // the tool's current model is a claude model
  EXPECT_EQ(svc_->get_currency("local"), "CNY");
}

TEST_F(PricingTest, ConcurrentLookupsAcrossReloads) {
  write_bundled({{"alpha-model", entry(1, 1)}, {"beta-model", entry(2, 2)}});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Each thread cycles through 50 names of its own, 300 in all, so first fuzzy matches and
  // remembered ones both run while the table is being replaced.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        std::string name = "alpha-model-v" + std::to_string(t) + "-" + std::to_string(i % 50);
        if (svc_->get_pricing(name).input != 1e-6) ++wrong;
        if (svc_->get_pricing("beta-model").input != 2e-6) ++wrong;
      }
    });
  }
  // Reloads read the same bundled file, so a price other than 1 or 2 per million means a lookup
  // saw a table that was not fully loaded.
  std::thread reloader([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      now_ = now_.load() + PRICING_CACHE_TTL + 1;  // every lookup after this one reloads
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The workers set the length of the test; stop then ends the reloader early if it still has
  // rounds left.
  for (auto& th : threads) th.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RoundPlaces, TiesAndNegativeZero) {
  EXPECT_EQ(round_places(2.675, 2), 2.67);  // the stored binary value is below the tie
  EXPECT_EQ(round_places(0.51000000001, 6), 0.51);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked directly.
  EXPECT_EQ(std::signbit(round_places(-0.0000001, 4)), false);
}

}  // namespace
}  // namespace quorvanel
