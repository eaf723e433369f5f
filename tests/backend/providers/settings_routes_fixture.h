// tests/backend/providers/settings_routes_fixture.h: the settings router and the usage
// analytics router on a real server, mounted as the application mounts them (the settings
// without a guard, the analytics with the read guard under /api/analytics), with no
// network for the exchange rates (the default rate) and a helper that seeds usage rows.
// Remote clients are played through the header x-settings-peer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "backend/app/router_mounts.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/app.h"
#include "backend/providers/analytics_routes.h"
#include "backend/providers/config_routes.h"
#include "backend/utils/process_object.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace qvtest {

class SettingsRoutesFixture : public ::testing::Test {
 protected:
  using oj = nlohmann::ordered_json;
  using MountGuard = quorvanel::router_mounts::MountGuard;

  SettingsRoutesFixture() {
    quorvanel::make_process_object<quorvanel::ExchangeRateService>(
        quorvanel::ExchangeRateSettings{.url = [] { return std::string(); }});
    quorvanel::make_process_object<quorvanel::ModelPricingService>(
        quorvanel::PricingSettings{.price_list_url = [] { return std::string(); }});
    operate_token_ = issue_bridge_token("stk_operate", "operate");
    read_token_ = issue_bridge_token("stk_read", "read");
    take_peer_from_header(app_, "x-settings-peer");
    quorvanel::router_mounts::mount(app_, quorvanel::config_routes(), MountGuard::none);
    quorvanel::router_mounts::mount(app_, quorvanel::analytics_routes(), MountGuard::read, "/api/analytics");
  }
  ~SettingsRoutesFixture() override {
    server_.reset();
    quorvanel::usage_db::close_thread_connection();
  }

  // Starts the server once every router of the test is mounted.
  void serve() { server_.emplace(app_); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    if (!server_) serve();
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    HttpResponse r = http_request(server_->port(), method, target, headers, body);
    answers_ += r.body + "\n";
    return r;
  }
  oj send(const std::string& method, const std::string& target, const oj& body = nullptr) {
    HttpResponse r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? oj::parse(r.body) : oj();
  }
  // A request from another computer, with a bridge token when given.
  HttpResponse remote(const std::string& method, const std::string& target, const std::string& token,
                      const std::string& body = {}) {
    HeaderList headers{{"x-settings-peer", "10.0.0.9"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return call(method, target, body, headers);
  }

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
    for (const UsageRow& row : rows)
      c.prepare(
           "INSERT INTO usage_records (project_id, timestamp, event_type, input_tokens, output_tokens, "
           "cost_usd, currency, exchange_rate, model, session_id, tool_name) VALUES (?,?,?,?,?,?,?,?,?,?,?)")
          .bind_all(row.project, row.timestamp, row.type, row.input, row.output, row.cost, row.currency, row.rate,
                    row.model, row.session, row.tool)
          .run();
  }
  int64_t usage_rows() {
    auto c = quorvanel::sqlite::Connection::open(quorvanel::usage_db::db_path());
    auto st = c.prepare("SELECT COUNT(*) FROM usage_records");
    st.step();
    return st.get_int64(0);
  }

  std::string operate_token_;
  std::string read_token_;
  std::string answers_;  // every answer body seen, for the key checks
  quorvanel::http::App app_;
  std::optional<AppServer> server_;
};

}  // namespace qvtest
