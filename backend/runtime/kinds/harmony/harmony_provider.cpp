/*
 * Drives HarmonyOS devices through the `hdc` command line tool. The provider looks for an hdc
 * executable, turns its listing into RuntimeTarget records and builds sessions that work on one
 * target by id. Session commands go through hdc(), and their results are read with
 * session_command_output, which is given last_error_ for the failure analysis of start(). The
 * order in start() matters: the id is checked, the device lease taken, the device looked up in the
 * listing, and then a package installed. A start that fails after taking the lease gives it back,
 * as stop() does, so another session can take the device.
 */
#include "backend/runtime/kinds/harmony/harmony_provider.h"

#include <spdlog/spdlog.h>

#include <sstream>

#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// `hdc list targets` of the provider ends within the 8 s the capability and target routes allow.
constexpr auto kHarmonyListTimeout = 7s;

// Shared by the provider and its sessions, and handed to record_found_toolchain, so both report
// under one logger name.
const NamedLogger harmony_log{"harmony_runtime"};

// Toolchain ids sent along with each session command. "hdc" is also the id under which
// check_capability records the executable it found, so the two spellings must stay equal. The
// function-local static is built on first use, which avoids depending on the initialisation order
// of other globals.
const std::vector<std::string>& harmony_session_ids() {
  static const std::vector<std::string> ids = {"hdc", "deveco-studio"};
  return ids;
}

// The lines of a listing that name targets: trimmed, non-empty, not hdc's own bracketed notes.
std::vector<std::string> harmony_target_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string trimmed = trim(line);
    // The text is trimmed before this test, so an indented bracketed note is dropped too, and the
    // empty test must come first because front() on an empty string is undefined. For example "
    // ABC \n\n[Empty]" leaves one entry, "ABC".
    if (trimmed.empty() || trimmed.front() == '[') continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing, so
// one bad candidate does not end a search. harmony_is_folder works the same way.
bool harmony_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool harmony_is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// An unset variable and an empty one look the same to callers, which test for empty() before they
// move on to a fallback.
std::string harmony_env(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// Builds one target per listed line, in listing order, without removing duplicates. The first word
// becomes the id and the whole line is kept as raw_status. Text with no target lines gives an
// empty vector.
std::vector<RuntimeTarget> parse_hdc_targets(const std::string& text) {
  std::vector<RuntimeTarget> targets;
  for (const auto& line : harmony_target_lines(text)) {
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::string lower = to_lower(line);
    // The type is judged by the id alone, while the status words below are searched in the whole
    // lowercased line. For "Emulator-1 Offline" the id is "Emulator-1", the type is "emulator",
    // and "offline" then marks the target as not connected.
    const std::string type = to_lower(id).find("emulator") != std::string::npos ? "emulator" : "physical";
    RuntimeTarget target{.id = id, .name = "HarmonyOS " + type + ": " + id, .kind = "harmony", .connected = true};
    target.metadata = {{"type", type}, {"raw_status", line}, {"readiness_status", READY}};
    bool unauthorized = false;
    for (const char* word : {"unauthorized", "offline", "not authorized", "no permission"})
      unauthorized = unauthorized || lower.find(word) != std::string::npos;
    if (unauthorized) {
      target.connected = false;
      // Must come after the base metadata is set, because update() replaces equal keys and keeps
      // the others. The "connected" entry in the metadata says that hdc sees the device, whereas
      // target.connected is false because it cannot be used yet, so the two differ on purpose
      // here.
      target.metadata.update(user_action_metadata(
          "HarmonyOS 设备已发现但未授权 HDC 调试",
          {"在设备上开启开发者模式", "开启 USB 调试", "在设备弹窗中允许当前电脑调试", "确认 HDC/DevEco SDK 配置正确"},
          {{"connected", true}, {"debug_visible", true}, {"authorized", false}}));
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

// Candidates are tried in the order written and the first regular file wins. A host system other
// than the three named has no candidates and yields nullopt. The result is a path to run directly,
// so it works even if hdc is not on the search path.
std::optional<std::string> _detect_hdc_path(const MobileHost& host) {
  std::vector<fs::path> candidates;
  if (host.os_name == "macos") {
    candidates = {host.home / "Library/Huawei/Sdk/openharmony/toolchains/hdc",
                  host.home / "Library/OpenHarmony/Sdk/toolchains/hdc"};
  } else if (host.os_name == "linux") {
    candidates = {host.home / "Huawei/Sdk/openharmony/toolchains/hdc", host.home / "OpenHarmony/Sdk/toolchains/hdc"};
  } else if (host.os_name == "windows") {
    // The folder comes from the tool environment rather than from host.home. Without LOCALAPPDATA
    // the list stays empty and the search finds nothing.
    const Environment env = tool_environment(host, {});
    if (const std::string local = harmony_env(env, "LOCALAPPDATA"); !local.empty())
      candidates = {fs::path(local) / "Huawei" / "Sdk" / "openharmony" / "toolchains" / "hdc.exe"};
  }
  for (const auto& candidate : candidates)
    if (harmony_is_file(candidate)) return candidate.string();
  return std::nullopt;
}

bool _detect_deveco(const MobileHost& host) {
  if (host.os_name == "macos") return harmony_is_folder("/Applications/DevEco-Studio.app");
  if (host.os_name == "linux") return harmony_is_folder(host.home / "deveco-studio");
  if (host.os_name == "windows") {
    const Environment env = tool_environment(host, {});
    std::string base = harmony_env(env, "LOCALAPPDATA");
    // Fallback chain for the base folder: the next source is consulted when the one before it is
    // unset or empty, and the literal path serves when both variables are.
    if (base.empty()) base = harmony_env(env, "ProgramFiles");
    if (base.empty()) base = "C:\\Program Files";
    return harmony_is_folder(fs::path(base) / "Huawei" / "DevEco Studio");
  }
  return false;
}

HarmonyRuntimeProvider::HarmonyRuntimeProvider(MobileHost host, HarmonySessionTimings timings)
    : host_(std::move(host)), timings_(timings) {}

http::Task<std::vector<RuntimeTarget>> HarmonyRuntimeProvider::discover_targets(RuntimeOptions) {
  MobileHost host = host_;
  // The job holds its own copy of the host, so the worker thread reads no member of the provider.
  // Looking up the tool and waiting for the child both block, which is why they run inside the job
  // and not on the event loop.
  auto job = [host] {
    auto on_path = find_tool("hdc", tool_environment(host, {}));
    // With no hdc on the search path or in the SDK folders, the bare name is still tried. The call
    // then gives no output and discovery ends with an empty list rather than an error.
    const std::string hdc = on_path ? *on_path : _detect_hdc_path(host).value_or("hdc");
    return run_tool_call(host, ToolCall{.argv = {hdc, "list", "targets"}, .timeout = kHarmonyListTimeout});
  };
  const ToolOutput out = co_await http::run_blocking(job);
  auto text = out.output();
  if (!text) co_return std::vector<RuntimeTarget>{};
  co_return parse_hdc_targets(*text);
}

http::Task<std::unique_ptr<RuntimeSession>> HarmonyRuntimeProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                                   RuntimeEventCallback on_event) {
  std::string type = target.metadata.is_object() ? text_field(target.metadata, "type") : std::string();
  // A target without a type, or whose metadata is not an object, is treated as a physical device,
  // the same default that parse_hdc_targets uses for ids that do not name an emulator.
  if (type.empty()) type = "physical";
  co_return std::make_unique<HarmonyRuntimeSession>(target.id, type, std::move(spec), std::move(on_event), host_, timings_);
}

http::Task<RuntimeCapability> HarmonyRuntimeProvider::check_capability(RuntimeOptions) {
  MobileHost host = host_;
  auto job = [host] {
    RuntimeCapability capability{.provider = "harmony"};
    const auto on_path = find_tool("hdc", tool_environment(host, {}));
    // The SDK folders are searched only when the search path has no hdc, so on_path and in_sdk are
    // never both set. That lets the source below follow from which of them holds a value.
    const auto in_sdk = on_path ? std::nullopt : _detect_hdc_path(host);
    const std::optional<std::string> hdc = on_path ? on_path : in_sdk;
    const std::optional<std::string> source =
        on_path ? std::optional<std::string>("path") : (in_sdk ? std::optional<std::string>("deveco-studio") : std::nullopt);
    if (hdc) {
      // Dereferencing source is valid here because it has a value exactly when hdc has one.
      // Recording also happens on each check, so the registry follows the executable found last.
      record_found_toolchain(harmony_log, "hdc", RuntimeEnvResolver::executable_record("hdc", *hdc, *source));
    }
    RuntimeDependency dep;
    dep.id = "hdc";
    dep.label = "HDC (HarmonyOS Device Connector)";
    dep.required = true;
    dep.install_mode = "auto";
    // "easy" applies when hdc was found in the SDK folders. Both an hdc on the search path and no
    // hdc at all give "medium", so read installed and not the difficulty to learn whether it is
    // there.
    dep.difficulty = in_sdk ? "easy" : "medium";
    dep.message = hdc ? "已检测到 HDC: " + *hdc : "未检测到 HDC；将尝试从常见 DevEco Studio 路径链接 hdc";
    dep.installed = hdc.has_value();
    dep.status = hdc ? "installed" : "missing";
    dep.detected_path = hdc;
    dep.source = source;

    const bool deveco = _detect_deveco(host);
    RuntimeDependency studio;
    studio.id = "deveco-studio";
    studio.label = "DevEco Studio";
    studio.required = false;
    studio.install_mode = "auto";
    studio.difficulty = "hard";
    studio.message = deveco ? "已检测到 DevEco Studio" : "将尝试打开 DevEco Studio 下载页并检测安装结果";
    studio.installed = deveco;
    studio.status = deveco ? "installed" : "missing";

    if (hdc) {
      auto listed = run_tool_call(host, ToolCall{.argv = {*hdc, "list", "targets"}, .timeout = kHarmonyListTimeout}).output();
      // No output, or a listing that holds "[Empty]" anywhere, counts as zero devices.
      // Unauthorized and offline lines do count, since the lines are counted without looking at
      // their status: "A\nB offline" gives 2.
      const size_t count = listed && listed->find("[Empty]") == std::string::npos ? harmony_target_lines(*listed).size() : 0;
      capability.warnings.push_back(count > 0 ? "已连接 " + std::to_string(count) + " 个设备" : "无设备连接");
    }
    // Must be read before dep is moved into the list. Readiness rests on hdc alone; DevEco Studio
    // is optional, and having no device leads to a warning without changing ready. Despite its
    // name, `missing` receives both rows even when they are installed.
    capability.ready = dep.installed;
    capability.missing.push_back(std::move(dep));
    capability.missing.push_back(std::move(studio));
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

HarmonyRuntimeSession::HarmonyRuntimeSession(std::string target_id, std::string target_type, RuntimeSpec spec,
                                             RuntimeEventCallback on_event, MobileHost host, HarmonySessionTimings timings)
    : target_id_(std::move(target_id)), target_type_(std::move(target_type)), spec_(std::move(spec)),
      on_event_(std::move(on_event)), host_(std::move(host)), timings_(timings) {}

HarmonyRuntimeSession::~HarmonyRuntimeSession() = default;

// Callers pass the arguments without the program name, which is put in front here. Passing "hdc"
// as well would run `hdc hdc ...`.
http::Task<ToolOutput> HarmonyRuntimeSession::hdc(std::vector<std::string> args) {
  args.insert(args.begin(), "hdc");
  ToolCall call{.argv = std::move(args), .timeout = timings_.command_timeout, .toolchain_ids = harmony_session_ids()};
  co_return co_await run_tool(host_, std::move(call));
}

http::Task<bool> HarmonyRuntimeSession::connected() {
  std::vector<std::string> list = {"list", "targets"};
  const ToolOutput out = co_await hdc(list);
  const auto text = session_command_output(out, "hdc", "hdc command timed out", last_error_);
  if (!text) co_return false;
  std::istringstream in(*text);
  // Each line is trimmed and compared whole, so target "ABC" is not taken as present because
  // "ABC1" is listed.
  for (std::string line; std::getline(in, line);)
    if (trim(line) == target_id_) co_return true;
  co_return false;
}

// The analysis is awaited before the state changes and the lease is released, so the device stays
// reserved while the failure is being reported. Callers must set last_error_ first, because it is
// passed on as the error output.
http::Task<void> HarmonyRuntimeSession::start_failed(const std::string& operation,
                                                     const std::vector<std::string>& command) {
  co_await emit_runtime_failure_analysis("harmony", operation, command, spec_, last_error_, on_event_);
  set_state(SessionState::kError);
  lease_.release();
}

http::Task<HealthResult> HarmonyRuntimeSession::start() {
  set_state(SessionState::kStarting);
  // Checked before the lease is taken and before the id becomes an hdc argument, so a malformed id
  // reserves nothing and starts no child.
  if (!valid_device_target_id(target_id_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("非法 target ID: " + target_id_);
  }
  if (!lease_.take("harmony", target_id_, spec_)) {
    set_state(SessionState::kError);
    co_return unhealthy_result("设备 " + target_id_ + " 已被其他 session 占用");
  }
  const std::vector<std::string> list = {"hdc", "list", "targets"};
  // Carries the exception text out of the handler, because C++ does not allow co_await inside a
  // catch block and the failure analysis has to be awaited.
  std::optional<std::string> unexpected;
  try {
    if (!(co_await connected())) {
      co_await start_failed("connect", list);
      co_return unhealthy_result("设备 " + target_id_ + " 未连接", "device", "设备未连接");
    }
    if (spec_.artifact_path) {
      const auto hap = checked_artifact_path(*spec_.artifact_path);
      // The full command is kept for the failure report. It falls back to the path as given when
      // the check refused it, so the report still shows what was asked for, although nothing was
      // run.
      std::vector<std::string> install = {"hdc", "-t", target_id_, "install", hap.value_or(*spec_.artifact_path)};
      bool installed = false;
      if (!hap) {
        last_error_ = invalid_artifact_message(*spec_.artifact_path);
      } else {
        // Drops the leading "hdc", which hdc() adds again.
        std::vector<std::string> args(install.begin() + 1, install.end());
        const ToolOutput out = co_await hdc(args);
        const auto text = session_command_output(out, "hdc", "hdc command timed out", last_error_);
        installed = text && to_lower(*text).find("success") != std::string::npos;
        // hdc reports a refused install with status 0: its output is the error output.
        if (text && !installed) last_error_ = *text;
      }
      if (!installed) {
        co_await start_failed("install", install);
        co_return unhealthy_result(hap ? "HAP 安装失败" : invalid_artifact_message(*spec_.artifact_path), "hap", "HAP 安装失败");
      }
    }
    // Reached when the device is listed and the package, if one was named, is installed. Without
    // an artifact path the session counts as running after the connection check alone. The lease
    // stays held until stop().
    set_state(SessionState::kRunning);
    started_at_ = epoch_seconds();
    co_return healthy_result("device");
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  // Reached only after an exception. State and lease are settled before the analysis is awaited,
  // so the device is free even if that step throws.
  set_state(SessionState::kError);
  lease_.release();
  harmony_log()->error("harmony session start failed: {}", *unexpected);
  last_error_ = *unexpected;
  co_await emit_runtime_failure_analysis("harmony", "start", list, spec_, last_error_, on_event_);
  co_return unhealthy_result(*unexpected);
}

http::Task<void> HarmonyRuntimeSession::stop() {
  set_state(SessionState::kStopping);
  set_state(SessionState::kStopped);
  lease_.release();
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

http::Task<SessionStatus> HarmonyRuntimeSession::status() {
  SessionStatus out;
  const bool up = co_await connected();
  // The state is read after the await, so a stop() that finished in the meantime is not turned
  // into an error. A lost device moves a running session to error, and a later successful check
  // does not move it back.
  if (state() == SessionState::kRunning && !up) set_state(SessionState::kError);
  HealthResult health{.healthy = up};
  health.services["device"] = ServiceStatus{.running = up};
  out.health = std::move(health);
  // Zero for a session that never reached running, since started_at_ is set at the end of a
  // successful start.
  out.uptime_seconds = started_at_ ? epoch_seconds() - *started_at_ : 0.0;
  out.state = state();
  co_return out;
}

http::Task<std::vector<std::string>> HarmonyRuntimeSession::logs(std::optional<std::string>, int tail) {
  // -x makes hilog print what it has buffered and exit; without it the command would keep
  // streaming until the time-out. The service name is ignored, as a session has just the one
  // device log.
  std::vector<std::string> args = {"-t", target_id_, "hilog", "-x"};
  const ToolOutput out = co_await hdc(args);
  const auto text = session_command_output(out, "hdc", "hdc command timed out", last_error_);
  if (!text) co_return std::vector<std::string>{};
  co_return last_lines(*text, tail);
}

void register_harmony_kind(TargetKindRegistrar& registrar) {
  registrar.provider("harmony", [] { return std::make_shared<HarmonyRuntimeProvider>(); });
}

}  // namespace quorvanel
