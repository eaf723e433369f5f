#include "backend/foundation/remote/tap_service.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;

namespace {

const NamedLogger tap_log{"tap_service"};

constexpr const char* kTapProgram = "claude-tap";
constexpr const char* kTapNotInstalled = "claude-tap 未安装，请运行: pip install claude-tap";
constexpr auto kTapStartCheck = std::chrono::milliseconds(500);
constexpr auto kTapStopGrace = std::chrono::milliseconds(5000);
// The error output kept for the start check: its last bytes.
constexpr size_t kTapStderrKeep = 16 * 1024;
constexpr size_t kTapLineMax = 64 * 1024;

std::string tap_browser_stub() { return fs::exists("/usr/bin/true") ? "/usr/bin/true" : "true"; }

std::string tap_port_problem(const char* key, int port) {
  if (port < 1024 || port > 65535)
    return "tap." + std::string(key) + "=" + std::to_string(port) + " 超出有效端口范围 [1024, 65535]";
  if (!loopback_port_bindable(port)) return "tap." + std::string(key) + "=" + std::to_string(port) + " 端口已被占用";
  return {};
}

// Whether a listening address of /proc/net/tcp or tcp6 ("0100007F", 32 hex digits for tcp6)
// is 127.0.0.1 or ::1, the addresses the proxy is to be reached at.
bool tap_address_is_local_host(const std::string& hex) {
  return hex == "0100007F" || hex == "00000000000000000000000001000000" || hex == "0000000000000000FFFF00000100007F";
}

// "address:port" (in the table's hex form) of a socket listening on `port` at an address other
// than 127.0.0.1 and ::1, else "".
std::string tap_non_loopback_listener(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      const std::string address = local.substr(0, colon);
      if (!tap_address_is_local_host(address)) return address + ":" + std::to_string(port);
    }
  }
  return {};
}

}  // namespace

// The threads that read the child's output without pause, so that it never blocks on a full
// pipe; the error output is kept (its last bytes) until the start check has looked at it.
struct TapService::Readers {
  std::mutex mu;
  std::string stderr_text;
  bool keep_stderr = true;
  ThreadEvent stderr_done;
  std::thread out, err;
  ChildProcess* reading = nullptr;

  // The threads never outlive the object (a start that failed half-way included); the child
  // must still exist here, which holds wherever the child is declared before its readers.
  ~Readers() {
    if (reading) join(*reading);
  }

  void run(ChildProcess& child) {
    reading = &child;
    out = std::thread([&child] {
      std::string line;
      for (;;) {
        const ReadStatus s = child.read_line(ChildStream::kStdout, line);
        if (s == ReadStatus::kEof) break;
        if (s == ReadStatus::kLine) tap_log()->debug("claude-tap: {}", line);
      }
    });
    err = std::thread([this, &child] {
      std::string line;
      for (;;) {
        const ReadStatus s = child.read_line(ChildStream::kStderr, line);
        if (s == ReadStatus::kEof) break;
        std::lock_guard lock(mu);
        if (!keep_stderr) continue;
        stderr_text += line + "\n";
        if (stderr_text.size() > kTapStderrKeep) stderr_text.erase(0, stderr_text.size() - kTapStderrKeep);
      }
      stderr_done.set();
    });
  }
  std::string take_stderr() {
    std::lock_guard lock(mu);
    keep_stderr = false;
    return std::exchange(stderr_text, std::string());
  }
  void join(ChildProcess& child) {
    child.end_reads();
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

TapService::~TapService() {
  std::lock_guard op(op_mu_);
  forget_child(true);
}

void TapService::set_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

bool TapService::is_enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool TapService::is_running() const {
  std::lock_guard lock(mu_);
  return child_ && !child_->poll().has_value();
}

bool TapService::is_installed() { return find_program_on_path(kTapProgram).has_value(); }

std::optional<std::string> TapService::get_last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

std::optional<std::string> TapService::get_proxy_url() const {
  if (!is_running()) return std::nullopt;
  std::lock_guard lock(mu_);
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

std::optional<std::string> TapService::get_viewer_url() const {
  if (!is_running()) return std::nullopt;
  std::lock_guard lock(mu_);
  return "http://127.0.0.1:" + std::to_string(viewer_port_);
}

std::optional<fs::path> TapService::get_ca_cert_path() const {
  if (!is_running()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (!ca_cert_ || !fs::exists(*ca_cert_, ec)) return std::nullopt;
  return ca_cert_;
}

std::optional<int> TapService::pid() const {
  if (!is_running()) return std::nullopt;
  std::lock_guard lock(mu_);
  return child_->pid();
}

TapStartResult TapService::fail(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    last_error_ = text;
  }
  throw TapStartError(text);
}

// Ends the child (when asked and still running), stops its readers and forgets it. Under op_mu_.
void TapService::forget_child(bool terminate) {
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<Readers> readers;
  {
    std::lock_guard lock(mu_);
    child.swap(child_);
    readers.swap(readers_);
    ca_cert_.reset();
  }
  if (!child) return;
  if (terminate && !child->poll()) child->terminate_group(kTapStopGrace);
  else child->kill_group();  // what the ended leader left in its group
  if (readers) readers->join(*child);
  if (auto* hooks = find_process_object<TapChildHooks>(); hooks && hooks->ended) hooks->ended(child->pid());
}

TapStartResult TapService::start_blocking(int proxy_port, int viewer_port) {
  std::lock_guard op(op_mu_);
  if (is_running()) return {.already_running = true};
  forget_child(false);  // a child that ended on its own
  const auto program = find_program_on_path(kTapProgram);
  if (!program) return fail(kTapNotInstalled);
  std::string problem = tap_port_problem("proxy_port", proxy_port);
  if (problem.empty() && viewer_port == proxy_port)
    problem = "tap.viewer_port=" + std::to_string(viewer_port) + " 与 proxy_port 相同";
  if (problem.empty()) problem = tap_port_problem("viewer_port", viewer_port);
  if (!problem.empty()) return fail(problem);
  {
    std::lock_guard lock(mu_);
    proxy_port_ = proxy_port;
    viewer_port_ = viewer_port;
    last_error_.reset();
  }

  Environment env = current_environment();
  env["BROWSER"] = tap_browser_stub();
  env["CLAUDE_TAP_NO_AUTO_OPEN"] = "1";
  const std::vector<std::string> argv = {*program, "--tap-no-launch", "--tap-live", "--tap-live-port",
                                         std::to_string(viewer_port), "--tap-port", std::to_string(proxy_port),
                                         "--tap-proxy-mode", "forward", "--tap-no-open", "--tap-no-update-check"};
  // Listed with the watcher before it runs its program: a backend killed at any instant of
  // the start (the spawn, the start check) leaves it to the watcher, or leaves a child that
  // ends without running it; a start that fails takes it off the list again.
  auto* hooks = find_process_object<TapChildHooks>();
  ChildOptions options{.env = std::move(env), .text = true, .max_line_bytes = kTapLineMax};
  if (hooks && hooks->started) options.before_start = hooks->started;
  if (hooks && hooks->ended) options.start_failed = hooks->ended;
  std::unique_ptr<ChildProcess> child;
  try {
    child = std::make_unique<ChildProcess>(argv, options);
  } catch (const SpawnError& e) {
    return fail(std::string("claude-tap 启动失败: ") + e.what());
  }
  const int pid = child->pid();
  auto unlist = [hooks, pid] {
    if (hooks && hooks->ended) hooks->ended(pid);
  };
  auto readers = std::make_unique<Readers>();
  readers->run(*child);

  if (child->wait_for(kTapStartCheck)) {
    readers->stderr_done.wait_for(std::chrono::seconds(2));
    std::string text = readers->take_stderr();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    child->kill_group();
    readers->join(*child);
    unlist();
    return fail("claude-tap 启动失败: " + text);
  }
  readers->take_stderr();
  // The proxy is for this computer alone: a child listening on any other address is ended.
  for (int port : {proxy_port, viewer_port}) {
    if (const std::string address = tap_non_loopback_listener(port); !address.empty()) {
      child->terminate_group(kTapStopGrace);
      readers->join(*child);
      unlist();
      return fail("claude-tap 启动失败: 监听了 127.0.0.1 以外的地址 " + address);
    }
  }
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    const fs::path cert = tap_ca_cert_file();
    if (fs::exists(cert, ec)) ca_cert_ = cert;
    child_ = std::move(child);
    readers_ = std::move(readers);
  }
  tap_log()->info("claude-tap started: proxy={} viewer={} pid={}", proxy_port, viewer_port, pid);
  return {.pid = pid};
}

void TapService::stop_blocking() {
  std::lock_guard op(op_mu_);
  bool had;
  {
    std::lock_guard lock(mu_);
    had = child_ != nullptr;
  }
  const bool was_running = is_running();
  forget_child(true);
  if (was_running) tap_log()->info("claude-tap stopped");
  else if (had) tap_log()->info("claude-tap had already exited");
}

http::Task<TapStartResult> TapService::start(int proxy_port, int viewer_port) {
  auto run = [this, proxy_port, viewer_port] { return start_blocking(proxy_port, viewer_port); };
  co_return co_await http::run_blocking(run);
}

http::Task<void> TapService::stop() {
  auto run = [this] { stop_blocking(); };
  co_await http::run_blocking(run);
}

TapService& tap_service() { return process_object<TapService>(); }

fs::path tap_ca_cert_file() { return home_dir() / ".claude-tap" / "ca" / "cert.pem"; }

void apply_tap_proxy_env(Environment& env, const std::optional<std::string>& proxy_url,
                         const std::optional<fs::path>& ca_cert_path) {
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
