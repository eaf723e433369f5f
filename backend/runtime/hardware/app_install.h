// backend/runtime/hardware/app_install.h: one-shot install of a built artifact on a target and
// launch of an installed app, whatever the kind: an APK (android), a .app (ios), a HAP
// (harmony), firmware (embedded-board) or a bitstream (fpga-board). The vendor tool runs once,
// without a shell, under a time-out; nothing raises: every problem is a failed result with a
// message.
//
// An artifact path must pass the character rule and be the canonical absolute path of an
// existing regular file (a folder for an iOS .app). Embedded flashing takes the board's device
// lease and, for ESP32, the port's serial port lock (waiting briefly, then reporting the port
// busy); esptool gets the port of the "esp32:<port>" target and an explicit `flash_offset` (an
// application image is never written over the bootloader at 0x0 by default); pyOCD gets the
// probe's unique id; OpenOCD its interface and target configuration with the path quoted for
// Tcl.
//
// Threads: the event loop (the tools on the worker pool).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/runtime/hardware/device_tools.h"

namespace quorvanel {

struct InstallAppResult {
  bool success = false;
  std::string artifact_used;
  std::string package_id;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct LaunchAppResult {
  bool success = false;
  std::string message;
  std::optional<int> pid;
  nlohmann::ordered_json to_json() const;
};

// Options: `is_simulator` (ios, default true), `chip_family` (embedded-board, default
// "stm32"), `board` (fpga-board); for embedded boards also `flash_offset`, `chip`,
// `openocd_interface`, `openocd_target`, `project_id`.
http::Task<InstallAppResult> install_app(std::string provider_kind, std::string target_id, std::string artifact_path,
                                         nlohmann::json options = nlohmann::json::object(), DeviceToolsHost host = {});
// Options: `is_simulator` (ios, default true), `ability_name` (harmony, default "MainAbility").
http::Task<LaunchAppResult> launch_app(std::string provider_kind, std::string target_id, std::string package_id,
                                       nlohmann::json options = nlohmann::json::object(), DeviceToolsHost host = {});
// adb shell am force-stop; the outcome is ignored (a package that fails the rule: nothing).
http::Task<void> android_stop_app(std::string target_id, std::string package_id, DeviceToolsHost host = {});

// The input rules, checked before any command runs.
bool valid_artifact_text(const std::string& path);
bool valid_package_text(const std::string& package);

}  // namespace quorvanel
