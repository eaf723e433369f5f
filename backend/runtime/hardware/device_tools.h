// backend/runtime/hardware/device_tools.h: what the one-shot device operations (the
// connectivity probe, app install and launch) share: the host they run on, and the command
// runner whose outcome is a pair of success and text.
//
// Threads: run_device_command on the event loop (the child runs on the worker pool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/runtime/hardware/serial_port.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

struct DeviceToolsHost {
  MobileHost tools = default_mobile_host();
  // The embedded board provider whose discovery the probe runs (default: the registered one).
  std::function<std::shared_ptr<RuntimeProvider>()> embedded_provider;
  std::function<std::vector<SerialPortInfo>()> list_ports = [] { return list_serial_ports(); };
  // Tests shorten these.
  std::chrono::milliseconds probe_limit{20000};
  std::chrono::milliseconds probe_command_timeout{10000};
  std::chrono::milliseconds tcp_connect_timeout{5000};
  std::chrono::milliseconds tcp_answer_wait{2000};
  double serial_lock_wait = 0.5;  // seconds a probe or install waits for a port in use
  // Install time-outs (120 s, 180 s for ESP32 flashing) and launch time-out (60 s).
  std::chrono::milliseconds install_timeout{120000};
  std::chrono::milliseconds esp_flash_timeout{180000};
  std::chrono::milliseconds launch_timeout{60000};
};

struct DeviceCommandResult {
  bool ok = false;
  std::string text;
};

// Runs argv without a shell in the service's environment: exit 0 gives the trimmed output;
// another status the trimmed error output (the output when that is empty); a time-out
// "{timeout_text}" with the child's group killed; a program that is not on the search path
// "命令未找到: {argv0}".
http::Task<DeviceCommandResult> run_device_command(const DeviceToolsHost& host, std::vector<std::string> argv,
                                                   std::chrono::milliseconds timeout, std::string timeout_text);

}  // namespace quorvanel
