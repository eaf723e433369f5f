#include "backend/providers/model_list_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "backend/foundation/remote/cloud_http.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/http/task.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

const NamedLogger model_list_log{"model_list_service"};

constexpr const char* kCacheFileName = "cloud_model_list.json";
constexpr std::chrono::seconds kCloudTimeout{10};
constexpr std::chrono::seconds kCloudTotalTimeout{30};
constexpr size_t kCloudAnswerBytes = 8u * 1024u * 1024u;
constexpr size_t kCatalogueDepth = 32;
// The sync task looks at its stop flag at least this often while it waits.
constexpr std::chrono::milliseconds kLoopWakeup{1000};

bool starts_with_any(const std::string& text, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool key_belongs(const ProviderPattern& pattern, const std::string& key) {
  const std::string lower = to_lower(key);
  if (starts_with_any(lower, pattern.excluded_prefixes)) return false;
  if (starts_with_any(lower, pattern.slash_prefixes)) return true;
  return lower.find('/') == std::string::npos && starts_with_any(lower, pattern.bare_prefixes);
}

bool id_hidden(const std::string& id) {
  const std::string lower = to_lower(id);
  for (std::string_view p : DEFAULT_HIDDEN_PREFIXES)
    if (lower.starts_with(p)) return true;
  for (std::string_view s : DEFAULT_HIDDEN_SUFFIXES)
    if (lower.ends_with(s)) return true;
  return false;
}

bool present(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// A price per token as US dollars per million tokens, 4 decimals; null when not a number.
ojson per_million(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return nullptr;
  return std::round(it->get<double>() * 1000000.0 * 10000.0) / 10000.0;
}

ojson whole_number(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return nullptr;
  if (it->is_number_integer()) return *it;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return nullptr;
  return static_cast<int64_t>(v);
}

ojson model_entry(const std::string& id, const ojson& e) {
  ojson m = ojson::object();
  m["id"] = id;
  m["name"] = id;
  m["litellm_provider"] = present(e, "litellm_provider") ? e["litellm_provider"] : ojson(nullptr);
  m["input_price"] = per_million(e, "input_cost_per_token");
  m["output_price"] = per_million(e, "output_cost_per_token");
  m["cache_creation_price"] = per_million(e, "cache_creation_input_token_cost");
  m["cache_read_price"] = per_million(e, "cache_read_input_token_cost");
  m["input_price_above_200k"] = per_million(e, "input_cost_per_token_above_200k_tokens");
  m["output_price_above_200k"] = per_million(e, "output_cost_per_token_above_200k_tokens");
  m["cache_creation_price_above_200k"] = per_million(e, "cache_creation_input_token_cost_above_200k_tokens");
  m["cache_read_price_above_200k"] = per_million(e, "cache_read_input_token_cost_above_200k_tokens");
  ojson max_input = whole_number(e, "max_input_tokens");
  m["max_input_tokens"] = max_input.is_null() ? whole_number(e, "max_tokens") : max_input;
  m["max_output_tokens"] = whole_number(e, "max_output_tokens");
  m["supports_prompt_caching"] = e.contains("supports_prompt_caching") ? e["supports_prompt_caching"] : ojson(nullptr);
  return m;
}

size_t model_count(const ojson& providers) {
  size_t n = 0;
  for (const auto& [type, models] : providers.items()) n += models.is_array() ? models.size() : 0;
  return n;
}

}  // namespace

const std::vector<ProviderPattern>& provider_patterns() {
  static const std::vector<ProviderPattern> patterns = {
      {"claude",
       {"claude-", "deepseek-", "qwen-", "qwen2", "qwen3", "qwq-", "glm-", "minimax-", "abab-", "kimi-", "moonshot-",
        "doubao-", "ernie-", "hunyuan-", "step-", "yi-", "baichuan-"},
       {"anthropic/", "deepseek/", "dashscope/", "zai/"},
       {"bedrock/", "vertex_ai/"}},
      {"openai", {"gpt-", "o1-", "o1", "o3-", "o3", "o4-", "chatgpt-"}, {"openai/"}, {"azure/", "azure_ai/"}},
      {"gemini", {"gemini-"}, {"gemini/"}, {"vertex_ai/"}},
      {"codex",
       {"gpt-", "o1-", "o1", "o3-", "o3", "o4-", "chatgpt-", "codex-", "deepseek-", "qwen-", "qwen2", "qwen3", "qwq-",
        "glm-", "minimax-", "abab-", "kimi-", "moonshot-", "doubao-", "ernie-", "hunyuan-", "step-", "yi-",
        "baichuan-"},
       {"openai/", "deepseek/", "dashscope/", "zai/"},
       {"azure/", "azure_ai/", "bedrock/", "vertex_ai/"}},
  };
  return patterns;
}

const std::array<std::string_view, 19> DEFAULT_HIDDEN_PREFIXES = {
    "claude-2",        "claude-instant",       "claude-3-haiku",    "claude-3-sonnet",     "claude-3-opus",
    "gpt-3.5",         "gpt-4-turbo",          "gpt-4-0",           "gpt-4-1",             "gpt-4o-2024",
    "gpt-4o-mini-2024", "gemini-1.0",          "gemini-pro",        "gemini-1.5-flash-8b", "deepseek-coder",
    "qwen-turbo-2024", "qwen-plus-2025-01-25", "glm-4-7-251222",    "doubao-embedding"};
const std::array<std::string_view, 1> DEFAULT_HIDDEN_SUFFIXES = {"-preview"};

ojson extract_price_list_models(const ojson& price_list, std::string_view provider_type) {
  const auto& patterns = provider_patterns();
  auto pattern = std::find_if(patterns.begin(), patterns.end(),
                              [&](const ProviderPattern& p) { return p.type == provider_type; });
  ojson out = ojson::array();
  if (pattern == patterns.end() || !price_list.is_object()) return out;
  std::set<std::string> seen;
  for (auto it = price_list.begin(); it != price_list.end(); ++it) {
    const ojson& entry = it.value();
    if (!entry.is_object() || !key_belongs(*pattern, it.key())) continue;
    if (!present(entry, "input_cost_per_token") || !present(entry, "output_cost_per_token")) continue;
    const auto slash = it.key().rfind('/');
    const std::string id = slash == std::string::npos ? it.key() : it.key().substr(slash + 1);
    if (id_hidden(id) || !seen.insert(id).second) continue;
    out.push_back(model_entry(id, entry));
  }
  auto price = [](const ojson& m) { return m["output_price"].is_number() ? m["output_price"].get<double>() : 0.0; };
  std::stable_sort(out.begin(), out.end(), [&](const ojson& a, const ojson& b) { return price(a) > price(b); });
  return out;
}

struct ModelListService::Core {
  DeploymentMode mode;
  std::string base_url;
  std::filesystem::path cache_path;
  std::chrono::milliseconds interval;
  std::function<ojson()> price_list;
  std::atomic<std::shared_ptr<const ojson>> catalogue{std::make_shared<const ojson>(ojson::object())};
  std::mutex sync_mu;  // one sync at a time; also the cache file's lock in this process

  void load_cache();
  void save_cache(const ojson& providers);
  bool sync();
  ojson extracted(std::string_view type) const;
};

struct ModelListService::LoopState {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

void ModelListService::Core::load_cache() {
  std::error_code ec;
  if (!std::filesystem::exists(cache_path, ec)) return;
  try {
    auto text = read_text_file(cache_path);
    if (!text) throw std::runtime_error("无法读取 " + cache_path.string());
    ojson doc = parse_ordered_json_or_throw(*text, kCatalogueDepth);
    if (!doc.is_object()) throw std::runtime_error("缓存文件不是 JSON 对象");
    auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_object() || providers->empty()) return;
    const double ts = doc.contains("_ts") && doc["_ts"].is_number() ? doc["_ts"].get<double>() : 0.0;
    const double age_hours = ts > 0 ? (epoch_seconds() - ts) / 3600.0 : 0.0;
    catalogue.store(std::make_shared<const ojson>(*providers));
    model_list_log()->info("加载模型文件缓存: {} 个 provider ({:.1f}h 前)", providers->size(), age_hours);
  } catch (const std::exception& e) {
    model_list_log()->warn("加载模型文件缓存失败: {}", e.what());
  }
}

void ModelListService::Core::save_cache(const ojson& providers) {
  try {
    ojson doc = ojson::object();
    doc["_ts"] = epoch_seconds();
    doc["providers"] = providers;
    write_file_atomic(cache_path, dump_line_ascii(doc));
  } catch (const std::exception& e) {
    model_list_log()->warn("保存模型文件缓存失败: {}", e.what());
  }
}

bool ModelListService::Core::sync() {
  std::unique_lock lock(sync_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    model_list_log()->debug("Cloud 模型同步已在进行，跳过重复触发");
    return false;
  }
  if (mode == DeploymentMode::Standalone) return false;
  std::string reason;
  try {
    CloudRequest request{.method = "GET", .url = base_url + "/models"};
    CloudRequestResult result = sync_cloud_request(
        request, {.timeout = kCloudTimeout, .total_timeout = kCloudTotalTimeout, .max_body = kCloudAnswerBytes});
    if (result.response.status != 200) {
      reason = "HTTP " + std::to_string(result.response.status);
    } else {
      ojson body = parse_ordered_json_or_throw(result.response.body, kCatalogueDepth);
      auto providers = body.is_object() ? body.find("providers") : body.end();
      if (providers == body.end() || !providers->is_object() || providers->empty()) {
        reason = "Cloud 返回空模型数据";
      } else {
        auto next = std::make_shared<const ojson>(std::move(*providers));
        catalogue.store(next);
        save_cache(*next);
        model_list_log()->info("从 Cloud 同步模型列表成功: {} 个 provider, {} 个模型, transport={}", next->size(),
                               model_count(*next), result.transport);
        return true;
      }
    }
  } catch (const std::exception& e) {
    reason = describe_cloud_error(e);
  }
  auto kept = catalogue.load();
  if (!kept->empty())
    model_list_log()->info("Cloud 模型同步失败，继续使用已有模型缓存: {} ({} 个 provider, {} 个模型)", reason,
                           kept->size(), model_count(*kept));
  else
    model_list_log()->warn("Cloud 模型同步失败且无可用缓存，将回退到 LiteLLM 本地模型列表: {}", reason);
  return false;
}

ojson ModelListService::Core::extracted(std::string_view type) const {
  auto known = std::find_if(provider_patterns().begin(), provider_patterns().end(),
                            [&](const ProviderPattern& p) { return p.type == type; });
  if (known == provider_patterns().end()) return ojson::array();
  ojson raw;
  try {
    raw = price_list ? price_list() : model_pricing_service().get_raw_data();
  } catch (const std::exception& e) {
    model_list_log()->warn("获取 LiteLLM 原始数据失败: {}", e.what());
    return ojson::array();
  }
  return extract_price_list_models(raw, type);
}

ModelListService::ModelListService(ModelListOptions options)
    : core_(std::make_shared<Core>()), loop_(nullptr) {
  core_->mode = options.mode ? *options.mode : deployment_mode();
  core_->base_url = options.cloud_base_url ? *options.cloud_base_url : cloud_base_url();
  core_->cache_path = (options.data_dir ? *options.data_dir : data_dir()) / kCacheFileName;
  core_->interval = options.sync_interval;
  core_->price_list = std::move(options.price_list);
  if (core_->mode != DeploymentMode::Standalone) core_->load_cache();
}

ModelListService::~ModelListService() {
  if (loop_) loop_->stop = true;
}

ojson ModelListService::get_models(std::string_view provider_type) const {
  if (core_->mode == DeploymentMode::Standalone) return core_->extracted(provider_type);
  const std::string key = provider_type == "openai" ? "codex" : std::string(provider_type);
  auto catalogue = core_->catalogue.load();
  if (auto it = catalogue->find(key); it != catalogue->end()) return *it;
  model_list_log()->debug("Cloud 缓存为空，fallback: {}", provider_type);
  return core_->extracted(provider_type);
}

bool ModelListService::sync_from_cloud() { return core_->sync(); }

namespace {

http::Task<void> model_sync_loop(std::shared_ptr<ModelListService::Core> core,
                                 std::shared_ptr<ModelListService::LoopState> state,
                                 std::chrono::milliseconds interval) {
  auto sync = [core] {
    try {
      (void)core->sync();
    } catch (const std::exception& e) {
      model_list_log()->warn("Cloud 模型同步异常: {}", e.what());
    }
  };
  try {
    while (!state->stop) {
      co_await http::run_blocking(sync);
      const auto due = std::chrono::steady_clock::now() + interval;
      while (!state->stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        co_await http::sleep_for(std::min(left, kLoopWakeup));
      }
    }
  } catch (const http::Cancelled&) {
  } catch (const std::exception& e) {
    model_list_log()->warn("模型同步任务异常结束: {}", e.what());
  }
  state->finished = true;
  model_list_log()->info("模型同步任务已停止");
}

}  // namespace

void ModelListService::start_sync_loop() {
  if (loop_ && !loop_->finished && !loop_->stop) {
    model_list_log()->debug("模型同步任务已在运行，跳过重复启动");
    return;
  }
  loop_ = std::make_shared<LoopState>();
  http::spawn(model_sync_loop(core_, loop_, core_->interval));
}

void ModelListService::stop_sync_loop() {
  if (!loop_) return;
  loop_->stop = true;
  loop_.reset();
}

bool ModelListService::sync_loop_running() const { return loop_ && !loop_->finished && !loop_->stop; }

ModelListService& model_list_service() { return process_object<ModelListService>(); }

}  // namespace quorvanel
