#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <sstream>

#include "backend/runtime/kinds/android/android_provider.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> android_session_log() {
  static auto instance = get_logger("android_session");
  return instance;
}

const std::vector<std::string>& android_session_ids() {
  static const std::vector<std::string> ids = {"android-jdk", "android-sdk", "android-platform-tools", "android-emulator"};
  return ids;
}

// The emulator console ports the sessions of this process hold, so that two sessions never
// start emulators on one port.
class AndroidEmulatorPorts {
 public:
  // The first even port of the range that no session holds, that is not in `taken` and whose
  // console and adb ports can be bound on 127.0.0.1 now; nullopt when there is none.
  std::optional<int> reserve(const std::set<int>& taken) {
    std::lock_guard lock(mutex_);
    for (int port = ANDROID_EMULATOR_PORT_MIN; port <= ANDROID_EMULATOR_PORT_MAX; port += 2) {
      if (held_.count(port) || taken.count(port)) continue;
      if (!loopback_port_bindable(port, {.listen_backlog = 0}) || !loopback_port_bindable(port + 1, {.listen_backlog = 0}))
        continue;
      held_.insert(port);
      return port;
    }
    return std::nullopt;
  }
  void release(int port) {
    std::lock_guard lock(mutex_);
    held_.erase(port);
  }

 private:
  std::mutex mutex_;
  std::set<int> held_;
};

AndroidEmulatorPorts& android_emulator_ports() { return process_object<AndroidEmulatorPorts>(); }

}  // namespace

AndroidRuntimeSession::AndroidRuntimeSession(std::string target_id, std::string target_type, RuntimeSpec spec,
                                             RuntimeEventCallback on_event, MobileHost host, AndroidSessionTimings timings)
    : target_id_(std::move(target_id)), target_type_(std::move(target_type)), spec_(std::move(spec)),
      on_event_(std::move(on_event)), host_(std::move(host)), timings_(timings) {
  if (target_type_ != "emulator") serial_ = target_id_;
}

AndroidRuntimeSession::~AndroidRuntimeSession() {
  // A session dropped without stop: its emulator goes with its group (ChildProcess) and what it
  // held is given back.
  emulator_.reset();
  release_port();
}

http::Task<ToolOutput> AndroidRuntimeSession::adb(std::vector<std::string> args) {
  args.insert(args.begin(), "adb");
  ToolCall call{.argv = std::move(args), .timeout = timings_.adb_timeout, .toolchain_ids = android_session_ids()};
  co_return co_await run_tool(host_, std::move(call));
}

void AndroidRuntimeSession::release_port() {
  if (!port_) return;
  android_emulator_ports().release(*port_);
  port_.reset();
}

http::Task<void> AndroidRuntimeSession::kill_own_emulator() {
  if (emulator_) {
    auto child = emulator_;
    auto job = [child] {
      if (child->running()) {
        child->kill_group();
      }
      return 0;
    };
    co_await http::run_blocking(job);
  }
}

http::Task<HealthResult> AndroidRuntimeSession::start() {
  set_state(SessionState::kStarting);
  if (!lease_.take("android", target_id_, spec_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("设备 " + target_id_ + " 已被其他 session 占用");
  }
  std::optional<std::string> failure;
  try {
    HealthResult health;
    if (target_type_ == "emulator") health = co_await start_emulator();
    else health = co_await check_device();
    if (!health.healthy) {
      set_state(SessionState::kError);
      lease_.release();
      co_return health;
    }
    if (spec_.artifact_path) {
      const auto apk = checked_artifact_path(*spec_.artifact_path);
      bool installed = false;
      std::optional<std::string> message;
      if (!apk) {
        message = invalid_artifact_message(*spec_.artifact_path);
      } else {
        std::vector<std::string> args;
        if (serial_) args = {"-s", *serial_};
        args.insert(args.end(), {"install", "-r", *apk});
        const ToolOutput out = co_await adb(args);
        installed = out.ok() && out.out.find("Success") != std::string::npos;
      }
      if (!installed) {
        set_state(SessionState::kError);
        co_await kill_own_emulator();
        release_port();
        lease_.release();
        co_return unhealthy_result(message.value_or("APK 安装失败"), "apk", "APK 安装失败");
      }
    }
    set_state(SessionState::kRunning);
    started_at_ = epoch_seconds();
    co_return health;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  set_state(SessionState::kError);
  android_session_log()->error("android session start failed: {}", *failure);
  co_await kill_own_emulator();
  release_port();
  lease_.release();
  co_return unhealthy_result(*failure);
}

http::Task<HealthResult> AndroidRuntimeSession::start_emulator() {
  const std::string& avd = target_id_;
  if (!valid_device_target_id(avd)) co_return unhealthy_result("非法 AVD 名称: " + avd);

  // Ports of emulators that run already, whoever started them.
  std::set<int> taken;
  std::vector<std::string> list_args = {"devices"};
  if (auto listed = (co_await adb(list_args)).output()) {
    for (const auto& [serial, state] : parse_adb_devices(*listed)) {
      if (serial.rfind("emulator-", 0) != 0) continue;
      try {
        taken.insert(std::stoi(serial.substr(9)));
      } catch (const std::exception&) {
      }
    }
  }
  const auto port = android_emulator_ports().reserve(taken);
  if (!port) co_return unhealthy_result("没有可用的模拟器端口 (5554-5682)", "emulator", "无可用端口");
  port_ = *port;
  const std::string serial = "emulator-" + std::to_string(*port);

  MobileHost host = host_;
  std::vector<std::string> argv = {"emulator", "-avd", avd, "-port", std::to_string(*port), "-no-window", "-no-audio",
                                   "-no-boot-anim"};
  auto spawn = [host, argv] {
    ChildOptions options;
    options.env = tool_environment(host, android_session_ids());
    options.stdin_mode = Stdio::kNull;
    options.stdout_mode = Stdio::kNull;
    options.stderr_mode = Stdio::kNull;
    return std::make_shared<ChildProcess>(argv, options);
  };
  try {
    emulator_ = co_await http::run_blocking(spawn);
  } catch (const std::exception& e) {
    release_port();
    co_return unhealthy_result("模拟器 " + avd + " 启动失败: " + e.what(), "emulator", "启动失败");
  }

  // Only this session's serial is watched: an emulator another session started is never adopted.
  const auto deadline = std::chrono::steady_clock::now() + timings_.boot_timeout;
  bool booted = false;
  while (!booted && !stop_requested_) {
    if (auto listed = (co_await adb(list_args)).output()) {
      for (const auto& [seen, state] : parse_adb_devices(*listed)) {
        if (seen != serial || state != "device") continue;
        std::vector<std::string> boot_args = {"-s", serial, "shell", "getprop", "sys.boot_completed"};
        auto answer = (co_await adb(boot_args)).output();
        booted = answer && trim(*answer) == "1";
      }
    }
    if (booted || stop_requested_ || std::chrono::steady_clock::now() >= deadline) break;
    co_await http::sleep_for(timings_.boot_poll);
  }
  if (!booted) {
    co_await kill_own_emulator();
    emulator_.reset();
    release_port();
    if (stop_requested_) co_return unhealthy_result("模拟器 " + avd + " 启动已取消", "emulator", "启动已取消");
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.boot_timeout).count();
    co_return unhealthy_result("模拟器 " + avd + " 启动超时 (" + std::to_string(seconds) + "s)", "emulator", "启动超时");
  }
  serial_ = serial;
  co_return healthy_result("emulator");
}

http::Task<HealthResult> AndroidRuntimeSession::check_device() {
  const std::string& serial = target_id_;
  if (!valid_device_target_id(serial)) co_return unhealthy_result("非法设备 serial: " + serial);
  std::vector<std::string> list_args = {"devices"};
  const auto listed = (co_await adb(list_args)).output();
  std::optional<std::string> state;
  if (listed)
    for (const auto& [seen, seen_state] : parse_adb_devices(*listed))
      if (seen == serial) {
        state = seen_state;
        break;
      }
  if (!state) co_return unhealthy_result("设备 " + serial + " 未连接", "device", "设备未连接或未授权");
  if (*state != "device")
    co_return unhealthy_result("设备 " + serial + " 状态异常: " + *state, "device", "状态: " + *state);
  co_return healthy_result("device");
}

http::Task<void> AndroidRuntimeSession::stop() {
  // A start still waiting for the emulator's boot gives up at its next poll.
  stop_requested_ = true;
  set_state(SessionState::kStopping);
  std::optional<std::string> failure;
  try {
    bool own_running = false;
    if (emulator_) {
      auto child = emulator_;
      const auto grace = timings_.stop_grace;
      auto job = [child, grace] {
        if (!child->running()) return false;
        child->terminate_group(grace);
        return true;
      };
      own_running = co_await http::run_blocking(job);
    }
    if (!own_running && target_type_ == "emulator" && serial_) {
      std::vector<std::string> kill_args = {"-s", *serial_, "emu", "kill"};
      co_await adb(kill_args);
    }
    emulator_.reset();
    set_state(SessionState::kStopped);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  release_port();
  lease_.release();
  if (failure) {
    set_state(SessionState::kError);
    android_session_log()->error("android session stop failed: {}", *failure);
    throw std::runtime_error(*failure);
  }
}

http::Task<SessionStatus> AndroidRuntimeSession::status() {
  SessionStatus out;
  const std::string service = target_type_ == "emulator" ? "emulator" : "device";
  HealthResult health;
  if (!serial_) {
    health.message = "无设备连接";
  } else {
    std::vector<std::string> state_args = {"-s", *serial_, "get-state"};
    auto answer = (co_await adb(state_args)).output();
    health.healthy = answer && trim(*answer) == "device";
    health.services[service] = ServiceStatus{.running = health.healthy};
  }
  if (state() == SessionState::kRunning && !health.healthy) set_state(SessionState::kError);
  out.health = std::move(health);
  out.uptime_seconds = started_at_ ? epoch_seconds() - *started_at_ : 0.0;
  out.state = state();
  co_return out;
}

http::Task<std::vector<std::string>> AndroidRuntimeSession::logs(std::optional<std::string> service, int tail) {
  std::vector<std::string> args;
  if (serial_) args = {"-s", *serial_};
  args.insert(args.end(), {"logcat", "-d", "-t", std::to_string(tail)});
  if (service && !service->empty()) args.insert(args.end(), {"-s", *service});
  auto text = (co_await adb(args)).output();
  if (!text) co_return std::vector<std::string>{};
  co_return last_lines(*text, 0);
}

}  // namespace quorvanel
