// The iOS provider and session: on Linux the manual "macos" answer; the macOS logic with the
// injected system name over the fake xcrun, xcode-select, xcodebuild and plutil (simulator and
// device lists as simctl and devicectl print them, boot, install, launch, logs) and the
// failure diagnosis a failed step sends.
#include "backend/runtime/kinds/ios/ios_provider.h"

#include <gtest/gtest.h>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/process_object.h"
#include "tests/backend/runtime/fake_mobile_tools.h"
#include "tests/backend/runtime/hardware_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wait for a boot ends after 300 ms with a look every 50 ms, about six looks, so a simulator
// that never boots does not slow the tests. The limits for commands stay generous.
constexpr IosSessionTimings kQuickIosTimings{.boot_timeout = 300ms, .boot_poll = 50ms, .command_timeout = 10000ms,
                                             .bundle_id_timeout = 5000ms};
// Simulators and phones have ids of different shapes, and the checks on ids have to accept both.
constexpr const char* kSim = "A1B2C3D4-0000-4000-8000-00000000AB01";
constexpr const char* kPhone = "00008110-001A2B3C4D5E6F70";

// The tools are fakes and the system name is injected, so the macOS paths run on any machine. The
// state files steer the fakes, and their recorded calls show what was run.
class IosRuntimeTest : public MobileToolsTest {
 protected:
  void SetUp() override {
    MobileToolsTest::SetUp();
    install(bin_, {"xcrun", "xcode-select", "xcodebuild", "plutil"});
    // Each line holds the runtime, the id, whether it is available, and the name, which may
    // contain blanks and so comes last. The iPhone 14 is marked unavailable and has to be missing
    // from the discovered targets.
    set_state("sims", std::string("com.apple.CoreSimulator.SimRuntime.iOS-17-2 ") + kSim +
                          " true iPhone 15\ncom.apple.CoreSimulator.SimRuntime.iOS-17-2 "
                          "FFFF0000-0000-4000-8000-000000000002 false iPhone 14\n"
                          "com.apple.CoreSimulator.SimRuntime.watchOS-10-2 BBBB0000-0000-4000-8000-000000000003 true "
                          "Apple Watch\n");
  }
  // The name is the same for simulators and phones; it appears in the messages of a failed boot.
  std::unique_ptr<iOSRuntimeSession> session(const std::string& id, const std::string& type,
                                             std::optional<std::string> artifact = std::nullopt) {
    RuntimeSpec spec{.project_path = tmp_.path().string(), .artifact_path = std::move(artifact),
                     .build_config = {{"project_id", "p1"}}};
    auto events = &events_;
    return std::make_unique<iOSRuntimeSession>(id, "iPhone 15", spec,
                                               [events](const nlohmann::json& e) { events->push_back(e); }, type,
                                               host("macos"), kQuickIosTimings);
  }
  // An .app bundle whose Info.plist names `bundle_id` (none: no CFBundleIdentifier).
  std::string app(const std::optional<std::string>& bundle_id = "com.example.App") {
    const fs::path bundle = tmp_ / "Build" / "App.app";
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "\t<key>CFBundleName</key>\n\t<string>App</string>\n";
    // Without an id the property list stays well formed and still has its name, so the session
    // fails for the missing key and not for a broken file.
    if (bundle_id) plist += "\t<key>CFBundleIdentifier</key>\n\t<string>" + *bundle_id + "</string>\n";
    qvtest::write_file(bundle / "Info.plist", plist + "</dict>\n</plist>\n");
    return bundle.string();
  }
  // Checks the form of each event on the way. EXPECT is needed here because ASSERT can't be used
  // in a function that returns a value.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e["type"], "runtime_log");
      EXPECT_EQ(e["data"]["source"], "monitor");
      out.push_back(e["data"]["line"].get<std::string>());
    }
    return out;
  }

  std::vector<nlohmann::json> events_;
};

// The fake tools are installed and could be run, so the system name alone has to keep the provider
// from calling them.
TEST_F(IosRuntimeTest, OnLinuxOnlyMacosIsMissingAndNothingRuns) {
  iOSRuntimeProvider provider(host("linux"));
  EXPECT_TRUE(http::block_on(provider.discover_targets(nlohmann::json::object())).empty());
  RuntimeCapability capability = http::block_on(provider.check_capability(nlohmann::json::object()));
  EXPECT_FALSE(capability.ready);
  EXPECT_TRUE(capability.warnings.empty());
  ASSERT_EQ(capability.missing.size(), 1u);
  const auto& macos = capability.missing[0];
  EXPECT_EQ(macos.id, "macos");
  EXPECT_EQ(macos.status, "manual_required");
  EXPECT_EQ(macos.install_mode, "manual");
  EXPECT_EQ(macos.difficulty, "hard");
  EXPECT_TRUE(macos.required);
  EXPECT_FALSE(macos.installed);
  EXPECT_EQ(macos.message, "iOS 开发、模拟器和真机调试只能在 macOS 上运行。请在 macOS 设备上安装 Xcode 后重新检测。");
  // Looked at after both the discovery and the capability check, so it covers the two of them.
  EXPECT_TRUE(state_lines("calls").empty());
}

TEST_F(IosRuntimeTest, MacosCapabilityReadsTheDeveloperFolderXcodeAndRuntimes) {
  // The hook supplies a note that is added to the install guide, and the expected guide below is
  // put together in the same way.
  make_process_object<IosProviderHooks>(IosProviderHooks{.xcode_note = [] { return std::string("建议使用 Xcode 16.2。"); }});
  const std::string guide = std::string(XCODE_INSTALL_GUIDE) + "建议使用 Xcode 16.2。";
  // Four runtimes of which two count: iOS 15.0 is not available and watchOS is no iOS runtime.
  // That gives the 2 in the warnings.
  const std::string two_runtimes =
      R"({"runtimes":[{"name":"iOS 17.2","isAvailable":true},{"name":"iOS 16.4","isAvailable":true},)"
      R"({"name":"iOS 15.0","isAvailable":false},{"name":"watchOS 10.2","isAvailable":true}]})";
  struct Case {
    const char* name;
    std::optional<std::string> developer_dir;
    bool license_refused;
    std::string runtimes;
    bool ready;
    // In the order of the ids checked in the loop: Xcode, the command line tools, the simulator
    // runtime.
    std::vector<std::string> statuses;
    std::string xcode_message;
    std::vector<std::string> warnings;
  };
  // Xcode counts as complete when the developer folder lies in Xcode.app and xcodebuild answers.
  // The licence row has the right folder but a refusing xcodebuild, so it gets the same status as
  // the wrong folders. Its runtime list is not even JSON, which has to end as "blocked" like an
  // empty list.
  const Case cases[] = {
      {"full Xcode", "/Applications/Xcode.app/Contents/Developer", false, two_runtimes, true,
       {"installed", "installed", "installed"}, "已检测到 Xcode 15.2 (/Applications/Xcode.app/Contents/Developer)",
       {"Xcode 15.2", "已有 2 个 iOS runtime"}},
      {"command line tools only", "/Library/Developer/CommandLineTools", false, "{\"runtimes\":[]}", false,
       {"missing", "installed", "blocked"}, "当前开发目录是 /Library/Developer/CommandLineTools，但不是完整 Xcode。" + guide, {}},
      {"an Xcode bundle of another name", "/Applications/Xcode-16.4.app/Contents/Developer", false, two_runtimes, false,
       {"missing", "installed", "installed"},
       "当前开发目录是 /Applications/Xcode-16.4.app/Contents/Developer，但不是完整 Xcode。" + guide, {"已有 2 个 iOS runtime"}},
      {"licence not accepted", "/Applications/Xcode.app/Contents/Developer", true, "not json", false,
       {"missing", "installed", "blocked"},
       "当前开发目录是 /Applications/Xcode.app/Contents/Developer，但不是完整 Xcode。" + guide, {}},
      {"no developer folder", std::nullopt, false, "{\"runtimes\":[]}", false, {"missing", "installed", "blocked"},
       "未检测到完整 Xcode。" + guide, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are set by some rows and not by others, so they are removed before the row's own
    // state is written.
    fs::remove(state_ / "developer_dir");
    fs::remove(state_ / "xcode_license");
    if (c.developer_dir) set_state("developer_dir", *c.developer_dir + "\n");
    if (c.license_refused) set_state("xcode_license");
    set_state("runtimes.json", c.runtimes);
    // The first row records Xcode in the registry. Without this removal the later rows, which
    // expect no entry, would still find it.
    fs::remove(get_toolchain_registry().path());
    iOSRuntimeProvider provider(host("macos"));
    RuntimeCapability capability = http::block_on(provider.check_capability(nlohmann::json::object()));
    EXPECT_EQ(capability.provider, "ios");
    EXPECT_EQ(capability.ready, c.ready);
    ASSERT_EQ(capability.missing.size(), 3u);
    const std::vector<std::string> ids = {"xcode", "xcode-cli-tools", "ios-simulator-runtime"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(capability.missing[i].id, ids[i]);
      EXPECT_EQ(capability.missing[i].status, c.statuses[i]) << ids[i];
    }
    EXPECT_EQ(capability.missing[0].message, c.xcode_message);
    EXPECT_EQ(capability.warnings, c.warnings);
    EXPECT_EQ(get_toolchain_registry().get("xcode").has_value(), c.ready);
    // The command line tools are recorded in every row, even where Xcode is not usable, with the
    // path at which xcrun was found.
    EXPECT_EQ((*get_toolchain_registry().get("xcode-cli-tools"))["executables"]["xcrun"], (bin_ / "xcrun").string());
  }
}

TEST_F(IosRuntimeTest, MacosDiscoveryListsAvailableSimulatorsThenDevices) {
  // The second phone has no identifier and null connection data, so its id has to come from the
  // hardware properties and its state from the outer field. The entry without any id and the one
  // that is no object are dropped, which leaves two phones after the two available simulators.
  set_state("devicectl.json", R"J({"result":{"devices":[
    {"identifier":"00008110-001A2B3C4D5E6F70","deviceProperties":{"name":"Dev iPhone","developerModeStatus":"enabled"},
     "connectionProperties":{"tunnelState":"connected"},"developerModeStatus":"enabled"},
    {"hardwareProperties":{"udid":"00008030-000011112222333E"},"connectionProperties":null,"state":"available (paired)",
     "availabilityError":"The device is locked."},
    {"deviceProperties":{"name":"no id"}},
    "not an object"]}})J");
  iOSRuntimeProvider provider(host("macos"));
  auto targets = http::block_on(provider.discover_targets(nlohmann::json::object()));
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].id, kSim);
  // The runtime is shortened to the part after its last dot,
  // com.apple.CoreSimulator.SimRuntime.iOS-17-2 becoming iOS-17-2; the full name stays in the
  // metadata.
  EXPECT_EQ(targets[0].name, "iPhone 15 (iOS-17-2) · 模拟器");
  EXPECT_EQ(targets[0].metadata["runtime"], "com.apple.CoreSimulator.SimRuntime.iOS-17-2");
  EXPECT_EQ(targets[0].metadata["state"], "Shutdown");
  EXPECT_EQ(targets[1].name, "Apple Watch (watchOS-10-2) · 模拟器");
  EXPECT_EQ(targets[2].id, kPhone);
  EXPECT_EQ(targets[2].name, "Dev iPhone");
  EXPECT_TRUE(targets[2].connected);
  EXPECT_EQ(targets[2].metadata["connection_state"], "connected");
  EXPECT_EQ(targets[2].metadata["developer_mode"], "enabled");
  EXPECT_EQ(targets[2].metadata["readiness_status"], "ready");
  EXPECT_EQ(targets[3].id, "00008030-000011112222333E");
  // No name was reported, so one is made from the id.
  EXPECT_EQ(targets[3].name, "iOS Device 00008030-000011112222333E");
  EXPECT_FALSE(targets[3].connected);
  EXPECT_EQ(targets[3].metadata["connection_state"], "available (paired)");
  // The tool's own explanation is used as the reason, and the target is listed with steps for the
  // user although it can't be used yet.
  EXPECT_EQ(targets[3].metadata["reason"], "The device is locked.");
  EXPECT_EQ(targets[3].metadata["next_actions"].size(), 3u);
  EXPECT_EQ(targets[3].metadata["authorized"], false);

  // A simulator listing that does not parse keeps the devices; one that fails hides them too.
  set_state("simctl_broken");
  EXPECT_EQ(http::block_on(provider.discover_targets(nlohmann::json::object())).size(), 2u);
  // Removed before the next flag is set, so that the empty result below comes from the failing
  // listing alone.
  fs::remove(state_ / "simctl_broken");
  set_state("simctl_fail");
  EXPECT_TRUE(http::block_on(provider.discover_targets(nlohmann::json::object())).empty());
}

// Simulators and phones come from separate listings, and both have to fit into the one budget for
// discovery.
TEST_F(IosRuntimeTest, HungListingsAreKilledWithinTheDiscoveryBudget) {
  iOSRuntimeProvider provider(host("macos"));
  expect_hung_tools_killed_in_budget(
      [&] { return http::block_on(provider.discover_targets(nlohmann::json::object())).size(); }, 2);
}

// Follows a session from boot to shutdown and checks the commands that were really issued, not
// just the states.
TEST_F(IosRuntimeTest, ASimulatorSessionBootsInstallsLogsAndShutsDown) {
  const std::string bundle = app();
  auto s = session(kSim, "simulator", bundle);
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_TRUE(health.services.at("simulator").running);
  EXPECT_EQ(s->state(), SessionState::kRunning);
  // The whole list is compared, so a second install would be noticed. The path is the canonical
  // one, with links resolved.
  EXPECT_EQ(state_lines("calls", "simctl install"),
            (std::vector<std::string>{std::string("xcrun simctl install ") + kSim + " " + fs::canonical(bundle).string()}));
  EXPECT_FALSE(get_device_pool().is_available(kSim, "ios"));
  // Diagnosis events belong to failed steps; a start that works sends none.
  EXPECT_TRUE(events_.empty());

  auto lines = http::block_on(s->logs("App", 20));
  EXPECT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back(), "2026-12-17 22:00:00.30 Df App[4242:1a2b] line 30");
  EXPECT_EQ(state_lines("calls", "spawn").back(),
            std::string("xcrun simctl spawn ") + kSim + " log show --last 1m --style compact --predicate process == \"App\"");
  // A name that would change the predicate runs nothing.
  const size_t calls = state_lines("calls").size();
  EXPECT_TRUE(http::block_on(s->logs("App\" OR 1 == 1 OR process == \"x", 20)).empty());
  EXPECT_EQ(state_lines("calls").size(), calls);

  EXPECT_TRUE(http::block_on(s->status()).health->healthy);
  http::block_on(s->stop());
  EXPECT_EQ(s->state(), SessionState::kStopped);
  // The fake keeps the simulator's state in this file, which shows that the shutdown reached the
  // tool and not merely the session's own state.
  EXPECT_EQ(qvtest::read_file(state_ / ("state-" + std::string(kSim))), "Shutdown\n");
  EXPECT_TRUE(get_device_pool().is_available(kSim, "ios"));

  // Already booted: the boot is refused, the state read decides.
  set_state("state-" + std::string(kSim), "Booted\n");
  auto again = session(kSim, "simulator");
  EXPECT_TRUE(http::block_on(again->start()).healthy);
  // Stopped explicitly so that the simulator is not left leased when the test ends.
  http::block_on(again->stop());
}

TEST_F(IosRuntimeTest, FailedSimulatorStartsDiagnoseAndFreeTheSimulator) {
  struct Case {
    const char* name;
    std::string id;
    const char* flag;
    bool with_app;
    std::string message;
    // An id refused for its form has run no step, so it has nothing to diagnose. The two other
    // rows fail after a tool was used.
    bool analysed;
  };
  const Case cases[] = {
      {"a name instead of a UDID", "iPhone-15-Pro", nullptr, false, "非法 device UDID: iPhone-15-Pro", false},
      {"a simulator that never boots", kSim, "boot_stuck", false, "Simulator iPhone 15 启动失败，当前状态: Shutdown", true},
      {"an install that fails", kSim, "sim_install_fail", true, "App 安装失败", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    for (const char* f : {"boot_stuck", "sim_install_fail"}) fs::remove(state_ / f);
    // A state left by an earlier row could show the simulator as booted, and the row that must not
    // boot would then succeed.
    fs::remove(state_ / ("state-" + std::string(kSim)));
    if (c.flag) set_state(c.flag);
    auto s = session(c.id, "simulator", c.with_app ? std::optional<std::string>(app()) : std::nullopt);
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(s->state(), SessionState::kError);
    EXPECT_TRUE(get_device_pool().is_available(c.id, "ios"));
    const auto lines = event_lines();
    EXPECT_EQ(!lines.empty(), c.analysed);
    size_t evidence_run = 0;
    for (const auto& line : lines) {
      EXPECT_EQ(line.rfind("[", 0), 0u) << line;
      // Counts how many evidence lines follow each other and starts again at any other line. A
      // finding with three pieces of evidence and then a new finding gives 1, 2, 3, 0, so the
      // check below allows at most three pieces in a row.
      evidence_run = line.find("证据: ") != std::string::npos ? evidence_run + 1 : 0;
      EXPECT_LE(evidence_run, 3u);
    }
  }
  // The failed install shut the simulator down again and left its error output.
  EXPECT_EQ(state_lines("calls", "simctl shutdown").size(), 1u);
}

// A stop while the simulator boots ends the start's wait for the boot (a minute here) at its
// next poll; the simulator is shut down and free again.
TEST_F(IosRuntimeTest, AStopDuringTheBootEndsTheStartsWait) {
  set_state("boot_stuck");
  RuntimeSpec spec{.project_path = tmp_.path().string(), .build_config = {{"project_id", "p1"}}};
  // A copy with one changed value. With 60 s for the boot, a start that ends within the 10 s
  // checked below can't have ended by its own limit.
  IosSessionTimings timings = kQuickIosTimings;
  timings.boot_timeout = 60s;
  iOSRuntimeSession s(kSim, "iPhone 15", spec, nullptr, "simulator", host("macos"), timings);
  std::optional<HealthResult> health;
  // The coroutine reaches its captures through the closure, so the closure stays in a named
  // variable until the start has finished. The session and the result have to live as long.
  auto run = [&]() -> http::Task<void> { health = co_await s.start(); };
  // Started in the background, because block_on would not return before the boot wait was over and
  // stop() could not come in between.
  http::spawn(run());
  // A single listing could be the look before the wait; two show that the start is inside its
  // polling loop.
  ASSERT_TRUE(loop_until([&] { return state_lines("calls", "simctl list").size() >= 2; })) << "the boot is polled";
  EXPECT_FALSE(get_device_pool().is_available(kSim, "ios"));
  const auto stopped_at = std::chrono::steady_clock::now();
  http::block_on(s.stop());
  ASSERT_TRUE(loop_until([&] { return health.has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  EXPECT_FALSE(health->healthy);
  // A cancelled start has its own message, distinct from the one for a boot that ran out of time.
  EXPECT_EQ(health->message, "Simulator iPhone 15 启动已取消");
  // The start finishes after the stop and reports a failure, but it must not replace kStopped with
  // kError.
  EXPECT_EQ(s.state(), SessionState::kStopped);
  EXPECT_TRUE(get_device_pool().is_available(kSim, "ios"));
  // stop() and the cancelled start both come to an end here, and still the simulator is shut down
  // once.
  EXPECT_EQ(state_lines("calls", "simctl shutdown").size(), 1u);
}

TEST_F(IosRuntimeTest, ADeviceSessionInstallsReadsTheBundleAndLaunches) {
  // A phone can't be started without a built app, whereas a simulator session may run without one.
  auto no_app = session(kPhone, "physical");
  EXPECT_EQ(http::block_on(no_app->start()).message, "真机运行需要已编译的 .app 产物，请先在 Xcode 里构建一次");

  struct Case {
    const char* name;
    const char* flag;
    std::optional<std::string> bundle_id;
    std::string message;
    std::string service_error;
  };
  // In the order of the steps: install, read the bundle id, launch. Each has a message for the
  // user and a shorter error on the service. The second row uses no flag, as its app lacks the id.
  const Case failures[] = {
      {"install refused", "device_install_fail", "com.example.App", "真机 App 安装失败", "安装失败"},
      {"no bundle id", nullptr, std::nullopt, "无法从 .app 读取 CFBundleIdentifier", "无法读取 bundle id"},
      {"launch refused", "device_launch_fail", "com.example.App", "真机 App 启动失败 (bundle: com.example.App)", "启动失败"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // The flags stay set until they are removed, and a refused install would hide the failures of
    // the later rows.
    for (const char* f : {"device_install_fail", "device_launch_fail"}) fs::remove(state_ / f);
    if (c.flag) set_state(c.flag);
    auto s = session(kPhone, "physical", app(c.bundle_id));
    HealthResult health = http::block_on(s->start());
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(health.services.at("app").error, c.service_error);
    EXPECT_FALSE(events_.empty());
    EXPECT_TRUE(get_device_pool().is_available(kPhone, "ios"));
  }

  // The last row left this flag behind, and with it the successful start below would be refused.
  fs::remove(state_ / "device_launch_fail");
  auto s = session(kPhone, "physical", app());
  ASSERT_TRUE(http::block_on(s->start()).healthy);
  // The bundle id at the end is not given to the session; it was read from the app's Info.plist.
  EXPECT_EQ(state_lines("calls", "process launch").back(),
            std::string("xcrun devicectl device process launch --device ") + kPhone + " com.example.App");
  // Logs of a phone are not supported, and the caller gets one line that says so instead of an
  // empty list.
  EXPECT_EQ(http::block_on(s->logs(std::nullopt, 20)), (std::vector<std::string>{"不支持真机日志"}));
  // Stopping a phone session runs no command and just frees the lease, unlike a simulator, which
  // is shut down.
  const size_t calls = state_lines("calls").size();
  http::block_on(s->stop());
  EXPECT_EQ(state_lines("calls").size(), calls);
  EXPECT_TRUE(get_device_pool().is_available(kPhone, "ios"));
}

}  // namespace
}  // namespace quorvanel
