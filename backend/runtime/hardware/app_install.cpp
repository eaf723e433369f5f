#include "backend/runtime/hardware/app_install.h"

#include "backend/runtime/device_pool.h"
#include "backend/runtime/kinds/embedded/embedded_board.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

using nlohmann::json;

namespace {

std::string install_option(const json& options, const char* key, const std::string& fallback = "") {
  if (!options.is_object()) return fallback;
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool install_flag(const json& options, const char* key, bool fallback) {
  if (!options.is_object()) return fallback;
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  const std::string text = to_lower(install_option(options, key));
  return !(text == "false" || text == "0" || text.empty());
}

InstallAppResult install_failure(std::string message, std::string artifact = "") {
  InstallAppResult r;
  r.message = std::move(message);
  r.artifact_used = std::move(artifact);
  return r;
}

http::Task<InstallAppResult> install_run(const DeviceToolsHost& host, std::vector<std::string> argv, std::string artifact,
                                         std::chrono::milliseconds timeout, std::string success_message,
                                         bool needs_success_word = false) {
  const auto r = co_await run_device_command(host, std::move(argv), timeout, "命令执行超时");
  InstallAppResult out;
  out.artifact_used = artifact;
  out.success = r.ok && (!needs_success_word || to_lower(r.text).find("success") != std::string::npos);
  out.message = out.success ? success_message : r.text;
  co_return out;
}

bool install_has_tool(const DeviceToolsHost& host, const std::string& name) {
  return find_tool(name, tool_environment(host.tools, {})).has_value();
}

// The board's lease for the length of the flashing run.
struct InstallLease {
  std::optional<std::string> id;
  ~InstallLease() {
    if (id) get_device_pool().release(*id);
  }
};

http::Task<InstallAppResult> embedded_flash_firmware(const DeviceToolsHost& host, const std::string& target_id,
                                                     const std::string& firmware, const json& options) {
  const std::string family = install_option(options, "chip_family", "stm32");
  InstallLease lease;
  if (!target_id.empty()) {
    auto taken = get_device_pool().acquire(target_id, "embedded-board", install_option(options, "project_id", "unknown"),
                                           "install-" + target_id);
    if (!taken) co_return install_failure("设备 " + target_id + " 已被其他 session 占用");
    lease.id = taken->id;
  }
  if (family == "esp32") {
    std::string tool;
    if (install_has_tool(host, "esptool.py")) tool = "esptool.py";
    else if (install_has_tool(host, "esptool")) tool = "esptool";
    else co_return install_failure("esptool 未安装");
    std::string port = install_option(options, "serial_port");
    if (target_id.rfind("esp32:", 0) == 0) port = target_id.substr(6);
    if (port.empty()) co_return install_failure("ESP32 烧录需要目标串口 (esp32:<port>)");
    const CheckedSerialPath checked = check_serial_path(port);
    if (!checked.path) co_return install_failure(checked.error);
    static const Pattern hex_offset(R"(^0x[0-9A-Fa-f]{1,8}$)");
    const std::string offset = install_option(options, "flash_offset");
    if (!hex_offset.full_match(offset))
      co_return install_failure("ESP32 烧录需要明确的 flash_offset (如 0x10000)；应用镜像不能默认写入 0x0 的引导程序位置");
    const std::string chip = normalize_esp_chip(install_option(options, "chip", "esp32"));
    SerialPortHold hold;
    try {
      hold = co_await serial_port_locks().acquire_serial_port(serial_lock_key(*checked.path), host.serial_lock_wait);
    } catch (const SerialPortTimeout&) {
      co_return install_failure("串口 " + *checked.path + " 正在使用中");
    }
    std::vector<std::string> argv = {tool, "--chip", chip, "--port", *checked.path, "write_flash", offset, firmware};
    co_return co_await install_run(host, std::move(argv), firmware, host.esp_flash_timeout, "写入 Flash成功");
  }
  if (install_has_tool(host, "pyocd")) {
    std::vector<std::string> argv = {"pyocd", "flash"};
    // Probe targets are "probe-" + the probe's unique id, which is what pyOCD selects by.
    const std::string uid = target_id.rfind("probe-", 0) == 0 ? target_id.substr(6) : target_id;
    if (!uid.empty()) argv.insert(argv.end(), {"-u", uid});
    argv.push_back(firmware);
    co_return co_await install_run(host, std::move(argv), firmware, host.install_timeout, "烧录成功");
  }
  if (install_has_tool(host, "openocd")) {
    const std::string iface = install_option(options, "openocd_interface");
    const std::string tgt = install_option(options, "openocd_target");
    if (iface.empty() || tgt.empty()) co_return install_failure("openocd 需要 openocd_interface 和 openocd_target 配置");
    std::vector<std::string> argv = {"openocd", "-f", iface, "-f", tgt, "-c",
                                     "program " + tcl_quoted(firmware) + " verify reset exit"};
    co_return co_await install_run(host, std::move(argv), firmware, host.install_timeout, "烧录成功");
  }
  co_return install_failure("无可用的烧录工具 (pyocd/esptool/openocd)");
}

}  // namespace

nlohmann::ordered_json InstallAppResult::to_json() const {
  return {{"success", success}, {"artifact_used", artifact_used}, {"package_id", package_id}, {"message", message}};
}

nlohmann::ordered_json LaunchAppResult::to_json() const {
  nlohmann::ordered_json j = {{"success", success}, {"message", message}};
  j["pid"] = json_or_null<nlohmann::ordered_json>(pid);
  return j;
}

bool valid_artifact_text(const std::string& path) {
  static const Pattern rule(R"(^[\w./\-\s:@]+$)");
  return !path.empty() && rule.full_match(path);
}

bool valid_package_text(const std::string& package) {
  static const Pattern rule(R"(^[\w.\-/]+$)");
  return !package.empty() && rule.full_match(package);
}

http::Task<InstallAppResult> install_app(std::string provider_kind, std::string target_id, std::string artifact_path,
                                         json options, DeviceToolsHost host) {
  struct KindRule {
    const char* kind;
    const char* refused;
  };
  static const KindRule rules[] = {{"android", "APK 路径包含非法字符"},       {"ios", "应用路径包含非法字符"},
                                   {"harmony", "HAP 路径包含非法字符"},       {"embedded-board", "固件路径包含非法字符"},
                                   {"fpga-board", "bitstream 路径包含非法字符"}};
  const KindRule* rule = nullptr;
  for (const auto& r : rules)
    if (provider_kind == r.kind) rule = &r;
  if (!rule) co_return install_failure("Provider '" + provider_kind + "' 不支持安装应用");
  if (!valid_artifact_text(artifact_path)) co_return install_failure(rule->refused);
  const bool is_simulator = install_flag(options, "is_simulator", true);
  const auto checked = checked_artifact_path(artifact_path, provider_kind == "ios");
  if (!checked) co_return install_failure(invalid_artifact_message(artifact_path));
  const std::string artifact = *checked;
  if (provider_kind == "android") {
    std::vector<std::string> argv = {"adb"};
    if (!target_id.empty()) argv.insert(argv.end(), {"-s", target_id});
    argv.insert(argv.end(), {"install", "-r", artifact});
    co_return co_await install_run(host, std::move(argv), artifact, host.install_timeout, "APK 安装成功", true);
  }
  if (provider_kind == "ios") {
    std::vector<std::string> argv = is_simulator ? std::vector<std::string>{"xcrun", "simctl", "install", target_id, artifact}
                                                 : std::vector<std::string>{"xcrun", "devicectl", "device", "install", "app",
                                                                            "--device", target_id, artifact};
    co_return co_await install_run(host, std::move(argv), artifact, host.install_timeout, "应用安装成功");
  }
  if (provider_kind == "harmony") {
    std::vector<std::string> argv = {"hdc"};
    if (!target_id.empty()) argv.insert(argv.end(), {"-t", target_id});
    argv.insert(argv.end(), {"install", artifact});
    // hdc exits 0 also when it refuses a HAP: only its success line counts.
    co_return co_await install_run(host, std::move(argv), artifact, host.install_timeout, "HAP 安装成功", true);
  }
  if (provider_kind == "embedded-board") co_return co_await embedded_flash_firmware(host, target_id, artifact, options);
  if (!install_has_tool(host, "openFPGALoader")) co_return install_failure("openFPGALoader 未安装");
  std::vector<std::string> argv = {"openFPGALoader"};
  if (const std::string board = install_option(options, "board"); !board.empty()) argv.insert(argv.end(), {"-b", board});
  argv.push_back(artifact);
  co_return co_await install_run(host, std::move(argv), artifact, host.install_timeout, "bitstream 烧录成功");
}

http::Task<LaunchAppResult> launch_app(std::string provider_kind, std::string target_id, std::string package_id,
                                       json options, DeviceToolsHost host) {
  LaunchAppResult out;
  std::vector<std::string> argv;
  if (provider_kind == "android" || provider_kind == "harmony") {
    if (!valid_package_text(package_id)) {
      out.message = "包名格式非法";
      co_return out;
    }
    const bool android = provider_kind == "android";
    argv = {android ? "adb" : "hdc"};
    if (!target_id.empty()) argv.insert(argv.end(), {android ? "-s" : "-t", target_id});
    if (android)
      argv.insert(argv.end(), {"shell", "monkey", "-p", package_id, "-c", "android.intent.category.LAUNCHER", "1"});
    else
      argv.insert(argv.end(), {"shell", "aa", "start", "-a", install_option(options, "ability_name", "MainAbility"), "-b", package_id});
  } else if (provider_kind == "ios") {
    if (!valid_package_text(package_id)) {
      out.message = "Bundle ID 格式非法";
      co_return out;
    }
    argv = install_flag(options, "is_simulator", true)
               ? std::vector<std::string>{"xcrun", "simctl", "launch", target_id, package_id}
               : std::vector<std::string>{"xcrun", "devicectl", "device", "process", "launch", "--device", target_id, package_id};
  } else {
    out.message = "Provider '" + provider_kind + "' 不支持启动应用";
    co_return out;
  }
  const auto r = co_await run_device_command(host, std::move(argv), host.launch_timeout, "命令执行超时");
  out.success = r.ok;
  out.message = r.ok ? "应用已启动" : r.text;
  co_return out;
}

http::Task<void> android_stop_app(std::string target_id, std::string package_id, DeviceToolsHost host) {
  if (!valid_package_text(package_id)) co_return;
  std::vector<std::string> argv = {"adb"};
  if (!target_id.empty()) argv.insert(argv.end(), {"-s", target_id});
  argv.insert(argv.end(), {"shell", "am", "force-stop", package_id});
  co_await run_device_command(host, std::move(argv), host.launch_timeout, "命令执行超时");
}

}  // namespace quorvanel
