// The whole host on the headless toolkit with a backend: start, navigation, close and exit.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The searched text `"pid": ` is seven characters long, so `pos + 7` is the first digit and `stoi`
// stops at whatever follows the number: `{"pid": 412}` gives 412. A file without that key gives
// -1, which the callers' `ASSERT_GT(pid, 0)` turns into a failure.
pid_t backend_pid(const fs::path& port_file) {
  auto text = qvtest::read_file(port_file);
  auto pos = text.find("\"pid\": ");
  return pos == std::string::npos ? -1 : std::stoi(text.substr(pos + 7));
}

// Shared body of the fake and the real server test. A failed ASSERT returns from this helper only,
// so the callers do nothing after it.
void expect_close_then_exit_stops_once(const fs::path& runtime_program, bool copy_resources) {
  qvdesk::HostWorld world;
  qvdesk::make_runtime(world.resources(), std::nullopt, std::string("normal"), runtime_program);
#ifdef QV_RESOURCES_DIR
  // The runtime directory has to be complete before `HostRun` is constructed on it.
  if (copy_resources && fs::is_directory(QV_RESOURCES_DIR))
    fs::copy(QV_RESOURCES_DIR, world.resources() / "backend-dist", fs::copy_options::recursive);
#else
  (void)copy_resources;
#endif
  qvdesk::HostRun run(world.resources());
  auto& ctl = run.controller();
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        // Either a navigation or a script ends the wait, so a host that ran a script instead of
        // navigating fails at the checks below without using up the 60 seconds.
        auto w = ctl.window("main");
        return w && (!w->navigations.empty() || !w->scripts.empty());
      },
      seconds(60)))
      << world.log_text();
  auto w = *ctl.window("main");
  ASSERT_EQ(w.navigations.size(), 1u) << world.log_text();
  // `rfind` with position 0 is a prefix test. The prefix leaves the last two port digits open,
  // since the port depends on what is free.
  EXPECT_EQ(w.navigations[0].rfind("http://127.0.0.1:380", 0), 0u);
  EXPECT_TRUE(w.scripts.empty());
  // Read while the backend still runs, because the checks after the exit need the pid to ask
  // whether that process is gone.
  pid_t pid = backend_pid(world.app_data() / "backend-selected-port.json");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(qvdesk::pid_alive(pid));

  ctl.request_close("main");
  EXPECT_EQ(run.wait_exit(seconds(20)), 0);
  EXPECT_FALSE(qvdesk::pid_alive(pid));
  const std::string log = world.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] navigated to backend"), 1);
  // Window close and application exit each log their own shutdown line, yet the SIGTERM line is
  // expected once: the second shutdown must find nothing left to stop.
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] main window closing, shutting down backend"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] sending SIGTERM to backend process (pid=" +
                                              std::to_string(pid) + ")"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] backend process exited with "), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] application exiting, shutting down backend"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "SIGKILL"), 0);
}

TEST(HostWithBackend, CloseThenExitStopsTheFakeBackendOnce) {
  expect_close_then_exit_stops_once(qvdesk::fake_backend_path(), false);
}

#ifdef QV_REAL_SERVER
TEST(HostWithBackend, CloseThenExitStopsTheRealServerOnce) {
  expect_close_then_exit_stops_once(QV_REAL_SERVER, true);
}
#endif

// The signals a session ends a program with are an exit with status 0 that stops the backend
// the usual way first.
TEST(HostWithBackend, ExitSignalsStopTheBackendThenEndWithZero) {
  const std::pair<int, std::string> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  // A fresh world and host for each signal start the log counts from zero.
  for (const auto& [signo, name] : cases) {
    SCOPED_TRACE(name);
    qvdesk::HostWorld world;
    qvdesk::make_runtime(world.resources(), std::nullopt, std::string("normal"));
    qvdesk::HostRun run(world.resources());
    auto& ctl = run.controller();
    ASSERT_TRUE(qvdesk::wait_for(
        [&] { return qvdesk::count_lines_with(world.log_text(), "[INFO] navigated to backend") == 1; },
        seconds(30)))
        << world.log_text();
    pid_t pid = backend_pid(world.app_data() / "backend-selected-port.json");
    ASSERT_GT(pid, 0);
    ctl.deliver_signal(signo);
    EXPECT_EQ(run.wait_exit(seconds(20)), 0);
    EXPECT_FALSE(qvdesk::pid_alive(pid));
    const std::string log = world.log_text();
    EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] received " + name + ", exiting"), 1) << log;
    EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] application exiting, shutting down backend"), 1);
    // The backend is sent SIGTERM whichever signal the host received, so the SIGINT and SIGHUP
    // cases expect this same line.
    EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] sending SIGTERM to backend process (pid=" +
                                                std::to_string(pid) + ")"),
              1);
    EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] backend process exited with "), 1);
    EXPECT_EQ(qvdesk::count_lines_with(log, "SIGKILL"), 0);
  }
}

TEST(HostWithBackend, ExitWhileTheBackendIsStillStartingStopsIt) {
  qvdesk::HostWorld world;
  qvdesk::make_runtime(world.resources(), std::nullopt, std::string("never_ready"));
  qvdesk::HostRun run(world.resources());
  // The bound socket line shows that the backend process is up, while its mode keeps the host from
  // finishing the start.
  ASSERT_TRUE(qvdesk::wait_for(
      [&] { return qvdesk::count_lines_with(world.log_text(), "backend socket bound at") == 1; },
      seconds(10)));
  pid_t pid = backend_pid(world.app_data() / "backend-selected-port.json");
  ASSERT_GT(pid, 0);
  run.controller().request_exit(0);
  EXPECT_EQ(run.wait_exit(seconds(20)), 0);
  // Polled for up to five seconds, so the process may disappear slightly after the host's exit is
  // seen.
  EXPECT_TRUE(qvdesk::wait_for([&] { return !qvdesk::pid_alive(pid); }, seconds(5)));
  // The start-up task ends quietly: no error page for a host that is going away.
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "startup failed"), 0) << world.log_text();
}

}  // namespace
