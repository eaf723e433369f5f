// The Android provider and session over the fake SDK tree and the fake java, adb, emulator
// and sdkmanager: version and source parsing, the project's SDK packages, discovery (and its
// budget with hung tools), every capability status combination, and sessions from boot to stop
// against the fake adb state machine.
#include "backend/runtime/kinds/android/android_provider.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/http/loop_sync.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/runtime_prepare.h"
#include "backend/runtime/runtime_verification_plan.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"
#include "tests/backend/runtime/fake_mobile_tools.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shortens the waits so that a failing boot ends quickly. With 3000 ms in all and 50 ms between
// polls there is room for some 60 polls, well above the three that the successful boot needs, and
// the time-out message prints this limit as 3s.
constexpr AndroidSessionTimings kQuickTimings{.boot_timeout = 3000ms, .boot_poll = 50ms, .adb_timeout = 10000ms,
                                              .stop_grace = 5000ms};

// Adds the Android pieces to the shared mobile fixture: an SDK tree, a java with a chosen version,
// and providers and sessions bound to a made-up host. The fake tools are steered by state files
// written before a call, and leave a record of their calls that is read after it.
class AndroidRuntimeTest : public MobileToolsTest {
 protected:
  // An SDK folder with the default packages, platform tools and the emulator.
  fs::path make_sdk(bool with_build_tools = true, bool with_emulator = true) {
    // The folder is the same on each call and existing content is kept. A test that builds several
    // variants must delete it in between, or an earlier emulator or build-tools folder would still
    // be found.
    const fs::path sdk = tmp_ / "sdk";
    fs::create_directories(sdk / "platforms" / "android-35");
    if (with_build_tools) fs::create_directories(sdk / "build-tools" / "35.0.0");
    install(sdk / "platform-tools", {"adb"});
    if (with_emulator) install(sdk / "emulator", {"emulator"});
    return sdk;
  }
  // The version file lies beside the java it belongs to, so a java in another folder can answer
  // differently.
  void put_java(const fs::path& dir, const std::string& version) {
    install(dir, {"java"});
    qvtest::write_file(dir / "java_version", version);
  }
  // The platform is fixed to linux and extra variables are handed over as a map, so the result
  // depends on neither the machine's own system nor its ANDROID_HOME.
  AndroidRuntimeProvider provider(const std::map<std::string, std::string>& extra = {}) {
    return AndroidRuntimeProvider(host("linux", extra), kQuickTimings);
  }
  // Builds a session without starting it. The id is an AVD name for the type emulator and an adb
  // serial for the type physical, and without an artifact start() has nothing to install.
  std::unique_ptr<AndroidRuntimeSession> session(const std::string& id, const std::string& type,
                                                 std::optional<std::string> artifact = std::nullopt) {
    RuntimeSpec spec{.project_path = tmp_.path().string(), .artifact_path = std::move(artifact),
                     .build_config = {{"project_id", "p1"}}};
    return std::make_unique<AndroidRuntimeSession>(id, type, spec, nullptr, host(), kQuickTimings);
  }
  // Two bytes are enough, because the fake adb does not open the package. What matters is that the
  // path names an existing file.
  fs::path apk() {
    qvtest::write_file(tmp_ / "app-debug.apk", "PK");
    return tmp_ / "app-debug.apk";
  }
};

TEST(AndroidParsing, JavaMajorsAndPathSources) {
  // The old numbering puts the major second, so 1.8.0_292 is 8 and not 1. The number may also
  // stand without quotes, as in "openjdk 21". An error text or empty output gives no major instead
  // of a wrong one.
  const std::pair<const char*, std::optional<int>> versions[] = {
      {"openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime", 17},
      {"java version \"1.8.0_292\"\nJava(TM) SE", 8},
      {"openjdk 21 2023-09-19", 21},
      {"Unrecognized option: --version\nError: Could not create the Java Virtual Machine.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, major] : versions) EXPECT_EQ(_parse_java_major(text), major) << text;

  // The home folder is passed in, so the classification can be tested with paths that do not exist
  // on the machine.
  const fs::path home = "/home/u";
  // The more specific places have to be tested first: the toolchain folder under /home/u/.kelvory
  // also lies in the home folder, yet counts as registry and not as user. No path gives no source.
  const std::pair<std::optional<std::string>, std::optional<std::string>> sources[] = {
      {std::nullopt, std::nullopt},
      {"/opt/homebrew/opt/openjdk@17", "homebrew"},
      {"/usr/local/opt/openjdk@17/bin/java", "homebrew"},
      {"/home/u/.kelvory/toolchains/jdk", "registry"},
      {"/home/u/Android/Sdk", "user"},
      {"/usr/lib/android-sdk", "system"},
  };
  for (const auto& [path, source] : sources) EXPECT_EQ(_path_source(path, home), source) << path.value_or("-");
}

TEST_F(AndroidRuntimeTest, ProjectPackagesComeFromItsOwnBuildFiles) {
  // Without a project the defaults apply: platform 35 and build tools 35.0.0.
  EXPECT_EQ(_required_sdk_packages(std::nullopt), (std::vector<std::string>{"platforms;android-35", "build-tools;35.0.0"}));

  // More dependency build files than the cap, all inside node_modules: pruned before the cap.
  const fs::path project = tmp_ / "app_project";
  // All 120 decoys ask for level 21, so a search that used up its cap on them would report 21 or
  // fall back to the defaults, and the real module would be missed.
  for (int i = 0; i < 120; ++i)
    qvtest::write_file(project / "node_modules" / ("pkg" + std::to_string(i)) / "android" / "build.gradle",
                       "android { compileSdkVersion 21\n buildToolsVersion \"21.1.2\" }\n");
  // The root build folder holds output, so level 22 must not be picked up from there either.
  qvtest::write_file(project / "build" / "build.gradle", "compileSdk 22\n");
  // The invalid UTF-8 bytes at the end must not make the file unreadable: the level and the
  // version before them still count.
  qvtest::write_file(project / "app" / "build.gradle",
                     "android {\n  compileSdk 34\n  buildToolsVersion \"34.0.0\"\n}\n\xff\xfe bad bytes\n");
  EXPECT_EQ(_required_sdk_packages(project.string()),
            (std::vector<std::string>{"platforms;android-34", "build-tools;34.0.0"}));

  // The level is also read when written with an equals sign and quotes. The two packages fall back
  // separately: the platform becomes 33, while the build tools, which this file does not mention,
  // stay at 35.0.0.
  const fs::path quoted = tmp_ / "quoted";
  qvtest::write_file(quoted / "app" / "build.gradle", "android { compileSdkVersion = '33' }\n");
  EXPECT_EQ(_required_sdk_packages(quoted.string()),
            (std::vector<std::string>{"platforms;android-33", "build-tools;35.0.0"}));
}

TEST_F(AndroidRuntimeTest, DiscoveryListsAvdsThenDevicesButNoRunningEmulator) {
  install(bin_, {"adb", "emulator"});
  // The emulator prints an INFO line before the names. That line and the blank one must not become
  // targets, and the blanks around Nexus_5 are trimmed.
  set_state("avds", "INFO    | Storing crashdata in: /tmp/android-dev/emu-crash-34.1.20.db, detection is enabled for "
                    "process: 4242\nPixel_7\n\n  Nexus_5  \n");
  // Covers a running emulator, a usable phone and three phones in other states. emulator-5554 has
  // to be left out, because emulators are offered by their AVD name and not by the serial of a
  // running instance.
  set_state("devices", "emulator-5554\tdevice\nR58M\tdevice\nZX1\tunauthorized\nOFF1\toffline\nREC1\trecovery\n");
  set_state("daemon_down");
  auto p = provider();
  auto targets = http::block_on(p.discover_targets(nlohmann::json::object()));
  struct Expect {
    const char* id;
    const char* name;
    bool connected;
    const char* type;
    const char* readiness;
  };
  // An AVD counts as connected although it is not running, since a session can boot it. For phones
  // only the state "device" does. An empty readiness means that the metadata has no such key, as
  // for the AVDs and the phone in recovery.
  const Expect expected[] = {
      {"Pixel_7", "Pixel_7", true, "emulator", ""},
      {"Nexus_5", "Nexus_5", true, "emulator", ""},
      {"R58M", "Device R58M", true, "physical", "ready"},
      {"ZX1", "Device ZX1", false, "physical", "needs-user-action"},
      {"OFF1", "Device OFF1", false, "physical", "needs-user-action"},
      {"REC1", "Device REC1", false, "physical", ""},
  };
  // An assertion that stops the test, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(targets.size(), std::size(expected));
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(targets[i].id, expected[i].id);
    EXPECT_EQ(targets[i].name, expected[i].name);
    EXPECT_EQ(targets[i].kind, "android");
    EXPECT_EQ(targets[i].connected, expected[i].connected);
    EXPECT_EQ(targets[i].metadata.value("type", ""), expected[i].type);
    EXPECT_EQ(targets[i].metadata.value("readiness_status", ""), expected[i].readiness);
  }
  EXPECT_EQ(targets[3].metadata["reason"], "Android 设备已连接但 ADB 状态为 unauthorized");
  // An unauthorized phone can be fixed by its user, so the metadata carries concrete next steps
  // beside the reason.
  EXPECT_EQ(targets[3].metadata["next_actions"].size(), 3u);
  EXPECT_EQ(targets[3].metadata["authorized"], false);
  EXPECT_EQ(targets[4].metadata["reason"], "Android 设备 ADB 状态为 offline");
  // A state without special handling is passed on as it is: the whole object is compared, so no
  // reason, readiness or next steps may appear.
  EXPECT_EQ(targets[5].metadata, (nlohmann::json{{"type", "physical"}, {"status", "recovery"}}));
}

TEST_F(AndroidRuntimeTest, HungToolsAreKilledWithinTheDiscoveryBudget) {
  install(bin_, {"adb", "emulator"});
  auto p = provider();
  // block_on runs the discovery to its end inside the callable, so the time measured by the helper
  // covers both tools, including the wait for killing them.
  expect_hung_tools_killed_in_budget([&] { return http::block_on(p.discover_targets(nlohmann::json::object())).size(); }, 2);
}

TEST_F(AndroidRuntimeTest, CapabilityStatusesFollowTheToolchainPieces) {
  struct Case {
    const char* name;
    // A function and not a ready map, because the cases share bin_ and the SDK folder. The files
    // may be created only after the previous case has been wiped.
    std::function<std::map<std::string, std::string>()> arrange;  // the extra environment
    bool ready;
    std::vector<std::string> statuses;  // jdk, sdk, components, platform tools, emulator, avd
    std::optional<std::string> jdk_version;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no java anywhere",
       [&] { return std::map<std::string, std::string>{{"ANDROID_HOME", make_sdk().string()}}; },
       false,
       {"missing", "installed", "blocked", "blocked", "blocked", "blocked"},
       std::nullopt,
       {}},
      {"java 11 on the path",
       [&] {
         // Java is found but too old: the piece is missing, yet its version is reported and a
         // warning explains why. The SDK is still recognised, while the pieces that need a working
         // java are blocked.
         put_java(bin_, "11.0.20");
         return std::map<std::string, std::string>{{"ANDROID_HOME", make_sdk().string()}};
       },
       false,
       {"missing", "installed", "blocked", "blocked", "blocked", "blocked"},
       "11",
       {"当前 java 版本为 11，Android 工具链需要 17+"}},
      {"java 8 reads as 8",
       [&] {
         // There is neither a suitable java nor an SDK, and the SDK is blocked rather than
         // missing, since it could not be installed before java is in place.
         put_java(bin_, "1.8.0_292");
         return std::map<std::string, std::string>{};
       },
       false,
       {"missing", "blocked", "blocked", "blocked", "blocked", "blocked"},
       "8",
       {"当前 java 版本为 8，Android 工具链需要 17+"}},
      {"a whole SDK",
       [&] {
         // Ready although no AVD exists: a device image is not a condition for readiness, and its
         // absence is still listed as missing.
         put_java(bin_, "17.0.2");
         return std::map<std::string, std::string>{{"ANDROID_HOME", make_sdk().string()}};
       },
       true,
       {"installed", "installed", "installed", "installed", "installed", "missing"},
       "17",
       {}},
      {"build tools missing, no emulator",
       [&] {
         // The platform folder exists but the build tools do not, and that alone makes the
         // component piece missing and the provider not ready. The AVD is blocked because the
         // emulator it would need is absent.
         put_java(bin_, "17.0.2");
         return std::map<std::string, std::string>{{"ANDROID_HOME", make_sdk(false, false).string()}};
       },
       false,
       {"installed", "installed", "missing", "installed", "missing", "blocked"},
       "17",
       {}},
      {"no SDK folder",
       [&] {
         // With java 17 in place the missing SDK becomes the next thing to install, so it is
         // missing here and not blocked as in the java 8 case.
         put_java(bin_, "17.0.2");
         return std::map<std::string, std::string>{};
       },
       false,
       {"installed", "missing", "blocked", "blocked", "blocked", "blocked"},
       "17",
       {}},
      {"ANDROID_HOME names a missing folder: ANDROID_SDK_ROOT is not tried",
       [&] {
         // A variable that points to a missing folder is a configuration to be reported, so the
         // complete SDK behind the second variable does not turn the result into ready.
         put_java(bin_, "17.0.2");
         return std::map<std::string, std::string>{{"ANDROID_HOME", (tmp_ / "gone").string()},
                                                   {"ANDROID_SDK_ROOT", make_sdk().string()}};
       },
       false,
       {"installed", "missing", "blocked", "blocked", "blocked", "blocked"},
       "17",
       {}},
      {"only sdkmanager on the path",
       [&] {
         put_java(bin_, "17.0.2");
         // No SDK variable is set. Having sdkmanager on the path is enough for the SDK piece, and
         // adb there satisfies the platform tools.
         install(bin_, {"sdkmanager", "adb"});
         // Without an SDK folder to look into, the installed packages are taken from what
         // sdkmanager lists. These two are the defaults, so the components count as installed.
         set_state("sdk_installed", "platforms;android-35\nbuild-tools;35.0.0\n");
         return std::map<std::string, std::string>{};
       },
       true,
       {"installed", "installed", "installed", "installed", "missing", "blocked"},
       "17",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools, the SDK and the registry file are all removed first. A java record left by an
    // earlier case would otherwise satisfy the registry check at the end of this one.
    fs::remove_all(bin_);
    fs::remove_all(tmp_ / "sdk");
    fs::remove(get_toolchain_registry().path());
    fs::create_directories(bin_);
    // Runs before the provider is made, since the provider takes the returned variables into its
    // host.
    const auto extra = c.arrange();
    auto p = provider(extra);
    RuntimeCapability capability = http::block_on(p.check_capability(nlohmann::json::object()));
    EXPECT_EQ(capability.provider, "android");
    EXPECT_EQ(capability.ready, c.ready);
    // Despite its name the list holds all six pieces, installed ones included, in a fixed order
    // that the indexes below rely on.
    ASSERT_EQ(capability.missing.size(), 6u);
    const std::vector<std::string> ids = {"android-jdk",           "android-sdk",      "android-sdk-build-components",
                                          "android-platform-tools", "android-emulator", "android-avd"};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(capability.missing[i].id, ids[i]);
      EXPECT_EQ(capability.missing[i].status, c.statuses[i]) << ids[i];
      EXPECT_EQ(capability.missing[i].installed, c.statuses[i] == "installed") << ids[i];
    }
    EXPECT_EQ(capability.missing[0].version, c.jdk_version);
    EXPECT_EQ(capability.warnings, c.warnings);
    // Only a suitable java is recorded: version 11 is detected and reported in the result, but
    // leaves no entry in the registry.
    EXPECT_EQ(get_toolchain_registry().get("android-jdk").has_value(), c.statuses[0] == "installed");
  }
}

TEST_F(AndroidRuntimeTest, CapabilityRecordsWhatItVerified) {
  put_java(bin_, "17.0.2");
  // The build tools are left out, so the components are missing while the SDK itself and its adb
  // are found.
  const fs::path sdk = make_sdk(false);
  const fs::path project = tmp_ / "proj";
  qvtest::write_file(project / "app" / "build.gradle", "compileSdk 35\nbuildToolsVersion \"35.0.0\"\n");
  auto p = provider({{"ANDROID_HOME", sdk.string()}});
  RuntimeCapability capability = http::block_on(p.check_capability_for_project(project.string()));
  EXPECT_EQ(capability.missing[2].status, "missing");
  // Both required packages are named, even though the platform folder for 35 already exists and
  // just the build tools are absent.
  EXPECT_EQ(capability.missing[2].message, "缺少 Android SDK 构建组件，将安装 platforms;android-35, build-tools;35.0.0");
  EXPECT_EQ(capability.missing[1].message, "已检测到 Android SDK: " + sdk.string());
  EXPECT_EQ(capability.missing[3].detected_path, (sdk / "platform-tools" / "adb").string());

  // The record is written although the components are not installed. It keeps the packages this
  // project needs, joined by a blank, for a later installation.
  auto components = get_toolchain_registry().get("android-sdk-build-components");
  ASSERT_TRUE(components);
  EXPECT_EQ((*components)["source"], "project");
  EXPECT_EQ((*components)["env"]["QUORVANEL_ANDROID_SDK_PACKAGES"], "platforms;android-35 build-tools;35.0.0");
  auto sdk_record = get_toolchain_registry().get("android-sdk");
  ASSERT_TRUE(sdk_record);
  EXPECT_EQ((*sdk_record)["install_root"], sdk.string());
  auto jdk = get_toolchain_registry().get("android-jdk");
  ASSERT_TRUE(jdk);
  // The version is stored as the major alone, "17" from 17.0.2. A java found on the path has no
  // install root, so that field is null.
  EXPECT_EQ((*jdk)["version"], "17");
  EXPECT_TRUE((*jdk)["install_root"].is_null());
  // The generic check takes the project folder as an option of the call.
  http::block_on(p.check_capability(nlohmann::json::object()));
  // Without a project the same record is overwritten with the default packages, and the next call
  // switches it back. The entry thus reflects the latest check and not the first.
  EXPECT_EQ((*get_toolchain_registry().get("android-sdk-build-components"))["source"], "default");
  http::block_on(p.check_capability(nlohmann::json{{"project_path", project.string()}}));
  EXPECT_EQ((*get_toolchain_registry().get("android-sdk-build-components"))["source"], "project");
}

TEST_F(AndroidRuntimeTest, TheVerificationPlanChecksTheProjectsOwnSdkLevel) {
  put_java(bin_, "17.0.2");
  const fs::path sdk = make_sdk();  // the default level's platform and build tools
  // The resolver keeps plain pointers to the registry and the pool, so both are declared before it
  // and outlive it.
  RuntimeProviderRegistry registry;
  registry.register_provider("android", std::make_shared<AndroidRuntimeProvider>(host("linux", {{"ANDROID_HOME", sdk.string()}}),
                                                                                 kQuickTimings));
  DevicePool pool;
  RuntimeResolver resolver({.registry = &registry, .device_pool = &pool, .capability_limit = 20s, .discovery_limit = 20s});
  struct Case {
    const char* gradle;
    bool missing;  // the build components: missing, and the kind not ready
  };
  // The SDK tree has level 35 alone. The first project asks for 34, which is absent, and the
  // second for 35, so the same SDK gives opposite answers depending on the project's build file.
  const Case cases[] = {{"android { compileSdk 34 }\n", true}, {"android { compileSdk 35 }\n", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gradle);
    // Each case gets its own folder, so no build file or metadata of the previous case can
    // influence the plan.
    const fs::path project = tmp_ / ("app" + std::to_string(n++));
    qvtest::write_file(project / "app" / "build.gradle", c.gradle);
    qvtest::write_file(project / ".kelvory" / "project-meta.json", R"({"platforms": ["android"]})");
    const nlohmann::ordered_json plan = http::block_on(resolver.build_plan(project.string(), std::nullopt));
    // Both start as null and stay so when nothing matches, which is why the checks below ask
    // whether they are objects before reading a field.
    nlohmann::ordered_json android, components;
    for (const auto& p : plan["providers"])
      if (p["kind"] == "android") android = p;
    ASSERT_TRUE(android.is_object()) << plan.dump(1);
    for (const auto& dep : android["capability"]["missing"])
      if (dep["id"] == "android-sdk-build-components") components = dep;
    EXPECT_EQ(android["ready"], !c.missing) << android.dump(1);
    // The plan lists just what still has to be done, unlike the provider's own capability, which
    // names installed pieces too. A satisfied component is therefore absent here.
    if (!c.missing) {
      EXPECT_TRUE(components.is_null()) << components.dump();
      continue;
    }
    ASSERT_TRUE(components.is_object()) << android.dump(1);
    EXPECT_EQ(components["status"], "missing");
    EXPECT_NE(components.value("message", "").find("platforms;android-34"), std::string::npos) << components.dump();

    // The preparation walks the same plan: the project's own packages are what it reports.
    runtime_install::set_install_plans_for_tests(runtime_install::InstallPlanTable{});
    runtime_install::PrepareOptions options;
    options.project_id = "p1";
    // The preparation gets the same registry and pool as the plan, so a difference between the two
    // could not come from a different provider.
    options.resolver = resolver.options();
    const nlohmann::ordered_json prepared = http::block_on(runtime_install::prepare_runtime_environment(project.string(), options));
    runtime_install::set_install_plans_for_tests(std::nullopt);
    EXPECT_NE(prepared["status"], "ready") << prepared.dump(1);
    // The dependency is searched for across all the providers in the result, so the test does not
    // depend on their order.
    bool reported = false;
    for (const auto& p : prepared["providers"])
      for (const auto& dep : p["dependencies"])
        reported |= dep["id"] == "android-sdk-build-components";
    EXPECT_TRUE(reported) << prepared.dump(1);
  }
}

TEST_F(AndroidRuntimeTest, AnEmulatorSessionBootsInstallsLogsAndStops) {
  install(bin_, {"adb", "emulator"});
  // The fake reports a finished boot at the third poll, which start() has to wait for before it
  // installs the package.
  set_state("boot_after", "3");
  const fs::path package = apk();
  auto s = session("Pixel_7", "emulator", package.string());
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_TRUE(health.services.at("emulator").running);
  EXPECT_EQ(s->state(), SessionState::kRunning);
  ASSERT_TRUE(s->emulator_port());
  // An emulator takes two ports, an even one for its console and the next odd one for adb. The
  // serial is built from the even one: port 5556 gives emulator-5556.
  EXPECT_EQ(*s->emulator_port() % 2, 0);
  EXPECT_EQ(s->serial(), "emulator-" + std::to_string(*s->emulator_port()));
  EXPECT_EQ(state_lines("emulator_args"),
            (std::vector<std::string>{"-avd Pixel_7 -port " + std::to_string(*s->emulator_port()) +
                                      " -no-window -no-audio -no-boot-anim"}));
  // Exactly three polls: waiting ends with the first positive answer.
  EXPECT_EQ(state_lines("polls-" + std::to_string(*s->emulator_port())), (std::vector<std::string>{"3"}));
  // One install, addressed with -s to this session's serial so that another attached device cannot
  // receive it. The path is passed in its canonical form.
  EXPECT_EQ(state_lines("calls", "install"),
            (std::vector<std::string>{"adb -s " + *s->serial() + " install -r " + fs::canonical(package).string()}));
  // The running session holds the AVD in the shared pool, so a second session cannot start the
  // same one. stop() gives it back.
  EXPECT_FALSE(get_device_pool().is_available("Pixel_7", "android"));

  SessionStatus status = http::block_on(s->status());
  EXPECT_EQ(status.state, SessionState::kRunning);
  EXPECT_TRUE(status.health->healthy);

  auto lines = http::block_on(s->logs("ActivityManager", 50));
  EXPECT_EQ(lines.size(), 3u);
  // The tag and the line limit are handed to logcat itself. -d makes it print what is there and
  // exit, without which the call would keep following the log.
  EXPECT_EQ(state_lines("calls", "logcat").back(), "adb -s " + *s->serial() + " logcat -d -t 50 -s ActivityManager");

  http::block_on(s->stop());
  EXPECT_EQ(s->state(), SessionState::kStopped);
  // The emulator removes this file when it ends in an orderly way, whereas a killed one leaves it
  // behind. Its absence shows that it exited within the grace period.
  EXPECT_FALSE(fs::exists(state_ / "emulators" / std::to_string(*s->emulator_port())));
  EXPECT_TRUE(get_device_pool().is_available("Pixel_7", "android"));
  // The session ends the process it started itself and does not ask adb to do so.
  EXPECT_TRUE(state_lines("calls", "emu kill").empty());
}

TEST_F(AndroidRuntimeTest, TwoSessionsGetTheirOwnPortsAndNeverAdoptAnotherEmulator) {
  install(bin_, {"adb", "emulator"});
  // An emulator someone else runs on 5554, booted long ago.
  set_state("devices", "emulator-5554\tdevice\n");
  auto a = session("Pixel_7", "emulator");
  auto b = session("Nexus_5", "emulator");
  // Starts both sessions on one loop so that their starts overlap. One after the other, the second
  // would find the first emulator already running and the choice of ports would not be put to the
  // test.
  auto both = [&]() -> http::Task<std::pair<HealthResult, HealthResult>> {
    // The result and the signal are shared with the spawned task, so they stay alive whichever
    // side finishes first.
    auto first = std::make_shared<std::optional<HealthResult>>();
    auto done = std::make_shared<http::LoopSignal>();
    // Everything is passed as a parameter and nothing captured. A coroutine copies its parameters
    // into its frame, while captures live in the lambda object, which may be gone when the
    // coroutine resumes.
    auto start_first = [](AndroidRuntimeSession* s, std::shared_ptr<std::optional<HealthResult>> out,
                          std::shared_ptr<http::LoopSignal> signal) -> http::Task<void> {
      // The result is stored before the signal is given, so the waiting side can read it without a
      // further check.
      out->emplace(co_await s->start());
      signal->notify();
    };
    http::spawn(start_first(a.get(), first, done));
    HealthResult second = co_await b->start();
    co_await done->wait();
    co_return std::make_pair(**first, second);
  };
  auto [ha, hb] = http::block_on(both());
  ASSERT_TRUE(ha.healthy) << ha.message.value_or("");
  ASSERT_TRUE(hb.healthy) << hb.message.value_or("");
  EXPECT_NE(a->emulator_port(), b->emulator_port());
  EXPECT_NE(a->serial(), "emulator-5554");
  EXPECT_NE(b->serial(), "emulator-5554");
  // No adb command was addressed to the foreign emulator, neither to probe it nor to install on
  // it.
  EXPECT_EQ(state_lines("calls", "-s emulator-5554").size(), 0u);
  http::block_on(a->stop());
  http::block_on(b->stop());
}

TEST_F(AndroidRuntimeTest, FailedStartsSayWhyAndGiveEverythingBack) {
  install(bin_, {"adb", "emulator"});
  set_state("devices", "R58M\tdevice\nZX1\tunauthorized\n");
  // One row is one failing start. message is the overall reason and service_error the shorter text
  // at the service concerned. An empty service means that the start was refused before a service
  // was looked at.
  struct Case {
    const char* name;
    std::string id;
    std::string type;
    std::function<std::optional<std::string>()> arrange;  // the artifact
    std::string message;
    std::string service;
    std::string service_error;
  };
  const Case cases[] = {
      {"an AVD name with a blank", "Pixel 7", "emulator", [] { return std::nullopt; }, "非法 AVD 名称: Pixel 7", "", ""},
      {"an emulator that never boots", "Pixel_7", "emulator",
       [&] {
         // Far more polls than fit into the 3000 ms limit, so the boot can end in the time-out
         // alone.
         set_state("boot_after", "100000");
         return std::nullopt;
       },
       "模拟器 Pixel_7 启动超时 (3s)", "emulator", "启动超时"},
      {"an install refused on stderr", "R58M", "physical",
       [&] {
         set_state("install_fail");
         return apk().string();
       },
       "APK 安装失败", "apk", "APK 安装失败"},
      {"status 0 without Success", "Pixel_7", "emulator",
       [&] {
         // adb may exit with 0 although the install did not happen, so the word Success in its
         // output is needed as well.
         set_state("install_exit0");
         return apk().string();
       },
       "APK 安装失败", "apk", "APK 安装失败"},
      {"an artifact that is no file", "R58M", "physical", [&] { return (tmp_ / "missing.apk").string(); },
       "产物路径无效: " + (tmp_ / "missing.apk").string(), "apk", "APK 安装失败"},
      {"an unauthorized phone", "ZX1", "physical", [] { return std::nullopt; }, "设备 ZX1 状态异常: unauthorized", "device",
       "状态: unauthorized"},
      {"a phone that is not there", "GONE", "physical", [] { return std::nullopt; }, "设备 GONE 未连接", "device",
       "设备未连接或未授权"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches would otherwise carry over: a boot count of 100000 left behind would make the
    // later emulator case time out before its install.
    for (const char* f : {"boot_after", "install_fail", "install_exit0"}) fs::remove(state_ / f);
    // arrange() runs while the arguments are evaluated, so the state files are in place before the
    // session exists.
    auto s = session(c.id, c.type, c.arrange());
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    EXPECT_EQ(health.message, c.message);
    if (c.service.empty()) {
      EXPECT_TRUE(health.services.empty());
    } else {
      ASSERT_TRUE(health.services.count(c.service));
      EXPECT_EQ(health.services.at(c.service).error, c.service_error);
    }
    EXPECT_EQ(s->state(), SessionState::kError);
    // A failed start must give the device back, or the next session for the same id would be
    // refused as occupied. Pixel_7 and R58M are used again by later rows.
    EXPECT_TRUE(get_device_pool().is_available(c.id, "android"));
    // No emulator is left running (a killed one leaves its file behind).
    if (fs::exists(state_ / "emulators"))
      for (const auto& entry : fs::directory_iterator(state_ / "emulators")) {
        // The file holds the emulator's process id. No entry for it, or a process that has ended
        // but is not yet reaped, both count as gone.
        auto stat = read_process_stat(std::stoi(qvtest::read_file(entry.path())));
        EXPECT_TRUE(!stat || stat->ended()) << entry.path();
        // Removed so that the following row is judged by its own emulator and not by this
        // leftover.
        fs::remove(entry.path());
      }
  }
}

TEST_F(AndroidRuntimeTest, APhysicalSessionLeavesTheDeviceAloneAndNoticesItGone) {
  install(bin_, {"adb"});
  set_state("devices", "R58M\tdevice\n");
  auto s = session("R58M", "physical");
  // Takes the phone on behalf of another owner, so the session finds it connected but not free.
  auto held = get_device_pool().acquire("R58M", "android", "other");
  ASSERT_TRUE(held);
  HealthResult refused = http::block_on(s->start());
  EXPECT_EQ(refused.message, "设备 R58M 已被其他 session 占用");
  // The pool releases by the id of the lease, not by the device. The same session object can then
  // be started again after its refusal.
  get_device_pool().release(held->id);

  ASSERT_TRUE(http::block_on(s->start()).healthy);
  // An empty listing stands for a phone that was unplugged while the session runs.
  set_state("devices", "");
  // status() asks adb again and does not repeat the last health, and it moves the session to the
  // error state when the phone is gone.
  SessionStatus status = http::block_on(s->status());
  EXPECT_FALSE(status.health->healthy);
  EXPECT_EQ(status.state, SessionState::kError);
  // Counted before stop() and compared after it: stopping a physical session sends nothing to the
  // phone, but still ends the session and frees the device, even from the error state.
  const size_t calls = state_lines("calls").size();
  http::block_on(s->stop());
  EXPECT_EQ(state_lines("calls").size(), calls);
  EXPECT_EQ(s->state(), SessionState::kStopped);
  EXPECT_TRUE(get_device_pool().is_available("R58M", "android"));
}

}  // namespace
}  // namespace quorvanel
