#include "backend/runtime/kinds/hardware/hardware_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

#ifndef PF_CAN
#define PF_CAN 29
#endif

namespace quorvanel {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> hardware_log() {
  static auto instance = get_logger("hardware_runtime");
  return instance;
}

std::string hardware_text(const json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string hardware_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : hardware_text(*it);
}

bool hardware_truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

bool hardware_modbus_present() {
  for (const char* name : {"libmodbus.so.5", "libmodbus.so"}) {
    if (void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(handle);
      return true;
    }
  }
  return false;
}

bool hardware_can_present() {
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, 1 /* CAN_RAW */);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

RuntimeDependency hardware_dep(const std::string& id, const std::string& label, const std::string& difficulty, bool present,
                               const std::string& present_text, const std::string& install) {
  RuntimeDependency dep;
  dep.id = id;
  dep.label = label;
  dep.required = false;
  dep.installed = present;
  dep.install_mode = "auto";
  dep.difficulty = difficulty;
  dep.message = present ? present_text : install;
  dep.status = present ? "installed" : "missing";
  return dep;
}

}  // namespace

std::vector<RuntimeTarget> parse_hardware_tcp_targets(const std::string& text) {
  std::vector<RuntimeTarget> out;
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return out;
  json doc = json::parse(trimmed, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return out;
  int index = -1;
  for (const auto& item : doc) {
    ++index;
    if (!item.is_object()) continue;
    auto host_it = item.find("host");
    auto port_it = item.find("port");
    if (host_it == item.end() || !host_it->is_string() || port_it == item.end()) continue;
    const std::string host = trim(host_it->get<std::string>());
    if (host.empty() || !(port_it->is_number_integer() || port_it->is_number_unsigned())) continue;
    const long long port = port_it->get<long long>();
    RuntimeTarget t;
    t.kind = "hardware";
    t.id = item.contains("id") && !item["id"].is_null() ? hardware_text(item["id"])
                                                       : "tcp:" + host + ":" + std::to_string(port);
    t.name = item.contains("name") && !item["name"].is_null() ? hardware_text(item["name"]) : t.id;
    t.connected = item.contains("connected") ? hardware_truthy(item["connected"]) : true;
    const std::string protocol = item.contains("protocol") ? hardware_text(item["protocol"]) : "tcp";
    json meta = {{"type", "tcp"}, {"transport", "tcp"}, {"host", host}, {"port", port}, {"protocol", protocol}, {"index", index}};
    if (t.connected) {
      meta["readiness_status"] = READY;
      meta["connection_state"] = "configured";
    } else {
      meta.update(pending_metadata("TCP 硬件目标已配置但当前标记为未连接",
                                   std::vector<std::string>{"确认设备已上电", "确认 host/port 配置正确", "确认本机与设备网络可达"},
                                   {{"connection_state", "tcp-unreachable"}}));
    }
    t.metadata = std::move(meta);
    out.push_back(std::move(t));
  }
  return out;
}

int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = std::string("无法解析主机 ") + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  error = "无法连接 " + host + ":" + service;
  int connected = -1;
  for (addrinfo* ai = found; ai && connected < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      const int n = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) {
        error = "连接超时 (" + std::to_string(timeout.count() / 1000) + "s): " + host + ":" + service;
        ::close(fd);
        break;
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      rc = so_error == 0 ? 0 : -1;
      if (so_error != 0) errno = so_error;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      connected = fd;
    } else {
      error = "无法连接 " + host + ":" + service + ": " + std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

HardwareProvider::HardwareProvider(HardwareHost host) : host_(std::move(host)) {}

http::Task<std::vector<RuntimeTarget>> HardwareProvider::discover_targets(RuntimeOptions) {
  const HardwareHost host = host_;
  auto job = [host] {
    std::vector<RuntimeTarget> out;
    if (serial_library_available() && host.list_ports) {
      for (const auto& port : host.list_ports()) {
        RuntimeTarget t{.id = "serial:" + (port.serial_number.empty() ? port.device : port.serial_number),
                        .name = port.description.empty() ? port.device : port.description,
                        .kind = "hardware",
                        .connected = true};
        auto or_null = [](const std::string& v) { return v.empty() ? json(nullptr) : json(v); };
        t.metadata = {{"type", "serial"},
                      {"transport", "serial"},
                      {"readiness_status", READY},
                      {"connection_state", "port-visible"},
                      {"device", port.device},
                      {"serial_number", or_null(port.serial_number)},
                      {"manufacturer", or_null(port.manufacturer)},
                      {"product", or_null(port.product)},
                      {"vid", or_null(port.vid)},
                      {"pid", or_null(port.pid)}};
        out.push_back(std::move(t));
      }
    }
    const Environment env = tool_environment(host.tools, {});
    auto it = env.find("QUORVANE_HARDWARE_TCP_TARGETS");
    if (it != env.end())
      for (auto& t : parse_hardware_tcp_targets(it->second)) out.push_back(std::move(t));
    return out;
  };
  co_return co_await http::run_blocking(job);
}

http::Task<RuntimeCapability> HardwareProvider::check_capability(RuntimeOptions) {
  auto job = [] {
    RuntimeCapability capability{.provider = "hardware", .ready = true};
    const std::string serial = kSerialLibraryName;
    const std::string modbus = kModbusLibraryName;
    const std::string can = kCanLibraryName;
    capability.missing.push_back(hardware_dep("hardware-serial-lib", serial + " (串口硬件)", "easy", serial_library_available(),
                                              serial + " 已安装，可发现并连接串口硬件", kSerialLibraryInstall));
    capability.missing.push_back(hardware_dep("hardware-modbus-lib", modbus + " (Modbus)", "easy", hardware_modbus_present(),
                                              modbus + " 已安装，可扩展 Modbus 硬件验证", kModbusLibraryInstall));
    capability.missing.push_back(hardware_dep("hardware-can-lib", can + " (CAN)", "medium", hardware_can_present(),
                                              can + " 已安装，可扩展 CAN 硬件验证", kCanLibraryInstall));
    for (const auto& dep : capability.missing)
      if (dep.installed) capability.warnings.push_back(dep.message);
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

http::Task<std::unique_ptr<RuntimeSession>> HardwareProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                             RuntimeEventCallback) {
  co_return std::make_unique<HardwareSession>(std::move(target), std::move(spec), host_);
}

namespace {

// What an open on the pool did: its log lines (kept on the loop) and the failure, if any.
struct HardwareOpen {
  std::string error;
  std::vector<std::string> lines;
};

}  // namespace

struct HardwareSession::Core {
  RuntimeTarget target;
  RuntimeSpec spec;
  HardwareHost host;
  LineRing log;
  SessionLease lease;
  SerialPortHold port_hold;
  SerialPort serial;
  int tcp_fd = -1;
  std::optional<double> started_at;

  ~Core() {
    if (tcp_fd >= 0) ::close(tcp_fd);
  }
  // On the loop: the open's lines into the log; its failure text.
  std::string take(HardwareOpen open) {
    for (auto& line : open.lines) log.push(std::move(line));
    return std::move(open.error);
  }
};

HardwareSession::HardwareSession(RuntimeTarget target, RuntimeSpec spec, HardwareHost host) : core_(std::make_shared<Core>()) {
  core_->target = std::move(target);
  core_->spec = std::move(spec);
  core_->host = std::move(host);
}

HardwareSession::~HardwareSession() = default;

http::Task<HealthResult> HardwareSession::start() {
  auto core = core_;
  set_state(SessionState::kStarting);
  const std::string& id = core->target.id;
  if (!core->lease.take("hardware", id, core->spec)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("硬件 " + id + " 已被其他 session 占用", "hardware", "target leased");
  }
  const json& meta = core->target.metadata.is_object() ? core->target.metadata : json::object();
  const json& config = core->spec.build_config.is_object() ? core->spec.build_config : json::object();
  std::string transport = hardware_field(meta, "transport");
  if (transport.empty()) transport = hardware_field(meta, "type");
  const std::string handshake = hardware_field(config, "handshake_command");
  std::string failure;
  if (transport == "serial") {
    const std::string device = hardware_field(meta, "device");
    std::string baud_text = hardware_field(config, "baudrate");
    if (baud_text.empty()) baud_text = hardware_field(meta, "baudrate");
    int baud = 115200;
    if (!baud_text.empty()) {
      try {
        baud = static_cast<int>(std::stod(trim(baud_text)));
      } catch (const std::exception&) {
        failure = "串口波特率无效: " + baud_text;
      }
    }
    if (device.empty()) failure = "串口硬件缺少 device";
    if (failure.empty()) {
      // The port is shared with the board runtime's probes and monitors.
      try {
        core->port_hold = co_await serial_port_locks().acquire_serial_port(serial_lock_key(device), core->host.serial_lock_wait);
      } catch (const SerialPortTimeout&) {
        failure = "串口 " + device + " 正在被占用";
      }
    }
    if (failure.empty()) {
      auto open_job = [core, device, baud, handshake] {
        HardwareOpen out;
        out.error = core->serial.open(device, baud);
        if (!out.error.empty()) return out;
        out.lines.push_back("serial opened: " + device + " @ " + std::to_string(baud));
        if (handshake.empty()) return out;
        out.error = core->serial.write_all(handshake, 2s);
        if (out.error.empty()) out.lines.push_back("serial handshake sent: " + handshake);
        return out;
      };
      HardwareOpen opened = co_await http::run_blocking(open_job);
      failure = core->take(std::move(opened));
    }
  } else if (transport == "tcp") {
    const std::string host = hardware_field(meta, "host");
    const auto port_it = meta.find("port");
    const bool port_ok = port_it != meta.end() && (port_it->is_number_integer() || port_it->is_number_unsigned());
    if (host.empty() || !port_ok) {
      failure = "TCP 硬件缺少 host/port";
    } else {
      const int port = port_it->get<int>();
      const auto limit = core->host.connect_timeout;
      auto connect_job = [core, host, port, limit, handshake] {
        HardwareOpen out;
        core->tcp_fd = connect_tcp(host, port, limit, out.error);
        if (core->tcp_fd < 0) return out;
        out.error.clear();
        out.lines.push_back("tcp connected: " + host + ":" + std::to_string(port));
        if (handshake.empty()) return out;
        size_t done = 0;
        while (done < handshake.size()) {
          const ssize_t n = ::send(core->tcp_fd, handshake.data() + done, handshake.size() - done, MSG_NOSIGNAL);
          if (n <= 0) {
            out.error = std::string("握手发送失败: ") + std::strerror(errno);
            return out;
          }
          done += static_cast<size_t>(n);
        }
        out.lines.push_back("tcp handshake sent: " + handshake);
        return out;
      };
      HardwareOpen opened = co_await http::run_blocking(connect_job);
      failure = core->take(std::move(opened));
    }
  } else {
    failure = "不支持的硬件 transport: " + transport;
  }
  if (!failure.empty()) {
    auto close_job = [core] {
      core->serial.close();
      if (core->tcp_fd >= 0) ::close(core->tcp_fd);
      core->tcp_fd = -1;
    };
    co_await http::run_blocking(close_job);
    core->port_hold.release();
    core->lease.release();
    core->log.push("ERROR: " + failure);
    hardware_log()->info("hardware session {} did not start: {}", id, failure);
    set_state(SessionState::kError);
    co_return unhealthy_result(failure, "hardware", failure);
  }
  set_state(SessionState::kRunning);
  core->started_at = epoch_seconds();
  HealthResult health = healthy_result("hardware");
  health.message = "硬件目标已连接: " + core->target.name;
  co_return health;
}

http::Task<void> HardwareSession::stop() {
  auto core = core_;
  set_state(SessionState::kStopping);
  std::optional<std::string> failure;
  try {
    auto close_job = [core] {
      core->serial.close();
      if (core->tcp_fd >= 0 && ::close(core->tcp_fd) != 0) {
        core->tcp_fd = -1;
        throw std::runtime_error(std::string("关闭 TCP 连接失败: ") + std::strerror(errno));
      }
      core->tcp_fd = -1;
    };
    co_await http::run_blocking(close_job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  core->port_hold.release();
  core->lease.release();
  if (failure) {
    set_state(SessionState::kError);
    throw std::runtime_error(*failure);
  }
  set_state(SessionState::kStopped);
}

http::Task<SessionStatus> HardwareSession::status() {
  SessionStatus out;
  const bool running = state() == SessionState::kRunning;
  HealthResult health{.healthy = running};
  health.services["hardware"] = ServiceStatus{.running = running};
  out.health = std::move(health);
  out.state = state();
  out.uptime_seconds = core_->started_at ? epoch_seconds() - *core_->started_at : 0.0;
  co_return out;
}

http::Task<std::vector<std::string>> HardwareSession::logs(std::optional<std::string>, int tail) {
  co_return core_->log.tail(tail <= 0 ? 100 : tail);
}

void register_hardware_kind(TargetKindRegistrar& registrar) {
  registrar.provider("hardware", [] { return std::make_shared<HardwareProvider>(); });
}

}  // namespace quorvanel
