#include "backend/foundation/remote/tap_service.h"

#include "backend/utils/process_object.h"

namespace quorvanel {

void TapService::set_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

bool TapService::is_enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool TapService::is_running() const { return false; }

std::optional<std::string> TapService::get_proxy_url() const {
  if (!is_running()) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(TAP_DEFAULT_PROXY_PORT);
}

std::optional<std::filesystem::path> TapService::get_ca_cert_path() const { return std::nullopt; }

TapService& tap_service() { return process_object<TapService>(); }

void apply_tap_proxy_env(Environment& env, const std::optional<std::string>& proxy_url,
                         const std::optional<std::filesystem::path>& ca_cert_path) {
  if (!proxy_url) return;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = *proxy_url;
  env["NO_PROXY"] = TAP_NO_PROXY;
  env["no_proxy"] = TAP_NO_PROXY;
  if (ca_cert_path)
    for (const char* name : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CODEX_CA_CERTIFICATE"})
      env[name] = ca_cert_path->string();
}

void inject_tap_proxy_env(Environment& env) {
  auto& tap = tap_service();
  apply_tap_proxy_env(env, tap.get_proxy_url(), tap.get_ca_cert_path());
}

}  // namespace quorvanel
