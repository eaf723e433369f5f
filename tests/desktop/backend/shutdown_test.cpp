// shutdown_backend against real child processes (the fake backend in its SIGTERM modes).
#include <gtest/gtest.h>

#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/app_state.h"
#include "tests/desktop/support/desktop_test_support.h"

extern char** environ;

namespace {

using namespace quorvanel::desktop;
using namespace std::chrono;

class ShutdownTest : public ::testing::Test {
 protected:
  // Starts the fake backend in `mode` and stores it in AppState; returns its pid.
  pid_t store_backend(const std::string& mode) {
    SpawnRequest req;
    req.program = qvdesk::fake_backend_path();
    req.env = {"FAKE_BACKEND_MODE=" + mode, "KELVORY_PORT=" + std::to_string(qvtest::free_port())};
    auto child = ChildProcess::spawn(req);
    EXPECT_TRUE(child.ok());
    pid_t pid = *child->id();
    // Give the child time to install its signal disposition.
    std::this_thread::sleep_for(milliseconds(200));
    state().backend_child.with([&](BackendSlot& s) { s.child = std::move(*child); });
    return pid;
  }
  AppState& state() { return app_.handle().state<AppState>(); }

  qvdesk::HostWorld world_;
  qvdesk::TestApp app_ = qvdesk::make_test_app(world_.resources());
};

TEST_F(ShutdownTest, EmptySlotSendsNothingAndWritesNoLine) {
  shutdown_backend(app_.handle());
  // The only line is at debug level, below the file's INFO threshold.
  EXPECT_EQ(world_.log_text().find("backend"), std::string::npos) << world_.log_text();
}

TEST_F(ShutdownTest, ExitSoonAfterSigtermNeedsNoKill) {
  pid_t pid = store_backend("slow_sigterm");
  auto t0 = steady_clock::now();
  shutdown_backend(app_.handle());
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1500));
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(
                log, "[INFO] sending SIGTERM to backend process (pid=" + std::to_string(pid) + ")"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] backend process exited with exit status: 0"), 1)
      << log;
  EXPECT_EQ(log.find("SIGKILL"), std::string::npos);
  EXPECT_FALSE(qvdesk::pid_alive(pid));
}

TEST_F(ShutdownTest, IgnoredSigtermIsFollowedByKillAfterFiftyChecks) {
  pid_t pid = store_backend("ignore_sigterm");
  auto t0 = steady_clock::now();
  shutdown_backend(app_.handle());
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(5000));
  EXPECT_LT(took, milliseconds(7500));
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(
                log, "[WARN] backend process did not exit after SIGTERM, sending SIGKILL"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(
                log, "[INFO] sent kill signal to backend process (pid=" + std::to_string(pid) + ")"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(
                log, "[INFO] backend process exited after kill with signal: 9 (SIGKILL)"),
            1)
      << log;
  EXPECT_FALSE(qvdesk::pid_alive(pid));
}

TEST_F(ShutdownTest, SecondShutdownFindsTheSlotEmpty) {
  store_backend("normal");
  shutdown_backend(app_.handle());
  shutdown_backend(app_.handle());
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(), "sending SIGTERM"), 1);
}

TEST_F(ShutdownTest, ExitAlreadyCollectedSkipsTheSignal) {
  SpawnRequest req;
  req.program = qvdesk::fake_backend_path();
  req.env = {"FAKE_BACKEND_MODE=exit_at_once"};
  auto child = ChildProcess::spawn(req);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        auto st = child->try_wait();
        return st && st->has_value();
      },
      seconds(5)));
  state().backend_child.with([&](BackendSlot& s) { s.child = std::move(*child); });
  shutdown_backend(app_.handle());
  const std::string log = world_.log_text();
  EXPECT_EQ(log.find("sending SIGTERM"), std::string::npos);
  EXPECT_EQ(qvdesk::count_lines_with(log, "backend process exited after kill with exit status: 3"),
            1)
      << log;
}

TEST_F(ShutdownTest, BrokenSlotLeavesTheChildAlone) {
  pid_t pid = store_backend("normal");
  state().backend_child.break_for_testing();
  shutdown_backend(app_.handle());
  EXPECT_EQ(qvdesk::count_lines_with(world_.log_text(),
                                     "[ERROR] failed to lock backend child state during shutdown"),
            1);
  EXPECT_TRUE(qvdesk::pid_alive(pid));
  ::kill(pid, SIGKILL);
}

TEST(ChildProcessTest, DroppingAnUnreapedHandleKillsTheProcess) {
  SpawnRequest req;
  req.program = qvdesk::fake_backend_path();
  req.env = {"FAKE_BACKEND_MODE=ignore_sigterm",
             "KELVORY_PORT=" + std::to_string(qvtest::free_port())};
  pid_t pid;
  {
    auto child = ChildProcess::spawn(req);
    ASSERT_TRUE(child.ok());
    pid = *child->id();
  }
  EXPECT_TRUE(qvdesk::wait_for([&] { return !qvdesk::pid_alive(pid); }, seconds(5)));
}

TEST(ChildProcessTest, ExitStatusTexts) {
  EXPECT_EQ(ExitStatus{0}.text(), "exit status: 0");
  EXPECT_EQ(ExitStatus{3 << 8}.text(), "exit status: 3");
  EXPECT_EQ(ExitStatus{SIGTERM}.text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(ExitStatus{SIGKILL}.text(), "signal: 9 (SIGKILL)");
}

}  // namespace
