/*
 * Finds Android emulators and devices, opens sessions on them, and reports how much of the Android
 * toolchain is installed. Discovery turns the output of emulator and adb into targets, whose
 * metadata later tells create_session what type of session to open. The capability calls end in
 * check, which detects Java and then runs one blocking job through JDK, SDK, build components and
 * tools, where an absent prerequisite turns a later row from missing into blocked. The job also
 * records the JDK and SDK it finds in the toolchain registry, which it consults first for the
 * SDK's folder.
 */
#include "backend/runtime/kinds/android/android_provider.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "backend/runtime/kinds/android/android_gradle_pipeline.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger android_provider_log{"android_provider"};

const std::vector<std::string>& android_listing_ids() {
  static const std::vector<std::string> ids = {"android-jdk", "android-sdk"};
  return ids;
}

// Folders the build-file walk never enters.
bool android_walk_skips(const std::string& name) {
  static const std::set<std::string> skipped = {".git", ".venv", "venv", "build", "__pycache__", "node_modules",
                                                ".kelvory"};
  return skipped.count(name) > 0;
}

// Limits on the build-file scan: files read, entries visited, and bytes read of each file (1 << 20
// is 1 MiB). A setting that lies beyond them goes unseen.
constexpr size_t kAndroidBuildFileCap = 80;
constexpr size_t kAndroidWalkEntryCap = 50000;
constexpr size_t kAndroidBuildFileBytes = 1 << 20;
// The whole check stays within the 8 s the capability route allows.
constexpr auto kAndroidCheckBudget = 7000ms;

std::optional<std::string> android_first_group(const Pattern& pattern, const std::string& text) {
  auto match = pattern.search(text);
  if (!match || match->size() < 2) return std::nullopt;
  return (*match)[1];
}

// The error_code overload makes an unreadable path count as no folder instead of throwing out of
// the check.
bool android_is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string android_env_value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

RuntimeDependency android_dependency(const char* id, const char* label, bool required) {
  RuntimeDependency dep;
  dep.id = id;
  dep.label = label;
  dep.required = required;
  dep.install_mode = "auto";
  dep.difficulty = "easy";
  return dep;
}

// A detected tool is installed whatever its prerequisites say. An absent SDK, for example, is
// missing when the JDK is fit and blocked when it is not.
void android_set_status(RuntimeDependency& dep, bool installed, bool prerequisites_ok) {
  dep.installed = installed;
  dep.status = installed ? "installed" : (prerequisites_ok ? "missing" : "blocked");
}

}  // namespace

// Takes the first number on the first line that has a digit, so leading notes without digits are
// passed over. For openjdk 17.0.9 it returns 17; for 1.8.0_292 it returns 8, since the old scheme
// put the major version second.
std::optional<int> _parse_java_major(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto first = std::find_if(line.begin(), line.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (first == line.end()) continue;
    auto end = std::find_if(first, line.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
    const std::string major(first, end);
    if (major == "1" && end != line.end() && *end == '.') {
      auto second_end = std::find_if(end + 1, line.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
      if (second_end != end + 1) return std::stoi(std::string(end + 1, second_end));
    }
    // A longer number is no Java version, and the limit also keeps stoi within int range.
    if (major.size() > 6) return std::nullopt;
    return std::stoi(major);
  }
  return std::nullopt;
}

// adb devices prints a serial and a state per line: emulator-5554 device gives that pair. Its
// heading and the daemon notes that start with * are left out. Only the first word of the state is
// kept, so "no permissions" becomes "no", and a line with a serial alone yields an empty state
// that the caller must handle.
std::vector<std::pair<std::string, std::string>> parse_adb_devices(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string serial, state;
    if (!(fields >> serial) || serial.front() == '*' || line.rfind("List of devices", 0) == 0) continue;
    fields >> state;
    out.emplace_back(serial, state);
  }
  return out;
}

// The order of the tests decides: a path below the user's home that contains .kelvory is registry,
// not user. A bare command name such as java, which Java detection gives for the one on PATH,
// matches nothing and ends as system.
std::optional<std::string> _path_source(const std::optional<std::string>& path, const fs::path& home) {
  if (!path || path->empty()) return std::nullopt;
  if (path->find("homebrew") != std::string::npos || path->find("/usr/local/opt/") != std::string::npos)
    return std::string("homebrew");
  if (path->find(".kelvory") != std::string::npos) return std::string("registry");
  const std::string home_text = home.string();
  if (!home_text.empty() && path->rfind(home_text, 0) == 0) return std::string("user");
  return std::string("system");
}

// Looks for the project's compile SDK and build-tools versions and falls back to the default for
// each one not found. The result has the form of sdkmanager ids; a compile SDK of 34 gives
// platforms;android-34.
std::vector<std::string> _required_sdk_packages(const std::optional<std::string>& project_path) {
  std::string compile_sdk = std::to_string(ANDROID_DEFAULT_COMPILE_SDK);
  std::string build_tools = ANDROID_DEFAULT_BUILD_TOOLS;
  auto packages = [&] {
    return std::vector<std::string>{"platforms;android-" + compile_sdk, "build-tools;" + build_tools};
  };
  std::error_code ec;
  if (!project_path || !fs::is_directory(*project_path, ec)) return packages();

  // The build files by name, each group in walk order; skipped folders are pruned before the cap.
  static const char* const kNames[] = {"build.gradle", "build.gradle.kts", "gradle.properties", "libs.versions.toml"};
  // One group per entry of kNames, by index. Grouping makes a build.gradle deep in the tree come
  // before a build.gradle.kts at its root.
  std::vector<std::vector<fs::path>> groups(4);
  size_t visited = 0;
  fs::recursive_directory_iterator it(*project_path, fs::directory_options::skip_permission_denied, ec);
  // An error ends the walk without throwing, and the files gathered up to then are still used.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++visited > kAndroidWalkEntryCap) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      // Has to be set before the loop's increment, which is where the iterator would step into the
      // folder.
      if (android_walk_skips(name)) it.disable_recursion_pending();
      continue;
    }
    for (size_t g = 0; g < 4; ++g)
      if (name == kNames[g] && it->is_regular_file(type_ec)) groups[g].push_back(it->path());
  }
  std::vector<fs::path> files;
  // The cap is filled in group order, so 80 build.gradle files would leave no room for the other
  // names.
  for (const auto& group : groups)
    for (const auto& file : group)
      if (files.size() < kAndroidBuildFileCap) files.push_back(file);

  // compile_first matches compileSdk = 34 and compileSdkVersion 34; compile_second adds the quoted
  // form compileSdkVersion = "34". For the build tools, the first pattern needs quotes and the
  // second takes the bare value of a properties line. A reference to a version variable has no
  // digits in that place and matches nothing, so the search goes on to the next file.
  static const Pattern compile_first(R"((?:compileSdkVersion|compileSdk)\s*[=:]?\s*(\d+))");
  static const Pattern compile_second(R"(compileSdkVersion\s*=\s*['"]?(\d+))");
  static const Pattern tools_first(R"(buildToolsVersion\s*[=:]?\s*['"]([\d.]+)['"])");
  static const Pattern tools_second(R"(android\.buildToolsVersion\s*=\s*([\d.]+))");
  bool have_compile = false;
  bool have_tools = false;
  for (const auto& file : files) {
    if (have_compile && have_tools) break;
    auto raw = read_file_prefix(file, kAndroidBuildFileBytes);
    if (!raw) continue;
    const std::string text = to_valid_utf8(*raw);
    if (!have_compile) {
      auto found = android_first_group(compile_first, text);
      if (!found) found = android_first_group(compile_second, text);
      if (found) {
        compile_sdk = *found;
        have_compile = true;
      }
    }
    if (!have_tools) {
      auto found = android_first_group(tools_first, text);
      if (!found) found = android_first_group(tools_second, text);
      if (found) {
        build_tools = *found;
        have_tools = true;
      }
    }
  }
  return packages();
}

AndroidRuntimeProvider::AndroidRuntimeProvider(MobileHost host, AndroidSessionTimings timings)
    : host_(std::move(host)), timings_(timings) {}

// Each listing is handled on its own, so a failing adb still leaves the emulators and the other
// way round. Outputs are read by position: index 0 is the emulator call and index 1 the adb call,
// so the calls must stay in that order.
http::Task<std::vector<RuntimeTarget>> AndroidRuntimeProvider::discover_targets(RuntimeOptions) {
  std::vector<ToolCall> calls;
  calls.push_back(ToolCall{.argv = {"emulator", "-list-avds"}, .timeout = 5s, .toolchain_ids = android_listing_ids()});
  calls.push_back(ToolCall{.argv = {"adb", "devices"}, .timeout = 5s, .toolchain_ids = android_listing_ids()});
  auto outputs = co_await run_tools_together(host_, std::move(calls));
  std::vector<RuntimeTarget> targets;
  if (auto avds = outputs[0].output()) {
    std::istringstream in(*avds);
    for (std::string line; std::getline(in, line);) {
      const std::string name = trim(line);
      // The emulator may print notes of its own ("INFO    | Storing crashdata in: ...") among
      // the names; a line no session could start is no AVD.
      if (name.empty() || !valid_device_target_id(name)) continue;
      // -list-avds names configured AVDs whether or not they run, so connected here does not mean
      // a running emulator.
      targets.push_back(RuntimeTarget{.id = name, .name = name, .kind = "android", .connected = true,
                                      .metadata = {{"type", "emulator"}}});
    }
  }
  if (auto devices = outputs[1].output()) {
    for (const auto& [serial, state] : parse_adb_devices(*devices)) {
      // A running emulator shows up in adb as emulator-5554 or the like; it is left out because
      // AVDs are listed by name above.
      if (state.empty() || serial.rfind("emulator-", 0) == 0) continue;
      RuntimeTarget target{.id = serial, .name = "Device " + serial, .kind = "android", .connected = false};
      if (state == "device") {
        target.connected = true;
        target.metadata = {{"type", "physical"},       {"status", "device"},     {"readiness_status", READY},
                           {"connected", true},        {"debug_visible", true}, {"authorized", true}};
      } else if (state == "unauthorized" || state == "offline") {
        // connected in the metadata says that adb sees the device, while the target's own
        // connected stays false because adb cannot work with it in this state.
        const json extra = {{"type", "physical"}, {"status", state}, {"connected", true}, {"debug_visible", true},
                            {"authorized", false}};
        target.metadata =
            state == "unauthorized"
                ? user_action_metadata("Android 设备已连接但 ADB 状态为 unauthorized",
                                       {"确认手机已开启开发者选项", "开启 USB 调试", "在手机弹窗中点击允许 USB 调试"}, extra)
                : user_action_metadata("Android 设备 ADB 状态为 offline",
                                       {"重新插拔 USB 线", "执行 adb kill-server && adb start-server", "确认手机 USB 模式允许调试"},
                                       extra);
      } else {
        target.metadata = {{"type", "physical"}, {"status", state}};
      }
      targets.push_back(std::move(target));
    }
  }
  co_return targets;
}

http::Task<std::unique_ptr<RuntimeSession>> AndroidRuntimeProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                                   RuntimeEventCallback on_event) {
  // Metadata that is no object or has no type is treated as an emulator.
  std::string type = target.metadata.is_object() ? text_field(target.metadata, "type") : std::string();
  if (type.empty()) type = "emulator";
  co_return std::make_unique<AndroidRuntimeSession>(target.id, type, std::move(spec), std::move(on_event), host_, timings_);
}

// Runs each distinct candidate command and keeps the highest major version, along with its home
// when the candidate came from a known folder. A java on PATH has no known home, so java_home
// stays empty for it.
http::Task<AndroidRuntimeProvider::JavaDetection> AndroidRuntimeProvider::_java_detection() {
  struct Candidate {
    std::vector<std::string> argv;
    std::optional<std::string> home;
    std::string java;
  };
  // --version came with Java 9; an older java answers only -version.
  std::vector<Candidate> candidates = {{{"java", "-version"}, std::nullopt, "java"},
                                       {{"java", "--version"}, std::nullopt, "java"}};
  if (host_.os_name == "macos") {
    std::vector<std::string> homes;
    ToolCall lookup{.argv = {"/usr/libexec/java_home", "-v", std::to_string(ANDROID_REQUIRED_JDK)}, .timeout = 3s};
    if (auto printed = (co_await run_tool(host_, std::move(lookup))).output()) homes.push_back(trim(*printed));
    for (const char* rel : {"Library/Java/JavaVirtualMachines/openjdk-17.jdk/Contents/Home"})
      homes.push_back((host_.home / rel).string());
    homes.push_back("/opt/homebrew/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home");
    homes.push_back("/usr/local/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home");
    auto job = [homes] {
      std::vector<std::string> present;
      std::error_code ec;
      for (const auto& home : homes)
        if (!home.empty() && fs::exists(fs::path(home) / "bin" / "java", ec)) present.push_back(home);
      return present;
    };
    for (const auto& home : co_await http::run_blocking(job)) {
      const std::string java = (fs::path(home) / "bin" / "java").string();
      candidates.push_back({{java, "-version"}, home, java});
      candidates.push_back({{java, "--version"}, home, java});
    }
  }
  // A repeated command keeps its first candidate.
  std::vector<Candidate> unique;
  for (auto& c : candidates)
    if (std::none_of(unique.begin(), unique.end(), [&](const Candidate& u) { return u.argv == c.argv; }))
      unique.push_back(std::move(c));
  std::vector<ToolCall> calls;
  for (const auto& c : unique) calls.push_back(ToolCall{.argv = c.argv, .timeout = 4s});
  auto outputs = co_await run_tools_together(host_, std::move(calls));
  JavaDetection best;
  for (size_t i = 0; i < unique.size(); ++i) {
    // java -version writes to stderr, so standard output alone would be empty.
    auto text = outputs[i].output_with_errors();
    if (!text) continue;
    auto major = _parse_java_major(*text);
    // Only a strictly higher version replaces the best, so on a tie the earlier candidate stays: a
    // java 17 on PATH is kept over a Homebrew 17, but a java 11 on PATH gives way to it.
    if (!major || (best.major && *major <= *best.major)) continue;
    best = JavaDetection{.major = major, .java_home = unique[i].home, .java_bin = unique[i].java};
  }
  co_return best;
}

http::Task<std::optional<int>> AndroidRuntimeProvider::_java_major() { co_return (co_await _java_detection()).major; }

http::Task<RuntimeCapability> AndroidRuntimeProvider::check_capability(RuntimeOptions options) {
  // A caller that knows the project names its folder, so the SDK packages it declares count.
  std::optional<std::string> project_path;
  if (options.is_object() && options.contains("project_path") && options["project_path"].is_string() &&
      !options["project_path"].get<std::string>().empty())
    project_path = options["project_path"].get<std::string>();
  co_return co_await check(std::move(project_path));
}

http::Task<RuntimeCapability> AndroidRuntimeProvider::check_capability_for_project(std::string project_path) {
  co_return co_await check(std::move(project_path));
}

http::Task<RuntimeCapability> AndroidRuntimeProvider::check(std::optional<std::string> project_path) {
  // Taken before the Java detection, so the time spent there is subtracted from what the
  // sdkmanager listing below may use.
  const auto deadline = std::chrono::steady_clock::now() + kAndroidCheckBudget;
  const JavaDetection java = co_await _java_detection();
  MobileHost host = host_;
  auto job = [host, java, project_path, deadline] {
    RuntimeCapability capability{.provider = "android"};
    const Environment base = tool_environment(host, {});
    const std::string required = std::to_string(ANDROID_REQUIRED_JDK);

    // JDK.
    const bool jdk_ok = java.major && *java.major >= ANDROID_REQUIRED_JDK;
    const std::optional<std::string> jdk_path = java.java_home ? java.java_home : java.java_bin;
    RuntimeDependency jdk = android_dependency("android-jdk", "", true);
    jdk.label = "JDK " + required + "+ (Android toolchain)";
    const std::string installed_jdk = java.major ? std::to_string(*java.major) : std::string();
    jdk.message = jdk_ok ? "已检测到 JDK " + installed_jdk + ": " + jdk_path.value_or("")
                         : "Android 构建工具需要 JDK " + required + "+，将先自动安装 JDK";
    android_set_status(jdk, jdk_ok, true);
    if (java.major) jdk.version = installed_jdk;
    jdk.detected_path = jdk_path;
    jdk.source = _path_source(jdk_path, host.home);
    if (jdk_ok)
      record_found_toolchain(android_provider_log, "android-jdk",
                             RuntimeEnvResolver::android_jdk_record(installed_jdk, java.java_home, java.java_bin,
                                                                    jdk.source.value_or("detected")));
    // The two warnings exclude each other: a fit JDK whose home is not JAVA_HOME, or a java that
    // is too old. With no java at all there is no warning, just the missing row.
    if (jdk_ok && java.java_home && android_env_value(base, "JAVA_HOME") != *java.java_home)
      capability.warnings.push_back("检测到 JDK " + installed_jdk + "，安装命令会临时使用 JAVA_HOME=" + *java.java_home);
    else if (java.major && *java.major < ANDROID_REQUIRED_JDK)
      capability.warnings.push_back("当前 java 版本为 " + installed_jdk + "，Android 工具链需要 " + required + "+");

    // SDK location.
    std::optional<std::string> sdk;
    // The sources are tried in a fixed order: registry record, environment, usual folders,
    // sdkmanager on PATH. A recorded folder that has since been removed fails the folder test, and
    // the search goes on.
    if (auto record = get_toolchain_registry().get("android-sdk")) {
      std::string from_env;
      if (auto env = record->find("env"); env != record->end() && env->is_object()) from_env = text_field(*env, "ANDROID_HOME");
      if (android_is_folder(from_env)) sdk = from_env;
      else if (const std::string root = text_field(*record, "install_root"); android_is_folder(root)) sdk = root;
    }
    if (!sdk) {
      // ANDROID_SDK_ROOT counts only when ANDROID_HOME is unset or empty. An ANDROID_HOME that is
      // no folder leads on to the usual folders below.
      const std::string home_var = android_env_value(base, "ANDROID_HOME");
      if (!home_var.empty()) {
        if (android_is_folder(home_var)) sdk = home_var;
      } else if (const std::string root_var = android_env_value(base, "ANDROID_SDK_ROOT"); android_is_folder(root_var)) {
        sdk = root_var;
      }
    }
    if (!sdk) {
      std::vector<std::string> folders = {(host.home / "Library/Android/sdk").string(), (host.home / "Android/Sdk").string()};
      if (const std::string local = android_env_value(base, "LOCALAPPDATA"); !local.empty())
        folders.push_back((fs::path(local) / "Android" / "Sdk").string());
      folders.push_back("/usr/local/share/android-commandlinetools");
      folders.push_back("/opt/homebrew/share/android-commandlinetools");
      for (const auto& folder : folders)
        if (android_is_folder(folder)) {
          sdk = folder;
          break;
        }
    }
    // The word sdkmanager stands for an SDK whose tool is on PATH but whose folder is unknown.
    // sdkmanager needs Java, hence jdk_ok. Code below must test sdk_folder before using *sdk as a
    // path.
    if (!sdk && jdk_ok && find_tool("sdkmanager", base)) sdk = std::string("sdkmanager");
    const bool sdk_ok = sdk.has_value();
    const bool sdk_folder = sdk_ok && *sdk != "sdkmanager";
    RuntimeDependency sdk_dep = android_dependency("android-sdk", "Android SDK (Command-Line Tools)", true);
    sdk_dep.message = sdk_ok ? "已检测到 Android SDK: " + *sdk : "未检测到 Android SDK，将安装 command-line tools（不含 IDE）";
    android_set_status(sdk_dep, sdk_ok, jdk_ok);
    sdk_dep.detected_path = sdk;
    sdk_dep.source = sdk_folder ? _path_source(sdk, host.home) : std::nullopt;
    if (sdk_folder)
      record_found_toolchain(android_provider_log, "android-sdk",
                             RuntimeEnvResolver::android_sdk_record(*sdk, sdk_dep.source.value_or("detected")));

    // Build components.
    const bool base_ok = jdk_ok && sdk_ok;
    // Computed even when the JDK or SDK is absent, because the row's metadata lists the packages
    // in either case.
    const std::vector<std::string> packages = _required_sdk_packages(project_path);
    const std::string package_text = join(packages, ", ");
    bool components_ok = false;
    RuntimeDependency components = android_dependency("android-sdk-build-components", "Android SDK 构建组件", true);
    if (base_ok) {
      if (sdk_folder) {
        // Each part of the id is a folder level: platforms;android-34 must exist as
        // platforms/android-34 below the SDK. This avoids starting sdkmanager.
        components_ok = std::all_of(packages.begin(), packages.end(), [&](const std::string& package) {
          fs::path folder(*sdk);
          std::istringstream parts(package);
          for (std::string part; std::getline(parts, part, ';');) folder /= part;
          return android_is_folder(folder.string());
        });
      } else {
        // What is left of the budget, held between 500 and 6000 ms. If Java detection took 4 s,
        // about 3000 ms remain; after 6.8 s the remaining 200 ms are raised to 500, so the call
        // still gets a chance.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto limit = std::clamp(left, std::chrono::milliseconds(500), std::chrono::milliseconds(6000));
        const ToolOutput listed = run_tool_call(
            host, ToolCall{.argv = {"sdkmanager", "--list_installed"}, .timeout = limit, .toolchain_ids = android_listing_ids()});
        if (auto text = listed.output())
          components_ok = std::all_of(packages.begin(), packages.end(),
                                      [&](const std::string& package) { return text->find(package) != std::string::npos; });
      }
      components.message = components_ok ? "已检测到 Android SDK 构建组件: " + package_text
                                          : "缺少 Android SDK 构建组件，将安装 " + package_text;
      record_found_toolchain(
          android_provider_log, "android-sdk-build-components",
          RuntimeEnvResolver::android_sdk_build_components_record(packages, project_path ? "project" : "default"));
    } else {
      components.message = "等待 JDK 和 Android SDK 检测通过后再验证构建组件";
    }
    android_set_status(components, components_ok, base_ok);
    if (components_ok) {
      components.detected_path = sdk;
      components.source = sdk_dep.source;
    }
    components.metadata = {{"packages", packages},
                           {"purpose", "Android Gradle 构建 APK 需要的 SDK platform/build-tools，不是项目构建过程"}};

    // Platform tools and emulator, looked up over the SDK record first.
    auto which = [&](const std::string& name) -> std::optional<std::string> {
      // The environment is built on each call and draws on the android-sdk record, so the SDK
      // found above must be recorded before the first lookup.
      if (auto found = find_tool(name, tool_environment(host, {"android-sdk"}))) return found;
      return find_tool(name, base);
    };
    // A tool's row: detected at `path`, or installable once the JDK and the SDK are.
    auto tool_row = [&](RuntimeDependency row, const std::optional<std::string>& path, const char* detected,
                        const char* installable, const char* waiting) {
      row.message = path ? detected : (base_ok ? installable : waiting);
      android_set_status(row, path.has_value(), base_ok);
      row.detected_path = path;
      row.source = _path_source(path, host.home);
      return row;
    };
    // Without a fit JDK and an SDK the lookup is skipped, so an adb that is on PATH is still
    // reported as blocked.
    const std::optional<std::string> adb = base_ok ? which("adb") : std::nullopt;
    RuntimeDependency tools =
        tool_row(android_dependency("android-platform-tools", "Android Platform-Tools (adb)", true), adb, "已检测到 adb",
                 "可自动安装: sdkmanager 'platform-tools'", "等待 JDK 和 Android SDK 检测通过后再验证 platform-tools");

    const std::optional<std::string> emulator = base_ok ? which("emulator") : std::nullopt;
    RuntimeDependency emu =
        tool_row(android_dependency("android-emulator", "Android Emulator", false), emulator, "已检测到 Android Emulator",
                 "可自动安装: sdkmanager 'emulator'", "依赖 JDK 和 Android SDK，前置依赖就绪后再安装 Emulator");

    const bool avd_ready = base_ok && emulator.has_value();
    RuntimeDependency avd = android_dependency("android-avd", "Android 虚拟设备 (AVD)", false);
    avd.message = avd_ready ? "AVD 属于设备目标，设备发现会单独扫描；未发现时可自动创建默认 AVD"
                            : "依赖 Android SDK 和 Emulator，前置依赖就绪后再创建默认 AVD";
    // Never installed here: AVDs are found by discover_targets, so this row is either missing or
    // blocked.
    android_set_status(avd, false, avd_ready);
    avd.metadata = {{"checked_by", "target_discovery"}};

    // The emulator and the AVD do not count, since a physical device is enough to run on.
    capability.ready = jdk_ok && sdk_ok && components_ok && adb.has_value();
    // All six rows are handed over, installed ones too, in order of prerequisite. They are moved
    // from, so nothing may read them afterwards.
    for (auto* dep : {&jdk, &sdk_dep, &components, &tools, &emu, &avd}) capability.missing.push_back(std::move(*dep));
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

void register_android_kind(TargetKindRegistrar& registrar) {
  registrar.provider("android", [] { return std::make_shared<AndroidRuntimeProvider>(); });
  // The same name as AndroidGradleBuildPipeline::kind() returns; the two have to change together.
  registrar.pipeline("android-gradle", [] { return std::make_unique<AndroidGradleBuildPipeline>(); });
}

}  // namespace quorvanel
