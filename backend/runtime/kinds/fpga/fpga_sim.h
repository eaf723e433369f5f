// backend/runtime/kinds/fpga/fpga_sim.h: the runtime of kind "fpga-sim": a project's hardware
// description simulated on the host with a testbench, by Verilator or Icarus Verilog.
//
// The provider offers one target per simulator on the search path and reports which are
// there. A session compiles the testbench (its artifact path, the canonical absolute path of
// an existing regular file) in a fresh work folder "fpga_sim_{target}_*" of the temporary
// folder, runs the result under its time limit and derives the result from the output:
//   - a line holding a fail or error marker ("error", "fail", "fatal" in any case; counts of
//     zero such as "0 errors" or "failures: 0" are no marker) makes the result "fail", and
//     nothing later turns it back, neither "$finish" nor a pass marker;
//   - otherwise the pass marker "all tests passed" makes it "pass";
//   - otherwise the last step's exit status decides: 0 "pass", anything else "fail".
// A compile that fails, runs past its limit (killed with its process group: "timeout"), or
// leaves no program to run ends the session with "fail" (never with a pass it has not run).
// Without a top module Verilator is told to name its program Vtop; Icarus Verilog ignores the
// top module. The work folders of all but the newest few sessions are removed.
//
// Threads: the coroutines on the event loop; each session's collector is a thread of its own
// that reads the current step's output and moves from the compile to the run step; the
// session's fields are under one lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/hardware/line_ring.h"
#include "backend/runtime/kinds/sim_support.h"
#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class ChildProcess;

// The run step's limit when a session names none, and the bounds of one it names.
inline constexpr double FPGA_SIM_DEFAULT_TIMEOUT = 300.0;
inline constexpr double FPGA_SIM_MAX_TIMEOUT = 86400.0;
// How many work folders stay in the temporary folder.
inline constexpr size_t FPGA_SIM_KEPT_WORK_FOLDERS = 5;

struct FpgaSimTimings {
  // The compile step's limit; past it the step's process group is killed.
  std::chrono::milliseconds compile_timeout{600000};
  // How long stop waits for a terminated step before it kills it.
  std::chrono::milliseconds stop_grace{10000};
  // Between SIGTERM and SIGKILL when a step runs past its limit.
  std::chrono::milliseconds kill_grace{2000};
};

struct FpgaSimulator {
  std::string id;       // "verilator", "iverilog"
  std::string program;  // the program looked up on the search path
  std::string label;
  // What makes the program print its version: Icarus Verilog knows no "--version" (it
  // answers "invalid option") but prints its version first for "-V".
  std::string version_flag;
};

// Verilator, then Icarus Verilog.
const std::vector<FpgaSimulator>& fpga_simulators();

// The result a log line gives: "fail" for a fail or error marker, "pass" for the pass marker,
// nullopt for neither (see above).
std::optional<std::string> fpga_sim_line_verdict(const std::string& line);

class FpgaSimProvider : public RuntimeProvider {
 public:
  explicit FpgaSimProvider(MobileHost host = default_mobile_host(), FpgaSimTimings timings = {});

  std::string kind() const override { return "fpga-sim"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  MobileHost host_;
  FpgaSimTimings timings_;
};

class FpgaSimSession : public RuntimeSession {
 public:
  FpgaSimSession(std::string target_id, std::string simulator, RuntimeSpec spec, RuntimeEventCallback on_event,
                 MobileHost host = default_mobile_host(), FpgaSimTimings timings = {});
  // Kills a step still running and waits for the collector.
  ~FpgaSimSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  // {"waveform": path or null, "result": "pass", "fail", "timeout" or null}.
  nlohmann::json get_artifacts() const;
  std::optional<std::string> result() const;
  // The pid of the current step's process (the last one once it has ended).
  std::optional<int> process_pid() const;
  std::optional<std::filesystem::path> work_dir() const;

 private:
  struct Step {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
  };
  void collect(std::shared_ptr<ChildProcess> compile, std::optional<Step> run);
  // Reads the step to its end; its exit code, or nullopt when it ran past its limit.
  std::optional<int> follow(ChildProcess& child);
  void add_line(ChildStream stream, std::string line);
  std::shared_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const;
  void finish_locked(int exit_code);

  std::string target_id_;
  std::string simulator_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  MobileHost host_;
  FpgaSimTimings timings_;

  mutable std::mutex mutex_;
  LineRing log_;
  std::shared_ptr<ChildProcess> process_;
  std::optional<int> pid_;
  std::optional<std::string> result_;
  bool fail_seen_ = false;
  bool pass_seen_ = false;
  bool stopping_ = false;
  bool collector_done_ = true;
  std::optional<double> started_at_;
  std::optional<std::filesystem::path> work_dir_;
  std::optional<std::filesystem::path> waveform_;
  std::thread collector_;
};

}  // namespace quorvanel
