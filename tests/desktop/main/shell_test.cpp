// The host shell on the headless toolkit: single-instance lock, the main window, exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/src/main/app_state.h"
#include "desktop/src/main/host.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel;
using namespace std::chrono;
namespace fs = std::filesystem;

// True when another open of `path` can take the lock (nobody holds it).
bool lock_is_free(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find("] [") + 2));
  return out;
}

TEST(HostShell, StartCreatesTheMainWindowOnTheLoadingPageAndHoldsTheLock) {
  qvdesk::HostWorld world;
  qvdesk::HostRun run(world.resources());
  auto& ctl = run.controller();
  // No runtime exists: the start ends on the error page.
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        auto w = ctl.window("main");
        return w && !w->scripts.empty();
      },
      seconds(10)));
  auto w = *ctl.window("main");
  EXPECT_EQ(ctl.windows().size(), 1u);
  EXPECT_EQ(w.title, "Quorvanel");
  EXPECT_EQ(w.inner_size.width, 1440);
  EXPECT_EQ(w.inner_size.height, 960);
  EXPECT_EQ(w.min_inner_size.width, 1100);
  EXPECT_EQ(w.min_inner_size.height, 720);
  EXPECT_EQ(w.initial_url, "quorvanel://localhost/loading.html");
  EXPECT_NE(w.scripts[0].find("no runtime candidates found"), std::string::npos);
  EXPECT_FALSE(lock_is_free(world.app_data() / "quorvanel-desktop.lock"));

  ctl.request_exit(0);
  EXPECT_EQ(run.wait_exit(seconds(10)), 0);
  auto lines = lines_of(world.log_text());
  ASSERT_GE(lines.size(), 6u) << world.log_text();
  EXPECT_EQ(lines[0], "[INFO] setup started");
  EXPECT_EQ(lines[1], "[INFO] single instance lock acquired: " +
                          (world.app_data() / "quorvanel-desktop.lock").string());
  EXPECT_EQ(lines[2], "[INFO] main window created with loading page");
  EXPECT_EQ(lines[3], "[INFO] waiting for backend readiness");
  EXPECT_EQ(lines[4].rfind("[ERROR] startup failed: no runtime candidates found.", 0), 0u);
  EXPECT_EQ(lines.back(), "[INFO] application exiting, shutting down backend");
}

TEST(HostShell, SecondCopyExitsWithZeroAndNoWindow) {
  qvdesk::HostWorld world;
  fs::create_directories(world.app_data());
  int held = ::open((world.app_data() / "quorvanel-desktop.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  qvdesk::make_runtime(world.resources());

  qvdesk::HostRun run(world.resources());
  EXPECT_EQ(run.wait_exit(seconds(10)), 0);
  EXPECT_TRUE(run.controller().windows().empty());
  EXPECT_EQ(lines_of(world.log_text()),
            (std::vector<std::string>{
                "[INFO] setup started",
                "[WARN] another Quorvanel instance is already running; exiting duplicate launch",
                "[INFO] application exiting, shutting down backend"}));
  // The running copy keeps its lock.
  EXPECT_FALSE(lock_is_free(world.app_data() / "quorvanel-desktop.lock"));
  ::close(held);
}

TEST(HostShell, LockLeftByACrashedCopyDoesNotBlock) {
  qvdesk::HostWorld world;
  fs::create_directories(world.app_data());
  const fs::path lock = world.app_data() / "quorvanel-desktop.lock";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(lock));

  qvdesk::HostRun run(world.resources());
  ASSERT_TRUE(qvdesk::wait_for([&] { return run.controller().window("main").has_value(); },
                               seconds(10)));
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "[INFO] single instance lock acquired: "), 1);
}

TEST(HostShell, WithoutHomeTheLockAndLogGoToTheTemporaryFolder) {
  qvdesk::HostWorld world;
  qvtest::EnvGuard home("HOME", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt);
  toolkit::HeadlessOptions options;
  options.user_db_home = [] { return std::optional<fs::path>(); };
  qvdesk::HostRun run(world.resources(), options);
  auto& ctl = run.controller();
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        auto w = ctl.window("main");
        return w && !w->scripts.empty();
      },
      seconds(10)));
  const std::string script = ctl.window("main")->scripts[0];
  EXPECT_NE(script.find("failed to resolve app data dir: unknown path"), std::string::npos);
  EXPECT_NE(script.find("<code style=\"color:#888\">unknown</code>"), std::string::npos);
  const std::string log = qvtest::read_file(world.tmpdir() / "desktop-host.log");
  EXPECT_EQ(qvdesk::count_lines_with(log, "[INFO] single instance lock acquired: " +
                                              (world.tmpdir() / "Quorvanel" /
                                               "quorvanel-desktop.lock")
                                                  .string()),
            1)
      << log;
  EXPECT_FALSE(fs::exists(world.app_data()));
}

TEST(HostShell, AppDataDirWithoutHome) {
  qvdesk::HostWorld world;
  qvtest::EnvGuard home("HOME", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt);
  toolkit::HeadlessOptions options;
  options.user_db_home = [] { return std::optional<fs::path>(); };
  auto app = qvdesk::make_test_app(world.resources(), options);
  auto dir = desktop::app_data_dir(app.handle());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "failed to resolve app data dir: unknown path");
}

TEST(HostShell, LockFolderThatCannotBeCreatedOnlyCostsTheGuarantee) {
  qvdesk::HostWorld world;
  fs::create_directories(world.app_data().parent_path());
  qvtest::write_file(world.app_data(), "a file where the folder should be");
  qvdesk::HostRun run(world.resources());
  ASSERT_TRUE(qvdesk::wait_for([&] { return run.controller().window("main").has_value(); },
                               seconds(10)));
  run.controller().request_exit(0);
  EXPECT_EQ(run.wait_exit(seconds(10)), 0);
}

TEST(HostShell, FailedWindowCreationIsFatal) {
  qvdesk::HostWorld world;
  toolkit::HeadlessOptions options;
  options.window_error = "no display";
  qvdesk::HostRun run(world.resources(), options);
  EXPECT_EQ(run.wait_exit(seconds(10)), 1);
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "waiting for backend readiness"), 0);
}

TEST(HostShell, ReleaseInstanceLock) {
  qvdesk::HostWorld world;
  auto app = qvdesk::make_test_app(world.resources());
  auto& state = app.handle().state<desktop::AppState>();
  const fs::path lock = world.root() / "instance.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  state.instance_lock.with([&](platform::UniqueFd& held) { held.reset(fd); });
  EXPECT_FALSE(lock_is_free(lock));
  desktop::release_instance_lock(app.handle());
  EXPECT_TRUE(lock_is_free(lock));
  desktop::release_instance_lock(app.handle());  // nothing held: nothing happens

  state.instance_lock.break_for_testing();
  desktop::release_instance_lock(app.handle());
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "[WARN] failed to release app instance lock"),
            1);
}

}  // namespace
