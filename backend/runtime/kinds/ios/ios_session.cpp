/*
 * Runs an iOS session by awaiting Apple's command line tools one after another through the
 * injected host. A start takes a simulator path (boot, poll until booted, optional install) or a
 * device path (install, read the bundle id, launch). Both hold a device lease from before their
 * first command until a failure or the stop releases it. Each command refreshes the stored error
 * output that the failure diagnosis reads, so a diagnosis has to come before the next command. The
 * stop flag links two coroutines: the stop sets it and the boot wait reads it.
 */
#include <spdlog/spdlog.h>

#include "backend/runtime/kinds/ios/ios_provider.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

using nlohmann::json;

namespace {

const NamedLogger ios_session_log{"ios_session"};

const std::vector<std::string>& ios_session_ids() {
  static const std::vector<std::string> ids = {"xcode-cli-tools", "xcode", "ios-simulator-runtime"};
  return ids;
}

// The id becomes an argument of simctl and devicectl, so only hex digits and hyphens pass. The
// simctl alias "booted" is refused, since "o" is no hex digit; the length is not checked.
bool ios_valid_udid(const std::string& id) {
  static const Pattern rule(R"(^[0-9A-Fa-f-]+$)");
  return !id.empty() && rule.full_match(id);
}

// A process name that may stand in a log predicate.
bool ios_valid_log_service(const std::string& name) {
  // Quotes and spaces are left out because logs() puts the name between double quotes in the
  // predicate: "SpringBoard" passes, a name holding a quote does not.
  static const Pattern rule(R"(^[A-Za-z0-9_.-]+$)");
  return rule.full_match(name);
}

}  // namespace

iOSRuntimeSession::iOSRuntimeSession(std::string device_id, std::string device_name, RuntimeSpec spec,
                                     RuntimeEventCallback on_event, std::string target_type, MobileHost host,
                                     IosSessionTimings timings)
    : device_id_(std::move(device_id)), device_name_(std::move(device_name)), spec_(std::move(spec)),
      on_event_(std::move(on_event)), target_type_(std::move(target_type)), host_(std::move(host)), timings_(timings) {}

iOSRuntimeSession::~iOSRuntimeSession() = default;

http::Task<std::optional<std::string>> iOSRuntimeSession::xcrun(std::vector<std::string> argv) {
  // Copied before argv is moved into the call; an empty argv gives an empty name instead of
  // reading a front() that does not exist.
  const std::string program = argv.empty() ? std::string() : argv.front();
  ToolCall call{.argv = std::move(argv), .timeout = timings_.command_timeout, .toolchain_ids = ios_session_ids()};
  const ToolOutput out = co_await run_tool(host_, std::move(call));
  co_return session_command_output(out, program, "xcrun command timed out", last_error_);
}

http::Task<void> iOSRuntimeSession::failure(const std::string& operation, const std::vector<std::string>& command) {
  co_await emit_runtime_failure_analysis("ios", operation, command, spec_, last_error_, on_event_);
}

// The analysis is awaited first, so while it runs the session is still starting and still holds
// its device.
http::Task<void> iOSRuntimeSession::start_failed(const std::string& operation, const std::vector<std::string>& command) {
  co_await failure(operation, command);
  set_state(SessionState::kError);
  lease_.release();
}

http::Task<HealthResult> iOSRuntimeSession::start_threw(const std::string& what, const char* mode,
                                                        const std::vector<std::string>& command) {
  // Unlike in start_failed(), state and lease are settled before the analysis is awaited, so the
  // device is free even if the analysis throws.
  set_state(SessionState::kError);
  lease_.release();
  ios_session_log()->error("ios {} start failed: {}", mode, what);
  last_error_ = what;
  co_await failure("start", command);
  co_return unhealthy_result(what);
}

// "Unknown" stands for a failed listing, unreadable JSON, an absent device and an empty state
// alike. Callers compare with "Booted" only, so a failed read means one more poll in the start and
// unhealthy in status().
http::Task<std::string> iOSRuntimeSession::simulator_state() {
  std::vector<std::string> argv = {"xcrun", "simctl", "list", "devices", "--json"};
  const auto listed = co_await xcrun(argv);
  if (!listed) co_return std::string("Unknown");
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  const json parsed = json::parse(*listed, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("devices") || !parsed["devices"].is_object())
    co_return std::string("Unknown");
  // simctl groups the devices by runtime, and the session knows only the UDID, so the groups are
  // searched in turn.
  for (const auto& [runtime, devices] : parsed["devices"].items()) {
    if (!devices.is_array()) continue;
    for (const auto& device : devices)
      if (device.is_object() && device.value("udid", "") == device_id_) {
        const std::string state = device.value("state", "");
        co_return state.empty() ? std::string("Unknown") : state;
      }
  }
  co_return std::string("Unknown");
}

http::Task<HealthResult> iOSRuntimeSession::start() {
  set_state(SessionState::kStarting);
  if (!ios_valid_udid(device_id_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("非法 device UDID: " + device_id_);
  }
  // Any target type other than "physical" is handled as a simulator; stop(), status() and logs()
  // make the same split.
  if (target_type_ == "physical") co_return co_await start_device();
  co_return co_await start_simulator();
}

http::Task<HealthResult> iOSRuntimeSession::start_simulator() {
  if (!lease_.take("ios", device_id_, spec_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("设备 " + device_id_ + " 已被其他 session 占用");
  }
  const std::vector<std::string> boot = {"xcrun", "simctl", "boot", device_id_};
  // A handler cannot co_await, so the message is carried out of the catch block and start_threw()
  // is awaited after it.
  std::optional<std::string> unexpected;
  try {
    // The result is ignored on purpose: simctl also fails to boot a simulator that is already
    // booted. The state read below decides.
    co_await xcrun(boot);
    const auto deadline = std::chrono::steady_clock::now() + timings_.boot_timeout;
    std::string state = co_await simulator_state();
    // With the default timings there is one read at once, then one after each 1 s pause until 30 s
    // have passed. The deadline is not tested during a read, so a slow listing can run past it.
    while (state != "Booted" && !stop_requested_ && std::chrono::steady_clock::now() < deadline) {
      co_await http::sleep_for(timings_.boot_poll);
      // Tested again after the pause, so that a stop arriving meanwhile does not cost another
      // listing.
      if (stop_requested_) break;
      state = co_await simulator_state();
    }
    if (stop_requested_) {
      // The stop shuts the simulator down, frees its lease and sets the state.
      co_return unhealthy_result("Simulator " + device_name_ + " 启动已取消", "simulator", "启动已取消");
    }
    if (state != "Booted") {
      // The reads succeeded: what the boot left is not the reason.
      last_error_.clear();
      co_await start_failed("start", boot);
      co_return unhealthy_result("Simulator " + device_name_ + " 启动失败，当前状态: " + state, "simulator", "状态: " + state);
    }
    if (spec_.artifact_path) {
      const auto app = checked_artifact_path(*spec_.artifact_path, true);
      // When the path was refused, the requested one stands in the command, so the diagnosis still
      // shows what was asked for; that install is not run.
      std::vector<std::string> install = {"xcrun", "simctl", "install", device_id_, app.value_or(*spec_.artifact_path)};
      bool installed = false;
      if (app) installed = (co_await xcrun(install)).has_value();
      if (!installed) {
        if (!app) last_error_ = invalid_artifact_message(*spec_.artifact_path);
        // Has to come before the shutdown, which also goes through xcrun() and would replace
        // last_error_.
        co_await failure("install", install);
        set_state(SessionState::kError);
        std::vector<std::string> shutdown = {"xcrun", "simctl", "shutdown", device_id_};
        co_await xcrun(shutdown);
        // Released only after the shutdown has ended, so the next holder does not meet a simulator
        // that is still going down.
        lease_.release();
        co_return unhealthy_result(app ? "App 安装失败" : invalid_artifact_message(*spec_.artifact_path), "app", "安装失败");
      }
    }
    set_state(SessionState::kRunning);
    started_at_ = epoch_seconds();
    co_return healthy_result("simulator");
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  co_return co_await start_threw(*unexpected, "simulator", boot);
}

http::Task<HealthResult> iOSRuntimeSession::start_device() {
  // Both artifact checks come before the lease is taken, so their early returns have nothing to
  // release.
  if (!spec_.artifact_path) {
    set_state(SessionState::kError);
    co_return unhealthy_result("真机运行需要已编译的 .app 产物，请先在 Xcode 里构建一次");
  }
  const auto app = checked_artifact_path(*spec_.artifact_path, true);
  if (!app) {
    set_state(SessionState::kError);
    co_return unhealthy_result(invalid_artifact_message(*spec_.artifact_path), "app", "安装失败");
  }
  if (!lease_.take("ios", device_id_, spec_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("设备 " + device_id_ + " 已被其他 session 占用");
  }
  const std::vector<std::string> install = {"xcrun", "devicectl", "device", "install", "app", "--device", device_id_, *app};
  std::optional<std::string> unexpected;
  try {
    if (!(co_await xcrun(install))) {
      co_await start_failed("install", install);
      co_return unhealthy_result("真机 App 安装失败", "app", "安装失败");
    }
    // devicectl launches by bundle id, not by path, so the id is read from the same .app that was
    // just installed.
    const auto bundle_id = co_await read_bundle_id(host_, *app, timings_.bundle_id_timeout);
    if (!bundle_id) {
      co_await start_failed("install", install);
      co_return unhealthy_result("无法从 .app 读取 CFBundleIdentifier", "app", "无法读取 bundle id");
    }
    std::vector<std::string> launch = {"xcrun", "devicectl", "device", "process", "launch", "--device", device_id_,
                                       *bundle_id};
    if (!(co_await xcrun(launch))) {
      co_await start_failed("start", launch);
      co_return unhealthy_result("真机 App 启动失败 (bundle: " + *bundle_id + ")", "app", "启动失败");
    }
    set_state(SessionState::kRunning);
    started_at_ = epoch_seconds();
    co_return healthy_result("device");
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  co_return co_await start_threw(*unexpected, "device", install);
}

http::Task<void> iOSRuntimeSession::stop() {
  // A start still waiting for the simulator's boot gives up at its next poll.
  stop_requested_ = true;
  set_state(SessionState::kStopping);
  std::optional<std::string> failed;
  try {
    if (target_type_ != "physical") {
      std::vector<std::string> shutdown = {"xcrun", "simctl", "shutdown", device_id_};
      // The result is not looked at: shutting down a simulator that is already off fails, and the
      // session still counts as stopped. For a physical device no command runs, so the app is not
      // ended there.
      co_await xcrun(shutdown);
    }
    set_state(SessionState::kStopped);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  // Reached with or without an exception, and before the rethrow below, so a failed stop does not
  // keep the device leased.
  lease_.release();
  if (failed) {
    set_state(SessionState::kError);
    ios_session_log()->error("ios session stop failed: {}", *failed);
    throw std::runtime_error(*failed);
  }
}

http::Task<SessionStatus> iOSRuntimeSession::status() {
  SessionStatus out;
  HealthResult health;
  if (target_type_ == "physical") {
    // The device itself is not asked; its health is just the session's own state.
    health.healthy = state() == SessionState::kRunning;
    health.services["device"] = ServiceStatus{.running = health.healthy};
  } else {
    const std::string simulator = co_await simulator_state();
    health.healthy = simulator == "Booted";
    health.services["simulator"] = ServiceStatus{.running = health.healthy};
    // Only a running session is turned into an error. One still booting stays in kStarting
    // although its simulator is not "Booted" yet.
    if (state() == SessionState::kRunning && !health.healthy) set_state(SessionState::kError);
  }
  out.health = std::move(health);
  out.uptime_seconds = started_at_ ? epoch_seconds() - *started_at_ : 0.0;
  out.state = state();
  co_return out;
}

http::Task<std::vector<std::string>> iOSRuntimeSession::logs(std::optional<std::string> service, int tail) {
  // The Mac's own log holds nothing of the device.
  if (target_type_ == "physical") co_return std::vector<std::string>{"不支持真机日志"};
  // simctl spawn runs the log tool inside the simulator. It gives the last minute, which
  // last_lines() then cuts to the tail asked for.
  std::vector<std::string> argv = {"xcrun", "simctl", "spawn", device_id_, "log", "show", "--last", "1m", "--style", "compact"};
  if (service && !service->empty()) {
    if (!ios_valid_log_service(*service)) {
      ios_session_log()->warn("log service name refused: {}", *service);
      co_return std::vector<std::string>{};
    }
    argv.push_back("--predicate");
    argv.push_back("process == \"" + *service + "\"");
  }
  const auto text = co_await xcrun(argv);
  if (!text) co_return std::vector<std::string>{};
  co_return last_lines(*text, tail);
}

}  // namespace quorvanel
