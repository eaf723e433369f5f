// The restart watcher on the headless toolkit (no backend starts: the resource folder is empty).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "desktop/src/main/host.h"
#include "tests/desktop/support/desktop_test_support.h"
#include "tests/desktop/support/update_fixture.h"

namespace {

using namespace quorvanel;
using namespace std::chrono;
namespace fs = std::filesystem;

class RestartWatcherTest : public ::testing::Test {
 protected:
  desktop::HostOptions options() const {
    desktop::HostOptions o;
    o.update = {signer_.public_key_hex(), "linux_x86_64"};
    return o;
  }
  void stage_valid(const std::string& version) {
    auto archive = qvdesk::runtime_archive(version + "\n", qvdesk::fake_backend_path()).gzip();
    qvdesk::write_staged_update(world_.app_data(), qvdesk::make_update(version, archive, "linux_x86_64"), signer_);
  }
  fs::path marker() const { return world_.app_data() / "restart-requested"; }
  void request_restart() { qvtest::write_file(marker(), ""); }
  std::string state_text() const { return qvtest::read_file(world_.app_data() / "update-state.json"); }

  qvdesk::HostWorld world_;
  qvdesk::TestSigner signer_;
};

TEST_F(RestartWatcherTest, ValidUpdateIsInstalledAndTheProgramRestarts) {
  qvdesk::HostRun run(world_.resources(), {}, options());
  ASSERT_TRUE(qvdesk::wait_for([&] { return run.controller().window("main").has_value(); }, seconds(5)));
  stage_valid("1.1.0");
  request_restart();
  auto code = run.wait_exit(seconds(10));
  ASSERT_EQ(code, 0) << world_.log_text();
  EXPECT_TRUE(run.controller().restart_requested());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(state_text(), "{\n  \"status\": \"verifying\",\n  \"pending_version\": \"1.1.0\"\n}");
  EXPECT_TRUE(fs::exists(world_.app_data() / "runtimes" / "v1.1.0" / "backend-dist" / "server"));
  const std::string log = world_.log_text();
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] restart-requested marker detected"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] update applied, restarting app"), 1);
  // A restart is not an exit: the exit handler does not run, the restart path stopped the backend.
  EXPECT_EQ(qvdesk::count_lines_with(log, "application exiting"), 0);
}

TEST_F(RestartWatcherTest, MarkerStaysWhileTheLockIsHeldAndIsHandledAfterwards) {
  stage_valid("1.1.0");
  fs::create_directories(world_.app_data());
  int held = ::open((world_.app_data() / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  request_restart();
  qvdesk::HostRun run(world_.resources(), {}, options());
  // Two checks pass (2 s apart) while the lock is held.
  ASSERT_TRUE(qvdesk::wait_for(
      [&] { return qvdesk::count_lines_with(world_.log_text(), "restart-requested marker detected") >= 2; },
      seconds(10)));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(state_text(), "{\n  \"status\": \"ready\",\n  \"pending_version\": \"1.1.0\"\n}");
  ::close(held);
  EXPECT_EQ(run.wait_exit(seconds(10)), 0);
  EXPECT_TRUE(run.controller().restart_requested());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RestartWatcherTest, FailedAttemptsRemoveTheMarkerAndTheHostKeepsRunning) {
  qvdesk::HostRun run(world_.resources(), {}, options());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string warning;
    std::optional<std::string> state_after;
  };
  const Case cases[] = {
      {"no record", [&] { fs::remove(world_.app_data() / "update-state.json"); },
       "[WARN] apply_pending_update failed: read update-state.json: No such file or directory (os error 2)",
       std::nullopt},
      {"status applied",
       [&] {
         qvtest::write_file(world_.app_data() / "update-state.json",
                            R"({"status": "applied", "pending_version": "1.0.0"})");
       },
       "[WARN] apply_pending_update failed: update not in ready state (current: Applied)",
       std::string(R"({"status": "applied", "pending_version": "1.0.0"})")},
      {"signature does not verify",
       [&] {
         auto archive = qvdesk::runtime_archive("1.2.0\n", qvdesk::fake_backend_path()).gzip();
         auto u = qvdesk::make_update("1.2.0", archive, "linux_x86_64");
         qvdesk::TestSigner stranger;
         u.signature = stranger.sign(u.manifest.dump(2));
         qvdesk::write_staged_update(world_.app_data(), u, signer_);
       },
       "[WARN] apply_pending_update failed: signature verification failed: update signature verification failed",
       std::string("{\n  \"status\": \"verify_failed\",\n  \"pending_version\": \"1.2.0\"\n}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    request_restart();
    ASSERT_TRUE(qvdesk::wait_for([&] { return !fs::exists(marker()); }, seconds(6)));
    ASSERT_TRUE(qvdesk::wait_for(
        [&] { return qvdesk::count_lines_with(world_.log_text(), c.warning) == 1; }, seconds(2)))
        << world_.log_text();
    if (c.state_after) {
      EXPECT_EQ(state_text(), *c.state_after);
    }
  }
  EXPECT_FALSE(run.controller().restart_requested());
  EXPECT_FALSE(run.controller().loop_ended());
}

}  // namespace
