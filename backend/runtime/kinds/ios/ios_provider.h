// backend/runtime/kinds/ios/ios_provider.h: the runtime provider of kind "ios" and its session.
//
// iOS work needs macOS and Xcode. The provider and session run their tools through an
// injected host (system name, environment, tool runner; mobile_tools.h), so that on any other
// system the capability check answers the one "macos" dependency (manual_required) and
// discovery finds nothing, while the macOS logic runs against whatever `xcrun`,
// `xcode-select`, `xcodebuild` and `plutil` the host's PATH gives.
//
// On macOS the provider lists the available simulators (`xcrun simctl`) and the devices
// `devicectl` reports (both listings at once, within one 6 s time-out), checks full Xcode, the command line tools and an iOS simulator runtime,
// and records `xcodebuild` and `xcrun` in the toolchain registry. A session boots a simulator
// and installs the .app bundle its RuntimeSpec names, or installs and launches it on a device; a failed step
// sends its failure diagnosis as runtime log events. A stop while the simulator boots also ends
// the start's wait for the boot, at its next poll. Simulator logs come from the simulator's
// own log; a device's log is not read (the Mac's own log is not the device's): "不支持真机日志".
//
// Threads: the coroutines run on the event loop; every child and registry write on the
// worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

// The guided Xcode install text; the capability messages add the Xcode compatibility note.
extern const char* const XCODE_INSTALL_GUIDE;

// What the provider takes from above it, made at start-up (backend/app/service_wiring.cpp):
// the Xcode compatibility note of the install plans for this macOS release. Unset: no note.
struct IosProviderHooks {
  std::function<std::string()> xcode_note;
};
IosProviderHooks& ios_provider_hooks();

struct IosSessionTimings {
  std::chrono::milliseconds boot_timeout{30000};
  std::chrono::milliseconds boot_poll{1000};
  std::chrono::milliseconds command_timeout{30000};
  std::chrono::milliseconds bundle_id_timeout{5000};
};

// The CFBundleIdentifier of an .app (`plutil` on its Info.plist), or nullopt.
http::Task<std::optional<std::string>> read_bundle_id(MobileHost host, std::string app_path,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

class iOSRuntimeProvider : public RuntimeProvider {
 public:
  explicit iOSRuntimeProvider(MobileHost host = default_mobile_host(), IosSessionTimings timings = {});

  std::string kind() const override { return "ios"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  MobileHost host_;
  IosSessionTimings timings_;
};

class iOSRuntimeSession : public RuntimeSession {
 public:
  iOSRuntimeSession(std::string device_id, std::string device_name, RuntimeSpec spec, RuntimeEventCallback on_event,
                    std::string target_type, MobileHost host, IosSessionTimings timings = {});
  ~iOSRuntimeSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  // What the last failed command left ("" after one that succeeded).
  const std::string& last_error_output() const { return last_error_; }

 private:
  http::Task<HealthResult> start_simulator();
  http::Task<HealthResult> start_device();
  // Standard output of a command that exited 0, else nullopt with the last error output set.
  http::Task<std::optional<std::string>> xcrun(std::vector<std::string> argv);
  http::Task<std::string> simulator_state();
  http::Task<void> failure(const std::string& operation, const std::vector<std::string>& command);
  // A start that failed at `operation`: the failure is analysed, then the session is in error
  // with its device freed.
  http::Task<void> start_failed(const std::string& operation, const std::vector<std::string>& command);
  // A start of the `mode` ("simulator", "device") that threw `what`: the session is in error with
  // its device freed, the error is logged and kept as the last output, then analysed.
  http::Task<HealthResult> start_threw(const std::string& what, const char* mode, const std::vector<std::string>& command);

  std::string device_id_;
  std::string device_name_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  std::string target_type_;
  MobileHost host_;
  IosSessionTimings timings_;
  std::optional<double> started_at_;
  SessionLease lease_;
  std::string last_error_;
  bool stop_requested_ = false;  // set by stop(); ends a start's wait for the boot
};

}  // namespace quorvanel
