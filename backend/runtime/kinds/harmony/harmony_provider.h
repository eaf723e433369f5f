// backend/runtime/kinds/harmony/harmony_provider.h: the runtime provider of kind "harmony" and its session.
//
// The provider finds HarmonyOS devices and emulators through `hdc list targets` (the
// search-path `hdc` first, then the DevEco SDK folders), checks for `hdc` and DevEco Studio and
// records the `hdc` it found in the toolchain registry. Its listing has 7 s, so that a hung hdc
// is killed within the 8 s budget of the routes. Lines of hdc's own in brackets
// ("[Empty]", "[Fail]...", "[Info]...") are never targets.
//
// A session checks that its target is connected (a listed id equal to it, never a part of
// one) and installs the HAP its RuntimeSpec names (an existing regular file, given by its canonical absolute
// path); hdc answers an install with status 0 either way, so only output naming success counts.
// A failed step sends its failure diagnosis as runtime log events. Stop leaves the device alone.
//
// Threads: the coroutines run on the event loop; every child and registry write on the
// worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime/mobile_tools.h"
#include "backend/runtime/runtime_base.h"

namespace quorvanel {

struct HarmonySessionTimings {
  std::chrono::milliseconds command_timeout{30000};
};

// The targets of `hdc list targets` output.
std::vector<RuntimeTarget> parse_hdc_targets(const std::string& text);
// The first existing hdc of the DevEco SDK folders of the host's system (blocking).
std::optional<std::string> _detect_hdc_path(const MobileHost& host);
// Whether a DevEco Studio folder exists (blocking).
bool _detect_deveco(const MobileHost& host);

class HarmonyRuntimeProvider : public RuntimeProvider {
 public:
  explicit HarmonyRuntimeProvider(MobileHost host = default_mobile_host(), HarmonySessionTimings timings = {});

  std::string kind() const override { return "harmony"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override;
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback on_event) override;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override;

 private:
  MobileHost host_;
  HarmonySessionTimings timings_;
};

class HarmonyRuntimeSession : public RuntimeSession {
 public:
  HarmonyRuntimeSession(std::string target_id, std::string target_type, RuntimeSpec spec, RuntimeEventCallback on_event,
                        MobileHost host, HarmonySessionTimings timings = {});
  ~HarmonyRuntimeSession() override;

  http::Task<HealthResult> start() override;
  http::Task<void> stop() override;
  http::Task<SessionStatus> status() override;
  http::Task<std::vector<std::string>> logs(std::optional<std::string> service, int tail) override;

  const std::string& last_error_output() const { return last_error_; }

 private:
  http::Task<ToolOutput> hdc(std::vector<std::string> args);
  http::Task<bool> connected();
  // A start that failed at `operation`: the failure is analysed, then the session is in error
  // with its device freed.
  http::Task<void> start_failed(const std::string& operation, const std::vector<std::string>& command);

  std::string target_id_;
  std::string target_type_;
  RuntimeSpec spec_;
  RuntimeEventCallback on_event_;
  MobileHost host_;
  HarmonySessionTimings timings_;
  std::optional<double> started_at_;
  SessionLease lease_;
  std::string last_error_;
};

}  // namespace quorvanel
