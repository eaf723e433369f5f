#include "backend/runtime/hardware/device_probe.h"

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "backend/runtime/bounded_await.h"
#include "backend/runtime/kinds/hardware/hardware_runtime.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel::connectivity {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger probe_log{"device_probe"};

using ProbeClock = std::chrono::steady_clock;

double probe_ms_since(ProbeClock::time_point start) {
  return std::chrono::duration<double, std::milli>(ProbeClock::now() - start).count();
}

ProbeResult probe_fail(std::string error, std::optional<std::string> suggestion = std::nullopt,
                       std::optional<double> latency = std::nullopt) {
  ProbeResult r;
  r.error = std::move(error);
  r.suggestion = std::move(suggestion);
  r.latency_ms = latency;
  return r;
}

ProbeResult probe_ok(double latency) {
  ProbeResult r;
  r.reachable = true;
  r.latency_ms = latency;
  return r;
}

// "[connectivity] $ ..." at info level, then the command under the probe's time-out.
http::Task<DeviceCommandResult> probe_run(const DeviceToolsHost& host, std::vector<std::string> argv,
                                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                          std::string shown_timeout = "") {
  probe_log()->info("[connectivity] $ {}", join(argv, " "));
  const auto limit = timeout.value_or(host.probe_command_timeout);
  if (shown_timeout.empty()) {
    std::ostringstream s;
    s.precision(1);
    s << std::fixed << limit.count() / 1000.0;
    shown_timeout = s.str();
  }
  co_return co_await run_device_command(host, std::move(argv), limit, "命令执行超时 (" + shown_timeout + "s)");
}

bool probe_has_tool(const DeviceToolsHost& host, const std::string& name) {
  return find_tool(name, tool_environment(host.tools, {})).has_value();
}

std::string probe_shown(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "None"; }

// The TCP exchange: connect, send CR LF, wait for up to 256 bytes or the peer's close.
struct TcpExchange {
  bool ok = false;
  std::string error;
};

TcpExchange probe_tcp_exchange(const std::string& host, int port, std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds answer_wait) {
  TcpExchange out;
  const int fd = connect_tcp(host, port, connect_timeout, out.error);
  if (fd < 0) return out;
  if (::send(fd, "\r\n", 2, MSG_NOSIGNAL) != 2) {
    out.error = "发送失败";
    ::close(fd);
    return out;
  }
  pollfd pfd{fd, POLLIN, 0};
  const int n = ::poll(&pfd, 1, static_cast<int>(answer_wait.count()));
  if (n <= 0) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", answer_wait.count() / 1000.0);
    out.error = std::string("等待设备响应超时 (") + shown + "s)";
  } else {
    char buf[256];
    [[maybe_unused]] ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    out.ok = true;
    out.error.clear();
  }
  ::close(fd);
  return out;
}

}  // namespace

nlohmann::ordered_json ProbeResult::to_json() const {
  nlohmann::ordered_json j;
  j["reachable"] = reachable;
  j["latency_ms"] = json_or_null<nlohmann::ordered_json>(latency_ms);
  j["error"] = json_or_null<nlohmann::ordered_json>(error);
  j["suggestion"] = json_or_null<nlohmann::ordered_json>(suggestion);
  j["logs"] = json_or_null<nlohmann::ordered_json>(logs);
  return j;
}

http::Task<ProbeResult> probe_android(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                      std::optional<std::string> address) {
  if (!probe_has_tool(host, "adb")) co_return probe_fail("adb 未安装", "请先安装 Android SDK Platform-Tools");
  const auto start = ProbeClock::now();
  if (address && !address->empty()) {
    const std::vector<std::string> cmd = {"adb", "connect", *address};
    auto r = co_await probe_run(host, cmd);
    const double ms = probe_ms_since(start);
    if (r.ok && to_lower(r.text).find("connected") != std::string::npos)
      co_return probe_ok(ms);
    co_return probe_fail(r.text, "确认设备 IP 和端口正确，且已开启无线调试", ms);
  }
  if (target_id && !target_id->empty()) {
    const std::vector<std::string> cmd = {"adb", "-s", *target_id, "shell", "echo", "ok"};
    auto r = co_await probe_run(host, cmd);
    const double ms = probe_ms_since(start);
    if (r.ok && r.text.find("ok") != std::string::npos) co_return probe_ok(ms);
    co_return probe_fail(r.text, "检查 USB 连接或确认设备已授权", ms);
  }
  const std::vector<std::string> cmd = {"adb", "devices"};
  auto r = co_await probe_run(host, cmd);
  const double ms = probe_ms_since(start);
  if (r.ok && r.text.find("\tdevice") != std::string::npos) co_return probe_ok(ms);
  co_return probe_fail("未发现已连接的 Android 设备", std::nullopt, ms);
}

http::Task<ProbeResult> probe_ios(const DeviceToolsHost& host, std::optional<std::string> target_id) {
  if (host.tools.os_name != "macos") co_return probe_fail("iOS 开发仅支持 macOS");
  const auto start = ProbeClock::now();
  if (target_id && !target_id->empty()) {
    const std::vector<std::string> cmd = {"xcrun", "simctl", "getenv", *target_id, "HOME"};
    auto r = co_await probe_run(host, cmd);
    const double ms = probe_ms_since(start);
    if (r.ok) co_return probe_ok(ms);
    co_return probe_fail(r.text, "确认 Simulator 是否已启动", ms);
  }
  const std::vector<std::string> cmd = {"xcrun", "simctl", "list", "devices", "booted", "--json"};
  auto r = co_await probe_run(host, cmd);
  const double ms = probe_ms_since(start);
  if (r.ok) co_return probe_ok(ms);
  co_return probe_fail(r.text, std::nullopt, ms);
}

http::Task<ProbeResult> probe_harmony(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                      std::optional<std::string> address) {
  if (!probe_has_tool(host, "hdc")) co_return probe_fail("hdc 未安装", "请先安装 HDC");
  const auto start = ProbeClock::now();
  if (address && !address->empty()) {
    const std::vector<std::string> cmd = {"hdc", "tconn", *address};
    auto r = co_await probe_run(host, cmd);
    const double ms = probe_ms_since(start);
    if (r.ok) co_return probe_ok(ms);
    co_return probe_fail(r.text, std::nullopt, ms);
  }
  if (target_id && !target_id->empty()) {
    const std::vector<std::string> cmd = {"hdc", "-t", *target_id, "shell", "echo", "ok"};
    auto r = co_await probe_run(host, cmd);
    const double ms = probe_ms_since(start);
    if (r.ok && r.text.find("ok") != std::string::npos) co_return probe_ok(ms);
    co_return probe_fail(r.text, std::nullopt, ms);
  }
  const std::vector<std::string> cmd = {"hdc", "list", "targets"};
  auto r = co_await probe_run(host, cmd);
  const double ms = probe_ms_since(start);
  if (r.ok && !trim(r.text).empty() && r.text.find("[Empty]") == std::string::npos)
    co_return probe_ok(ms);
  co_return probe_fail("未发现 HarmonyOS 设备", std::nullopt, ms);
}

http::Task<ProbeResult> probe_embedded_board(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                             std::optional<std::string> address, std::optional<std::string> chip_family) {
  std::vector<std::string> logs;
  logs.push_back("[probe] target_id=" + probe_shown(target_id) + ", address=" + probe_shown(address) +
                 ", chip_family=" + probe_shown(chip_family));
  auto done = [&](ProbeResult r) {
    r.logs = logs;
    return r;
  };
  std::shared_ptr<RuntimeProvider> provider =
      host.embedded_provider ? host.embedded_provider() : runtime_provider_registry().get_provider("embedded-board");
  json options = json::object();
  if (chip_family && !chip_family->empty()) options["chip_family"] = *chip_family;
  const auto start = ProbeClock::now();
  auto outcome = co_await await_within(provider->discover_targets(options), host.probe_limit);
  const double ms = probe_ms_since(start);
  if (outcome.timed_out) {
    logs.push_back("[probe] discover_targets 超时");
    co_return done(probe_fail("设备检测超时", "自动发现已在后台持续运行；如设备已出现在左侧，可直接继续构建烧录"));
  }
  if (!outcome.value) {
    logs.push_back("[probe] discover_targets 异常: " + outcome.error);
    co_return done(probe_fail(outcome.error));
  }
  const auto& targets = *outcome.value;
  logs.push_back("[probe] discover_targets 返回 " + std::to_string(targets.size()) + " 个设备, 耗时 " +
                 std::to_string(std::llround(ms)) + "ms");
  auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  if (targets.empty()) {
    logs.push_back("[probe] 未发现任何嵌入式设备");
    co_return done(probe_fail("未检测到已连接的嵌入式设备", "确认设备已连接并上电", ms));
  }
  if (target_id && !target_id->empty()) {
    for (const auto& t : targets) {
      if (t.id != *target_id) continue;
      logs.push_back("[probe] 目标设备 " + *target_id + " 已找到, connected=" + flag(t.connected));
      if (t.connected) co_return done(probe_ok(ms));
      co_return done(probe_fail("设备 " + t.name + " 未连接", "确认设备已连接并上电", ms));
    }
    logs.push_back("[probe] 目标设备 " + *target_id + " 未在发现列表中");
    for (const auto& t : targets) logs.push_back("  发现: " + t.id + " (" + t.name + ") connected=" + flag(t.connected));
    co_return done(probe_fail("指定设备 '" + *target_id + "' 未找到", "设备可能已断开，请检查连接", ms));
  }
  bool any = false;
  for (const auto& t : targets) {
    logs.push_back("  设备: " + t.id + " (" + t.name + ") connected=" + flag(t.connected));
    any = any || t.connected;
  }
  if (any) co_return done(probe_ok(ms));
  co_return done(probe_fail("发现设备但均未连接", "确认设备已上电且串口/探针连接正常", ms));
}

http::Task<ProbeResult> probe_hardware(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                       std::optional<std::string> address) {
  if (address && address->find(':') != std::string::npos) {
    const size_t colon = address->rfind(':');
    const std::string host_name = address->substr(0, colon);
    const std::string port_text = address->substr(colon + 1);
    if (port_text.empty() || !all_digits(port_text) || port_text.size() > 5 || std::stoi(port_text) > 65535)
      co_return probe_fail("端口格式错误: " + port_text);
    const int port = std::stoi(port_text);
    const auto start = ProbeClock::now();
    const auto connect_timeout = host.tcp_connect_timeout;
    const auto answer_wait = host.tcp_answer_wait;
    auto job = [host_name, port, connect_timeout, answer_wait] {
      return probe_tcp_exchange(host_name, port, connect_timeout, answer_wait);
    };
    const TcpExchange ex = co_await http::run_blocking(job);
    const double ms = probe_ms_since(start);
    if (ex.ok) co_return probe_ok(ms);
    co_return probe_fail(ex.error, std::nullopt, ms);
  }
  if (target_id && target_id->rfind("serial:", 0) == 0) {
    if (!serial_library_available()) co_return probe_fail(std::string(kSerialLibraryName) + " 未安装，无法探测串口设备");
    std::string device = target_id->substr(7);
    const auto start = ProbeClock::now();
    if (device.rfind("/", 0) != 0) {
      // A hardware target named by its port's serial number: find the port that has it.
      auto list = host.list_ports;
      auto find_job = [list, device] {
        for (const auto& port : list ? list() : std::vector<SerialPortInfo>{})
          if (port.serial_number == device) return port.device;
        return std::string();
      };
      const std::string found = co_await http::run_blocking(find_job);
      if (found.empty()) co_return probe_fail("未找到序列号为 " + device + " 的串口", std::nullopt, probe_ms_since(start));
      device = found;
    }
    SerialPortHold hold;
    try {
      hold = co_await serial_port_locks().acquire_serial_port(serial_lock_key(device), host.serial_lock_wait);
    } catch (const SerialPortTimeout&) {
      co_return probe_fail("串口正在使用中: " + device, "该串口正被烧录或串口监控占用，请稍后再试", probe_ms_since(start));
    }
    auto job = [device] {
      SerialPort port;
      std::string error = port.open(device, 115200);
      if (!error.empty()) return error;
      error = port.write_all("\r\n", 1s);
      if (!error.empty()) return error;
      std::this_thread::sleep_for(200ms);
      std::string read_error;
      auto data = port.read_some(256, 1s, read_error);
      return data ? std::string() : read_error;
    };
    const std::string error = co_await http::run_blocking(job);
    const double ms = probe_ms_since(start);
    if (error.empty()) co_return probe_ok(ms);
    co_return probe_fail(error, std::nullopt, ms);
  }
  if (!serial_library_available()) co_return probe_fail(std::string(kSerialLibraryName) + " 未安装，无法扫描串口");
  const auto start = ProbeClock::now();
  auto list = host.list_ports;
  auto count_job = [list] { return list ? list().size() : size_t{0}; };
  const size_t count = co_await http::run_blocking(count_job);
  if (count > 0) co_return probe_ok(probe_ms_since(start));
  co_return probe_fail("未发现可用串口设备", std::nullopt, probe_ms_since(start));
}

http::Task<ProbeResult> probe_fpga_board(const DeviceToolsHost& host) {
  if (!probe_has_tool(host, "openFPGALoader")) co_return probe_fail("openFPGALoader 未安装");
  const auto start = ProbeClock::now();
  const std::vector<std::string> cmd = {"openFPGALoader", "--detect"};
  auto r = co_await probe_run(host, cmd, host.probe_command_timeout,
                              std::to_string(host.probe_command_timeout.count() / 1000));
  const double ms = probe_ms_since(start);
  if (r.ok && to_lower(r.text).find("idcode") != std::string::npos) co_return probe_ok(ms);
  co_return probe_fail(r.text.empty() ? std::string("未检测到 FPGA 板卡") : r.text, "确认 JTAG 线已连接且板卡已上电", ms);
}

namespace {

http::Task<ProbeResult> probe_dispatch(std::string kind, std::optional<std::string> target_id, std::optional<std::string> address,
                                       DeviceToolsHost host) {
  if (kind == "android") co_return co_await probe_android(host, target_id, address);
  if (kind == "ios") co_return co_await probe_ios(host, target_id);
  if (kind == "harmony") co_return co_await probe_harmony(host, target_id, address);
  if (kind == "hardware") co_return co_await probe_hardware(host, target_id, address);
  co_return co_await probe_fpga_board(host);
}

}  // namespace

http::Task<ProbeResult> probe(std::string provider_kind, std::optional<std::string> target_id,
                              std::optional<std::string> address, json options, DeviceToolsHost host) {
  static const std::vector<std::string> kinds = {"android", "ios", "harmony", "embedded-board", "hardware", "fpga-board"};
  if (std::find(kinds.begin(), kinds.end(), provider_kind) == kinds.end())
    co_return probe_fail("Provider '" + provider_kind + "' 不支持手动探测");
  try {
    if (provider_kind == "embedded-board") {
      std::optional<std::string> family;
      if (options.is_object() && options.contains("chip_family") && options["chip_family"].is_string())
        family = options["chip_family"].get<std::string>();
      co_return co_await probe_embedded_board(host, target_id, address, family);
    }
    const auto limit = host.probe_limit;
    auto outcome = co_await await_within(probe_dispatch(provider_kind, target_id, address, host), limit);
    if (outcome.timed_out) co_return probe_fail("设备检测超时", "请检查设备连接；自动发现会继续在后台更新设备状态");
    if (!outcome.value) {
      probe_log()->error("probe of {} failed: {}", provider_kind, outcome.error);
      co_return probe_fail(outcome.error);
    }
    co_return std::move(*outcome.value);
  } catch (const std::exception& e) {
    probe_log()->error("probe of {} failed: {}", provider_kind, e.what());
    co_return probe_fail(e.what());
  }
}

}  // namespace quorvanel::connectivity
