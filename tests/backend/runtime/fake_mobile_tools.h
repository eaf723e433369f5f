// tests/backend/runtime/fake_mobile_tools.h: the fake device tools of tests/fixtures/
// fake_mobile_tools (adb, emulator, java, sdkmanager, xcrun, xcode-select, xcodebuild, plutil,
// hdc) copied into folders of a temporary tree, with the state folder they share, and the host
// the mobile runtimes are given: an injected system name and a base environment whose PATH is
// only the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/runtime/mobile_tools.h"
#include "backend/utils/child_process.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {

class MobileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(state_); }

  // Copies the named fakes into `dir` (created), executable.
  void install(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    std::filesystem::create_directories(dir);
    for (const auto& name : names)
      std::filesystem::copy_file(qvtest::fixtures_dir() / "fake_mobile_tools" / name, dir / name,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void set_state(const std::string& name, const std::string& content = "") {
    qvtest::write_file(state_ / name, content);
  }
  // The lines of a state file holding `needle`.
  std::vector<std::string> state_lines(const std::string& name, const std::string& needle = "") const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(state_ / name)) return out;
    std::istringstream in(qvtest::read_file(state_ / name));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // With every fake hung, `discover` (answering how many targets it found) finds none within the
  // 8 s the routes allow, and the `hung` fakes it started are gone.
  void expect_hung_tools_killed_in_budget(const std::function<size_t()>& discover, size_t hung) {
    set_state("hang");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(discover(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    const auto pids = state_lines("hung");
    EXPECT_EQ(pids.size(), hung);
    for (const auto& pid : pids) {
      auto stat = read_process_stat(std::stoi(pid));
      EXPECT_TRUE(!stat || stat->ended()) << pid;
    }
  }
  // PATH: only bin_ (the fakes add the system folders for their own helpers).
  MobileHost host(const std::string& os_name = "linux", const std::map<std::string, std::string>& extra = {}) {
    Environment env = {{"PATH", bin_.string()},
                       {"HOME", qvtest::home().string()},
                       {"FAKE_MOBILE_STATE", state_.string()}};
    for (const auto& [name, value] : extra) env[name] = value;
    return MobileHost{.os_name = os_name, .base_env = [env] { return env; }, .home = qvtest::home(), .run = run_tool_process};
  }

  qvtest::TempDir tmp_;
  std::filesystem::path bin_ = tmp_ / "bin";
  std::filesystem::path state_ = tmp_ / "state";
};

}  // namespace quorvanel
