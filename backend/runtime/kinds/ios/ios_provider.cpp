/*
 * Finds iOS simulators and devices through Apple's command line tools and reports whether the host
 * can build and run for them. Discovery and the capability check first run their commands side by
 * side on macOS and then read the outputs by position, so the order of the calls and of the
 * indexes must agree. Output that is missing or malformed shortens the result instead of failing
 * the request. Targets found here carry a type in their metadata, which create_session passes on
 * to the session. Toolchains seen during the capability check are recorded for later use, and the
 * registration function at the end makes provider and pipeline available by name.
 */
#include "backend/runtime/kinds/ios/ios_provider.h"

#include <spdlog/spdlog.h>

#include "backend/runtime/kinds/ios/ios_xcode_pipeline.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

using nlohmann::json;
using namespace std::chrono_literals;

// check_capability appends the text of the xcode_note hook to this guide, so it has to end as a
// complete sentence.
const char* const XCODE_INSTALL_GUIDE =
    "使用 xcodes 完整链路安装 Xcode（包含登录 Apple ID、双重认证、接受许可协议和下载 Simulator runtime）。请在你自己的终端按顺序执行以下命令：1. "
    "安装 xcodes 工具；2. 下载完整 Xcode（需登录 Apple ID + 2FA，在终端内完成）；3. 选择 Xcode 版本；4. 接受许可协议（需 sudo 密码）；5. 下载 iOS "
    "Simulator runtime。";

namespace {

const NamedLogger ios_provider_log{"ios_provider"};

// Applies to each child separately. Calls that run together therefore share one such span instead
// of adding theirs up.
constexpr auto kIosProviderTimeout = 6s;

// Trimmed standard output of a command that exited 0.
std::optional<std::string> ios_trimmed(const ToolOutput& out) {
  auto text = out.output();
  if (!text) return std::nullopt;
  return trim(*text);
}

// Parses without exceptions: the third argument makes bad JSON come back as a discarded value,
// which is turned into nullopt here. Callers thus treat a failed command and unreadable output
// alike.
std::optional<json> ios_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The first non-empty text at one of the paths ("a" or "a.b").
std::string ios_first_text(const json& device, std::initializer_list<std::pair<const char*, const char*>> paths) {
  for (const auto& [outer, inner] : paths) {
    // A null second name means a top-level field. {"name", nullptr} reads device["name"], while
    // {"hardwareProperties", "udid"} reads the field inside that object. An empty value does not
    // end the search; the next path is tried.
    if (!inner) {
      if (auto text = text_field(device, outer); !text.empty()) return text;
      continue;
    }
    auto it = device.find(outer);
    if (it == device.end() || !it->is_object()) continue;
    if (auto text = text_field(*it, inner); !text.empty()) return text;
  }
  return "";
}

// The id and the executable may differ: "xcode-cli-tools" is recorded with the path of xcrun. The
// source is "xcode" for both toolchains.
void ios_upsert(const std::string& id, const std::string& executable, const std::string& path) {
  record_found_toolchain(ios_provider_log, id, RuntimeEnvResolver::executable_record(executable, path, "xcode"));
}

// Fills in the fixed part of a row. The caller still has to set status and message, and installed
// where it applies.
RuntimeDependency ios_dependency(const char* id, const char* label, const char* mode, const char* difficulty) {
  RuntimeDependency dep;
  dep.id = id;
  dep.label = label;
  dep.required = true;
  dep.install_mode = mode;
  dep.difficulty = difficulty;
  return dep;
}

}  // namespace

// One object for the whole process, so a hook set anywhere is seen by every provider.
IosProviderHooks& ios_provider_hooks() { return process_object<IosProviderHooks>(); }

http::Task<std::optional<std::string>> read_bundle_id(MobileHost host, std::string app_path,
                                                      std::chrono::milliseconds timeout) {
  const std::string plist = app_path + "/Info.plist";
  // "raw" prints the bare value without quotes or XML, and "-o -" sends it to standard output,
  // where ios_trimmed picks it up. A failed command and an empty id both end as nullopt.
  ToolCall call{.argv = {"plutil", "-extract", "CFBundleIdentifier", "raw", "-o", "-", plist}, .timeout = timeout};
  const ToolOutput out = co_await run_tool(host, std::move(call));
  auto id = ios_trimmed(out);
  if (!id || id->empty()) co_return std::nullopt;
  co_return id;
}

iOSRuntimeProvider::iOSRuntimeProvider(MobileHost host, IosSessionTimings timings)
    : host_(std::move(host)), timings_(timings) {}

http::Task<std::vector<RuntimeTarget>> iOSRuntimeProvider::discover_targets(RuntimeOptions) {
  std::vector<RuntimeTarget> targets;
  // Returns before a child is started, as xcrun exists on macOS alone.
  if (host_.os_name != "macos") co_return targets;
  // Both listings at once, so that discovery stays within one time-out; the devices count only
  // when the simulator listing answered.
  std::vector<ToolCall> calls;
  calls.push_back(ToolCall{.argv = {"xcrun", "simctl", "list", "devices", "available", "--json"}, .timeout = kIosProviderTimeout});
  calls.push_back(ToolCall{.argv = {"xcrun", "devicectl", "list", "devices", "--json"}, .timeout = kIosProviderTimeout});
  // outputs[0] is the simulator listing and outputs[1] the device listing, in the order the calls
  // were added.
  const auto outputs = co_await run_tools_together(host_, std::move(calls));
  const auto listed = ios_trimmed(outputs[0]);
  if (!listed) co_return targets;
  // This parse throws on bad input, unlike the one for devices below. An entry without udid or
  // name ends the simulator loop, but the simulators already added are kept and the physical
  // devices are still read.
  try {
    const json parsed = json::parse(*listed);
    const json& devices = parsed.at("devices");
    for (const auto& [runtime, list] : devices.items()) {
      // The part after the last dot is used for display: "a.b.iOS-X" has its last dot at 3, so
      // substr(4) gives "iOS-X". A key without a dot is shown whole, and the full key stays in the
      // metadata.
      const auto dot = runtime.rfind('.');
      const std::string runtime_name = dot == std::string::npos ? runtime : runtime.substr(dot + 1);
      for (const auto& device : list) {
        // A missing isAvailable counts as false, so such an entry is skipped.
        if (!device.is_object() || device.value("isAvailable", false) != true) continue;
        const std::string udid = device.at("udid").get<std::string>();
        const std::string name = device.at("name").get<std::string>();
        std::string state = text_field(device, "state");
        if (state.empty()) state = "Shutdown";
        // A simulator counts as connected even when its state is "Shutdown"; the state in the
        // metadata tells whether it is booted.
        targets.push_back(RuntimeTarget{.id = udid, .name = name + " (" + runtime_name + ") · 模拟器", .kind = "ios",
                                        .connected = true,
                                        .metadata = {{"type", "simulator"},
                                                     {"device_type", text_field(device, "deviceTypeIdentifier")},
                                                     {"runtime", runtime},
                                                     {"state", state}}});
      }
    }
  } catch (const std::exception& e) {
    ios_provider_log()->warn("解析 simctl 输出失败: {}", e.what());
  }

  const auto parsed = ios_parse(ios_trimmed(outputs[1]));
  if (!parsed || !parsed->is_object()) co_return targets;
  // The array may sit under "result" or at the top level, with "result" preferred. If neither
  // place holds an array, the simulators found so far are returned alone.
  json devices = json::array();
  if (auto result = parsed->find("result"); result != parsed->end() && result->is_object() && result->contains("devices"))
    devices = (*result)["devices"];
  else if (parsed->contains("devices"))
    devices = (*parsed)["devices"];
  if (!devices.is_array()) co_return targets;
  for (const auto& device : devices) {
    if (!device.is_object()) continue;
    // The id is looked up in four places and the first non-empty one wins. An entry without an id
    // is skipped, since a session could not address it.
    const std::string udid = ios_first_text(device, {{"identifier", nullptr},
                                                     {"deviceProperties", "identifier"},
                                                     {"hardwareProperties", "udid"},
                                                     {"deviceProperties", "udid"}});
    if (udid.empty()) continue;
    std::string name = ios_first_text(device, {{"deviceProperties", "name"}, {"name", nullptr}});
    if (name.empty()) name = "iOS Device " + udid;
    const std::string connection = ios_first_text(device, {{"connectionProperties", "tunnelState"}, {"state", nullptr}});
    const std::string error = ios_first_text(device, {{"availabilityError", nullptr}, {"error", nullptr}});
    // The contains() test is needed because operator[] on a const object with an absent key is
    // undefined behaviour. An unknown mode is passed on as null.
    json developer_mode = device.contains("developerModeStatus") ? device["developerModeStatus"] : json(nullptr);
    const json base = {{"type", "physical"},
                       {"connection_state", connection},
                       {"developer_mode", developer_mode},
                       {"signing_ready", nullptr}};
    // A device with an error text is still listed, so that the user can act on it, but with
    // connected set to false.
    RuntimeTarget target{.id = udid, .name = name, .kind = "ios", .connected = error.empty()};
    if (error.empty()) {
      target.metadata = base;
      target.metadata.update(
          json{{"readiness_status", READY}, {"connected", true}, {"debug_visible", true}, {"authorized", true}});
    } else {
      json extra = base;
      // As for HarmonyOS targets, "connected" in the metadata means that the device is visible,
      // and "authorized" set to false explains why target.connected is not true.
      extra.update(json{{"connected", true}, {"debug_visible", true}, {"authorized", false}});
      target.metadata = user_action_metadata(
          error, {"在 iPhone/iPad 上信任当前电脑", "确认已开启 Developer Mode", "检查 Xcode signing team、证书和 provisioning profile"},
          extra);
    }
    targets.push_back(std::move(target));
  }
  co_return targets;
}

http::Task<std::unique_ptr<RuntimeSession>> iOSRuntimeProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                               RuntimeEventCallback on_event) {
  std::string type = target.metadata.is_object() ? text_field(target.metadata, "type") : std::string();
  // Targets without a type are taken for simulators, whereas the HarmonyOS provider falls back to
  // "physical".
  if (type.empty()) type = "simulator";
  co_return std::make_unique<iOSRuntimeSession>(target.id, target.name, std::move(spec), std::move(on_event), type, host_,
                                                timings_);
}

http::Task<RuntimeCapability> iOSRuntimeProvider::check_capability(RuntimeOptions) {
  if (host_.os_name != "macos") {
    // On other systems the answer is a single row for macOS itself, with no probing of Xcode.
    // ready is left at its initial value.
    RuntimeCapability manual{.provider = "ios"};
    RuntimeDependency macos = ios_dependency("macos", "macOS", "manual", "hard");
    macos.status = "manual_required";
    macos.message = "iOS 开发、模拟器和真机调试只能在 macOS 上运行。请在 macOS 设备上安装 Xcode 后重新检测。";
    manual.missing.push_back(std::move(macos));
    co_return manual;
  }
  std::vector<ToolCall> calls;
  calls.push_back(ToolCall{.argv = {"xcode-select", "-p"}, .timeout = kIosProviderTimeout});
  calls.push_back(ToolCall{.argv = {"xcodebuild", "-version"}, .timeout = kIosProviderTimeout});
  calls.push_back(ToolCall{.argv = {"xcrun", "simctl", "list", "runtimes", "--json"}, .timeout = kIosProviderTimeout});
  const auto outputs = co_await run_tools_together(host_, std::move(calls));
  const auto developer_dir = ios_trimmed(outputs[0]);
  const auto version = ios_trimmed(outputs[1]);
  const auto runtimes = ios_parse(ios_trimmed(outputs[2]));

  MobileHost host = host_;
  // The command results are captured by value, so the job uses nothing of the coroutine or the
  // provider while it runs on a worker. Tool lookup and toolchain recording belong in here, off
  // the event loop.
  auto job = [host, developer_dir, version, runtimes] {
    RuntimeCapability capability{.provider = "ios"};
    const Environment base = tool_environment(host, {});
    // The hook may be empty, and calling an empty std::function throws, hence the test before the
    // call.
    const auto& note = ios_provider_hooks().xcode_note;
    const std::string guide = std::string(XCODE_INSTALL_GUIDE) + (note ? note() : std::string());
    const std::string folder = developer_dir.value_or("");
    // Tells a full Xcode from the command line tools: "/Applications/Xcode.app/Contents/Developer"
    // matches, "/Library/Developer/CommandLineTools" does not. xcode_ok also needs xcodebuild to
    // have answered.
    const bool full_xcode = folder.find("/Xcode.app/") != std::string::npos;
    const bool xcode_ok = full_xcode && version.has_value();
    std::optional<std::string> version_line;
    // Keeps the first line of the output, so "Xcode N\nBuild version M" becomes "Xcode N". Without
    // a line break find() gives npos and substr() takes the whole text.
    if (version && !version->empty()) version_line = trim(version->substr(0, version->find('\n')));
    RuntimeDependency xcode = ios_dependency("xcode", "Xcode", "guided", "hard");
    if (xcode_ok) {
      capability.warnings.push_back(version_line.value_or(""));
      if (auto path = find_tool("xcodebuild", base)) ios_upsert("xcode", "xcodebuild", *path);
      xcode.message = "已检测到 " + version_line.value_or("") + " (" + folder + ")";
      xcode.source = "xcode";
    } else if (!folder.empty()) {
      xcode.message = "当前开发目录是 " + folder + "，但不是完整 Xcode。" + guide;
    } else {
      xcode.message = "未检测到完整 Xcode。" + guide;
    }
    xcode.installed = xcode_ok;
    xcode.status = xcode_ok ? "installed" : "missing";
    xcode.version = version_line;
    // Set whenever xcode-select answered, even if the folder is not a full Xcode, so that the row
    // shows what is currently selected.
    if (developer_dir) xcode.detected_path = folder;

    const auto xcrun = find_tool("xcrun", base);
    RuntimeDependency tools = ios_dependency("xcode-cli-tools", "Xcode Command Line Tools", "auto", "easy");
    if (xcrun) {
      ios_upsert("xcode-cli-tools", "xcrun", *xcrun);
      tools.detected_path = xcrun;
      tools.source = "xcode";
    }
    // Finding xcrun is enough for this row; it does not depend on the Xcode result above.
    tools.installed = xcrun.has_value();
    tools.status = xcrun ? "installed" : "missing";
    tools.message = xcrun ? "已检测到 xcrun" : "将尝试执行 xcode-select --install，系统会弹出确认窗口";

    // Counts runtimes whose name contains "iOS" and that are marked available. One available iOS
    // entry, one unavailable iOS entry and one for watchOS give 1. Unreadable output leaves the
    // count at 0.
    int runtime_count = 0;
    if (runtimes && runtimes->is_object() && runtimes->contains("runtimes") && (*runtimes)["runtimes"].is_array())
      for (const auto& runtime : (*runtimes)["runtimes"])
        if (runtime.is_object() && text_field(runtime, "name").find("iOS") != std::string::npos &&
            runtime.value("isAvailable", false) == true)
          ++runtime_count;
    if (runtime_count > 0) capability.warnings.push_back("已有 " + std::to_string(runtime_count) + " 个 iOS runtime");
    RuntimeDependency simulator = ios_dependency("ios-simulator-runtime", "iOS Simulator Runtime", "auto", "medium");
    simulator.installed = runtime_count > 0;
    // "blocked" differs from "missing" in that the runtime cannot be fetched until a full Xcode is
    // there. With a count of 0 and xcode_ok true the row is "missing"; with xcode_ok false it is
    // "blocked".
    simulator.status = runtime_count > 0 ? "installed" : (xcode_ok ? "missing" : "blocked");
    simulator.message = runtime_count > 0 ? "已检测到 " + std::to_string(runtime_count) + " 个 iOS Simulator Runtime"
                        : xcode_ok        ? "未检测到 iOS Simulator Runtime，将执行 xcodebuild -downloadPlatform iOS"
                                          : "依赖完整 Xcode，Xcode 就绪后将执行 xcodebuild -downloadPlatform iOS";
    simulator.metadata = {{"runtime_count", runtime_count}};

    // Must run before the rows are moved away. All three are required, and all three go into
    // `missing` whether installed or not, so readers have to look at their status.
    capability.ready = xcode.installed && tools.installed && simulator.installed;
    capability.missing.push_back(std::move(xcode));
    capability.missing.push_back(std::move(tools));
    capability.missing.push_back(std::move(simulator));
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

void register_ios_kind(TargetKindRegistrar& registrar) {
  registrar.provider("ios", [] { return std::make_shared<iOSRuntimeProvider>(); });
  // Each call of this factory makes a new pipeline owned by its caller, while the provider factory
  // above returns a shared pointer.
  registrar.pipeline("ios-xcode", [] { return std::make_unique<iOSXcodeBuildPipeline>(); });
}

}  // namespace quorvanel
