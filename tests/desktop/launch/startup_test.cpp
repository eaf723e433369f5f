// Start-up scenarios around an installed update, on the headless toolkit with real backends
// (the fake backend, and the real server when it is built).
#include <gtest/gtest.h>

#include "desktop/src/update_apply/update_records.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel;
using namespace std::chrono;
namespace fs = std::filesystem;

struct BackendKind {
  const char* name;
  fs::path program;
  bool with_resources;
};

void PrintTo(const BackendKind& kind, std::ostream* os) { *os << kind.name; }

std::vector<BackendKind> backends() {
  std::vector<BackendKind> out{{"fake", qvdesk::fake_backend_path(), false}};
#ifdef QV_REAL_SERVER
  out.push_back({"real", QV_REAL_SERVER, true});
#endif
  return out;
}

class StartupTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  fs::path data() const { return world_.app_data(); }
  // A runtime of `version` under runtimes/ that starts normally (the parameter's program) or in a
  // failing mode of the fake backend.
  void make_installed(const std::string& version, const std::optional<std::string>& fake_mode = {}) {
    const fs::path root = data() / "runtimes" / ("v" + version);
    if (fake_mode) {
      qvdesk::make_runtime(root, version + "\n", fake_mode);
      return;
    }
    qvdesk::make_runtime(root, version + "\n", std::string("normal"), GetParam().program);
#ifdef QV_RESOURCES_DIR
    if (GetParam().with_resources && fs::is_directory(QV_RESOURCES_DIR))
      fs::copy(QV_RESOURCES_DIR, root / "backend-dist", fs::copy_options::recursive);
#endif
  }
  void write_active(const std::string& version, const std::optional<std::string>& previous) {
    std::string rec = "{\"version\": \"" + version + "\", \"path\": \"runtimes/v" + version +
                      "\", \"activated_at\": \"t\"";
    if (previous)
      rec += ", \"previous_version\": \"" + *previous + "\", \"previous_path\": \"runtimes/v" + *previous + "\"";
    qvtest::write_file(data() / "active-runtime.json", rec + "}");
  }
  void write_state(const std::string& json) { qvtest::write_file(data() / "update-state.json", json); }
  std::string state_text() const { return qvtest::read_file(data() / "update-state.json"); }
  desktop::HostOptions options() const {
    desktop::HostOptions o;
    o.launch.probe.attempts = 6;
    o.launch.probe.pause = milliseconds(200);
    o.launch.probe.response_timeout = milliseconds(500);
    if (GetParam().with_resources) o.launch.probe.attempts = 60;  // the real server takes longer
    return o;
  }
  // Waits until the window shows something other than the loading page.
  toolkit::HeadlessWindowRecord settled(qvdesk::HostRun& run) {
    EXPECT_TRUE(qvdesk::wait_for(
        [&] {
          auto w = run.controller().window("main");
          return w && (!w->navigations.empty() || !w->scripts.empty());
        },
        seconds(90)))
        << world_.log_text();
    return *run.controller().window("main");
  }
  std::string log() const { return world_.log_text(); }

  qvdesk::HostWorld world_;
};

TEST_P(StartupTest, UpdateThatBecomesReadyIsMarkedApplied) {
  make_installed("1.0.0");
  make_installed("1.1.0");
  fs::create_directories(data() / "runtimes" / "v0.9.0");
  write_active("1.1.0", "1.0.0");
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  qvdesk::HostRun run(world_.resources(), {}, options());
  auto w = settled(run);
  ASSERT_EQ(w.navigations.size(), 1u) << log();
  EXPECT_EQ(state_text(), "{\n  \"status\": \"applied\",\n  \"pending_version\": \"1.1.0\"\n}");
  EXPECT_FALSE(fs::exists(data() / "runtimes" / "v0.9.0"));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "v1.0.0"));
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] update pending verification, proceeding to healthz check"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] resolved backend path: " +
                                                (data() / "runtimes/v1.1.0/backend-dist/server").string() +
                                                " (Active)"),
            1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] update v1.1.0 verified and marked applied"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(log(), "[INFO] navigated to backend"), 1);
}

TEST_P(StartupTest, UpdateThatNeverGetsReadyIsRolledBackAndThePreviousRuntimeStarts) {
  make_installed("1.0.0");
  make_installed("1.1.0", std::string("never_ready"));
  write_active("1.1.0", "1.0.0");
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  qvdesk::HostRun run(world_.resources(), {}, options());
  auto w = settled(run);
  ASSERT_EQ(w.navigations.size(), 1u) << log();
  EXPECT_TRUE(w.scripts.empty());
  auto active = desktop::read_active_runtime(qvtest::read_file(data() / "active-runtime.json"));
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->path, "runtimes/v1.0.0");
  EXPECT_EQ(state_text(), "{\n  \"status\": \"failed\",\n  \"pending_version\": \"1.1.0\"\n}");
  const std::string text = log();
  EXPECT_EQ(qvdesk::count_lines_with(text, "[WARN] backend failed after update apply, rolling back to previous runtime"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(text, "[INFO] sending SIGTERM to backend process"), 1);  // the new one
  EXPECT_EQ(qvdesk::count_lines_with(text, "[INFO] rollback successful, backend ready with previous runtime"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(text, "navigated to backend"), 0);
  EXPECT_EQ(qvdesk::count_lines_with(text, "verified and marked applied"), 0);
}

TEST_P(StartupTest, VerifyingUpdateOnTheFallbackRuntimeIsRolledBack) {
  make_installed("1.0.0");
  write_active("1.1.0", "1.0.0");  // names a runtime whose program is missing
  write_state(R"({"status": "verifying", "pending_version": "1.1.0"})");
  qvdesk::make_runtime(world_.resources(), std::nullopt, std::string("normal"), GetParam().program);
#ifdef QV_RESOURCES_DIR
  if (GetParam().with_resources && fs::is_directory(QV_RESOURCES_DIR))
    fs::copy(QV_RESOURCES_DIR, world_.resources() / "backend-dist", fs::copy_options::recursive);
#endif
  qvdesk::HostRun run(world_.resources(), {}, options());
  auto w = settled(run);
  ASSERT_EQ(w.navigations.size(), 1u) << log();
  EXPECT_EQ(qvdesk::count_lines_with(
                log(), "[WARN] update was verifying but fallback runtime started (Bundled), rolling back marker"),
            1);
  auto active = desktop::read_active_runtime(qvtest::read_file(data() / "active-runtime.json"));
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->path, "runtimes/v1.0.0");
  EXPECT_EQ(state_text(), "{\n  \"status\": \"failed\",\n  \"pending_version\": \"1.1.0\"\n}");
}

INSTANTIATE_TEST_SUITE_P(Backends, StartupTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFailures, RollbackWhoseSecondStartFailsShowsBothErrors) {
  qvdesk::HostWorld world;
  const fs::path data = world.app_data();
  qvdesk::make_runtime(data / "runtimes" / "v1.0.0", std::string("1.0.0"), std::string("exit_at_once"));
  qvdesk::make_runtime(data / "runtimes" / "v1.1.0", std::string("1.1.0"), std::string("exit_at_once"));
  qvtest::write_file(data / "active-runtime.json",
                     R"({"version": "1.1.0", "path": "runtimes/v1.1.0", "activated_at": "t", "previous_version": "1.0.0", "previous_path": "runtimes/v1.0.0"})");
  qvtest::write_file(data / "update-state.json", R"({"status": "verifying", "pending_version": "1.1.0"})");
  qvdesk::HostRun run(world.resources());
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        auto w = run.controller().window("main");
        return w && !w->scripts.empty();
      },
      seconds(30)));
  const std::string script = run.controller().window("main")->scripts[0];
  const std::string exited = "backend process exited before it became ready (exit status: 3)";
  EXPECT_NE(script.find("rollback also failed: " + exited + "<br><br>original error: " + exited),
            std::string::npos)
      << script;
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "[ERROR] startup failed: rollback also failed: "), 1);
}

TEST(StartupFailures, InterruptedApplyIsCleanedUpBeforeANormalStart) {
  qvdesk::HostWorld world;
  const fs::path data = world.app_data();
  qvtest::write_file(data / "runtimes" / ".v1.1.0.tmp" / "half", "x");
  qvtest::write_file(data / "update-state.json",
                     R"({"status": "applying_move", "pending_version": "1.1.0", "phase": "extracting", "target_path": "runtimes/.v1.1.0.tmp"})");
  qvdesk::make_runtime(world.resources());
  qvdesk::HostRun run(world.resources());
  ASSERT_TRUE(qvdesk::wait_for(
      [&] {
        auto w = run.controller().window("main");
        return w && !w->navigations.empty();
      },
      seconds(30)))
      << world.log_text();
  EXPECT_FALSE(fs::exists(data / "runtimes" / ".v1.1.0.tmp"));
  EXPECT_NE(qvtest::read_file(data / "update-state.json").find("\"status\": \"failed\""), std::string::npos);
}

}  // namespace
