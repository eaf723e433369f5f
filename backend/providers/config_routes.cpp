#include "backend/providers/config_routes.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/http/query_reader.h"
#include "backend/providers/provider_service.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kMaskedProxyPassword = "***";

struct ConfigUpdateBody {
  std::optional<std::string> provider, model, api_key, base_url, project_id, region;
  std::optional<int64_t> max_sessions, max_retries_per_feature;
  std::optional<double> cost_alert_threshold;
  void read(http::JsonReader& r) {
    r.optional("provider", provider);
    r.optional("model", model);
    r.optional("max_sessions", max_sessions);
    r.optional("max_retries_per_feature", max_retries_per_feature);
    r.optional("cost_alert_threshold", cost_alert_threshold);
    r.optional("api_key", api_key);
    r.optional("base_url", base_url);
    r.optional("project_id", project_id);
    r.optional("region", region);
  }
};

struct ConfigTestBody {
  std::optional<std::string> provider, provider_type, model, api_key, base_url, project_id, region;
  nlohmann::json provider_config = nlohmann::json::object();
  void read(http::JsonReader& r) {
    r.optional("provider", provider);
    r.optional("provider_type", provider_type);
    r.optional("model", model);
    r.optional("api_key", api_key);
    r.optional("base_url", base_url);
    r.optional("project_id", project_id);
    r.optional("region", region);
    r.optional("provider_config", provider_config);
    if (!provider_config.is_object())
      r.invalid("provider_config", "dict_type", "Input should be a valid dictionary");
  }
};

struct ProxyBody {
  bool enabled = false;
  std::string http_proxy, https_proxy;
  void read(http::JsonReader& r) {
    r.optional("enabled", enabled);
    r.optional("http_proxy", http_proxy);
    r.optional("https_proxy", https_proxy);
  }
};

// Where the password of a URL's user part sits: [begin, end) of the text between ':' and '@'.
std::optional<std::pair<size_t, size_t>> proxy_password_span(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at};
}

// A proxy address sent back with its masked password keeps the stored password when the
// rest of it is the stored address.
std::string keep_masked_proxy_password(const std::string& incoming, const nlohmann::json& stored) {
  const auto span = proxy_password_span(incoming);
  if (!span || std::string_view(incoming).substr(span->first, span->second - span->first) != kMaskedProxyPassword)
    return incoming;
  if (!stored.is_string()) return incoming;
  const std::string old = stored.get<std::string>();
  return mask_proxy_url(old) == incoming ? old : incoming;
}

std::string cli_env_text(const ojson& settings, const char* key) {
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return "";
  auto v = env->find(key);
  return v != env->end() && v->is_string() ? v->get<std::string>() : "";
}

ojson settings_view() {
  Config& cfg = config();
  const ojson cli = cfg.read_cli_settings();
  const bool has_token = !cli_env_text(cli, "ANTHROPIC_AUTH_TOKEN").empty();
  ojson view = ojson::object();
  view["model"] = cli_env_text(cli, "ANTHROPIC_MODEL");
  view["api_key"] = has_token ? "***" : "";
  view["base_url"] = cli_env_text(cli, "ANTHROPIC_BASE_URL");
  view["is_configured"] = cfg.is_configured() || has_token;
  view["client_shell"] = client_shell_name(get_client_shell());
  view["runtime_check_required"] = is_runtime_check_required();
  view["max_sessions"] = cfg.max_sessions();
  view["max_retries_per_feature"] = cfg.max_retries_per_feature();
  view["cost_alert_threshold"] = cfg.cost_alert_threshold();
  view["projects_dir"] = cfg.projects_dir().string();
  view["currency"] = get_currency();
  view["current_exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
  return view;
}

}  // namespace

std::string mask_proxy_url(std::string_view url) {
  const auto span = proxy_password_span(url);
  if (!span || span->first == span->second) return std::string(url);
  return std::string(url.substr(0, span->first)) + std::string(kMaskedProxyPassword) +
         std::string(url.substr(span->second));
}

http::Router config_routes() {
  http::Router r("/api");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/config", [](http::Request&) { return http::Response::ordered_json(settings_view()); });

  r.post("/config", [](http::Request& req) {
    const auto body = req.json_as<ConfigUpdateBody>();
    Config& cfg = config();
    cfg.update_cli_env(body.model, body.api_key, body.base_url);
    if (body.max_sessions || body.max_retries_per_feature || body.cost_alert_threshold) {
      cfg.modify([&](ConfigSettings& s) {
        if (body.max_sessions) s.max_sessions = *body.max_sessions;
        if (body.max_retries_per_feature) s.max_retries_per_feature = *body.max_retries_per_feature;
        if (body.cost_alert_threshold) s.cost_alert_threshold = *body.cost_alert_threshold;
      });
    }
    const bool configured = !cli_env_text(cfg.read_cli_settings(), "ANTHROPIC_AUTH_TOKEN").empty();
    return http::Response::ordered_json({{"ok", true}, {"is_configured", configured}});
  }, operate);

  r.post("/config/test", [](http::Request& req) {
    const auto body = req.json_as<ConfigTestBody>();
    const std::string type = body.provider_type.value_or(body.provider.value_or("claude"));
    return http::Response::ordered_json(provider_service::test_config_connection(
        body.model.value_or(""), body.api_key.value_or(""), body.base_url.value_or(""), type));
  }, operate);

  r.get("/proxy", [](http::Request&) {
    nlohmann::json proxy = config().get_proxy_config();
    if (proxy.is_object())
      for (const char* key : {"http_proxy", "https_proxy"})
        if (proxy.contains(key) && proxy[key].is_string()) proxy[key] = mask_proxy_url(proxy[key].get<std::string>());
    return http::Response::json(proxy);
  });

  r.post("/proxy", [](http::Request& req) {
    const auto body = req.json_as<ProxyBody>();
    Config& cfg = config();
    const nlohmann::json stored = cfg.get_proxy_config();
    const auto stored_entry = [&](const char* key) {
      return stored.is_object() && stored.contains(key) ? stored[key] : nlohmann::json();
    };
    cfg.update_proxy_config(body.enabled, keep_masked_proxy_password(body.http_proxy, stored_entry("http_proxy")),
                            keep_masked_proxy_password(body.https_proxy, stored_entry("https_proxy")));
    return http::Response::ordered_json({{"ok", true}});
  }, operate);

  r.get("/exchange-rate/history", [](http::Request& req) {
    http::QueryReader q(req);
    const int limit = q.integer("limit", 30, 1, 100);
    q.check();
    return http::Response::ordered_json({{"ok", true}, {"data", exchange_rate_service().get_history(limit)}});
  });

  r.get("/config/deployment", [](http::Request&) {
    return http::Response::json({{"mode", std::string(deployment_mode_name(deployment_mode()))},
                                 {"skills", get_skills_config()},
                                 {"mcp", get_mcp_config()}});
  });
  return r;
}

}  // namespace quorvanel
