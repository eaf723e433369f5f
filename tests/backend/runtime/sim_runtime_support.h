// tests/backend/runtime/sim_runtime_support.h: what the tests of the simulation, QEMU and FPGA
// board runtimes share: a host whose search path is the test's own folder followed (when
// asked) by the system folders with the real tools, waiting for a session's state, and
// whether a process still runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"
#include "backend/utils/child_process.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {

class SimRuntimeTest : public ::testing::Test {
 protected:
  // PATH: bin_ first, then the system folders when `system_tools`.
  MobileHost host(bool system_tools = true) const {
    std::string path = bin_.string();
    if (system_tools) path += ":/usr/local/bin:/usr/bin:/bin";
    Environment env = {{"PATH", path}, {"HOME", qvtest::home().string()}, {"SIM_STATE", state_.string()}};
    return MobileHost{.os_name = "linux", .base_env = [env] { return env; }, .home = qvtest::home(), .run = run_tool_process};
  }
  // Polls `status()` until the state is no longer `from` or `limit` passed; the last state.
  static SessionState wait_left(RuntimeSession& session, SessionState from,
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SessionState now = from;
    while (std::chrono::steady_clock::now() < deadline) {
      now = http::block_on(session.status()).state;
      if (now != from) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return now;
  }
  static bool process_alive(int pid) {
    auto stat = read_process_stat(pid);
    return stat && !stat->ended();
  }
  // Waits a moment for the process to go (its reaping may lag its kill).
  static bool gone_soon(int pid) {
    for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !process_alive(pid);
  }

  qvtest::TempDir tmp_;
  std::filesystem::path bin_ = tmp_ / "bin";
  std::filesystem::path state_ = tmp_ / "state";
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(state_);
  }
};

}  // namespace quorvanel
