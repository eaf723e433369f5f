#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/kinds/embedded/embedded_board.h"
#include "backend/runtime/kinds/embedded/embedded_gcc_pipeline.h"
#include "backend/runtime/kinds/embedded/espidf_pipeline.h"
#include "backend/runtime/kinds/target_kinds.h"
#include "backend/runtime/runtime_env.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const NamedLogger embedded_provider_log{"embedded_board_provider"};

const char* const kJlinkHint = "将尝试通过 Homebrew 安装 SEGGER J-Link";
const char* const kArmGccHint = "brew install arm-none-eabi-gcc (macOS) 或 apt install gcc-arm-none-eabi (Linux)";
const char* const kOpenocdHint = "brew install openocd (macOS) 或 apt install openocd (Linux)";

ChipFamilyDep embedded_serial_row(const std::string& suffix) {
  return {"embedded-serial-lib", std::string(kSerialLibraryName) + suffix, false, "auto", "easy", kSerialLibraryInstall};
}

// A dependency id's commands and the toolchain records its search uses.
struct EmbeddedToolLookup {
  std::vector<std::string> commands;
  std::vector<std::string> env_ids;
  std::vector<std::string> presence;  // on the backend's own search path
};

const std::map<std::string, EmbeddedToolLookup>& embedded_tool_lookups() {
  static const std::map<std::string, EmbeddedToolLookup> table = {
      {"embedded-esptool", {{"esptool.py", "esptool"}, {"embedded-esp-idf", "embedded-esptool"}, {"esptool.py", "esptool"}}},
      {"embedded-openocd", {{"openocd"}, {"embedded-openocd"}, {"openocd"}}},
      {"embedded-jlink", {{"JLinkExe", "JLinkExeCL", "JLink.exe"}, {"embedded-jlink"}, {"JLinkExe", "JLinkExeCL"}}},
      {"embedded-pyocd", {{"pyocd"}, {"embedded-pyocd"}, {"pyocd"}}},
      {"embedded-arm-gcc", {{"arm-none-eabi-gcc"}, {"embedded-arm-gcc"}, {"arm-none-eabi-gcc"}}},
      {"embedded-picotool", {{"picotool"}, {"embedded-picotool"}, {"picotool"}}},
      {"embedded-west", {{"west"}, {"embedded-west"}, {"west"}}},
      {"embedded-nrfjprog", {{"nrfjprog"}, {"embedded-nrfjprog"}, {"nrfjprog"}}},
  };
  return table;
}

// `_which_any`: the first command on the search path of the records' environment, then on the
// backend's own.
std::optional<std::string> embedded_which_any(const MobileHost& host, const std::vector<std::string>& commands,
                                              const std::vector<std::string>& env_ids) {
  const Environment with_records = tool_environment(host, env_ids);
  const Environment own = tool_environment(host, {});
  for (const Environment* env : {&with_records, &own})
    for (const auto& command : commands)
      if (auto found = find_tool(command, *env)) return found;
  return std::nullopt;
}

bool embedded_on_own_path(const MobileHost& host, const std::vector<std::string>& commands) {
  const Environment own = tool_environment(host, {});
  for (const auto& command : commands)
    if (find_tool(command, own)) return true;
  return false;
}

bool embedded_valid_idf_root(const fs::path& root) {
  std::error_code ec;
  return !root.empty() && fs::is_regular_file(root / "export.sh", ec) && fs::is_directory(root / "components", ec);
}

std::string embedded_env_value(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The ESP-IDF root (`_find_idf_path`) and whether ESP-IDF counts as present without one.
struct IdfLookup {
  std::optional<std::string> root;
  bool present = false;
};

IdfLookup embedded_find_idf(const MobileHost& host) {
  IdfLookup out;
  std::vector<fs::path> candidates;
  std::optional<json> record;
  try {
    record = get_toolchain_registry().get("embedded-esp-idf");
  } catch (const std::exception& e) {
    embedded_provider_log()->debug("toolchain registry not read: {}", e.what());
  }
  auto expand = [&](const std::string& text) -> fs::path {
    if (text.rfind("~", 0) == 0) return host.home / text.substr(text.size() > 1 && text[1] == '/' ? 2 : 1);
    return text;
  };
  if (record && record->is_object()) {
    if (auto env = record->find("env"); env != record->end() && env->is_object() && env->contains("IDF_PATH") &&
                                        (*env)["IDF_PATH"].is_string())
      candidates.push_back(expand((*env)["IDF_PATH"].get<std::string>()));
    if (auto root = record->find("install_root"); root != record->end() && root->is_string())
      candidates.push_back(expand(root->get<std::string>()));
  }
  const Environment own = tool_environment(host, {});
  if (auto idf = embedded_env_value(own, "IDF_PATH"); !idf.empty()) candidates.push_back(expand(idf));
  const std::vector<fs::path> direct = candidates;
  if (auto idf_py = embedded_which_any(host, {"idf.py"}, {"embedded-esp-idf"})) {
    std::error_code ec;
    fs::path at = fs::canonical(*idf_py, ec);
    if (!ec)
      for (fs::path dir = at.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        candidates.push_back(dir);
  }
  // Below ~/esp, a few levels deep (an ESP-IDF checkout sits at ~/esp/esp-idf or ~/esp/v5.x/esp-idf).
  std::error_code ec;
  const fs::path esp = host.home / "esp";
  if (fs::is_directory(esp, ec)) {
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(esp, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 3) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename() == "export.sh") found.push_back(it->path().parent_path());
    }
    std::sort(found.begin(), found.end());
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  for (const auto& candidate : candidates) {
    if (embedded_valid_idf_root(candidate)) {
      out.root = candidate.string();
      out.present = true;
      return out;
    }
  }
  for (const auto& candidate : direct) out.present = out.present || embedded_valid_idf_root(candidate);
  out.present = out.present || embedded_on_own_path(host, {"idf.py"});
  return out;
}

// The first run of letters, digits and hyphens after "Chip is".
std::string embedded_chip_from(const std::string& text) {
  static const Pattern chip(R"(Chip is\s+([A-Za-z0-9-]+))");
  if (auto m = chip.search(text)) return (*m)[1];
  return "ESP32";
}

std::optional<std::string> embedded_mac_from(const std::string& text) {
  static const Pattern mac(R"(MAC:\s*([0-9A-Fa-f:]{17}))");
  auto all = mac.find_all(text);
  if (all.empty()) return std::nullopt;
  return to_lower(all.back()[1]);
}

bool embedded_looks_like_esp(const SerialPortInfo& port) {
  static const std::set<std::string> vendors = {"0403", "303a", "1a86", "10c4"};
  if (vendors.count(to_lower(port.vid))) return true;
  const std::string text = to_lower(port.device + " " + port.description + " " + port.manufacturer + " " + port.hwid);
  for (const char* word : {"espressif", "usb jtag/serial", "cp210", "ch340", "wch", "usb serial"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

RuntimeTarget embedded_probe_target(const ProbeListing& p, const std::string& programmer, bool jlink) {
  RuntimeTarget t{.id = "probe-" + p.unique_id, .kind = "embedded-board", .connected = true};
  const std::string lower = to_lower(p.target_name);
  const bool no_target = lower == "n/a" || lower == "none" || lower.empty();
  if (jlink) {
    t.name = p.probe_name + " (SN " + p.unique_id + ")";
  } else {
    t.name = p.probe_name.empty() ? "Probe " + std::to_string(p.index) : p.probe_name;
    if (!no_target) t.name += " (" + p.target_name + ")";
  }
  t.metadata = {{"probe", p.probe_name}, {"unique_id", p.unique_id}, {"index", p.index}, {"programmer", programmer},
                {"readiness_status", READY}, {"connection_state", "probe-ready"}};
  if (!jlink) t.metadata["detected_target"] = no_target ? json(nullptr) : json(p.target_name);
  return t;
}

}  // namespace

// What `esptool chip_id` said of a port, by the board's identity (device, VID, PID, serial
// number): asked once, so the board is not reset at every discovery.
struct EmbeddedBoardProvider::ChipIdCache {
  struct Answer {
    bool connected = false;
    std::string chip;
    std::optional<std::string> mac;
  };
  std::map<std::string, Answer> by_identity;
};

const std::map<std::string, std::vector<ChipFamilyDep>>& chip_family_deps() {
  static const std::map<std::string, std::vector<ChipFamilyDep>> table = {
      {"esp32",
       {{"embedded-esp-idf", "ESP-IDF", true, "auto", "hard",
         "将安装或复用 ~/esp 下的 ESP-IDF，并在运行时记录路径；不写入用户 shell 启动文件"},
        {"embedded-esptool", "esptool", true, "auto", "easy", "pip install esptool"},
        embedded_serial_row(" (跨平台串口)")}},
      {"stm32",
       {{"embedded-arm-gcc", "arm-none-eabi-gcc", true, "auto", "medium", kArmGccHint},
        {"embedded-pyocd", "pyOCD", true, "auto", "easy", "pip install pyocd"},
        {"embedded-openocd", "OpenOCD", false, "auto", "easy", kOpenocdHint},
        {"embedded-jlink", "SEGGER J-Link", false, "auto", "medium", kJlinkHint},
        embedded_serial_row("")}},
      {"rp2040",
       {{"embedded-arm-gcc", "arm-none-eabi-gcc", true, "auto", "medium", kArmGccHint},
        {"embedded-openocd", "OpenOCD", true, "auto", "easy", kOpenocdHint},
        {"embedded-picotool", "picotool", false, "auto", "medium", "brew install picotool (macOS) 或从源码编译"},
        embedded_serial_row("")}},
      {"nrf52",
       {{"embedded-west", "west (Zephyr meta-tool)", true, "auto", "medium", "pip install west"},
        {"embedded-nrfjprog", "nrfjprog", true, "guided", "medium",
         "从 https://www.nordicsemi.com/Products/Development-tools/nRF-Command-Line-Tools 下载安装"},
        {"embedded-jlink", "SEGGER J-Link", true, "auto", "medium", kJlinkHint},
        embedded_serial_row("")}},
  };
  return table;
}

std::optional<std::vector<ProbeListing>> parse_pyocd_json(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  json boards;
  if (doc.is_array()) boards = doc;
  else if (doc.is_object()) boards = doc.value("boards", json::array());
  else return std::nullopt;
  if (!boards.is_array()) return std::nullopt;
  std::vector<ProbeListing> out;
  int idx = 0;
  for (const auto& board : boards) {
    const int i = idx++;
    if (!board.is_object()) continue;
    auto first = [&](std::initializer_list<const char*> keys, const std::string& fallback) {
      for (const char* key : keys) {
        std::string v = compact_text_at(board, key);
        if (!v.empty()) return v;
      }
      return fallback;
    };
    out.push_back({first({"unique_id", "id"}, "probe-" + std::to_string(i)),
                   first({"description", "info", "board_name"}, "Probe " + std::to_string(i)), first({"target"}, "n/a"), i});
  }
  return out;
}

std::vector<ProbeListing> parse_pyocd_list(const std::string& text) {
  std::vector<ProbeListing> out;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == '-' || to_lower(line).rfind("no available", 0) == 0) continue;
    std::istringstream words_in(line);
    std::vector<std::string> words;
    for (std::string w; words_in >> w;) words.push_back(w);
    if (words.size() < 3 || !all_digits(words[0]) || words[0].size() > 6) continue;
    std::vector<std::string> middle(words.begin() + 1, words.end() - 2);
    out.push_back({words[words.size() - 2], join(middle, " "), words.back(), std::stoi(words[0])});
  }
  return out;
}

std::vector<ProbeListing> parse_jlink_list(const std::string& text) {
  static const Pattern serial(R"((?i)Serial number:\s*(\S+))");
  static const Pattern product(R"(ProductName:\s*([^,]*))");
  std::vector<ProbeListing> out;
  std::istringstream in(text);
  int index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    if (line.find("J-Link") == std::string::npos || line.find("Serial number") == std::string::npos) continue;
    auto sn = serial.search(line);
    if (!sn) continue;
    std::string number = (*sn)[1];
    while (!number.empty() && number.back() == ',') number.pop_back();
    if (number.empty()) continue;
    std::string name = "SEGGER J-Link";
    if (auto p = product.search(line)) {
      std::string given = trim((*p)[1]);
      if (!given.empty()) name = given;
    }
    out.push_back({number, name, "n/a", index});
  }
  return out;
}

std::string normalize_esp_chip(const std::string& value) {
  std::string out;
  for (char c : to_lower(value))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out.rfind("esp32", 0) == 0 ? out : "esp32";
}

std::string tool_path_source(const std::string& path, const std::string& home) {
  if (path.find("homebrew") != std::string::npos || path.find("/usr/local/opt/") != std::string::npos) return "homebrew";
  if (!home.empty() && path.rfind(home, 0) == 0) return "user";
  return "system";
}

EmbeddedBoardProvider::EmbeddedBoardProvider(EmbeddedBoardHost host)
    : host_(std::move(host)), chip_ids_(std::make_shared<ChipIdCache>()) {}

EmbeddedBoardProvider::~EmbeddedBoardProvider() = default;

http::Task<std::optional<RuntimeTarget>> EmbeddedBoardProvider::probe_esp32_port(SerialPortInfo port) {
  const MobileHost tools = host_.tools;
  const EmbeddedBoardTimings timings = host_.timings;
  const std::string identity = port.device + "|" + to_lower(port.vid) + "|" + to_lower(port.pid) + "|" + port.serial_number;
  const std::string target_id = "esp32:" + port.device;
  ChipIdCache::Answer answer;
  bool busy = false;
  auto cached = chip_ids_->by_identity.find(identity);
  const bool leased = get_device_pool().get_device_lease(target_id, "embedded-board").has_value();
  if (leased) {
    // A session drives the board: never reset it with a probe.
    busy = true;
  } else if (cached != chip_ids_->by_identity.end()) {
    answer = cached->second;
  } else {
    auto find_job = [tools] {
      return embedded_which_any(tools, {"esptool.py", "esptool"}, {"embedded-esp-idf", "embedded-esptool"});
    };
    const std::optional<std::string> esptool = co_await http::run_blocking(find_job);
    if (!esptool) co_return std::nullopt;  // "esptool 未安装"
    SerialPortHold hold;
    try {
      hold = co_await serial_port_locks().acquire_serial_port(serial_lock_key(port.device), timings.probe_lock_wait);
    } catch (const SerialPortTimeout&) {
      busy = true;
    }
    if (!busy) {
      const std::vector<std::string> argv = {*esptool, "--port", port.device, "chip_id"};
      auto run_job = [tools, argv, timings] {
        return run_board_tool(tools, argv, {"embedded-esp-idf", "embedded-esptool"}, timings.chip_id_timeout, std::nullopt,
                              timings.kill_grace);
      };
      const ToolOutput out = co_await http::run_blocking(run_job);
      hold.release();
      if (!out.started) co_return std::nullopt;
      answer.connected = !out.timed_out && out.exit_code == 0;
      if (answer.connected) {
        const std::string text = out.out + out.err;
        answer.chip = embedded_chip_from(text);
        answer.mac = embedded_mac_from(text);
      } else {
        embedded_provider_log()->info("esptool chip_id on {} failed: {}", port.device,
                                      out.timed_out ? std::string("esptool 检测超时") : trim(out.out + out.err));
      }
      chip_ids_->by_identity[identity] = answer;
    }
  }
  if (busy && answer.chip.empty()) {
    if (cached != chip_ids_->by_identity.end()) answer = cached->second;
    if (answer.chip.empty()) answer.chip = "ESP32";
  }
  if (!busy && !answer.connected) co_return std::nullopt;
  const std::string chip = answer.chip.empty() ? "ESP32" : answer.chip;
  const std::string mac = answer.mac ? *answer.mac : (!port.serial_number.empty() ? port.serial_number : port.device);
  RuntimeTarget t{.id = target_id, .name = chip + " (" + port.device + ")", .kind = "embedded-board", .connected = true};
  t.metadata = {{"type", "serial"},
                {"probe", port.description.empty() ? std::string("ESP32 serial") : port.description},
                {"unique_id", "esp32:" + mac},
                {"serial_port", port.device},
                {"device", port.device},
                {"serial_number", port.serial_number},
                {"vid", to_lower(port.vid)},
                {"pid", to_lower(port.pid)},
                {"chip_family", "esp32"},
                {"detected_target", normalize_esp_chip(chip)},
                {"chip", chip},
                {"mac", mac},
                {"programmer", "esptool"},
                {"readiness_status", READY},
                {"connection_state", busy ? "serial-busy" : "serial-ready"},
                {"busy", busy}};
  co_return t;
}

http::Task<std::vector<RuntimeTarget>> EmbeddedBoardProvider::sweep_esp32_ports() {
  auto list = host_.list_ports;
  auto list_job = [list] {
    std::vector<SerialPortInfo> out;
    for (auto& port : list ? list() : std::vector<SerialPortInfo>{})
      if (!port.device.empty() && embedded_looks_like_esp(port)) out.push_back(std::move(port));
    return out;
  };
  const std::vector<SerialPortInfo> ports = co_await http::run_blocking(list_job);
  // A board that went away is asked again when it comes back.
  std::set<std::string> present;
  for (const auto& port : ports)
    present.insert(port.device + "|" + to_lower(port.vid) + "|" + to_lower(port.pid) + "|" + port.serial_number);
  std::erase_if(chip_ids_->by_identity, [&](const auto& entry) { return !present.count(entry.first); });
  std::vector<RuntimeTarget> targets;
  for (const auto& port : ports)
    if (auto target = co_await probe_esp32_port(port)) targets.push_back(std::move(*target));
  co_return targets;
}

http::Task<std::vector<RuntimeTarget>> EmbeddedBoardProvider::discover_targets(RuntimeOptions options) {
  const std::string family = to_lower(compact_text_at(options, "chip_family"));
  if (family.rfind("esp32", 0) == 0) co_return co_await sweep_esp32_ports();
  const MobileHost tools = host_.tools;
  const EmbeddedBoardTimings timings = host_.timings;
  auto probes_job = [tools, timings] {
    std::vector<RuntimeTarget> found;
    if (embedded_on_own_path(tools, {"pyocd"})) {
      const ToolOutput js =
          run_board_tool(tools, {"pyocd", "list", "--format", "json"}, {}, timings.list_timeout, std::nullopt, timings.kill_grace);
      std::optional<std::vector<ProbeListing>> listed;
      if (js.ok()) listed = parse_pyocd_json(js.out);
      if (!listed) {
        const ToolOutput text =
            run_board_tool(tools, {"pyocd", "list"}, {}, timings.list_timeout, std::nullopt, timings.kill_grace);
        listed = text.started && !text.timed_out ? parse_pyocd_list(text.out + "\n" + text.err) : std::vector<ProbeListing>{};
      }
      for (const auto& p : *listed) found.push_back(embedded_probe_target(p, "pyocd", false));
    }
    const Environment own = tool_environment(tools, {});
    std::optional<std::string> jlink = find_tool("JLinkExe", own);
    if (!jlink) jlink = find_tool("JLinkExeCL", own);
    if (jlink) {
      const ToolOutput out = run_board_tool(tools, {*jlink, "-AutoConnect", "0", "-NoGui", "1"}, {}, timings.list_timeout,
                                            std::string("ShowEmuList\nq\n"), timings.kill_grace);
      if (out.started && !out.timed_out)
        for (const auto& p : parse_jlink_list(out.out)) found.push_back(embedded_probe_target(p, "jlink", true));
    }
    return found;
  };
  std::vector<RuntimeTarget> found = co_await http::run_blocking(probes_job);
  if (family.empty()) {
    auto esp = co_await sweep_esp32_ports();
    found.insert(found.end(), esp.begin(), esp.end());
  }
  std::vector<RuntimeTarget> targets;
  std::set<std::string> taken;
  for (auto& t : found) {
    std::string key = t.metadata.is_object() ? compact_text_at(t.metadata, "unique_id") : std::string();
    if (key.empty()) key = t.id;
    if (!taken.insert(key).second) continue;
    targets.push_back(std::move(t));
  }
  if (targets.empty()) {
    auto openocd_job = [tools] { return embedded_on_own_path(tools, {"openocd"}); };
    if (co_await http::run_blocking(openocd_job)) {
      RuntimeTarget t{.id = "openocd-default", .name = "OpenOCD (configure interface/target in build_config)",
                      .kind = "embedded-board", .connected = false};
      t.metadata = pending_metadata("OpenOCD 可用，但未发现可自动枚举的调试探针",
                                    std::vector<std::string>{"连接并上电嵌入式真板", "确认 J-Link/ST-Link/CMSIS-DAP 探针连接正常",
                                                             "在 build_config 中配置 OpenOCD interface/target cfg"},
                                    {{"programmer", "openocd"}, {"placeholder", true}, {"connection_state", "probe-missing"}});
      targets.push_back(std::move(t));
    }
  }
  co_return targets;
}

http::Task<RuntimeCapability> EmbeddedBoardProvider::check_capability(RuntimeOptions options) {
  std::string family = to_lower(compact_text_at(options, "chip_family"));
  if (!chip_family_deps().count(family)) family = "stm32";
  const MobileHost tools = host_.tools;
  auto job = [tools, family] {
    RuntimeCapability capability{.provider = "embedded-board", .ready = true};
    const std::string home = tools.home.string();
    for (const auto& row : chip_family_deps().at(family)) {
      std::optional<std::string> path;
      bool installed = false;
      if (row.id == "embedded-esp-idf") {
        IdfLookup idf = embedded_find_idf(tools);
        path = idf.root;
        installed = idf.present;
      } else if (row.id == "embedded-serial-lib") {
        installed = serial_library_available();
      } else {
        const auto& lookup = embedded_tool_lookups().at(row.id);
        path = embedded_which_any(tools, lookup.commands, lookup.env_ids);
        installed = path.has_value() || embedded_on_own_path(tools, lookup.presence);
      }
      const std::optional<std::string> source = path ? std::optional(tool_path_source(*path, home)) : std::nullopt;
      if (row.required && !installed) capability.ready = false;
      if (installed) {
        capability.warnings.push_back(row.label + " 已安装");
        if (path) {
          try {
            const auto record = row.id == "embedded-esp-idf"
                                    ? RuntimeEnvResolver::embedded_idf_record(*path, source.value_or("detected"))
                                    : RuntimeEnvResolver::executable_record(fs::path(*path).filename().string(), *path,
                                                                            source.value_or("detected"));
            get_toolchain_registry().upsert(row.id, record);
          } catch (const std::exception& e) {
            embedded_provider_log()->warn("recording {} failed: {}", row.id, e.what());
          }
        }
      }
      RuntimeDependency dep;
      dep.id = row.id;
      dep.label = row.label;
      dep.required = row.required;
      dep.installed = installed;
      dep.install_mode = row.install_mode;
      dep.difficulty = row.difficulty;
      dep.message = installed ? row.label + " 已安装" : row.install_hint;
      dep.status = installed ? "installed" : "missing";
      dep.detected_path = path;
      dep.source = source;
      capability.missing.push_back(std::move(dep));
    }
    return capability;
  };
  co_return co_await http::run_blocking(job);
}

void apply_esp_session_defaults(const RuntimeTarget& target, RuntimeSpec& spec) {
  if (!spec.build_config.is_object()) spec.build_config = json::object();
  json& config = spec.build_config;
  const json& meta = target.metadata.is_object() ? target.metadata : json::object();
  std::string family = compact_text_at(config, "family");
  if (family.empty()) family = compact_text_at(meta, "chip_family");
  const bool esp = family == "esp32" || compact_text_at(meta, "programmer") == "esptool" ||
                   compact_text_at(config, "programmer") == "esptool";
  if (!esp) return;
  if (compact_text_at(config, "programmer").empty()) config["programmer"] = "esptool";
  if (compact_text_at(config, "serial_port").empty() && !compact_text_at(meta, "serial_port").empty())
    config["serial_port"] = compact_text_at(meta, "serial_port");
  if (compact_text_at(config, "chip").empty()) {
    std::string chip = compact_text_at(meta, "detected_target");
    if (chip.empty()) chip = compact_text_at(meta, "chip");
    config["chip"] = normalize_esp_chip(chip);
  }
}

http::Task<std::unique_ptr<RuntimeSession>> EmbeddedBoardProvider::create_session(RuntimeTarget target, RuntimeSpec spec,
                                                                                  RuntimeEventCallback on_event) {
  apply_esp_session_defaults(target, spec);
  co_return std::make_unique<EmbeddedBoardSession>(std::move(target), std::move(spec), std::move(on_event), host_);
}

ToolOutput run_board_tool(const MobileHost& host, const std::vector<std::string>& argv, const std::vector<std::string>& env_ids,
                          std::chrono::milliseconds timeout, const std::optional<std::string>& input,
                          std::chrono::milliseconds kill_grace) {
  ToolOutput out = run_tool_process_with(argv, timeout, tool_environment(host, env_ids),
                                         ToolProcessOptions{.input = input, .kill_grace = kill_grace});
  // A tool that could not start reports the system's reason where the board callers read it.
  if (!out.started && out.err.empty()) out.err = out.start_error;
  return out;
}

void register_embedded_kind(TargetKindRegistrar& registrar) {
  registrar.provider("embedded-board", [] { return std::make_shared<EmbeddedBoardProvider>(); });
  registrar.pipeline("embedded-gcc", [] { return std::make_unique<EmbeddedGccBuildPipeline>(); });
  registrar.pipeline("embedded-espidf", [] { return std::make_unique<EspIdfBuildPipeline>(); });
}

}  // namespace quorvanel
