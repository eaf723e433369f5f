// backend/foundation/remote/tap_service.h: the traffic-capture proxy for the agent tools, as far as
// the agent runners need it today.
//
// While the capture proxy runs, every agent tool a runner starts gets proxy variables that
// point at it and the proxy's certificate authority. Starting and stopping the capture tool
// is not built yet: the service never runs a proxy, so inject_tap_proxy_env changes nothing
// and the runners already call it where it belongs.
//
// Threads: any thread (the flag and the proxy state are read and written under one lock).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backend/utils/child_process.h"

namespace quorvanel {

inline constexpr int TAP_DEFAULT_PROXY_PORT = 18080;
inline constexpr int TAP_DEFAULT_VIEWER_PORT = 4237;
// The hosts that never go through the proxy.
inline constexpr const char* TAP_NO_PROXY = "localhost,127.0.0.1,::1";

class TapService {
 public:
  TapService() = default;
  TapService(const TapService&) = delete;
  TapService& operator=(const TapService&) = delete;

  // The switch as last set by start-up or the settings route.
  void set_enabled(bool enabled);
  bool is_enabled() const;

  // Whether the capture tool runs (never yet: it cannot be started so far).
  bool is_running() const;
  // "http://127.0.0.1:" + the proxy port while running, else nullopt.
  std::optional<std::string> get_proxy_url() const;
  // The proxy's certificate-authority file while running and present, else nullopt.
  std::optional<std::filesystem::path> get_ca_cert_path() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
};

// The process-wide service (backend/utils/process_object.h).
TapService& tap_service();

// While the capture proxy runs: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case
// forms set to its address, NO_PROXY and no_proxy to TAP_NO_PROXY, and, when its certificate
// file is known, NODE_EXTRA_CA_CERTS, SSL_CERT_FILE, REQUESTS_CA_BUNDLE and
// CODEX_CA_CERTIFICATE to that file. Otherwise `env` is left as it is.
void inject_tap_proxy_env(Environment& env);

// The same for a given proxy address and certificate file (nullopt address: no change).
void apply_tap_proxy_env(Environment& env, const std::optional<std::string>& proxy_url,
                         const std::optional<std::filesystem::path>& ca_cert_path);

}  // namespace quorvanel
