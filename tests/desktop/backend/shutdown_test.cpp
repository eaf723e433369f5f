// shutdown_backend against real child processes (the fake backend in its SIGTERM modes).
#include <gtest/gtest.h>

#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/app_state.h"
#include "tests/desktop/support/desktop_test_support.h"

extern char** environ;

namespace {

using namespace quorvanel;
using namespace quorvanel::desktop;
using namespace std::chrono;

// The fake backend in `env`'s mode, started as the host starts its backend: in a process group
// of its own, on the lasting spawn thread.
ChildProcess start_fake_backend(std::vector<std::string> env) {
  ChildOptions options;
  options.env_entries = std::move(env);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::kInherit;
  options.spawn_on_lasting_thread = true;
  return ChildProcess({qvdesk::fake_backend_path().string()}, options);
}

class ShutdownTest : public ::testing::Test {
 protected:
  // Starts the fake backend in `mode` and stores it in AppState; returns its pid.
  pid_t store_backend(const std::string& mode) {
    std::optional<ChildProcess> child = start_fake_backend(
        {"FAKE_BACKEND_MODE=" + mode, "KELVORY_PORT=" + std::to_string(qvtest::free_port())});
    pid_t pid = child->pid();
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
  std::optional<ChildProcess> child = start_fake_backend({"FAKE_BACKEND_MODE=exit_at_once"});
  ASSERT_TRUE(qvdesk::wait_for([&] { return child->exit_status().has_value(); }, seconds(5)));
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
  pid_t pid;
  {
    auto child = start_fake_backend(
        {"FAKE_BACKEND_MODE=ignore_sigterm", "KELVORY_PORT=" + std::to_string(qvtest::free_port())});
    pid = child.pid();
  }
  EXPECT_TRUE(qvdesk::wait_for([&] { return !qvdesk::pid_alive(pid); }, seconds(5)));
}

}  // namespace
