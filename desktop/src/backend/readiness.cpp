// desktop/src/backend/readiness.cpp
#include "desktop/src/backend/readiness.h"

#include <curl/curl.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "desktop/src/main/app_state.h"
#include "desktop/src/toolkit/log.h"

namespace quorvanel::desktop {

namespace {

std::once_flag g_curl_once;

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

constexpr int kShutdownChecks = 50;
constexpr auto kShutdownCheckPause = std::chrono::milliseconds(100);

}  // namespace

Result<std::unique_ptr<ProbeClient>> ProbeClient::create(const ProbeSettings& settings) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return err("failed to build readiness client: curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.response_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback only, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  std::unique_ptr<ProbeClient> client(new ProbeClient());
  client->curl_ = curl;
  return client;
}

ProbeClient::~ProbeClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<bool> ProbeClient::get(const std::string& url) {
  CURL* curl = static_cast<CURL*>(curl_);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  // A port that refuses (nothing listens yet) or a time-out means "not yet".
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) return false;
  std::string cause = curl_easy_strerror(rc);
  if (errbuf[0] && cause != errbuf) cause += std::string(" (") + errbuf + ")";
  return err("backend probe failed for " + url + ": " + cause);
}

Result<bool> probe_backend(ProbeClient& client, const std::string& url) { return client.get(url); }

Result<void> wait_for_backend_ready(std::uint16_t port, const ReadinessHooks& hooks,
                                    const ProbeSettings& settings) {
  auto client = ProbeClient::create(settings);
  if (!client) return err(client.error());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string healthz = base + "/healthz";
  const std::string readyz = base + "/readyz";
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    if (hooks.child_exited) {
      if (auto status = hooks.child_exited())
        return err("backend process exited before it became ready (" + *status + ")");
    }
    auto live = probe_backend(**client, healthz);
    if (!live) return err(live.error());
    if (*live) {
      auto ready = probe_backend(**client, readyz);
      if (!ready) return err(ready.error());
      if (*ready) {
        hostlog::info("backend ready after {} probe(s)", attempt);
        return success();
      }
    }
    bool go_on = hooks.sleep ? hooks.sleep(settings.pause)
                             : (std::this_thread::sleep_for(settings.pause), true);
    if (!go_on) return err("backend readiness wait ended: the host is shutting down");
  }
  return err("backend readiness probe timed out after 30 seconds");
}

void shutdown_backend(const toolkit::AppHandle& app, ShutdownKind kind) {
  auto& state = app.state<AppState>();
  std::optional<ChildProcess> child;
  bool locked = state.backend_child.with([&](BackendSlot& slot) {
    if (kind == ShutdownKind::Final) slot.stopping = true;
    child = std::move(slot.child);
    slot.child.reset();
  });
  if (!locked) {
    hostlog::error("failed to lock backend child state during shutdown");
    return;
  }
  if (!child) {
    hostlog::debug("no backend child process to shut down");
    return;
  }
  auto opt_pid = [&] {
    auto id = child->id();
    return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
  };
  if (auto pid = child->id()) {
    hostlog::info("sending SIGTERM to backend process (pid={})", *pid);
    child->signal(SIGTERM);
    for (int i = 0; i < kShutdownChecks; ++i) {
      std::this_thread::sleep_for(kShutdownCheckPause);
      auto st = child->try_wait();
      if (st && *st) {
        hostlog::info("backend process exited with {}", (*st)->text());
        return;
      }
    }
    hostlog::warn("backend process did not exit after SIGTERM, sending SIGKILL");
    if (auto k = child->kill(); !k) {
      hostlog::warn("failed to kill backend process {}: {}", opt_pid(), k.error());
      return;
    }
    hostlog::info("sent kill signal to backend process (pid={})", *pid);
  }
  for (int i = 0; i < kShutdownChecks; ++i) {
    std::this_thread::sleep_for(kShutdownCheckPause);
    auto st = child->try_wait();
    if (!st) {
      hostlog::warn("failed to wait backend process {}: {}", opt_pid(), st.error());
      return;
    }
    if (*st) {
      hostlog::info("backend process exited after kill with {}", (*st)->text());
      return;
    }
  }
  hostlog::warn("backend process {} still running after kill signal; OS will continue cleanup",
                opt_pid());
}

}  // namespace quorvanel::desktop
