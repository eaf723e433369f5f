// backend/runtime/kinds/fpga/fpga_board.h: the runtime of kind "fpga-board": FPGA boards on
// JTAG, programmed with openFPGALoader or Vivado in batch mode.
//
// The provider finds boards with `openFPGALoader --detect` or, when that finds none, with
// Vivado's hardware manager, and reports the programming tools, the serial permission and the
// serial-port library. A session takes the board's device lease, loads the bitstream (the
// canonical absolute path of an existing regular file, of letters, digits, "_", ".", "/", "-",
// blanks, ":" and "@" only: no line break reaches the Vivado script), optionally watches the
// board's serial console and optionally runs a verification script, and stays "running" with
// the lease held until stop.
//
// The serial console is the board serial monitor in its FPGA form: one attempt, no serial port
// lock, lines only stored. A port that is not open 0.2 s after the start degrades the session
// ("串口 {port} 打开失败").
//
// Threads: the coroutines and the logs on the event loop; every child runs on the worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class BoardSerialMonitor;

struct FpgaBoardTimings {
  std::chrono::milliseconds detect_timeout{10000};
  std::chrono::milliseconds vivado_detect_timeout{30000};
  std::chrono::milliseconds program_timeout{120000};
  std::chrono::milliseconds verify_timeout{30000};
  // Between SIGTERM and SIGKILL when a child runs past its limit.
  std::chrono::milliseconds kill_grace{5000};
};

// "ice40up" -> "Ice40Up": the first letter of every run of letters upper case, the others
// lower case.
std::string fpga_title_case(const std::string& text);
// The targets of `openFPGALoader --detect` output.
std::vector<RuntimeTarget> parse_fpga_detect_output(const std::string& text);
// The Vivado hardware targets named by "TARGET:" lines.
std::vector<RuntimeTarget> parse_vivado_targets(const std::string& text);
// The path and board name rules.
bool fpga_safe_path(const std::string& path);
bool fpga_safe_board(const std::string& board);

class FpgaBoardProvider : public RuntimeProvider {
 public:
  explicit FpgaBoardProvider(MobileHost host = default_mobile_host(), FpgaBoardTimings timings = {});

  std::string kind() const override { return "fpga-board"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  MobileHost host_;
  FpgaBoardTimings timings_;
};

class FpgaBoardSession : public RuntimeSession {
 public:
  FpgaBoardSession(RuntimeTarget target, RuntimeSpec spec, RuntimeEventCallback on_event,
                   MobileHost host = default_mobile_host(), FpgaBoardTimings timings = {});
  ~FpgaBoardSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  // "serial": the serial lines; "programmer": the program log; else both, program log first.
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  // What logs("serial") and status() read, without a coroutine.
  std::vector<std::string> serial_lines_now() const { return serial_lines(0); }
  bool serial_running() const;

 private:
  // Programs the board; false when programming failed. Throws for a refused path or board.
  http::Task<bool> program_bitstream();
  http::Task<bool> run_verify_script(std::string script);
  std::vector<std::string> serial_lines(int tail) const;

  RuntimeTarget target_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  MobileHost host_;
  FpgaBoardTimings timings_;
  SessionLease lease_;
  LineRing program_log_;
  LineRing serial_notes_;
  std::unique_ptr<BoardSerialMonitor> console_;
  std::optional<double> started_at_;
};

}  // namespace quorvanel
