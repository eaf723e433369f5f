// backend/foundation/remote/exchange_rate_service.h: currency rates on a US-dollar base.
//
// Rates come from a public rate service, cached for an hour in memory and logged in the
// service's own table exchange_rate_log of db.sqlite (through the usage store's connection);
// without the service the newest logged rates serve, else built-in defaults. Lookups on a fresh cache take no lock; the cache is replaced whole.
//
// Threads: any thread but the event loop: a lookup on a stale cache fetches from the network and
// uses db.sqlite (lookups on a fresh cache take no lock).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "backend/utils/epoch_clock.h"

namespace quorvanel {

inline constexpr double EXCHANGE_RATE_CACHE_TTL = 3600;
inline constexpr long EXCHANGE_RATE_TIMEOUT_SECONDS = 10;
inline constexpr const char* DEFAULT_EXCHANGE_RATE_URL = "https://open.er-api.com/v6/latest/USD";

// Units per US dollar when nothing better is known.
extern const std::array<std::pair<std::string_view, double>, 4> DEFAULT_RATES;

// What the service is made with. Each hook is optional; a missing hook gives the default noted.
struct ExchangeRateSettings {
  // Address of the rate service (default DEFAULT_EXCHANGE_RATE_URL; empty skips it).
  std::function<std::string()> url;
  // Epoch seconds with fraction (default: the system clock); tests move time.
  std::function<double()> clock;
};

class ExchangeRateService {
 public:
  explicit ExchangeRateService(ExchangeRateSettings settings = {});
  ~ExchangeRateService();
  ExchangeRateService(const ExchangeRateService&) = delete;
  ExchangeRateService& operator=(const ExchangeRateService&) = delete;

  // Target units per source unit (codes in any case). Never throws.
  double get_rate(std::string_view from_currency, std::string_view to_currency);
  // The newest logged fetches first: {id, timestamp, base, rates (object), source}.
  nlohmann::ordered_json get_history(int limit = 30);

  // Drops the cached rates.
  void reset();

 private:
  struct Cache;
  double dollar_rate(const std::string& code);
  std::shared_ptr<const Cache> refresh();
  double now() const;

  const ExchangeRateSettings settings_;
  std::atomic<std::shared_ptr<const Cache>> cache_;
  std::mutex refresh_mutex_;
};

// The process-wide service (backend/utils/process_object.h), made on first use with the
// default settings.
ExchangeRateService& exchange_rate_service();

// Makes the process-wide instance the usage store's rate lookup (usage_db::set_rate_lookup).
void use_exchange_rates_for_usage();

}  // namespace quorvanel
