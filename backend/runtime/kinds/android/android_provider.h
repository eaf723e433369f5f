// backend/runtime/kinds/android/android_provider.h: the runtime provider of kind "android" and its session.
//
// The provider lists the installed AVDs (names the session's id rule takes; the emulator's own
// notes among them are left out) and the devices adb sees (running emulators are not targets
// of their own), checks the toolchain (JDK 17+, SDK, the SDK platform and build tools
// the project's build files name, platform tools, emulator, AVD) into one dependency record per
// item, and records each verified piece in the toolchain registry so that later children get
// JAVA_HOME, ANDROID_HOME and PATH without the user's shell profile.
//
// A session boots a headless emulator for an AVD on a console port of its own (an even port
// in 5554-5682 that no emulator and no other session uses), so that it knows its serial
// "emulator-{port}" in advance and never adopts another session's emulator; for a physical
// device it checks that adb reports it ready. Then it installs the APK its RuntimeSpec names,
// if any (an existing regular file, given to adb as its canonical absolute path). The emulator leads a
// process group of its own and is stopped with it: terminate, then kill after the grace. A stop
// while the emulator boots also ends the start's wait for the boot, at its next poll.
//
// Threads: the coroutines run on the event loop; every child, the project walk and every
// registry write run on the worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class ChildProcess;

inline constexpr int ANDROID_DEFAULT_COMPILE_SDK = 35;
inline constexpr const char* ANDROID_DEFAULT_BUILD_TOOLS = "35.0.0";
inline constexpr int ANDROID_REQUIRED_JDK = 17;
// The console ports an emulator may take; its adb port is the next one.
inline constexpr int ANDROID_EMULATOR_PORT_MIN = 5554;
inline constexpr int ANDROID_EMULATOR_PORT_MAX = 5682;

struct AndroidSessionTimings {
  std::chrono::milliseconds boot_timeout{120000};
  std::chrono::milliseconds boot_poll{2000};
  std::chrono::milliseconds adb_timeout{30000};
  std::chrono::milliseconds stop_grace{15000};
};

// The major version in `java -version` text: the first run of digits on the first line that
// has one, "1.N" read as N; nullopt when there is none.
std::optional<int> _parse_java_major(const std::string& text);

// The SDK packages a project's build files ask for ("platforms;android-N", "build-tools;V"),
// the defaults without a project or declarations. The walk skips .git, .venv, venv, build,
// __pycache__, node_modules and .kelvory folders before it takes the first 80 build files, and
// visits a bounded number of entries. Blocking.
std::vector<std::string> _required_sdk_packages(const std::optional<std::string>& project_path);

// The (serial, state) pairs of `adb devices` output: its header, the server's own notes
// ("* daemon started successfully") and empty lines left out; state "" when a line has one word.
std::vector<std::pair<std::string, std::string>> parse_adb_devices(const std::string& text);

// Where a found path comes from: "homebrew", "registry", "user", "system", or nullopt.
std::optional<std::string> _path_source(const std::optional<std::string>& path, const std::filesystem::path& home);

class AndroidRuntimeProvider : public RuntimeProvider {
 public:
  explicit AndroidRuntimeProvider(MobileHost host = default_mobile_host(), AndroidSessionTimings timings = {});

  std::string kind() const override { return "android"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  // Options: `project_path` (the project whose declared SDK packages are checked).
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;
  http::Task<RuntimeCapability> check_capability_for_project(std::string project_path) override;

  struct JavaDetection {
    std::optional<int> major;
    std::optional<std::string> java_home;
    std::optional<std::string> java_bin;
  };
  http::Task<JavaDetection> _java_detection();
  http::Task<std::optional<int>> _java_major();

 private:
  http::Task<RuntimeCapability> check(std::optional<std::string> project_path);

  MobileHost host_;
  AndroidSessionTimings timings_;
};

class AndroidRuntimeSession : public RuntimeSession {
 public:
  AndroidRuntimeSession(std::string target_id, std::string target_type, RuntimeSpec spec, RuntimeEventCallback on_event,
                        MobileHost host, AndroidSessionTimings timings = {});
  ~AndroidRuntimeSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  // The serial in use: the physical target id, or "emulator-{port}" of this session's emulator.
  const std::optional<std::string>& serial() const { return serial_; }
  // The console port this session's emulator was given.
  std::optional<int> emulator_port() const { return port_; }

 private:
  http::Task<HealthResult> start_emulator();
  http::Task<HealthResult> check_device();
  http::Task<ToolOutput> adb(std::vector<std::string> args);
  http::Task<void> kill_own_emulator();
  void release_port();

  std::string target_id_;
  std::string target_type_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  MobileHost host_;
  AndroidSessionTimings timings_;
  std::optional<double> started_at_;
  std::shared_ptr<ChildProcess> emulator_;
  std::optional<std::string> serial_;
  std::optional<int> port_;
  SessionLease lease_;
  bool stop_requested_ = false;  // set by stop(); ends a start's wait for the boot
};

}  // namespace quorvanel
