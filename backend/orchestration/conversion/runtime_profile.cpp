#include "backend/orchestration/conversion/runtime_profile.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <system_error>
#include <vector>

#include "backend/files/document_registry_service.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Tokens = std::initializer_list<std::string_view>;

const NamedLogger runtime_profile_log{"runtime_profile"};

const Tokens kExplicitHardware = {"真实硬件", "实际硬件", "外部硬件", "硬件联调", "硬件测试", "硬件接入",
                                  "测试夹具", "测试治具", "串口设备", "modbus 设备", "can 设备", "tcp 设备",
                                  "physical hardware", "hardware-in-the-loop", "hil"};
const Tokens kRuntimeSignal = {"react native", "flutter", "移动端", "手机端", "手机", "app", "android", "安卓",
                               "ios", "iphone", "harmony", "鸿蒙", "arkts", "嵌入式", "设备端", "firmware",
                               "固件", "mcu", "stm32", "qemu", "web", "h5", "网页", "管理后台", "frontend",
                               "api", "backend", "后端", "服务端", "微服务", "restful", "graphql", "esp32",
                               "esp-idf", "idf", "espressif"};
const Tokens kMobile = {"react native", "flutter", "移动端", "手机端", "手机", "app", "应用"};
const Tokens kAndroid = {"android", "安卓"};
const Tokens kIos = {"ios", "iphone", "apple"};
const Tokens kHarmony = {"harmony", "鸿蒙", "arkts"};
const Tokens kEmbedded = {"嵌入式", "设备端", "firmware", "固件", "mcu", "stm32", "qemu",
                          "esp32", "esp-idf", "idf", "espressif"};
const Tokens kWeb = {"web", "h5", "网页", "管理后台", "frontend"};
const Tokens kApi = {"api", "backend", "后端", "服务端", "微服务", "restful", "graphql"};
const Tokens kCamera = {"camera", "摄像", "拍照", "扫码", "图像"};
const Tokens kBluetooth = {"bluetooth", "蓝牙", "ble"};
const Tokens kNetwork = {"network", "网络", "联网", "tcp", "http", "api"};
const Tokens kLocation = {"location", "定位", "gps"};
const Tokens kSerial = {"serial", "串口", "uart"};
const Tokens kSensor = {"sensor", "传感器"};

const char* const kHardwareFlags[] = {"serial", "tcp", "bluetooth", "can", "modbus"};

const std::pair<const char*, const char*> kLanguageDefaults[] = {
    {"android", "Kotlin / Java"}, {"ios", "Swift"},           {"harmony", "ArkTS"},
    {"embedded", "C/C++"},        {"frontend", "TypeScript"}, {"backend", "Python / FastAPI"}};

std::string rtp_language_default(std::string_view key) {
  for (const auto& [k, v] : kLanguageDefaults)
    if (key == k) return v;
  return "";
}

bool rtp_holds_any(std::string_view lowered, Tokens tokens) {
  for (std::string_view t : tokens)
    if (lowered.find(t) != std::string_view::npos) return true;
  return false;
}

// An ordered list of texts without repeats.
struct TextList {
  std::vector<std::string> items;
  void add(const std::string& s) {
    if (!s.empty() && std::find(items.begin(), items.end(), s) == items.end()) items.push_back(s);
  }
  bool has(std::string_view s) const { return std::find(items.begin(), items.end(), s) != items.end(); }
  void remove(std::string_view s) { std::erase(items, std::string(s)); }
  oj json() const { return oj(items); }
};

// Appends the text entries of a JSON list (empty ones and repeats dropped); a value that is no
// list, and entries that are no text, are ignored.
void rtp_add_texts(TextList& list, const oj& value) {
  if (!value.is_array()) return;
  for (const auto& v : value)
    if (v.is_string()) list.add(v.get<std::string>());
}

struct Flags {
  bool v[5] = {false, false, false, false, false};
  bool any() const { return v[0] || v[1] || v[2] || v[3] || v[4]; }
  oj json() const {
    oj out = oj::object();
    for (size_t i = 0; i < 5; ++i) out[kHardwareFlags[i]] = v[i];
    return out;
  }
};

// A value as a condition: false, null, 0, "" and empty containers are false.
bool rtp_truthy(const oj& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

Flags rtp_read_flags(const oj& profile) {
  Flags f;
  if (!profile.is_object() || !profile.contains("hardware") || !profile["hardware"].is_object()) return f;
  const oj& hw = profile["hardware"];
  for (size_t i = 0; i < 5; ++i)
    if (hw.contains(kHardwareFlags[i])) f.v[i] = rtp_truthy(hw[kHardwareFlags[i]]);
  return f;
}

oj rtp_languages(const oj& value) {
  oj out = oj::object();
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.value().is_string() && !it.value().get<std::string>().empty()) out[it.key()] = it.value();
  return out;
}

void rtp_default_language(oj& languages, const std::string& key) {
  if (!languages.contains(key)) languages[key] = rtp_language_default(key);
}

// The first occurrence of `stem` with the lower-case letters and digits after it.
std::string rtp_chip_model(const std::string& lowered, std::string_view stem) {
  size_t at = lowered.find(stem);
  if (at == std::string::npos) return "";
  size_t end = at + stem.size();
  while (end < lowered.size() &&
         ((lowered[end] >= 'a' && lowered[end] <= 'z') || (lowered[end] >= '0' && lowered[end] <= '9')))
    ++end;
  return lowered.substr(at, end - at);
}

std::string rtp_read_text(const fs::path& path, size_t max_bytes) {
  auto data = read_file_prefix(path, max_bytes);
  return data ? to_valid_utf8(*data) : std::string();
}

bool rtp_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The chip of the first ESP-IDF project below the folder; "" when there is none.
std::optional<std::string> rtp_esp_idf_chip(const fs::path& project_dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(project_dir, fs::directory_options::skip_permission_denied, ec);
  size_t visited = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++visited > RUNTIME_PROFILE_WALK_LIMIT) {
      runtime_profile_log()->debug("sdkconfig.defaults search stopped after {} entries", RUNTIME_PROFILE_WALK_LIMIT);
      break;
    }
    if (it->path().filename() != "sdkconfig.defaults") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const fs::path cmake = it->path().parent_path() / "CMakeLists.txt";
    if (rtp_read_text(cmake, 1 << 20).find("IDF_PATH") == std::string::npos) continue;
    const std::string config = rtp_read_text(it->path(), 1 << 20);
    constexpr std::string_view marker = "CONFIG_IDF_TARGET=";
    size_t at = config.find(marker);
    if (at != std::string::npos && at + marker.size() < config.size() && config[at + marker.size()] == '"') {
      size_t start = at + marker.size() + 1, end = start;
      auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      };
      while (end < config.size() && word(config[end])) ++end;
      if (end > start && end < config.size() && config[end] == '"') return config.substr(start, end - start);
    }
    return std::string("esp32");
  }
  return std::nullopt;
}

}  // namespace

bool has_runtime_signal(std::string_view text) { return rtp_holds_any(utf8_lower(text), kRuntimeSignal); }

bool has_explicit_hardware(std::string_view text) { return rtp_holds_any(utf8_lower(text), kExplicitHardware); }

oj heuristic_runtime_profile(std::string_view text) {
  const std::string t = utf8_lower(text);
  const bool explicit_hw = rtp_holds_any(t, kExplicitHardware);
  TextList platforms, runtimes;
  std::set<std::string> capabilities;
  oj languages = oj::object();
  Flags hw;
  auto target = [&](const char* platform, std::initializer_list<const char*> rts) {
    platforms.add(platform);
    for (const char* r : rts) runtimes.add(r);
  };
  if (rtp_holds_any(t, kMobile)) {
    target("android", {"android-emulator", "android-physical"});
    target("ios", {"ios-simulator", "ios-physical"});
    rtp_default_language(languages, "android");
    rtp_default_language(languages, "ios");
  }
  if (rtp_holds_any(t, kAndroid)) {
    target("android", {"android-emulator", "android-physical"});
    languages["android"] = "Kotlin / Java";
  }
  if (rtp_holds_any(t, kIos)) {
    target("ios", {"ios-simulator", "ios-physical"});
    languages["ios"] = "Swift";
  }
  if (rtp_holds_any(t, kHarmony)) {
    target("harmony", {"harmony-emulator", "harmony-physical"});
    languages["harmony"] = "ArkTS";
  }
  if (rtp_holds_any(t, kEmbedded)) {
    target("embedded", {"embedded-qemu", "embedded-board"});
    languages["embedded"] = "C/C++";
  }
  if (rtp_holds_any(t, kWeb)) {
    platforms.add("web");
    languages["frontend"] = "TypeScript";
  }
  if (rtp_holds_any(t, kApi)) {
    platforms.add("api");
    languages["backend"] = "Python / FastAPI";
  }
  const std::pair<const char*, Tokens> caps[] = {{"camera", kCamera},     {"bluetooth", kBluetooth},
                                                 {"network", kNetwork},   {"location", kLocation},
                                                 {"serial", kSerial},     {"sensor", kSensor}};
  for (const auto& [name, tokens] : caps)
    if (rtp_holds_any(t, tokens)) capabilities.insert(name);
  hw.v[0] = rtp_holds_any(t, kSerial);
  if (explicit_hw) {
    hw.v[1] = rtp_holds_any(t, {"tcp", "socket", "modbus tcp"});
    hw.v[2] = rtp_holds_any(t, kBluetooth);
    hw.v[3] = t.find("can") != std::string::npos;
    hw.v[4] = t.find("modbus") != std::string::npos;
    platforms.add("hardware");
    runtimes.add("hardware-device");
  }
  if (platforms.items.empty()) {
    platforms.add("web");
    platforms.add("api");
    languages = {{"frontend", "TypeScript"}, {"backend", "Python / FastAPI"}};
    runtimes.items = {"docker"};
    capabilities.insert("network");
  }
  oj out = {{"platforms", platforms.json()},
            {"languages", languages},
            {"runtimes", runtimes.json()},
            {"capabilities", oj(std::vector<std::string>(capabilities.begin(), capabilities.end()))},
            {"hardware", hw.json()},
            {"reasoning", RUNTIME_PROFILE_HEURISTIC_REASONING}};
  std::string detail;
  if (rtp_holds_any(t, {"esp32", "esp-idf", "espressif"})) {
    out["chips"] = oj::array({"esp32"});
    detail = rtp_chip_model(t, "esp32");
  } else if (t.find("stm32") != std::string::npos) {
    out["chips"] = oj::array({"stm32"});
    detail = rtp_chip_model(t, "stm32");
  }
  if (!detail.empty()) out["chipDetail"] = detail;
  return out;
}

oj complete_runtime_profile(const oj& profile, bool allow_hardware) {
  const oj in = profile.is_object() ? profile : oj::object();
  TextList platforms, runtimes, capabilities;
  rtp_add_texts(platforms, in.value("platforms", oj()));
  rtp_add_texts(runtimes, in.value("runtimes", oj()));
  rtp_add_texts(capabilities, in.value("capabilities", oj()));
  oj languages = rtp_languages(in.value("languages", oj()));
  Flags hw = rtp_read_flags(in);

  bool other_target = false;
  for (const auto& p : platforms.items) other_target = other_target || p != "hardware";
  for (const auto& r : runtimes.items) other_target = other_target || r != "hardware-device";
  const bool hw_runtime = allow_hardware || !other_target;

  const std::vector<std::string> present = runtimes.items;
  for (const auto& r : present) {
    for (const char* p : {"android", "ios", "harmony", "embedded"})
      if (r.rfind(p, 0) == 0) platforms.add(p);
    if (r == "hardware-device" && hw_runtime) platforms.add("hardware");
    if (r == "docker") {
      platforms.add("web");
      platforms.add("api");
    }
  }
  if (hw.v[0]) capabilities.add("serial");
  if (hw.v[1]) capabilities.add("network");
  if (hw.v[2]) capabilities.add("bluetooth");
  if (hw.any() && hw_runtime) {
    platforms.add("hardware");
    runtimes.add("hardware-device");
  }
  const std::pair<const char*, std::pair<const char*, const char*>> pairs[] = {
      {"android", {"android-emulator", "android-physical"}},
      {"ios", {"ios-simulator", "ios-physical"}},
      {"harmony", {"harmony-emulator", "harmony-physical"}},
      {"embedded", {"embedded-qemu", "embedded-board"}}};
  for (const auto& [platform, rts] : pairs) {
    if (!platforms.has(platform)) continue;
    runtimes.add(rts.first);
    runtimes.add(rts.second);
    rtp_default_language(languages, platform);
  }
  if (platforms.has("hardware") && hw_runtime) runtimes.add("hardware-device");
  if (!hw_runtime) {
    platforms.remove("hardware");
    runtimes.remove("hardware-device");
    hw = Flags{};
  }
  if (platforms.has("web")) rtp_default_language(languages, "frontend");
  if (platforms.has("api")) rtp_default_language(languages, "backend");
  if ((platforms.has("web") || platforms.has("api")) && !runtimes.has("docker")) runtimes.add("docker");
  if (platforms.items.empty()) {
    platforms.add("web");
    platforms.add("api");
    runtimes.add("docker");
    rtp_default_language(languages, "frontend");
    rtp_default_language(languages, "backend");
    capabilities.add("network");
  }
  oj out = in;
  out["platforms"] = platforms.json();
  out["languages"] = languages;
  out["runtimes"] = runtimes.json();
  out["capabilities"] = capabilities.json();
  out["hardware"] = hw.json();
  if (out.contains("chips")) {
    TextList chips;
    rtp_add_texts(chips, out["chips"]);
    out["chips"] = chips.json();
  }
  if (out.contains("chipDetail") && !out["chipDetail"].is_string())
    out["chipDetail"] = out["chipDetail"].is_null() ? std::string() : out["chipDetail"].dump();
  return out;
}

oj normalize_runtime_profile(const oj& answer, std::string_view fallback_text) {
  const oj base = heuristic_runtime_profile(fallback_text);
  if (!answer.is_object()) return base;
  const Flags hw = rtp_read_flags(answer);
  TextList ai_platforms, ai_runtimes, ai_capabilities;
  rtp_add_texts(ai_platforms, answer.value("platforms", oj()));
  rtp_add_texts(ai_runtimes, answer.value("runtimes", oj()));
  rtp_add_texts(ai_capabilities, answer.value("capabilities", oj()));
  const oj ai_languages = rtp_languages(answer.value("languages", oj()));
  const bool ai_signal = !ai_platforms.items.empty() || !ai_runtimes.items.empty() ||
                         !ai_capabilities.items.empty() || !ai_languages.empty() || hw.any();

  TextList platforms, runtimes, capabilities;
  oj languages = oj::object();
  if (!ai_signal || has_runtime_signal(fallback_text)) {
    rtp_add_texts(platforms, base["platforms"]);
    rtp_add_texts(runtimes, base["runtimes"]);
    rtp_add_texts(capabilities, base["capabilities"]);
    languages = base["languages"];
  }
  if (ai_signal) {
    for (const auto& s : ai_platforms.items) platforms.add(s);
    for (const auto& s : ai_runtimes.items) runtimes.add(s);
    for (const auto& s : ai_capabilities.items) capabilities.add(s);
    for (auto it = ai_languages.begin(); it != ai_languages.end(); ++it) languages[it.key()] = it.value();
  }
  oj profile = {{"platforms", platforms.json()},
                {"languages", languages},
                {"runtimes", runtimes.json()},
                {"capabilities", capabilities.json()},
                {"hardware", ai_signal ? hw.json() : base["hardware"]}};
  const oj reasoning = answer.value("reasoning", oj());
  profile["reasoning"] = reasoning.is_string() && !reasoning.get<std::string>().empty() ? reasoning
                                                                                       : base["reasoning"];
  if (answer.contains("chips")) {
    TextList chips;
    rtp_add_texts(chips, answer["chips"]);
    profile["chips"] = chips.json();
  }
  const oj detail = answer.value("chipDetail", oj());
  if (detail.is_string() && !detail.get<std::string>().empty()) profile["chipDetail"] = detail;
  return complete_runtime_profile(profile, has_explicit_hardware(fallback_text));
}

const oj& runtime_profile_schema() {
  static const oj schema = [] {
    const oj strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
    oj hw_props = oj::object();
    for (const char* f : kHardwareFlags) hw_props[f] = {{"type", "boolean"}};
    return oj{{"type", "object"},
              {"properties",
               {{"platforms", strings},
                {"languages", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
                {"runtimes", strings},
                {"capabilities", strings},
                {"hardware", {{"type", "object"}, {"properties", hw_props}, {"additionalProperties", false}}},
                {"reasoning", {{"type", "string"}}},
                {"chips", strings},
                {"chipDetail", {{"type", "string"}}}}},
              {"required", oj::array({"platforms", "languages", "runtimes", "capabilities", "hardware"})},
              {"additionalProperties", true}};
  }();
  return schema;
}

std::string runtime_profile_system_prompt() {
  return "你是产品与开发任务之间的运行环境分析器，只根据用户选择的产品文档和产品摘要，判断目标平台、开发语言、"
         "运行环境、设备能力以及真实硬件依赖。";
}

std::string runtime_profile_user_message(std::string_view context) {
  std::string out =
      "请为本项目生成运行环境配置（runtime profile），供用户在生成开发任务前确认。\n"
      "规则：\n"
      "1. 不要套用固定默认值，必须根据文档判断。\n"
      "2. 文档明确涉及 Android、iOS、HarmonyOS、嵌入式设备或真实硬件时，把它们写入 platforms 和 runtimes。\n"
      "3. 移动端目标同时包含模拟器和真机运行环境；嵌入式目标同时包含仿真和真实开发板运行环境。\n"
      "4. 摄像头、蓝牙、串口、TCP、CAN、Modbus 等真实设备能力必须体现在 capabilities 或 hardware 中。\n"
      "5. 产品文档中提到的设备、智能镜子、智能硬件或 BLE 配网本身不等于 hardware 平台，通常属于 App 或嵌入式平台及其能力。\n"
      "6. 只有文档明确要求真实硬件自动化、外部硬件接入、硬件联调、硬件测试、测试夹具或串口/CAN/Modbus/TCP 设备时，"
      "才加入 hardware 平台和 hardware-device 运行环境。\n"
      "7. 不确定时保守选择，并在 reasoning 中说明原因。\n"
      "8. 嵌入式平台需推断 chips（芯片系列，如 esp32）和 chipDetail（具体型号，如 esp32s3）。\n"
      "\n"
      "=== 已选择文档/上下文 ===\n";
  if (context.empty())
    out += "无已选择文档";
  else
    out += utf8_prefix(context, RUNTIME_PROFILE_PROMPT_CHARS);
  return out;
}

std::string project_structure_signals(const fs::path& dir) {
  auto any_of = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (rtp_exists(dir / n)) return true;
    return false;
  };
  std::vector<std::string> lines;
  if (any_of({"frontend/package.json", "package.json"}))
    lines.push_back("检测到前端工程目录，候选目标端包含 Web/frontend。");
  if (any_of({"backend/requirements.txt", "backend/pyproject.toml", "requirements.txt", "pyproject.toml"}))
    lines.push_back("检测到后端工程目录，候选目标端包含 API/backend。");
  if (any_of({"android", "build.gradle", "settings.gradle"})) lines.push_back("检测到 Android 工程信号。");
  if (any_of({"ios", "Podfile"})) lines.push_back("检测到 iOS 工程信号。");
  if (any_of({"firmware", "embedded", "zephyr", "rtos"})) lines.push_back("检测到嵌入式/固件工程信号。");
  if (auto chip = rtp_esp_idf_chip(dir)) lines.push_back("检测到 ESP-IDF 工程信号，目标芯片: " + *chip);
  if (lines.empty()) return "";
  std::string out = "=== 项目结构信号 ===";
  for (const auto& l : lines) out += "\n- " + l;
  return out;
}

std::string runtime_profile_context(const fs::path& project_dir, const std::string& project_id) {
  auto& registry = document_registry_service();
  try {
    registry.scan(project_dir, project_id);
  } catch (const std::exception& e) {
    runtime_profile_log()->debug("document rescan failed for {}: {}", project_id, e.what());
  }
  std::string context;
  try {
    oj inputs = registry.get_codegen_inputs(project_id);
    const oj rows = inputs.is_object() && inputs.contains("documents") ? inputs["documents"] : inputs;
    oj mentions = oj::array();
    if (rows.is_array()) {
      for (const auto& doc : rows) {
        if (!doc.is_object() || !doc.contains("id") || doc["id"].is_null()) continue;
        const oj& id = doc["id"];
        const std::string doc_id = id.is_string() ? id.get<std::string>() : id.dump();
        if (doc_id.empty()) continue;
        const oj title = doc.value("title", oj());
        const std::string label = title.is_string() && !title.get<std::string>().empty()
                                      ? title.get<std::string>()
                                      : doc.value("path", std::string());
        mentions.push_back({{"doc_id", doc_id}, {"label", label}});
      }
    }
    if (!mentions.empty())
      context = registry.resolve_mentions_for_prompt(project_dir, mentions, project_id, RUNTIME_PROFILE_DOC_CHARS,
                                                     RUNTIME_PROFILE_CONTEXT_CHARS);
  } catch (const std::exception& e) {
    runtime_profile_log()->warn("code-generation inputs unavailable for {}: {}", project_id, e.what());
  }
  const SystemPath summary = product_data::product_dir(project_dir).child("summary.json");
  if (system_files::exists(summary)) {
    if (auto raw = system_files::read_prefix(summary, RUNTIME_PROFILE_SUMMARY_CHARS * 4)) {
      const std::string text = to_valid_utf8(*raw);
      context = "=== 产品摘要 ===\n" + std::string(utf8_prefix(text, RUNTIME_PROFILE_SUMMARY_CHARS)) + "\n\n" + context;
    }
  }
  const std::string signals = project_structure_signals(project_dir);
  if (!signals.empty()) context = signals + "\n\n" + context;
  return context;
}

http::Task<oj> infer_runtime_profile(std::string project_id, RuntimeProfileOptions options) {
  struct Gathered {
    bool found = false;
    fs::path dir;
    std::string context;
    std::optional<std::string> provider;
  };
  auto gather = [&project_id] {
    Gathered g;
    auto record = project_data::get_project(project_id);
    if (!record || !record->is_object()) return g;
    g.found = true;
    g.dir = record->value("path", std::string());
    g.context = runtime_profile_context(g.dir, project_id);
    try {
      g.provider = ProjectConfig(g.dir).get_effective_provider_instance_id("product_gen");
    } catch (const std::exception& e) {
      runtime_profile_log()->warn("provider lookup failed for {}: {}", project_id, e.what());
    }
    return g;
  };
  Gathered g = co_await http::run_blocking(gather);
  if (!g.found)
    co_return oj{{"success", false}, {"error", "项目不存在"}, {"profile", heuristic_runtime_profile("")}};

  std::string error;
  try {
    StructuredCallOptions call = options.call;
    call.provider_instance_id = g.provider;
    call.project_id = project_id;
    std::string system = runtime_profile_system_prompt();
    std::string message = runtime_profile_user_message(g.context);
    StructuredCallResult r =
        co_await run_cli_json_schema(g.dir, std::move(system), std::move(message), runtime_profile_schema(),
                                     std::move(call));
    co_return oj{{"success", true},
                 {"profile", normalize_runtime_profile(r.output, g.context)},
                 {"source", "ai"},
                 {"cost", r.cost}};
  } catch (const std::exception& e) {
    error = e.what();
  }
  runtime_profile_log()->warn("runtime profile inference failed for {}: {}", project_id, error);
  co_return oj{{"success", false},
               {"error", error},
               {"profile", heuristic_runtime_profile(g.context)},
               {"source", "heuristic"}};
}

}  // namespace quorvanel
