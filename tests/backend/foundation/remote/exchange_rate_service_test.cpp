/*
 * Runs the process-wide exchange rate service against a local fake HTTP server and a clock the
 * tests move by hand. A rate can come from a fetch, from the newest row of exchange_rate_log or
 * from built-in defaults, and the tests take these sources away in turn. Request counts and log
 * rows show which source answered. A new request needs the clock to pass the cache time first, so
 * the order of clock moves and lookups matters.
 */
#include "backend/foundation/remote/exchange_rate_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/chat/cost_history_repair.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/process_object.h"
#include "tests/fixtures/fake_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using qvtest::kNow;
constexpr const char* kRates =
    R"({"result": "success", "base_code": "USD", "rates": {"USD": 1, "CNY": 7.3, "EUR": 0.9, "BAD": "x"}})";

// Uses the process-wide service: the usage database logs through it.
class RateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock callback reads now_ through this, so a test can move time after the service has
    // been built.
    make_process_object<ExchangeRateService>(ExchangeRateSettings{
        .url = [url = server_.url("/latest")] { return url; }, .clock = [this] { return now_.load(); }});
    make_process_object<ModelPricingService>(PricingSettings{.price_list_url = [] { return std::string(); }});
    use_exchange_rates_for_usage();
  }
  // The rate lookup is global and would outlive the fixture, so it is cleared. Connections belong
  // to a thread, which is why tests with extra threads close theirs too.
  void TearDown() override {
    usage_db::close_thread_connection();
    usage_db::set_rate_lookup(nullptr);
  }

  static ExchangeRateService& svc() { return exchange_rate_service(); }

  int64_t log_rows() {
    auto c = sqlite::Connection::open(usage_db::db_path());
    auto st = c.prepare("SELECT COUNT(*) FROM exchange_rate_log");
    st.step();
    return st.get_int64(0);
  }

  qvtest::TempDir resources_;
  qvtest::EnvGuard res_env_{"KELVORY_RESOURCES_PATH", resources_.path().string()};
  qvtest::FakeHttpServer server_;
  std::atomic<double> now_{kNow};
};

TEST_F(RateTest, DefaultRatesWhenServiceAndLogFail) {
  server_.set("/latest", 500, "");
  struct Case {
    const char* from;
    const char* to;
    double rate;
  } cases[] = {
      {"usd", "cny", 7.2},         {"CNY", "USD", 0.138889}, {"EUR", "JPY", 163.043478},
      {"ABC", "USD", 1.0},         {"cny", "CNY", 1.0},      {"USD", "XYZ", 1.0},
  };
  // 0.138889 is 1 / 7.2 rounded to six places. Case does not matter, and a pair with an unknown
  // code gives 1.0, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    EXPECT_DOUBLE_EQ(svc().get_rate(c.from, c.to), c.rate);
  }
  EXPECT_EQ(server_.hits("/latest"), 1);  // an hour before the next try
  EXPECT_EQ(log_rows(), 0);
}

TEST_F(RateTest, FetchCachesForAnHourAndLogsEachFetch) {
  server_.set("/latest", 200, kRates);
  EXPECT_DOUBLE_EQ(svc().get_rate("USD", "CNY"), 7.3);
  // Cross rates go through the dollar: 7.3 / 0.9 rounds to 8.111111.
  EXPECT_DOUBLE_EQ(svc().get_rate("EUR", "CNY"), 8.111111);
  EXPECT_DOUBLE_EQ(svc().get_rate("USD", "GBP"), 0.79);  // not fetched: the default
  EXPECT_EQ(server_.hits("/latest"), 1);
  EXPECT_EQ(server_.last_user_agent(), "Quorvanel/1.0");
  EXPECT_EQ(log_rows(), 1);

  server_.set("/latest", 200, R"({"result": "success", "rates": {"CNY": 7.4}})");
  now_ = kNow + EXCHANGE_RATE_CACHE_TTL + 1;
  EXPECT_DOUBLE_EQ(svc().get_rate("USD", "CNY"), 7.4);
  EXPECT_EQ(server_.hits("/latest"), 2);

  auto h = svc().get_history(2);
  ASSERT_EQ(h.size(), 2u);
  // Newest first. The base's own entry and the non-numeric BAD were not logged, nor were defaults
  // such as GBP.
  EXPECT_EQ(h[0]["rates"], nlohmann::ordered_json::parse(R"({"CNY": 7.4})"));
  EXPECT_EQ(h[1]["rates"], nlohmann::ordered_json::parse(R"({"CNY": 7.3, "EUR": 0.9})"));
  EXPECT_EQ(h[0]["base"], "USD");
  EXPECT_EQ(h[0]["source"], "api");
  EXPECT_GT(h[0]["id"].get<int64_t>(), h[1]["id"].get<int64_t>());
  EXPECT_EQ(svc().get_history(1).size(), 1u);
}

TEST_F(RateTest, NewestLoggedRatesServeWhileTheServiceIsDown) {
  server_.set("/latest", 200, kRates);
  svc().get_rate("USD", "CNY");
  {
    // Inserted after the fetch's own row and different from its 7.3, so a 7.1 below can only come
    // from the log.
    auto c = sqlite::Connection::open(usage_db::db_path());
    c.exec(R"(INSERT INTO exchange_rate_log (timestamp, base, rates, source)
              VALUES ('2026-01-01T00:00:00+00:00', 'USD', '{"CNY": 7.1}', 'api'))");
  }
  // Not successful, then down: both count as no rates.
  for (const char* body : {R"({"result": "error", "rates": {"CNY": 9}})", ""}) {
    SCOPED_TRACE(body);
    server_.set("/latest", *body ? 200 : 503, body);
    now_ = now_.load() + EXCHANGE_RATE_CACHE_TTL + 1;
    EXPECT_DOUBLE_EQ(svc().get_rate("USD", "CNY"), 7.1);
  }
  int asked = server_.hits("/latest");
  // A failed try also holds for an hour: nothing is sent after 1800 s, but 1800 + 1801 = 3601 s
  // allows one more request.
  now_ = now_.load() + 1800;
  EXPECT_DOUBLE_EQ(svc().get_rate("usd", "cny"), 7.1);
  EXPECT_EQ(server_.hits("/latest"), asked);
  now_ = now_.load() + 1801;
  svc().get_rate("USD", "CNY");
  EXPECT_EQ(server_.hits("/latest"), asked + 1);
}

TEST_F(RateTest, RefreshThatOpensTheDatabaseDoesNotWaitOnItself) {
  // The first use of the database on this thread happens inside a refresh (logging the
  // fetch); its migration asks for a rate on the same thread.
  server_.set("/latest", 200, kRates);
  // The whole migration pass, with the repairs of migrations 2 and 3 as start-up gives them.
  make_process_object<usage_db::MigrationHooks>(cost_history_repair_migration_hooks());
  // A new thread has no database connection yet, so opening it and migrating fall inside the
  // refresh.
  auto done = std::async(std::launch::async, [&] {
    double r = svc().get_rate("USD", "CNY");
    usage_db::close_thread_connection();
    return r;
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_DOUBLE_EQ(done.get(), 7.3);
  auto c = sqlite::Connection::open(usage_db::db_path());
  auto st = c.prepare("SELECT COUNT(*) FROM _data_migrations");
  st.step();
  EXPECT_EQ(st.get_int64(0), 3);
  EXPECT_EQ(log_rows(), 1);
}

// All 1600 lookups must give the fetched 7.3, even those made while the first fetch is running; a
// default of 7.2 would count as wrong.
TEST_F(RateTest, ConcurrentLookupsMakeOneRequest) {
  server_.set("/latest", 200, kRates);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (svc().get_rate("USD", "CNY") != 7.3) ++wrong;
      usage_db::close_thread_connection();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server_.hits("/latest"), 1);
}

}  // namespace
}  // namespace quorvanel
