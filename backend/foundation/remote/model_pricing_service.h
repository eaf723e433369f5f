// backend/foundation/remote/model_pricing_service.h: model prices per token and the cost of usage.
//
// Prices come from, in order of preference: the user's own prices on a provider instance,
// the price table (remote list, else its cached copy, else the resource file shipped with
// the runtime), the built-in prices, and a default. The table is shared by every thread
// and replaced whole on reload; lookups never take a lock on a fresh table.
//
// Threads: any thread but the event loop: a lookup on a stale table loads it (network, files);
// lookups on a fresh table take no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/utils/epoch_clock.h"

namespace quorvanel {

// Amounts per token: US dollars, or the provider's own unit for user prices.
struct ModelPrice {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
  bool operator==(const ModelPrice&) const = default;
};

struct PricingLookup {
  ModelPrice price;
  std::string source;  // "user", "known", "builtin" or "default"
};

struct BuiltinPrice {
  std::string_view model;
  ModelPrice per_million;
};

// The built-in prices, in their order, per million tokens.
extern const std::array<BuiltinPrice, 9> BUILTIN_PRICING;
// Name fragments of models accounted in US dollars, in their order.
extern const std::array<std::string_view, 23> USD_MODEL_PREFIXES;

inline constexpr double PRICING_CACHE_TTL = 86400;       // table lifetime (s)
inline constexpr double PRICING_FALLBACK_TTL = 300;      // while only built-in prices are held
inline constexpr double PRICE_CACHE_FILE_MAX_AGE = 604800;
inline constexpr long PRICE_LIST_TIMEOUT_SECONDS = 15;
inline constexpr int64_t IMAGE_INPUT_TOKEN_ESTIMATE = 1200;

inline constexpr const char* DEFAULT_PRICE_LIST_URL =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";

// What the service reads from the global settings, given when it is made. Each hook is
// optional; a missing hook gives the default noted. Start-up makes the process-wide service
// with hooks that read the settings (backend/app/service_wiring.cpp).
struct PricingSettings {
  // `custom_providers`: a JSON array of provider instances (default: none).
  std::function<nlohmann::json()> custom_providers;
  // `provider`: the globally selected provider kind (default "anthropic").
  std::function<std::string()> provider;
  // `selected_custom_id` (default empty).
  std::function<std::string()> selected_custom_id;
  // The Claude Code tool's current model (default "claude-sonnet-4-5-20250929").
  std::function<std::string()> current_model;
  // Address of the remote price list (default DEFAULT_PRICE_LIST_URL; empty skips it).
  std::function<std::string()> price_list_url;
  // Epoch seconds with fraction (default: the system clock); tests move time.
  std::function<double()> clock;
};

class ModelPricingService {
 public:
  explicit ModelPricingService(PricingSettings settings = {});
  ~ModelPricingService();
  ModelPricingService(const ModelPricingService&) = delete;
  ModelPricingService& operator=(const ModelPricingService&) = delete;

  ModelPrice get_pricing(std::string_view model);
  PricingLookup get_pricing_with_source(std::string_view model);
  // The raw price list last parsed (loads the table when needed); an empty object before
  // the first successful parse.
  nlohmann::ordered_json get_raw_data();

  // "USD" or the selected custom provider's currency.
  std::string infer_currency(std::string_view model);
  // infer_currency of `model`, else of the Claude Code tool's current model; "USD" on failure.
  std::string get_currency(std::optional<std::string_view> model = std::nullopt);

  // The cost of the counts, rounded to 6 places.
  double calculate_cost(std::string_view model, int64_t input_tokens = 0, int64_t output_tokens = 0,
                        int64_t cache_read_tokens = 0, int64_t cache_creation_tokens = 0);
  // The line-by-line explanation of a cost (key order as the front end reads it).
  nlohmann::ordered_json build_cost_breakdown(std::string_view model, int64_t input_tokens = 0,
                                              int64_t output_tokens = 0,
                                              int64_t cache_read_tokens = 0,
                                              int64_t cache_creation_tokens = 0,
                                              int64_t reasoning_output_tokens = 0,
                                              int64_t image_count = 0,
                                              bool include_image_estimate_in_total = true);

  // Drops the loaded table, so the next lookup loads again.
  void reset();

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> fresh_snapshot();
  std::shared_ptr<const Snapshot> load_locked();
  bool is_fresh(const Snapshot& s) const;
  double now() const;
  std::optional<ModelPrice> user_price(std::string_view model);
  void remember_hit(const std::shared_ptr<const Snapshot>& seen, const std::string& name,
                    const ModelPrice& price);

  const PricingSettings settings_;
  std::atomic<std::shared_ptr<const Snapshot>> state_;
  std::mutex load_mutex_;
};

// The process-wide service (backend/utils/process_object.h): the one start-up made with the
// settings, else one with no settings made on first use.
ModelPricingService& model_pricing_service();

// Module functions over the process-wide instance.
double calculate_cost(std::string_view model, int64_t input_tokens = 0, int64_t output_tokens = 0,
                      int64_t cache_read_tokens = 0, int64_t cache_creation_tokens = 0);
nlohmann::ordered_json build_cost_breakdown(std::string_view model, int64_t input_tokens = 0,
                                            int64_t output_tokens = 0,
                                            int64_t cache_read_tokens = 0,
                                            int64_t cache_creation_tokens = 0,
                                            int64_t reasoning_output_tokens = 0,
                                            int64_t image_count = 0,
                                            bool include_image_estimate_in_total = true);
std::string infer_currency(std::string_view model);
std::string get_currency(std::optional<std::string_view> model = std::nullopt);

// Rounds like the stored figures: to `places` decimals, ties to even on the exact value.
double round_places(double value, int places);

}  // namespace quorvanel
