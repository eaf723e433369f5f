/*
 * Prices model usage in dollars per token. Lookups try the user's own provider entries first, then
 * an immutable snapshot of a price table, then built-in rows and a default. The snapshot is
 * replaced whole through an atomic pointer: load_locked fills it from the remote list, the cached
 * file, the bundled file or the built-in prices, and remember_hit swaps in a copy with one more
 * fuzzy match. Readers therefore take a lock only when the snapshot is stale. The cost functions
 * multiply token counts by the price found, and the currency functions work from the model name
 * and settings without touching the snapshot.
 */
#include "backend/foundation/remote/model_pricing_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/foundation/remote/http_fetch.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

// Dollars per million tokens, in the order input, output, cache write, cache read. Row order
// matters: the fallback search takes the first row that matches, and default_price picks its row
// by index.
const std::array<BuiltinPrice, 9> BUILTIN_PRICING = {{
    {"claude-opus-4-7", {5, 25, 6.25, 0.5}},
    {"claude-opus-4-6", {5, 25, 6.25, 0.5}},
    {"claude-sonnet-4-6", {3, 15, 3.75, 0.3}},
    {"claude-sonnet-4-5-20250514", {3, 15, 3.75, 0.3}},
    {"claude-haiku-4-5-20251001", {1, 5, 1.25, 0.1}},
    {"claude-3-5-sonnet-20241022", {3, 15, 3.75, 0.3}},
    {"gpt-4o", {2.5, 10, 2.5, 1.25}},
    {"gpt-4o-mini", {0.15, 0.6, 0.15, 0.075}},
    {"deepseek-chat", {0.27, 1.1, 0.27, 0.07}},
}};

// infer_currency looks for these anywhere in the name, not just at the start, so
// "openrouter/gpt-4o" counts as a dollar model too.
const std::array<std::string_view, 23> USD_MODEL_PREFIXES = {
    "claude", "gpt",   "gemini",  "llama", "mistral",  "o1",    "o3",      "o4",
    "deepseek", "command", "qwen", "qwq", "glm",      "minimax", "abab",  "kimi",
    "moonshot", "doubao", "ernie", "hunyuan", "step-", "yi-",   "baichuan"};

namespace {

const NamedLogger pricing_log{"model_pricing_service"};

// Table and hits keep the order in which names were entered; the fuzzy walk follows it.
struct PriceTable {
  // Holds the same keys as the map, each once. Add entries through put, or the fuzzy walk will
  // miss them or look up a key that has no price.
  std::vector<std::string> order;
  std::unordered_map<std::string, ModelPrice> prices;

  const ModelPrice* find(const std::string& key) const {
    auto it = prices.find(key);
    return it == prices.end() ? nullptr : &it->second;
  }
  // Enters or replaces `key`, keeping the position of an existing key.
  void put(const std::string& key, const ModelPrice& p) {
    auto [it, inserted] = prices.insert_or_assign(key, p);
    if (inserted) order.push_back(key);
  }
  bool empty() const { return order.empty(); }
  size_t size() const { return order.size(); }
};

ModelPrice per_token(const ModelPrice& per_million) {
  return {per_million.input / 1e6, per_million.output / 1e6, per_million.cache_write / 1e6,
          per_million.cache_read / 1e6};
}

// Index 5 is claude-3-5-sonnet-20241022, so an unknown model costs $3 per million input and $15
// per million output tokens. Inserting or moving rows above it changes the default.
ModelPrice default_price() { return per_token(BUILTIN_PRICING[5].per_million); }

// Works both ways: "gpt-4o" matches "gpt-4o-2024-08-06" whichever of them is the table key. An
// empty string is contained in everything, so callers must rule it out first.
bool contains_either(std::string_view a, std::string_view b) {
  return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

// A hyphen and exactly 8 digits at the end.
std::string strip_date_suffix(const std::string& name) {
  // "claude-sonnet-4-5-20250514" becomes "claude-sonnet-4-5". A date with hyphens, as in
  // "gpt-4o-2024-08-06", stays, because the character before the last eight is not a hyphen.
  if (name.size() < 9) return name;
  size_t start = name.size() - 8;
  if (name[start - 1] != '-') return name;
  for (size_t i = start; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
  return name.substr(0, start - 1);
}

// A JSON value as a number the way a settings value is read: numbers, numeric text.
double price_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtod skips leading spaces and the loop below skips trailing ones, so " 3.5 " gives 3.5.
    // Empty text or left-over characters, as in "3 USD", throw, and user_price catches that.
    double d = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end != begin && end && *end == '\0') return d;
    throw std::invalid_argument("could not convert string to float: '" + s + "'");
  }
  throw std::invalid_argument("price is not a number");
}

bool json_present(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

double number_or_zero(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Parses a price list (remote object, or the `models` object of a cache/resource file).
std::shared_ptr<PriceTable> parse_price_list(const nlohmann::ordered_json& list) {
  auto table = std::make_shared<PriceTable>();
  for (auto it = list.begin(); it != list.end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) continue;
    if (!json_present(v, "input_cost_per_token") || !json_present(v, "output_cost_per_token"))
      continue;
    if (!v["input_cost_per_token"].is_number() || !v["output_cost_per_token"].is_number())
      continue;
    double in = v["input_cost_per_token"].get<double>();
    double out = v["output_cost_per_token"].get<double>();
    // An entry with both prices zero is left out, so its name goes on to the fuzzy match instead
    // of being reported as free.
    if (in == 0 && out == 0) continue;
    double cr = number_or_zero(v, "cache_read_input_token_cost");
    double cw = number_or_zero(v, "cache_creation_input_token_cost");
    // A missing or zero cache price is derived from the input price: 3e-6 per input token gives
    // 3.75e-6 for cache writes and 3e-7 for cache reads.
    ModelPrice p{in, out, cw != 0 ? cw : in * 1.25, cr != 0 ? cr : in * 0.1};
    std::string key = to_lower(trim(it.key()));
    table->put(key, p);  // an entry's own key wins over a short name entered before
    // "vendor/region/model-x" is also entered as "model-x", the part after the last slash. When
    // several long keys share a short name, the first one keeps it.
    auto slash = key.rfind('/');
    if (slash != std::string::npos) {
      std::string short_name = key.substr(slash + 1);
      if (!table->find(short_name)) table->put(short_name, p);
    }
  }
  return table;
}

std::string fmt_g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string fmt_fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

}  // namespace

double round_places(double value, int places) {
  // Infinity and NaN have no decimal digits to round and go back unchanged.
  if (!std::isfinite(value)) return value;
  char buf[512];
  // Rounds through decimal text, so the result is the double nearest to the printed digits. The
  // buffer holds the largest double, 309 digits before the point, with plenty of room for the few
  // places used here.
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  double r = std::strtod(buf, nullptr);
  return r == 0 ? 0.0 : r;  // no negative zero
}

// Not changed after it has been stored in state_, which is why readers can use it without a lock.
// A change means building a new one and swapping the pointer.
struct ModelPricingService::Snapshot {
  std::shared_ptr<const PriceTable> table;
  std::shared_ptr<const PriceTable> hits;  // fuzzy hits remembered since the load
  std::shared_ptr<const nlohmann::ordered_json> raw;
  double loaded_at = 0;
  bool fallback = false;
};

ModelPricingService::ModelPricingService(PricingSettings settings) : settings_(std::move(settings)) {
  reset();
}
ModelPricingService::~ModelPricingService() = default;

void ModelPricingService::reset() {
  // The members are empty objects rather than null pointers because readers dereference them
  // unchecked. The empty table is what makes the next lookup load again.
  auto s = std::make_shared<Snapshot>();
  s->table = std::make_shared<PriceTable>();
  s->hits = std::make_shared<PriceTable>();
  s->raw = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  state_.store(std::move(s));
}

double ModelPricingService::now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool ModelPricingService::is_fresh(const Snapshot& s) const {
  if (s.table->empty()) return false;
  // Built-in prices get their own lifetime, so that the better sources are tried again without
  // waiting for the normal one to run out.
  double ttl = s.fallback ? PRICING_FALLBACK_TTL : PRICING_CACHE_TTL;
  return now() - s.loaded_at < ttl;
}

std::shared_ptr<const ModelPricingService::Snapshot> ModelPricingService::fresh_snapshot() {
  auto s = state_.load();
  if (is_fresh(*s)) return s;
  std::lock_guard lk(load_mutex_);
  // Another thread may have finished loading while this one waited for the mutex; the second check
  // then avoids a repeated download.
  s = state_.load();
  if (is_fresh(*s)) return s;
  return load_locked();
}

std::shared_ptr<const ModelPricingService::Snapshot> ModelPricingService::load_locked() {
  const auto& settings = settings_;
  // Builds and publishes a snapshot in one step. It starts with no remembered hits, since those
  // were matched against the old table, and its age counts from now, even for prices read from a
  // file.
  auto make = [&](std::shared_ptr<PriceTable> table, nlohmann::ordered_json raw, bool fallback) {
    auto s = std::make_shared<Snapshot>();
    s->table = std::move(table);
    s->hits = std::make_shared<PriceTable>();
    s->raw = std::make_shared<nlohmann::ordered_json>(std::move(raw));
    s->loaded_at = now();
    s->fallback = fallback;
    std::shared_ptr<const Snapshot> c = s;
    state_.store(c);
    return c;
  };

  // 1. The remote list.
  std::string url = settings.price_list_url ? settings.price_list_url() : DEFAULT_PRICE_LIST_URL;
  if (!url.empty()) {
    auto r = http_fetch(url, PRICE_LIST_TIMEOUT_SECONDS);
    if (!r.ok) {
      pricing_log()->warn("远程价格库获取失败: {}", r.error);
    } else if (auto list = parse_ordered_json(r.body); !list) {
      pricing_log()->warn("远程价格库获取失败: {}", "invalid JSON");
    } else if (list->is_object() && list->size() > 100) {
      // Reached only with more than 100 entries, so a short object, such as an error message sent
      // with status 200, can't replace a good list or overwrite the cache file.
      auto table = parse_price_list(*list);
      // The cache keeps only the four price fields of every entry that has any.
      nlohmann::ordered_json models = nlohmann::ordered_json::object();
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (!it.value().is_object()) continue;
        nlohmann::ordered_json kept = nlohmann::ordered_json::object();
        for (const char* f : {"input_cost_per_token", "output_cost_per_token",
                              "cache_read_input_token_cost", "cache_creation_input_token_cost"}) {
          if (json_present(it.value(), f)) kept[f] = it.value()[f];
        }
        if (!kept.empty()) models[it.key()] = std::move(kept);
      }
      // A failed write is only logged: the downloaded prices are still used, and just the copy for
      // a later start is lost.
      try {
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["_ts"] = now();
        file["models"] = std::move(models);
        write_file_atomic(data_dir() / "model_prices.json", dump_line(file));
      } catch (const std::exception& e) {
        pricing_log()->warn("保存价格缓存失败: {}", e.what());
      }
      // Read before the table is moved into make. The raw list is moved there too, so the loop
      // that builds the cache file has to come first.
      size_t n = table->size();
      auto s = make(std::move(table), std::move(*list), false);
      pricing_log()->info("模型价格库已从远程更新 ({} 个模型)", n);
      return s;
    }
    // An object with too few entries is passed over silently.
  }

  // 2. The cached copy, at most 7 days old.
  auto cache_path = data_dir() / "model_prices.json";
  std::error_code ec;
  if (std::filesystem::exists(cache_path, ec)) {
    try {
      auto text = read_text_file(cache_path);
      if (!text) throw std::runtime_error("cannot read " + cache_path.string());
      auto doc = parse_ordered_json_or_throw(*text);
      // Without a numeric timestamp the file counts as written at epoch 0, which on the system
      // clock makes it too old to use.
      double ts = doc.contains("_ts") && doc["_ts"].is_number() ? doc["_ts"].get<double>() : 0;
      if (now() - ts > PRICE_CACHE_FILE_MAX_AGE) {
        pricing_log()->info("本地价格缓存已过期(>7天)");
      } else if (doc.contains("models") && doc["models"].is_object() && !doc["models"].empty()) {
        auto table = parse_price_list(doc["models"]);
        size_t n = table->size();
        // get_raw_data now returns the reduced entries of the cache file; after a remote load it
        // returns the whole downloaded list.
        auto s = make(std::move(table), std::move(doc["models"]), false);
        pricing_log()->info("模型价格库从本地缓存加载 ({} 个模型)", n);
        return s;
      }
    } catch (const std::exception& e) {
      pricing_log()->warn("加载本地价格缓存失败: {}", e.what());
    }
  }

  // 3. The resource file shipped with the runtime, whatever its age.
  auto bundled = resolve_resource_dir({"data", "bundled_model_prices.json"});
  if (std::filesystem::exists(bundled, ec)) {
    // A missing, unreadable or malformed file is not fatal; control goes on to the built-in
    // prices, which need no input.
    try {
      auto text = read_text_file(bundled);
      if (!text) throw std::runtime_error("cannot read " + bundled.string());
      auto doc = parse_ordered_json_or_throw(*text);
      if (doc.contains("models") && doc["models"].is_object() && !doc["models"].empty()) {
        auto table = parse_price_list(doc["models"]);
        size_t n = table->size();
        auto s = make(std::move(table), std::move(doc["models"]), false);
        pricing_log()->info("模型价格库从内置出厂文件加载 ({} 个模型)", n);
        return s;
      }
    } catch (const std::exception& e) {
      pricing_log()->warn("加载内置出厂价格文件失败: {}", e.what());
    }
  }

  // 4. The built-in prices; tried again after the short lifetime.
  auto table = std::make_shared<PriceTable>();
  for (const auto& b : BUILTIN_PRICING) table->put(std::string(b.model), per_token(b.per_million));
  size_t n = table->size();
  const auto* keep_raw = state_.load()->raw.get();
  // Carries over the previous raw list, so get_raw_data goes on returning the last one loaded, or
  // an empty object if there was none, while lookups use the built-in prices.
  auto s = make(std::move(table), *keep_raw, true);
  pricing_log()->warn("所有价格源都失败，使用内置兜底价格 ({} 个模型)", n);
  return s;
}

// Reads the settings anew at each call, so an edited price applies at once, without a reset.
// Prices there are per million tokens: "3" becomes 3e-6 per token.
std::optional<ModelPrice> ModelPricingService::user_price(std::string_view model) {
  const auto& settings = settings_;
  if (!settings.custom_providers) return std::nullopt;
  try {
    nlohmann::json providers = settings.custom_providers();
    if (!providers.is_array()) return std::nullopt;
    for (const auto& p : providers) {
      if (!p.is_object()) continue;
      auto m = p.find("model");
      // Compared exactly, with case and spaces, unlike the table lookups, which trim and
      // lower-case the name.
      if (m == p.end() || !m->is_string() || m->get_ref<const std::string&>() != model) continue;
      auto has = [&](const char* k) { return p.contains(k) && !p[k].is_null(); };
      // An entry lacking either main price is passed over, and a later entry for the same model
      // can still supply them.
      if (!has("input_price") || !has("output_price")) continue;
      // A minus sign is dropped, so a configured price can't make a cost negative.
      double in = std::fabs(price_number(p["input_price"])) / 1e6;
      double out = std::fabs(price_number(p["output_price"])) / 1e6;
      // Only an absent or null cache price is derived here. An explicit 0 stays 0, whereas
      // parse_price_list treats zero as missing.
      double cw = has("cache_write_price") ? std::fabs(price_number(p["cache_write_price"])) / 1e6
                                           : in * 1.25;
      double cr = has("cache_read_price") ? std::fabs(price_number(p["cache_read_price"])) / 1e6
                                          : in * 0.1;
      return ModelPrice{in, out, cw, cr};
    }
  } catch (const std::exception& e) {
    // One unreadable price ends the whole search; the model is then priced from the tables as if
    // the user had set nothing.
    pricing_log()->debug("解析自定义模型价格失败: {}", e.what());
  }
  return std::nullopt;
}

void ModelPricingService::remember_hit(const std::shared_ptr<const Snapshot>& seen,
                                       const std::string& name, const ModelPrice& price) {
  // Copy-on-write: a new snapshot with one more hit. A lost race only costs a repeated
  // fuzzy match later.
  auto cur = state_.load();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Compares table pointers. After a reload the hit belongs to old prices and must not be added
    // to the new snapshot.
    if (cur->table != seen->table) return;  // reloaded meanwhile
    if (cur->hits->find(name)) return;
    // Copies pointers, the load time and the fallback flag, so a new hit doesn't copy the price
    // table or prolong its lifetime.
    auto next = std::make_shared<Snapshot>(*cur);
    auto hits = std::make_shared<PriceTable>(*cur->hits);
    hits->put(name, price);
    next->hits = std::move(hits);
    std::shared_ptr<const Snapshot> c = next;
    // On failure this loads the current snapshot into cur, and the next round repeats both checks
    // against it.
    if (state_.compare_exchange_strong(cur, c)) return;
  }
}

// Goes from the most to the least specific source: user price, exact name, remembered hit, fuzzy
// match, fuzzy match without the date, built-in row, default. The source string tells callers how
// far the search had to go.
PricingLookup ModelPricingService::get_pricing_with_source(std::string_view model) {
  if (auto up = user_price(model)) return {*up, "user"};

  auto snap = fresh_snapshot();
  std::string name = to_lower(trim(model));
  if (const auto* p = snap->table->find(name)) return {*p, "known"};
  if (const auto* p = snap->hits->find(name)) return {*p, "known"};

  auto walk = [&](const std::string& n) -> std::optional<std::pair<std::string, ModelPrice>> {
    // The first match in entry order wins, not the longest or closest, so the order of the price
    // list affects the result. Remembered hits are searched after the table.
    for (const PriceTable* t : {snap->table.get(), snap->hits.get()}) {
      for (const auto& key : t->order) {
        if (contains_either(key, n)) return std::make_pair(key, *t->find(key));
      }
    }
    return std::nullopt;
  };
  if (!name.empty()) {
    if (auto hit = walk(name)) {
      pricing_log()->info("模型 '{}' 模糊匹配到 '{}'", name, hit->first);
      remember_hit(snap, name, hit->second);
      return {hit->second, "known"};
    }
    std::string shortened = strip_date_suffix(name);
    if (shortened != name) {
      if (auto hit = walk(shortened)) {
        pricing_log()->info("模型 '{}' 去日期后匹配到 '{}'", name, hit->first);
        // Stored under the full name with its date, so the next request for it is answered by the
        // exact lookup in hits and skips both walks.
        remember_hit(snap, name, hit->second);
        return {hit->second, "known"};
      }
    }
  }

  // An empty name would be "contained" in every entry; it falls through to the default.
  for (const auto& b : BUILTIN_PRICING) {
    if (!name.empty() && contains_either(b.model, name)) {
      pricing_log()->info("模型 '{}' 使用内置兜底价格 ({})", std::string(model), b.model);
      return {per_token(b.per_million), "builtin"};
    }
  }
  pricing_log()->warn("模型 '{}' 未找到任何定价，使用默认价格", std::string(model));
  return {default_price(), "default"};
}

ModelPrice ModelPricingService::get_pricing(std::string_view model) {
  return get_pricing_with_source(model).price;
}

nlohmann::ordered_json ModelPricingService::get_raw_data() {
  auto snap = fresh_snapshot();
  return *snap->raw;
}

// A known fragment in the name settles it as USD. Otherwise the currency comes from the selected
// custom provider, and a missing hook, another provider type or an exception gives USD.
std::string ModelPricingService::infer_currency(std::string_view model) {
  std::string name = to_lower(trim(model));
  for (auto frag : USD_MODEL_PREFIXES) {
    if (name.find(frag) != std::string::npos) return "USD";
  }
  try {
    const auto& settings = settings_;
    std::string provider = settings.provider ? settings.provider() : "anthropic";
    std::string selected = settings.selected_custom_id ? settings.selected_custom_id() : "";
    if (provider != "custom" || selected.empty() || !settings.custom_providers) return "USD";
    nlohmann::json providers = settings.custom_providers();
    if (!providers.is_array()) return "USD";
    for (const auto& p : providers) {
      if (!p.is_object()) continue;
      auto id = p.find("id");
      if (id == p.end() || !id->is_string() || id->get_ref<const std::string&>() != selected)
        continue;
      auto cur = p.find("currency");
      // Returned as written in the settings, with no change of case and no check against known
      // codes.
      if (cur != p.end() && cur->is_string() && !cur->get_ref<const std::string&>().empty())
        return cur->get<std::string>();
      return "USD";
    }
  } catch (const std::exception& e) {
    pricing_log()->debug("获取货币配置失败: {}", e.what());
  }
  return "USD";
}

std::string ModelPricingService::get_currency(std::optional<std::string_view> model) {
  try {
    // An absent or empty name means the currently configured model. The outer catch covers that
    // hook throwing, since infer_currency handles its own settings errors.
    if (model && !model->empty()) return infer_currency(*model);
    const auto& settings = settings_;
    std::string current =
        settings.current_model ? settings.current_model() : "claude-sonnet-4-5-20250929";
    return infer_currency(current);
  } catch (const std::exception&) {
    return "USD";
  }
}

double ModelPricingService::calculate_cost(std::string_view model, int64_t input_tokens,
                                           int64_t output_tokens, int64_t cache_read_tokens,
                                           int64_t cache_creation_tokens) {
  ModelPrice p = get_pricing(model);
  double cost = static_cast<double>(input_tokens) * p.input +
                static_cast<double>(output_tokens) * p.output +
                static_cast<double>(cache_read_tokens) * p.cache_read +
                static_cast<double>(cache_creation_tokens) * p.cache_write;
  // Rounded once, after adding. build_cost_breakdown rounds each line first, so the two totals can
  // differ in the last places.
  return round_places(cost, 6);
}

nlohmann::ordered_json ModelPricingService::build_cost_breakdown(
    std::string_view model, int64_t input_tokens, int64_t output_tokens, int64_t cache_read_tokens,
    int64_t cache_creation_tokens, int64_t reasoning_output_tokens, int64_t image_count,
    bool include_image_estimate_in_total) {
  using oj = nlohmann::ordered_json;
  // One lookup serves all lines, so a reload in the meantime can't mix two price lists in one
  // breakdown.
  auto lookup = get_pricing_with_source(model);
  const ModelPrice& p = lookup.price;
  auto nonneg = [](int64_t v) { return v < 0 ? int64_t{0} : v; };

  int64_t images = nonneg(image_count);
  int64_t image_tokens = images * IMAGE_INPUT_TOKEN_ESTIMATE;
  // Computed even when it is not charged, because the image line shows the estimate either way.
  double image_estimate = round_places(static_cast<double>(image_tokens) * p.input, 6);

  struct Line {
    const char* key;
    std::string label;
    int64_t tokens;
    double price;
  };
  // The order here is the order of the components and of the terms in the formula. Reasoning
  // tokens get no line because output_tokens already contains them.
  const Line lines[] = {
      {"input", "非缓存输入", nonneg(input_tokens), p.input},
      {"image", include_image_estimate_in_total ? "图片估算" : "图片输入", image_tokens, p.input},
      {"cache_read", "缓存读取", nonneg(cache_read_tokens), p.cache_read},
      {"cache_creation", "缓存创建", nonneg(cache_creation_tokens), p.cache_write},
      {"output", "输出", nonneg(output_tokens), p.output},
  };

  oj components = oj::array();
  double total = 0;
  std::string formula;
  for (const auto& l : lines) {
    oj c = oj::object();
    double rate = round_places(l.price * 1e6, 4);
    // Rounded per line, so the total is the sum of the costs shown.
    double cost = round_places(static_cast<double>(l.tokens) * l.price, 6);
    bool is_image = std::string_view(l.key) == "image";
    // The line keeps its token estimate but costs nothing, which also keeps it out of the formula
    // below.
    if (is_image && !include_image_estimate_in_total) cost = 0.0;
    c["key"] = l.key;
    c["label"] = l.label;
    c["tokens"] = l.tokens;
    c["rate_per_million"] = rate;
    c["cost_usd"] = cost;
    if (is_image) {
      c["count"] = images;
      c["estimated_cost_usd"] = image_estimate;
      c["included_in_total"] = include_image_estimate_in_total;
      if (images > 0 && !include_image_estimate_in_total) {
        c["non_billable_reason"] = "included_in_input_tokens";
        c["note"] =
            "图片输入已由 CLI/模型计入输入或缓存 tokens，本行仅作张数和估算说明，不重复计费。";
      }
    }
    total += cost;
    // At $3 per million, 1,200,000 input tokens add "1.200M × $3/M", and if that is the only line
    // the formula ends in " = $3.6000". Lines without cost are left out, so the formula is empty
    // when nothing is charged.
    if (l.tokens > 0 && cost > 0) {
      if (!formula.empty()) formula += " + ";
      formula += fmt_fixed(static_cast<double>(l.tokens) / 1e6, 3) + "M × $" + fmt_g(rate) + "/M";
    }
    components.push_back(std::move(c));
  }
  total = round_places(total, 6);
  if (!formula.empty()) formula += " = $" + fmt_fixed(total, 4);

  std::string note;
  // The warning about a default price takes precedence; the remark on reasoning tokens appears
  // only when the price was found.
  if (lookup.source == "default") note = "费用不可精确估算，已按高风险拦截。";
  else if (reasoning_output_tokens > 0)
    note = "reasoning_output_tokens 是输出 token 的子项，不在公式中重复计费。";

  oj out = oj::object();
  out["model"] = std::string(model);
  out["components"] = std::move(components);
  out["formula"] = formula;
  out["total_cost_usd"] = total;
  out["pricing_per_million"] = {{"input", round_places(p.input * 1e6, 4)},
                                {"output", round_places(p.output * 1e6, 4)},
                                {"cache_read", round_places(p.cache_read * 1e6, 4)},
                                {"cache_write", round_places(p.cache_write * 1e6, 4)}};
  out["pricing_source"] = lookup.source;
  // A built-in row still counts as known; only the default price clears this flag.
  out["pricing_known"] = lookup.source != "default";
  out["reasoning_output_tokens"] = nonneg(reasoning_output_tokens);
  out["image_count"] = images;
  out["image_token_estimate"] = image_tokens;
  out["note"] = note;
  return out;
}

ModelPricingService& model_pricing_service() { return process_object<ModelPricingService>(); }

double calculate_cost(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                      int64_t cache_read_tokens, int64_t cache_creation_tokens) {
  return model_pricing_service().calculate_cost(model, input_tokens, output_tokens,
                                                cache_read_tokens, cache_creation_tokens);
}

nlohmann::ordered_json build_cost_breakdown(std::string_view model, int64_t input_tokens,
                                            int64_t output_tokens, int64_t cache_read_tokens,
                                            int64_t cache_creation_tokens,
                                            int64_t reasoning_output_tokens, int64_t image_count,
                                            bool include_image_estimate_in_total) {
  return model_pricing_service().build_cost_breakdown(
      model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,
      reasoning_output_tokens, image_count, include_image_estimate_in_total);
}

std::string infer_currency(std::string_view model) {
  return model_pricing_service().infer_currency(model);
}

std::string get_currency(std::optional<std::string_view> model) {
  return model_pricing_service().get_currency(model);
}

}  // namespace quorvanel
