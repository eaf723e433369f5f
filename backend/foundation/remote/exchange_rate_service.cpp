/*
 * Converts currencies from one cached table of units per dollar. get_rate upper-cases the codes
 * and builds each pair from dollar_rate, which reads the atomic cache pointer and calls refresh
 * when the table is empty or too old. refresh works under a mutex and installs the first non-empty
 * result from the web service, the newest logged row or the built-in table. Two thread-local
 * variables let a lookup that re-enters on the refreshing thread get an answer without taking that
 * mutex again.
 */
#include "backend/foundation/remote/exchange_rate_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/utils/logger_config.h"
#include "backend/foundation/remote/http_fetch.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

const std::array<std::pair<std::string_view, double>, 4> DEFAULT_RATES = {{
    {"CNY", 7.2},
    {"EUR", 0.92},
    {"GBP", 0.79},
    {"JPY", 150.0},
}};

namespace {

const NamedLogger rate_log{"exchange_rate_service"};

using RateTable = std::unordered_map<std::string, double>;

// The service's own table in db.sqlite: one row per successful fetch.
constexpr const char* kRateLogSchema = R"SQL(
CREATE TABLE IF NOT EXISTS exchange_rate_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  base TEXT NOT NULL DEFAULT 'USD',
  rates TEXT NOT NULL,
  source TEXT DEFAULT 'api'
)
)SQL";

// The calling thread's connection to db.sqlite (the usage store's; its first use on a thread
// runs the store's migrations), with the log table in place.
sqlite::Connection& rate_log_connection() {
  auto& conn = usage_db::_get_conn();
  // Runs on each call and changes nothing once the table exists. It must come before the callers
  // prepare their statements, because SQLite can't prepare one that names a missing table.
  conn.exec(kRateLogSchema);
  return conn;
}

// Set while this thread refreshes the cache: the rates obtained so far (null before any).
// A lookup made on this thread meanwhile answers from them instead of waiting on itself.
thread_local bool t_refreshing = false;
// Points at a local table inside refresh, so it is valid only during that call; the guard object
// there sets it back to null on the way out.
thread_local const RateTable* t_obtained = nullptr;

std::optional<double> default_rate(const std::string& code) {
  for (const auto& [c, r] : DEFAULT_RATES)
    if (c == code) return r;
  return std::nullopt;
}

RateTable default_table() {
  RateTable t;
  for (const auto& [c, r] : DEFAULT_RATES) t.emplace(std::string(c), r);
  return t;
}

// Numeric entries of a rates object, US dollar left out.
std::pair<RateTable, nlohmann::ordered_json> numeric_rates(const nlohmann::ordered_json& rates) {
  RateTable t;
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  if (!rates.is_object()) return {t, kept};
  for (auto it = rates.begin(); it != rates.end(); ++it) {
    // From {"USD": 1, "CNY": 7.2, "EUR": "n/a"} only CNY is kept. The map serves lookups, the JSON
    // object is what the log row stores.
    if (!it.value().is_number() || it.key() == "USD") continue;
    t[it.key()] = it.value().get<double>();
    kept[it.key()] = it.value();
  }
  return {t, kept};
}

}  // namespace

struct ExchangeRateService::Cache {
  RateTable rates;
  double filled_at = 0;
};

ExchangeRateService::ExchangeRateService(ExchangeRateSettings settings) : settings_(std::move(settings)) {
  reset();
}
ExchangeRateService::~ExchangeRateService() = default;

void ExchangeRateService::reset() { cache_.store(std::make_shared<const Cache>()); }

double ExchangeRateService::now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const ExchangeRateService::Cache> ExchangeRateService::refresh() {
  std::lock_guard lk(refresh_mutex_);
  auto current = cache_.load();
  // Checked again under the lock: a thread that waited here while another one refreshed finds the
  // new table and returns without a second fetch.
  if (!current->rates.empty() && now() - current->filled_at < EXCHANGE_RATE_CACHE_TTL)
    return current;

  // A guard object, so the flag also falls when something below throws. Left set, it would keep
  // this thread's later lookups away from the cache.
  struct Mark {
    Mark() { t_refreshing = true; }
    ~Mark() {
      t_refreshing = false;
      t_obtained = nullptr;
    }
  } mark;

  auto install = [&](RateTable rates) {
    auto c = std::make_shared<Cache>();
    c->rates = std::move(rates);
    c->filled_at = now();
    std::shared_ptr<const Cache> cc = c;
    cache_.store(cc);
    return cc;
  };

  std::string url = settings_.url ? settings_.url() : DEFAULT_EXCHANGE_RATE_URL;

  // 1. The rate service.
  if (!url.empty()) {
    auto r = http_fetch(url, EXCHANGE_RATE_TIMEOUT_SECONDS);
    std::optional<nlohmann::ordered_json> body;
    if (!r.ok) {
      rate_log()->warn("汇率API请求失败: {}", r.error);
    } else if (body = parse_ordered_json(r.body); !body) {
      rate_log()->warn("汇率API请求失败: {}", "invalid JSON");
    } else if (body->is_object() && body->value("result", nlohmann::ordered_json()) == "success") {
      auto [table, kept] = numeric_rates(body->value("rates", nlohmann::ordered_json::object()));
      if (!table.empty()) {
        // Must be set before the connection is opened below: the store's migrations may ask for a
        // rate on this thread, and they then get the new figures instead of the defaults.
        t_obtained = &table;
        auto cny = table.find("CNY");
        rate_log()->info("汇率API成功获取, CNY={} (缓存1小时)",
                    cny == table.end() ? std::string("N/A") : nlohmann::json(cny->second).dump());
        // Installed before the insert, so other threads can use the rates while the row is
        // written, and a database error costs only the log entry. The table is passed as a copy
        // because t_obtained still points at the local one.
        auto c = install(table);
        try {
          auto& conn = rate_log_connection();
          auto st = conn.cached(
              "INSERT INTO exchange_rate_log (timestamp, base, rates, source) VALUES (?, ?, ?, ?)");
          st->bind_all(utc_iso_micros_offset(), "USD", dump_line(kept), "api").run();
        } catch (const std::exception& e) {
          rate_log()->error("保存 DB 失败: {}", e.what());
        }
        return c;
      }
    }
  }

  // 2. The newest logged rates.
  try {
    auto& conn = rate_log_connection();
    std::optional<nlohmann::ordered_json> parsed;
    {
      auto st = conn.cached("SELECT rates FROM exchange_rate_log ORDER BY id DESC LIMIT 1");
      if (st->step()) parsed = parse_ordered_json(st->get_text(0));
    }
    if (parsed) {
      auto [table, kept] = numeric_rates(*parsed);
      if (!table.empty()) {
        rate_log()->warn("汇率API失败，使用数据库最近记录");
        return install(std::move(table));
      }
    }
  } catch (const std::exception& e) {
    rate_log()->error("加载 DB 失败: {}", e.what());
  }

  // 3. The defaults.
  rate_log()->warn("汇率API和数据库都失败，使用默认汇率");
  // The defaults are cached like fetched rates and last the full lifetime, so an outage doesn't
  // cause a new fetch at each lookup.
  return install(default_table());
}

double ExchangeRateService::dollar_rate(const std::string& code) {
  if (t_refreshing) {
    // Asked from inside this thread's own refresh (the database's first use on this thread
    // runs migrations that want a rate): never wait for ourselves.
    if (t_obtained) {
      auto it = t_obtained->find(code);
      if (it != t_obtained->end()) return it->second;
    }
    return default_rate(code).value_or(1.0);
  }
  auto c = cache_.load();
  if (c->rates.empty() || now() - c->filled_at >= EXCHANGE_RATE_CACHE_TTL) c = refresh();
  auto it = c->rates.find(code);
  if (it != c->rates.end()) return it->second;
  // A code found in neither table counts as equal to the dollar.
  return default_rate(code).value_or(1.0);
}

// Both rates are per dollar, so a cross rate is target over source: with the defaults, EUR to GBP
// is 0.79 / 0.92 = 0.858696 and CNY to USD is 1 / 7.2 = 0.138889. A rate from USD comes back as
// stored, without rounding.
double ExchangeRateService::get_rate(std::string_view from_currency, std::string_view to_currency) {
  try {
    std::string from = to_upper(from_currency), to = to_upper(to_currency);
    if (from == to) return 1.0;
    if (from == "USD") return dollar_rate(to);
    if (to == "USD") {
      double r = dollar_rate(from);
      return r > 0 ? round_places(1.0 / r, 6) : 1.0;
    }
    double src = dollar_rate(from);
    if (src <= 0) return 1.0;
    return round_places(dollar_rate(to) / src, 6);
  } catch (const std::exception& e) {
    rate_log()->error("获取汇率失败: {}", e.what());
    return 1.0;
  }
}

nlohmann::ordered_json ExchangeRateService::get_history(int limit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  try {
    auto& conn = rate_log_connection();
    auto st = conn.cached(
        "SELECT id, timestamp, base, rates, source FROM exchange_rate_log ORDER BY id DESC LIMIT ?");
    st->bind(1, static_cast<int64_t>(limit));
    while (st->step()) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      row["id"] = st->get_int64(0);
      row["timestamp"] = st->get_text(1);
      row["base"] = st->get_text(2);
      auto rates = parse_ordered_json(st->get_text(3));
      row["rates"] = rates ? *rates : nlohmann::ordered_json::object();
      row["source"] =
          st->is_null(4) ? nlohmann::ordered_json() : nlohmann::ordered_json(st->get_text(4));
      out.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    rate_log()->error("获取历史失败: {}", e.what());
    // Rows gathered before the failure are dropped, so the caller never gets a partial list.
    return nlohmann::ordered_json::array();
  }
  return out;
}

ExchangeRateService& exchange_rate_service() { return process_object<ExchangeRateService>(); }

void use_exchange_rates_for_usage() {
  // The service is looked up at each call, so setting the hook neither creates it nor fetches
  // anything.
  usage_db::set_rate_lookup([] { return exchange_rate_service().get_rate("USD", "CNY"); });
}

}  // namespace quorvanel
