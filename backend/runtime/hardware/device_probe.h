// backend/runtime/hardware/device_probe.h: the connectivity probe: can the system reach this
// device now? Asked by hand for Android, iOS, HarmonyOS, embedded boards, generic hardware
// (serial or TCP) and FPGA boards; answers reachability, the time the check took and, on
// failure, an error and a suggestion. Nothing is cached and nothing raises.
//
// Every kind runs under the probe's 20 s limit (the embedded probe bounds its discovery by
// it); each command has its own time-out (10 s) that kills the tool's group. A serial probe
// opens the port through SerialPort's checks and under the port's serial port lock, waiting
// briefly; a port in use is reported busy rather than disturbed.
//
// Threads: the event loop (commands, serial exchanges and connections on the worker pool).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/hardware/device_tools.h"

namespace quorvanel::connectivity {

struct ProbeResult {
  bool reachable = false;
  std::optional<double> latency_ms;
  std::optional<std::string> error;
  std::optional<std::string> suggestion;
  std::optional<std::vector<std::string>> logs;

  nlohmann::ordered_json to_json() const;
};

// Options: `chip_family` (embedded-board).
http::Task<ProbeResult> probe(std::string provider_kind, std::optional<std::string> target_id,
                              std::optional<std::string> address, nlohmann::json options = nlohmann::json::object(),
                              DeviceToolsHost host = {});

http::Task<ProbeResult> probe_android(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                      std::optional<std::string> address);
http::Task<ProbeResult> probe_ios(const DeviceToolsHost& host, std::optional<std::string> target_id);
http::Task<ProbeResult> probe_harmony(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                      std::optional<std::string> address);
http::Task<ProbeResult> probe_embedded_board(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                             std::optional<std::string> address, std::optional<std::string> chip_family);
http::Task<ProbeResult> probe_hardware(const DeviceToolsHost& host, std::optional<std::string> target_id,
                                       std::optional<std::string> address);
http::Task<ProbeResult> probe_fpga_board(const DeviceToolsHost& host);

}  // namespace quorvanel::connectivity
