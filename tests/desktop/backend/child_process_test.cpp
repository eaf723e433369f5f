// ChildProcess against real children: who the child's parent is for the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "backend/utils/child_process.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel;
using namespace std::chrono;

#ifdef QV_REAL_SERVER
// The backend asks for SIGTERM when the thread that created it ends. The host starts it from a
// short-lived task thread, which must not count: the server is still serving after that thread
// ended, and stops only when told to.
TEST(ChildProcessParent, ABackendStartedFromAThreadThatEndsKeepsRunning) {
  qvtest::TempDir tmp;
  const int port = qvtest::free_port();
  ChildOptions options;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::kInherit;
  options.spawn_on_lasting_thread = true;  // as the host starts it
  options.env_entries = {"HOME=" + tmp.path().string(),
                         "KELVORY_DESKTOP_HOST=1",
                         "KELVORY_DESKTOP_HOST_PID=" + std::to_string(::getpid()),
                         "KELVORY_APP_DATA=" + (tmp / "data").string(),
                         "KELVORY_DESKTOP_LOG_DIR=" + (tmp / "logs").string(),
                         "KELVORY_PORT=" + std::to_string(port),
                         "LOG_LEVEL=WARNING",
                         "PATH=/usr/bin:/bin"};
  const std::string healthz = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  std::optional<ChildProcess> child;
  // The thread lives until the server answers (it has asked for the signal by then), as the
  // host's start-up task lives through the readiness wait.
  std::thread([&] {
    child.emplace(std::vector<std::string>{QV_REAL_SERVER}, options);
    EXPECT_TRUE(qvdesk::wait_for([&] { return qvdesk::http_get(healthz).status == 200; }, seconds(30)));
  }).join();
  ASSERT_TRUE(child);
  // The server keeps answering: no stop signal came at the end of the thread.
  EXPECT_FALSE(qvdesk::wait_for([&] { return qvdesk::http_get(healthz).status != 200; }, seconds(1)));
  auto running = child->exit_status();
  EXPECT_FALSE(running) << running->text();

  child->signal_group(SIGTERM);
  std::optional<ExitStatus> status;
  EXPECT_TRUE(qvdesk::wait_for(
      [&] {
        status = child->exit_status();
        return status.has_value();
      },
      seconds(10)));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}
#endif

}  // namespace
