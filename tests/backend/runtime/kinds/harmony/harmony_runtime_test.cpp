// The HarmonyOS provider and session over the fake hdc: the target list with hdc's odd lines,
// where hdc is found and how that sets the difficulty, and sessions that check the exact
// target, install a HAP (hdc exits 0 also when it refuses one), read HiLog and stop.
#include "backend/runtime/kinds/harmony/harmony_provider.h"

#include <gtest/gtest.h>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/toolchain_registry.h"
#include "tests/backend/runtime/fake_mobile_tools.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// A line that begins with a bracketed word is a notice from hdc and gives no target. The others
// give one target each, in the order listed.
TEST(HarmonyTargets, OneTargetPerListedLine) {
  struct Case {
    const char* output;
    std::vector<std::string> ids;
    std::vector<bool> connected;
    std::vector<std::string> types;
  };
  // A line with nothing behind the id counts as connected, and "Offline" in the next field makes
  // it not connected. An address with a port is classed as physical; the emulator- form gives an
  // emulator. Blanks around the id are removed.
  const Case cases[] = {
      {"[Empty]\n\n", {}, {}, {}},
      {"[Fail]Connect server failed\n", {}, {}, {}},
      {"FMR0223C13000649\n127.0.0.1:5555\n", {"FMR0223C13000649", "127.0.0.1:5555"}, {true, true}, {"physical", "physical"}},
      {"  emulator-5554  \n7001005458323933328a01fce1dc3800\tOffline\n",
       {"emulator-5554", "7001005458323933328a01fce1dc3800"},
       {true, false},
       {"emulator", "physical"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto targets = parse_hdc_targets(c.output);
    // Has to hold before the loop, which uses the same index for the targets and the expected
    // lists.
    ASSERT_EQ(targets.size(), c.ids.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].id, c.ids[i]);
      EXPECT_EQ(targets[i].connected, c.connected[i]);
      EXPECT_EQ(targets[i].metadata["type"], c.types[i]);
      EXPECT_EQ(targets[i].name, "HarmonyOS " + c.types[i] + ": " + c.ids[i]);
    }
  }
  auto offline = parse_hdc_targets("7001005458323933328a01fce1dc3800\tOffline\n").at(0);
  // The raw line is kept with its tab, so the user can see what hdc really said beside the reason
  // derived from it.
  EXPECT_EQ(offline.metadata["raw_status"], "7001005458323933328a01fce1dc3800\tOffline");
  EXPECT_EQ(offline.metadata["readiness_status"], "needs-user-action");
  EXPECT_EQ(offline.metadata["reason"], "HarmonyOS 设备已发现但未授权 HDC 调试");
  EXPECT_EQ(offline.metadata["next_actions"].size(), 4u);
  EXPECT_EQ(offline.metadata["authorized"], false);
}

// Sessions are built directly, without the provider, so a test can hand in ids that discovery
// would never offer.
class HarmonyRuntimeTest : public MobileToolsTest {
 protected:
  std::unique_ptr<HarmonyRuntimeSession> session(const std::string& id, std::optional<std::string> artifact = std::nullopt) {
    RuntimeSpec spec{.project_path = tmp_.path().string(), .artifact_path = std::move(artifact),
                     .build_config = {{"project_id", "p1"}}};
    // The callback holds a pointer to the fixture's list, so the session may send events as long
    // as the fixture lives.
    auto events = &events_;
    return std::make_unique<HarmonyRuntimeSession>(id, "physical", spec,
                                                   [events](const nlohmann::json& e) { events->push_back(e); }, host());
  }
  std::string hap() {
    // Two bytes are enough here, as the fake tool answers the install. The file does have to
    // exist, since the test later resolves its canonical path.
    qvtest::write_file(tmp_ / "entry-default-signed.hap", "PK");
    return (tmp_ / "entry-default-signed.hap").string();
  }
  std::vector<nlohmann::json> events_;
};

// The place where hdc is found decides the difficulty: an hdc on the search path is "medium", one
// inside the DevEco SDK is "easy". With hdc nowhere the entry is missing and has no source.
TEST_F(HarmonyRuntimeTest, CapabilityFindsHdcAndSaysHowHardItIs) {
  struct Case {
    const char* name;
    std::string os;
    std::function<void()> arrange;
    std::string status;
    std::string difficulty;
    std::optional<std::string> source;
    std::vector<std::string> warnings;
  };
  const fs::path home = qvtest::home();
  const Case cases[] = {
      {"on the search path with two devices", "linux",
       [&] {
         install(bin_, {"hdc"});
         // Three lines, but the notice in the middle is no device, so the warning speaks of 2.
         set_state("targets", "FMR0223C13000649\n[Info]Server version mismatch\n127.0.0.1:5555\n");
       },
       "installed", "medium", "path", {"已连接 2 个设备"}},
      {"only in the DevEco SDK (macOS)", "macos",
       [&] { install(home / "Library/Huawei/Sdk/openharmony/toolchains", {"hdc"}); }, "installed", "easy",
       "deveco-studio", {"无设备连接"}},
      {"only in the DevEco SDK (Linux)", "linux", [&] { install(home / "OpenHarmony/Sdk/toolchains", {"hdc"}); },
       "installed", "easy", "deveco-studio", {"无设备连接"}},
      {"nowhere", "linux", [] {}, "missing", "medium", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home folder and one search path, so every place where an earlier row may
    // have put hdc is emptied first. The registry file goes as well, or an hdc recorded by one row
    // could be found again by the next.
    fs::remove_all(bin_);
    fs::remove_all(home / "Library");
    fs::remove_all(home / "OpenHarmony");
    fs::remove(state_ / "targets");
    fs::remove(get_toolchain_registry().path());
    // The folder was just removed with its contents, and the fake tool is installed into it by the
    // row's own step.
    fs::create_directories(bin_);
    c.arrange();
    HarmonyRuntimeProvider provider(host(c.os));
    RuntimeCapability capability = http::block_on(provider.check_capability(nlohmann::json::object()));
    ASSERT_EQ(capability.missing.size(), 2u);
    const auto& hdc = capability.missing[0];
    EXPECT_EQ(hdc.id, "hdc");
    EXPECT_EQ(hdc.status, c.status);
    EXPECT_EQ(hdc.difficulty, c.difficulty);
    EXPECT_EQ(hdc.source, c.source);
    // Readiness hangs on hdc alone: the studio entry is missing in each of these rows and does not
    // hold it back.
    EXPECT_EQ(capability.ready, c.status == "installed");
    EXPECT_EQ(capability.warnings, c.warnings);
    EXPECT_EQ(get_toolchain_registry().get("hdc").has_value(), c.status == "installed");
    EXPECT_EQ(capability.missing[1].id, "deveco-studio");
    EXPECT_EQ(capability.missing[1].status, "missing");
  }
  // No hdc is left at this point, so the studio's entry has to be found by its own folder,
  // independent of the tool.
  fs::create_directories(home / "deveco-studio");
  HarmonyRuntimeProvider provider(host("linux"));
  EXPECT_EQ(http::block_on(provider.check_capability(nlohmann::json::object())).missing[1].status, "installed");
}

// The listing is handed over as a call that returns the number of targets, so the helper can run
// it against a tool that does not answer.
TEST_F(HarmonyRuntimeTest, AHungHdcIsKilledWithinTheDiscoveryBudget) {
  install(bin_, {"hdc"});
  HarmonyRuntimeProvider provider(host());
  expect_hung_tools_killed_in_budget(
      [&] { return http::block_on(provider.discover_targets(nlohmann::json::object())).size(); }, 1);
}

// The rows go one step further each time: the form of the id, the lookup in the target list, the
// install, and a session that runs.
TEST_F(HarmonyRuntimeTest, SessionsCheckTheExactTargetAndInstallTheHap) {
  install(bin_, {"hdc"});
  set_state("targets", "ABC123\n127.0.0.1:5555\n");
  HarmonyRuntimeProvider provider(host());
  auto targets = http::block_on(provider.discover_targets(nlohmann::json::object()));
  ASSERT_EQ(targets.size(), 2u);

  struct Case {
    const char* name;
    std::string id;
    bool with_hap;
    bool refuse_install;
    std::optional<std::string> message;  // nullopt: healthy
    // Tells whether the failure is followed by diagnosis lines, which arrive as events.
    bool analysed;
  };
  // The blank makes the id invalid before any lookup, so there is nothing to diagnose. "ABC" is
  // the start of the listed "ABC123" and must not match it, so ids are compared whole. The refused
  // install has to be noticed from the tool's output, as its status says success.
  const Case cases[] = {
      {"an id with a blank", "ABC 123", false, false, "非法 target ID: ABC 123", false},
      {"a part of a listed id", "ABC", false, false, "设备 ABC 未连接", true},
      {"a refused install with status 0", "ABC123", true, true, "HAP 安装失败", true},
      {"a network target and a HAP", "127.0.0.1:5555", true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events and the flag for a refused install would carry over from one row to the next; the
    // last row needs an install that works.
    events_.clear();
    fs::remove(state_ / "install_fail");
    if (c.refuse_install) set_state("install_fail");
    auto s = session(c.id, c.with_hap ? std::optional<std::string>(hap()) : std::nullopt);
    HealthResult health = http::block_on(s->start());
    EXPECT_EQ(health.healthy, !c.message);
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(s->state(), c.message ? SessionState::kError : SessionState::kRunning);
    EXPECT_EQ(!events_.empty(), c.analysed);
    for (const auto& e : events_) EXPECT_EQ(e["type"], "runtime_log");
    if (c.refuse_install) {
      // The tool's own words are kept apart from the short message for the user.
      EXPECT_NE(s->last_error_output().find("failed to install bundle"), std::string::npos);
    }
    // The device is held exactly while a session runs on it, so each failed start must have
    // returned it.
    EXPECT_EQ(get_device_pool().is_available(c.id, "harmony"), c.message.has_value());
    if (!c.message) {
      EXPECT_EQ(state_lines("calls", "install").back(),
                "hdc -t 127.0.0.1:5555 install " + fs::canonical(tmp_ / "entry-default-signed.hap").string());
      set_state("hilog", "01-01 00:00:01.000  1234  1234 I A00000/App: one\n01-01 00:00:02.000  1234  1234 I A00000/App: two\n");
      // Two lines are in the log and a limit of 1 keeps the later one. The -x in the command below
      // makes HiLog print what it holds and exit instead of following the log.
      EXPECT_EQ(http::block_on(s->logs(std::nullopt, 1)),
                (std::vector<std::string>{"01-01 00:00:02.000  1234  1234 I A00000/App: two"}));
      EXPECT_EQ(state_lines("calls", "hilog").back(), "hdc -t 127.0.0.1:5555 hilog -x");
      EXPECT_TRUE(http::block_on(s->status()).health->healthy);
      // The device disappears from the list while the session runs. status() asks again and moves
      // the session to kError by itself.
      set_state("targets", "ABC123\n");
      EXPECT_EQ(http::block_on(s->status()).state, SessionState::kError);
      // Stopping runs no tool, so the number of recorded calls stays the same. It works from
      // kError too, and it is what frees the device after the loss.
      const size_t calls = state_lines("calls").size();
      http::block_on(s->stop());
      EXPECT_EQ(state_lines("calls").size(), calls);
      EXPECT_EQ(s->state(), SessionState::kStopped);
      EXPECT_TRUE(get_device_pool().is_available(c.id, "harmony"));
    }
  }
}

}  // namespace
}  // namespace quorvanel
