// backend/foundation/remote/tap_service.h: the traffic-capture proxy for the agent tools.
//
// The user may switch on the outside tool `claude-tap` as a local forward proxy with a live
// viewer in the browser. The service owns its child process: start() runs it (on the search
// path, without a shell, in a process group of its own), stop() ends it (SIGTERM, up to 5 s,
// then SIGKILL). While it runs, every agent tool a runner starts gets proxy variables that
// point at it and the proxy's certificate authority (inject_tap_proxy_env).
//
// A start refuses ports outside 1024-65535, two equal ports and a port something already holds
// on 127.0.0.1, and ends a child that listens on an address other than the loopback one. A
// second start while one runs (or is being started) answers "already_running": there is one
// proxy at most. A child that died on its own counts as stopped at once (no injection).
//
// The child is listed through TapChildHooks while it runs, so that a backend killed outright
// does not leave it behind (the backend's watcher and the next start-up end what is listed).
//
// Threads: any thread. start_blocking and stop_blocking block (spawn, 0.5 s start check, the
// stop grace), so the event loop uses start() and stop(), which run them on the worker pool.
// Starts and stops are serialised by one lock; the state is read under another, short one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/http/task.h"
#include "backend/utils/child_process.h"
#include "backend/utils/thread_event.h"

namespace quorvanel {

inline constexpr int TAP_DEFAULT_PROXY_PORT = 18080;
inline constexpr int TAP_DEFAULT_VIEWER_PORT = 4237;
// The hosts that never go through the proxy.
inline constexpr const char* TAP_NO_PROXY = "localhost,127.0.0.1,::1";

// A start that failed; what() is the text also kept as the last error.
class TapStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TapStartResult {
  bool already_running = false;
  int pid = 0;  // the started child's (0 with already_running)
};

class TapService {
 public:
  TapService() = default;
  ~TapService();
  TapService(const TapService&) = delete;
  TapService& operator=(const TapService&) = delete;

  // The switch as last set by start-up or the settings route.
  void set_enabled(bool enabled);
  bool is_enabled() const;

  // Whether the capture tool runs (a child that exited on its own does not).
  bool is_running() const;
  // Whether a program `claude-tap` is on the backend's search path.
  static bool is_installed();
  std::optional<std::string> get_last_error() const;
  // "http://127.0.0.1:" + the proxy (viewer) port while running, else nullopt.
  std::optional<std::string> get_proxy_url() const;
  std::optional<std::string> get_viewer_url() const;
  // The proxy's certificate-authority file while running and present, else nullopt.
  std::optional<std::filesystem::path> get_ca_cert_path() const;
  // The running child's pid, else nullopt.
  std::optional<int> pid() const;

  // Starts the tool (see the file comment); throws TapStartError.
  TapStartResult start_blocking(int proxy_port = TAP_DEFAULT_PROXY_PORT, int viewer_port = TAP_DEFAULT_VIEWER_PORT);
  // Ends the running tool and forgets it; nothing when none runs.
  void stop_blocking();
  // The same on the worker pool, for the event loop.
  http::Task<TapStartResult> start(int proxy_port = TAP_DEFAULT_PROXY_PORT, int viewer_port = TAP_DEFAULT_VIEWER_PORT);
  http::Task<void> stop();

 private:
  struct Readers;
  TapStartResult fail(const std::string& text);
  void forget_child(bool terminate);

  std::mutex op_mu_;       // one start or stop at a time
  mutable std::mutex mu_;  // guards the fields below
  bool enabled_ = false;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<Readers> readers_;
  int proxy_port_ = TAP_DEFAULT_PROXY_PORT;
  int viewer_port_ = TAP_DEFAULT_VIEWER_PORT;
  std::optional<std::filesystem::path> ca_cert_;
  std::optional<std::string> last_error_;
};

// The process-wide service (backend/utils/process_object.h).
TapService& tap_service();

// The list of children a later process ends when the backend died without stopping them (the
// app wiring fills it with the agents' leftover list; no process object: nothing is listed).
// `started` runs once the child exists and before it runs the tool, `ended` once the tool's group
// has ended (or its start failed).
struct TapChildHooks {
  std::function<void(int pid)> started;
  std::function<void(int pid)> ended;
};

// ~/.claude-tap/ca/cert.pem, where the tool keeps its certificate authority.
std::filesystem::path tap_ca_cert_file();

// While the capture proxy runs: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case
// forms set to its address, NO_PROXY and no_proxy to TAP_NO_PROXY, and, when its certificate
// file is known, NODE_EXTRA_CA_CERTS, SSL_CERT_FILE, REQUESTS_CA_BUNDLE and
// CODEX_CA_CERTIFICATE to that file. Otherwise `env` is left as it is.
void inject_tap_proxy_env(Environment& env);

// The same for a given proxy address and certificate file (nullopt address: no change).
void apply_tap_proxy_env(Environment& env, const std::optional<std::string>& proxy_url,
                         const std::optional<std::filesystem::path>& ca_cert_path);

}  // namespace quorvanel
