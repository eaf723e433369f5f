#include "backend/providers/analytics_routes.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/query_reader.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

struct AnalyticsQuery {
  usage_db::UsageQuery filter;
  std::string currency;  // the label of the answer
};

AnalyticsQuery read_analytics_query(const http::Request& req) {
  http::QueryReader q(req);
  AnalyticsQuery out;
  out.filter.project_id = q.text("project_id").value_or("");
  out.filter.start_date = q.text("start_date").value_or("");
  out.filter.end_date = q.text("end_date").value_or("");
  out.filter.display_currency = q.text("display_currency").value_or("");
  out.currency = out.filter.display_currency.empty() ? "USD" : out.filter.display_currency;
  return out;
}

http::Response analytics_answer(ojson data, const std::string& currency) {
  return http::Response::ordered_json({{"ok", true}, {"data", std::move(data)}, {"currency", currency}});
}

}  // namespace

http::Router analytics_routes() {
  http::Router r;

  r.get("/usage", [](http::Request& req) {
    const auto q = read_analytics_query(req);
    return analytics_answer(usage_db::get_usage_summary(q.filter), q.currency);
  });

  r.get("/top-stats", [](http::Request& req) {
    const auto q = read_analytics_query(req);
    ojson data = {{"top_models", usage_db::get_top_models(q.filter)},
                  {"top_providers", usage_db::get_top_providers(q.filter)},
                  {"top_tools", usage_db::get_top_tools(q.filter)},
                  {"top_agents", usage_db::get_top_agents(q.filter)}};
    return analytics_answer(std::move(data), q.currency);
  });

  r.get("/timeline", [](http::Request& req) {
    const auto q = read_analytics_query(req);
    const std::string granularity = req.query_param("granularity").value_or("day");
    return analytics_answer(usage_db::get_timeline(q.filter, granularity), q.currency);
  });

  r.get("/global", [](http::Request& req) {
    auto q = read_analytics_query(req);
    q.filter.project_id.clear();
    return analytics_answer(usage_db::get_global_usage(q.filter), q.currency);
  });

  r.del("/cleanup", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string before_date = q.required_text("before_date");
    q.check();
    const auto project_id = q.text("project_id");
    try {
      const int64_t deleted = usage_db::cleanup_usage_data(before_date, project_id);
      return http::Response::ordered_json({{"ok", true}, {"deleted", deleted}});
    } catch (const std::invalid_argument& e) {
      // An unreadable date would compare with every stored timestamp as text; refuse it.
      throw http::HttpError::with_ordered_json(
          422, ojson::array({{{"type", "value_error"}, {"loc", {"query", "before_date"}},
                              {"msg", e.what()}, {"input", before_date}}}));
    }
  }, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

}  // namespace quorvanel
