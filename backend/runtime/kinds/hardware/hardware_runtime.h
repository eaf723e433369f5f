// backend/runtime/kinds/hardware/hardware_runtime.h: the runtime of kind "hardware": peripherals,
// instruments and industrial devices reached over a serial port or a TCP connection.
//
// Discovery is bounded: the machine's serial ports (from /sys) and the TCP targets the user
// declares in QUORVANE_HARDWARE_TCP_TARGETS (a JSON array of {host, port, id?, name?,
// connected?, protocol?}, read at every discovery from the service's environment); the network
// is never scanned and a bad declaration only drops its element.
//
// A session takes the device lease, opens the connection (a serial port through SerialPort's
// checks, under the port's serial port lock, held while it is open; a TCP connection within
// 5 s), optionally sends one handshake text as given (no line ending added), and holds the
// connection until stop. Nothing is read from the device.
//
// Threads: the coroutines run on the event loop; opening, writing and closing on the worker
// pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/runtime/hardware/serial_port.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

// The libraries the capability check reports, by name and how to install them.
inline constexpr const char* kModbusLibraryName = "libmodbus";
inline constexpr const char* kModbusLibraryInstall = "apt install libmodbus5 (Linux) 或 brew install libmodbus (macOS)";
inline constexpr const char* kCanLibraryName = "SocketCAN";
inline constexpr const char* kCanLibraryInstall = "sudo modprobe can_raw (Linux 内核 CAN 支持)";

// The TCP targets of the variable's text (empty, not JSON or not an array: none).
std::vector<RuntimeTarget> parse_hardware_tcp_targets(const std::string& text);

// Blocking: a close-on-exec TCP socket connected to host:port within `timeout`, or -1 with
// the reason in `error` ("连接超时 (5s)" when the time ran out).
int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);

struct HardwareHost {
  MobileHost tools = default_mobile_host();
  std::function<std::vector<SerialPortInfo>()> list_ports = [] { return list_serial_ports(); };
  std::chrono::milliseconds connect_timeout{5000};
  double serial_lock_wait = 2.0;  // seconds
};

class HardwareProvider : public RuntimeProvider {
 public:
  explicit HardwareProvider(HardwareHost host = {});

  std::string kind() const override { return "hardware"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  HardwareHost host_;
};

class HardwareSession : public RuntimeSession {
 public:
  HardwareSession(RuntimeTarget target, RuntimeSpec spec, HardwareHost host = {});
  ~HardwareSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorvanel
