// tests/backend/providers/settings_routes_fixture.h: the settings and usage analytics routes
// on the application as it ships, with no network for the exchange rates (the default rate)
// and a helper that seeds usage rows.
#pragma once

#include <string>
#include <vector>

#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/providers/analytics_routes.h"
#include "backend/providers/config_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/providers/providers_fixture.h"

namespace qvtest {

class SettingsRoutesFixture : public RoutesOnServerFixture {
 protected:
  SettingsRoutesFixture() {
    // serve() runs this function after start-up has wired the process-wide objects, so the two
    // services made here stand in for the shipped ones; made before serve(), they would come too
    // early.
    serve([] {
      quorvanel::make_process_object<quorvanel::ExchangeRateService>(
          quorvanel::ExchangeRateSettings{.url = [] { return std::string(); }});
      quorvanel::make_process_object<quorvanel::ModelPricingService>(
          quorvanel::PricingSettings{.price_list_url = [] { return std::string(); }});
    });
  }
  ~SettingsRoutesFixture() override {
    // The server goes first so that no route is still at work on the usage database when this
    // thread's connection closes. The base destructor resets it again, which does nothing on an
    // empty optional.
    server_.reset();
    quorvanel::usage_db::close_thread_connection();
  }

  // Unset amounts are 0, and the currency defaults to USD at rate 1.0, so a test names only the
  // fields it cares about.
  struct UsageRow {
    std::string project, timestamp, type;
    int64_t input = 0, output = 0;
    double cost = 0;
    std::string currency = "USD";
    double rate = 1.0;
    std::string model, session, tool;
  };
  void seed(const std::vector<UsageRow>& rows) {
    quorvanel::usage_db::_get_conn();  // tables and migrations first
    auto c = quorvanel::sqlite::Connection::open(quorvanel::usage_db::db_path());
    // Values are bound by position: the eleven arguments must keep the order of the column list.
    for (const UsageRow& row : rows)
      c.prepare(
           "INSERT INTO usage_records (project_id, timestamp, event_type, input_tokens, output_tokens, "
           "cost_usd, currency, exchange_rate, model, session_id, tool_name) VALUES (?,?,?,?,?,?,?,?,?,?,?)")
          .bind_all(row.project, row.timestamp, row.type, row.input, row.output, row.cost, row.currency, row.rate,
                    row.model, row.session, row.tool)
          .run();
  }
  // Counts the rows of all projects. Unlike seed() it does not create the table, which must exist
  // already.
  int64_t usage_rows() {
    auto c = quorvanel::sqlite::Connection::open(quorvanel::usage_db::db_path());
    auto st = c.prepare("SELECT COUNT(*) FROM usage_records");
    // COUNT(*) yields one row even for an empty table, so a single step is enough.
    st.step();
    return st.get_int64(0);
  }
};

}  // namespace qvtest
