// backend/runtime/kinds/embedded/embedded_board.h: the runtime provider of kind "embedded-board"
// (microcontroller boards behind a pyOCD, J-Link or OpenOCD probe, or ESP32 chips on a USB
// serial port) and its session, which flashes a firmware image and then keeps a GDB server
// and the board serial monitor running until it is stopped.
//
// Discovery lists pyOCD probes, J-Link probes and ESP32 serial ports (identified by the USB
// vendor id, product id and serial number of the port), and an OpenOCD placeholder when
// nothing else was found. `esptool chip_id` resets the chip it asks, so it runs once per newly
// seen port (a port seen again with the same VID, PID and serial number reuses the answer)
// and never on a port that a session has leased or whose serial port lock is held: those are
// reported busy. Every tool runs as a child in its own process group under a time-out and is
// killed when it hangs.
//
// A session takes the device lease, flashes (esptool under the port's serial port lock, to the
// port of its "esp32:<port>" id, with the ESP-IDF flash_args file or an explicit
// `flash_offset`, never an application image at 0x0 by default; openocd with its interface and
// target configuration and the image path quoted for Tcl), starts a GDB server bound to the
// local host only, and the serial monitor. Firmware and image paths are the canonical absolute
// paths of existing regular files. Its logs are 5,000-line rings.
//
// Threads: the coroutines run on the event loop; tools run on the worker pool or a thread of
// their own, and their lines reach the loop through LoopLineQueue.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/hardware/serial_port.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

// One dependency row of a chip family.
struct ChipFamilyDep {
  std::string id;
  std::string label;
  bool required = false;
  std::string install_mode;
  std::string difficulty;
  std::string install_hint;
};

// The rows of each chip family ("esp32", "stm32", "rp2040", "nrf52"), in table order.
const std::map<std::string, std::vector<ChipFamilyDep>>& chip_family_deps();

struct ProbeListing {
  std::string unique_id;
  std::string probe_name;
  std::string target_name;  // "n/a" when none
  int index = 0;
};

// pyOCD's JSON listing; nullopt when the document cannot be read.
std::optional<std::vector<ProbeListing>> parse_pyocd_json(const std::string& text);
// pyOCD's text listing.
std::vector<ProbeListing> parse_pyocd_list(const std::string& text);
// J-Link's ShowEmuList answer.
std::vector<ProbeListing> parse_jlink_list(const std::string& text);
// "ESP32-S3" -> "esp32s3"; anything not starting with esp32 (and empty) -> "esp32".
std::string normalize_esp_chip(const std::string& value);
// Where a detected tool came from: "homebrew", "user" (under `home`) or "system".
std::string tool_path_source(const std::string& path, const std::string& home);

// The words of one line by POSIX shell quoting rules; nullopt for an unterminated quote.
std::optional<std::vector<std::string>> split_shell_words(const std::string& line);
// The esptool arguments of an ESP-IDF flash_args file: option lines as they are, then offset
// and canonical image path pairs (relative paths under `build_dir`, else the file's folder);
// nullopt when the file or one of its images is unusable.
std::optional<std::vector<std::string>> parse_espidf_flash_args(const std::string& path,
                                                                const std::optional<std::string>& build_dir);
// The text of an OpenOCD (Tcl) command word in double quotes: \ " $ [ ] escaped.
std::string tcl_quoted(const std::string& text);

// Blocking: runs a board tool once in the environment of the toolchain records, its own
// process group killed at the time-out (after `kill_grace`); `input` is written to its
// standard input. Never throws: a child that did not start has `started` false and the
// system's error text in `err`.
ToolOutput run_board_tool(const MobileHost& host, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_ids, std::chrono::milliseconds timeout,
                          const std::optional<std::string>& input, std::chrono::milliseconds kill_grace);

struct EmbeddedBoardTimings {
  std::chrono::milliseconds list_timeout{10000};     // pyOCD and J-Link listings
  std::chrono::milliseconds chip_id_timeout{15000};  // esptool chip_id
  std::chrono::milliseconds kill_grace{5000};
  std::chrono::milliseconds flash_timeout{120000};
  std::chrono::milliseconds gdb_settle{500};
  double probe_lock_wait = 0.2;   // seconds, discovery probes
  double flash_lock_wait = 10.0;  // seconds, esptool flashing
  int monitor_attempts = 20;
};

struct EmbeddedBoardHost {
  MobileHost tools = default_mobile_host();
  // The serial ports of the machine (called on a worker thread).
  std::function<std::vector<SerialPortInfo>()> list_ports = [] { return list_serial_ports(); };
  EmbeddedBoardTimings timings;
};

class EmbeddedBoardProvider : public RuntimeProvider {
 public:
  explicit EmbeddedBoardProvider(EmbeddedBoardHost host = {});
  ~EmbeddedBoardProvider() override;

  std::string kind() const override { return "embedded-board"; }
  // Options: `chip_family`.
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  // Options: `chip_family` (unknown or none: the stm32 rows), `chip_model` (ignored).
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

  // The ESP32 sweep alone (also used by the connectivity probe through discovery).
  http::Task<std::vector<RuntimeTarget>> sweep_esp32_ports();

  struct ChipIdCache;

 private:
  http::Task<std::optional<RuntimeTarget>> probe_esp32_port(SerialPortInfo port);

  EmbeddedBoardHost host_;
  std::shared_ptr<ChipIdCache> chip_ids_;
};

// Fills the ESP defaults (programmer, serial_port, chip) into the RuntimeSpec's build settings.
void apply_esp_session_defaults(const RuntimeTarget& target, RuntimeSpec& spec);

class EmbeddedBoardSession : public RuntimeSession {
 public:
  EmbeddedBoardSession(RuntimeTarget target, RuntimeSpec spec, RuntimeEventCallback on_event, EmbeddedBoardHost host = {});
  ~EmbeddedBoardSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  // `service` "flash", "serial" or "gdb"; any other: flash, GDB and serial lines joined.
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  struct Core;

 private:
  http::Task<bool> flash_firmware(const std::string& firmware);
  http::Task<bool> run_flash_argv(std::vector<std::string> argv, std::optional<std::string> input);
  http::Task<bool> start_gdb_server(int port);

  std::shared_ptr<Core> core_;
};

}  // namespace quorvanel
