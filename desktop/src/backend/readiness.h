// desktop/src/backend/readiness.h: the backend readiness wait and the backend shutdown.
//
// Threads: the wait on a worker thread (it sleeps between attempts). shutdown_backend() from any
// thread; it blocks up to about 10 s, and the exit and window-close handlers call it on the main
// thread as the host ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/utils/curl_client.h"
#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

struct ProbeSettings {
  int attempts = 60;
  std::chrono::milliseconds pause{500};
  // Loopback answers come at once; a backend that accepts and never answers counts as not ready
  // after these instead of holding the start.
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds response_timeout{2000};
};

struct ReadinessHooks {
  // Pauses between attempts; false ends the wait (the host is shutting down).
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Asked once per attempt: a text when the backend child has ended (its exit status).
  std::function<std::optional<std::string>()> child_exited;
};

// One HTTP client for all the requests of a wait.
class ProbeClient {
 public:
  static Result<std::unique_ptr<ProbeClient>> create(const ProbeSettings& settings);
  // One GET: true (200), false (another status, refused connection or time-out), or an error.
  Result<bool> get(const std::string& url);

 private:
  explicit ProbeClient(const ProbeSettings& settings) : settings_(settings) {}
  ProbeSettings settings_;
  CurlClient client_;
};

Result<bool> probe_backend(ProbeClient& client, const std::string& url);

// Polls /healthz then /readyz on 127.0.0.1:port until both answer 200.
Result<void> wait_for_backend_ready(std::uint16_t port, const ReadinessHooks& hooks = {},
                                    const ProbeSettings& settings = {});

enum class ShutdownKind {
  Final,     // the host is leaving (exit, window close, restart): no backend starts afterwards
  Rollback,  // the start-up stops a backend that failed, to start the previous runtime
};

// Takes the backend child out of AppState and ends it: SIGTERM, up to 50 checks 100 ms apart,
// then SIGKILL and up to 50 more. Blocks its caller (about 10 s at most).
void shutdown_backend(const toolkit::AppHandle& app, ShutdownKind kind = ShutdownKind::Final);

// Whether the host is going away: its tasks are being stopped, or a final shutdown_backend()
// began (the exit and window-close handlers call it before the tasks are stopped). A slot that
// cannot be read counts as going away. Any thread.
bool host_shutting_down(const toolkit::AppHandle& app);

}  // namespace quorvanel::desktop
