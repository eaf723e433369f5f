// desktop/src/backend/readiness.cpp
#include "desktop/src/backend/readiness.h"

#include <errno.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "desktop/src/main/app_state.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

namespace {

constexpr int kShutdownChecks = 50;
constexpr auto kShutdownCheckPause = std::chrono::milliseconds(100);

}  // namespace

Result<std::unique_ptr<ProbeClient>> ProbeClient::create(const ProbeSettings& settings) {
  std::unique_ptr<ProbeClient> client(new ProbeClient(settings));
  if (!client->client_.valid())
    return err("failed to build readiness client: curl_easy_init failed");
  return client;
}

Result<bool> ProbeClient::get(const std::string& url) {
  // Loopback only, whatever proxy the environment names.
  CurlResponse r = client_.perform({.url = url,
                                    .no_proxy = "*",
                                    .connect_timeout = settings_.connect_timeout,
                                    .total_timeout = settings_.response_timeout,
                                    .discard_body = true});
  if (r.ok()) return r.status == 200;
  // A port that refuses (nothing listens yet) or a time-out means "not yet".
  if (r.failure == CurlFailure::kConnect || r.failure == CurlFailure::kTimeout) return false;
  std::string cause = r.error;
  if (!r.error_detail.empty() && cause != r.error_detail) cause += " (" + r.error_detail + ")";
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

bool host_shutting_down(const toolkit::AppHandle& app) {
  if (app.stopping()) return true;
  bool stopping = true;
  app.state<AppState>().backend_child.with([&](BackendSlot& slot) { stopping = slot.stopping; });
  return stopping;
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
  // The pid while the exit has not been collected.
  auto opt_pid = [&] {
    if (child->collected_status()) return std::string("None");
    return "Some(" + std::to_string(child->pid()) + ")";
  };
  // The backend leads its own process group: the signals go to the group.
  if (!child->collected_status()) {
    const int pid = child->pid();
    hostlog::info("sending SIGTERM to backend process (pid={})", pid);
    child->signal_group(SIGTERM);
    for (int i = 0; i < kShutdownChecks; ++i) {
      std::this_thread::sleep_for(kShutdownCheckPause);
      if (auto st = child->exit_status()) {
        hostlog::info("backend process exited with {}", st->text());
        return;
      }
    }
    hostlog::warn("backend process did not exit after SIGTERM, sending SIGKILL");
    if (!child->collected_status() && !child->signal_group(SIGKILL)) {
      hostlog::warn("failed to kill backend process {}: {}", opt_pid(),
                    platform::sys_error_text(errno));
      return;
    }
    hostlog::info("sent kill signal to backend process (pid={})", pid);
  }
  for (int i = 0; i < kShutdownChecks; ++i) {
    std::this_thread::sleep_for(kShutdownCheckPause);
    if (auto st = child->exit_status()) {
      hostlog::info("backend process exited after kill with {}", st->text());
      return;
    }
  }
  hostlog::warn("backend process {} still running after kill signal; OS will continue cleanup",
                opt_pid());
}

}  // namespace quorvanel::desktop
