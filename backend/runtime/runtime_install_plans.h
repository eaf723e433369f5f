// backend/runtime/runtime_install_plans.h: the fixed knowledge of how to install every
// toolchain dependency a runtime provider can report: per provider kind and dependency id an
// ordered list of shell steps per host platform, a check that proves the dependency is there,
// prerequisites and guidance for the user. Data and pure functions only; running the steps is
// the runtime installer's business. Not to be confused with backend/builds/install_plans.h
// (the dependency doctor's plans).
//
// Platform keys: "darwin", "linux", "win32" and "all". Commands may hold the placeholders
// `{python}` and `{user}`, which the installer replaces (shell-quoted) before running.
// Every address (manual pages, download hosts, mirrors) is an InstallPlanAddresses field;
// every address and package name put into a command is shell-quoted.
//
// Threads: all_install_plans() is built once on first use (thread-safe) and never changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::runtime_install {

struct InstallStep {
  std::string description;
  std::optional<std::string> command;
  std::optional<std::string> check_command;
  std::vector<std::string> platforms;
  bool requires_sudo = false;
  std::optional<std::string> fallback_url;
  std::optional<std::string> fallback_command;
  bool interactive = false;
  bool continue_on_failure = false;
  std::optional<std::string> friendly_message;
};

struct InstallPlan {
  std::string dependency_id;
  std::string label;
  std::string install_mode = "auto";  // "auto", "guided" or "manual"
  std::map<std::string, std::vector<InstallStep>> steps;
  std::string post_install_check;
  std::vector<std::string> dependencies;
  std::optional<std::string> estimated_size;
  std::optional<std::string> notes;
  // Limits of one step command: it is stopped after this long without output, and after the
  // hard limit whatever it prints. 0: the defaults (300 s; the hard limit by estimated size).
  int output_silence_limit_sec = 0;
  int hard_limit_sec = 0;
};

struct InstallLimits {
  int output_silence_sec = 300;
  int hard_sec = 1800;
};
// The plan's limits: its own where set; else 300 s of silence and a hard limit of 30 min, 2 h
// from ~1GB and 6 h from ~10GB of estimated size, so a large download that keeps printing
// progress is not cut off.
InstallLimits install_limits(const InstallPlan& plan);

using InstallPlanTable = std::map<std::string, std::vector<InstallPlan>>;

// The addresses the table names (settings; the defaults are public pages and hosts).
struct InstallPlanAddresses {
  std::string docker_mac_page = "https://docs.docker.com/desktop/setup/install/mac-install/";
  std::string docker_linux_page = "https://docs.docker.com/engine/install/";
  std::string docker_windows_page = "https://docs.docker.com/desktop/setup/install/windows-install/";
  std::string jdk_release_page = "https://adoptium.net/temurin/releases/";
  std::string jdk_download_host = "https://api.adoptium.net";
  std::string android_tools_page = "https://developer.android.com/studio#command-line-tools-only";
  std::string android_repository_host = "https://dl.google.com";
  // SHA-256 of the Linux command-line tools archive; empty: the download is not checked.
  std::string android_cmdline_tools_sha256;
  std::string platform_tools_page = "https://developer.android.com/tools/releases/platform-tools";
  std::string xcode_download_page = "https://developer.apple.com/download/all/?q=Xcode";
  std::string cli_tools_download_page = "https://developer.apple.com/download/all/?q=Command%20Line%20Tools";
  std::string xcode_compat_page = "https://developer.apple.com/support/xcode/";
  std::string deveco_download_page = "https://developer.huawei.com/consumer/cn/deveco-studio/";
  std::string pip_mirror_index = "https://pypi.tuna.tsinghua.edu.cn/simple";
  std::string arm_toolchain_page = "https://developer.arm.com/downloads/-/arm-gnu-toolchain-downloads";
  std::string openocd_release_page = "https://github.com/openocd-org/openocd/releases";
  std::string jlink_download_page = "https://www.segger.com/downloads/jlink/";
  std::string esp_idf_get_started_page = "https://docs.espressif.com/projects/esp-idf/en/latest/esp32/get-started/";
  std::string esp_idf_windows_download_page = "https://dl.espressif.com/dl/esp-idf/";
  std::string esp_idf_windows_setup_page =
      "https://docs.espressif.com/projects/esp-idf/en/latest/esp32/get-started/windows-setup.html";
  std::string regional_code_host = "https://gitee.com";
  std::string regional_asset_host = "https://dl.espressif.cn";
  std::string public_code_host = "https://github.com";
  std::string picotool_source_page = "https://github.com/raspberrypi/picotool";
  std::string nrf_tools_page = "https://www.nordicsemi.com/Products/Development-tools/nRF-Command-Line-Tools";
  std::string fpga_vendor_download_page = "https://www.xilinx.com/support/download.html";
};

// Everything the table depends on besides the addresses, read once by all_install_plans().
struct InstallPlanInputs {
  InstallPlanAddresses addresses;
  std::string macos_version;                // "" off macOS
  std::vector<std::string> sdk_packages;    // android_sdk_packages()
  std::string mirror_setup_command;         // a shell line; docker_mirror_setup_line()
};

inline constexpr int ANDROID_FALLBACK_JDK_MAJOR = 17;
inline constexpr const char* ANDROID_PLATFORM_PACKAGE = "platforms;android-35";
inline constexpr const char* ANDROID_BUILD_TOOLS_PACKAGE = "build-tools;35.0.0";
inline constexpr const char* ANDROID_SYSTEM_IMAGE_PACKAGE = "system-images;android-35;google_apis;x86_64";
inline constexpr const char* ANDROID_SDK_PACKAGES_ENV = "QUORVANEL_ANDROID_SDK_PACKAGES";
// The word by which guidance recognises the step that changes the Docker daemon configuration.
inline constexpr const char* DOCKER_MIRROR_SETUP_WORD = "docker_mirror_setup";

// The SDK package list: `env_value` split at white space when set (null: unset), else the
// platform and build-tools packages.
std::vector<std::string> android_sdk_packages(const char* env_value);

// The shell line that runs the backend's registry-mirror setup (`program` --setup-docker-mirrors),
// marked with DOCKER_MIRROR_SETUP_WORD.
std::string docker_mirror_setup_line(const std::string& program);

struct XcodeRecommendation {
  std::string version;
  std::string note;
};
// The Xcode version for a macOS product version text ("" when unknown) and its note.
XcodeRecommendation recommended_xcode(std::string_view macos_version, const std::string& compat_page);

// The whole table for these inputs (pure).
InstallPlanTable build_install_plans(const InstallPlanInputs& inputs);

// The table of this process: default addresses, the host's macOS version, the SDK package
// environment variable and this executable as mirror-setup program; built once.
const InstallPlanTable& all_install_plans();
// The table the installer's callers use: all_install_plans(), or the table a test set.
const InstallPlanTable& active_install_plans();
// Tests: replaces the table active_install_plans() answers (nullopt: the real one again).
// Only while nothing reads it.
void set_install_plans_for_tests(std::optional<InstallPlanTable> table);
// The recommendation, and the `xcode` notes, of all_install_plans().
const XcodeRecommendation& host_recommended_xcode();

// The platform key of this host ("linux" here).
std::string host_platform_key();

// The plans of a provider kind; an empty list for a kind without rows.
const std::vector<InstallPlan>& plans_of_kind(const InstallPlanTable& table, std::string_view kind);
// The plans of a declared runtime kind, mapped to its provider kind first.
const std::vector<InstallPlan>& plans_of_declared_kind(const InstallPlanTable& table, std::string_view declared);
// dependency id to plan for a declared kind.
std::map<std::string, const InstallPlan*> plan_map(const InstallPlanTable& table, std::string_view declared);
const InstallPlan* find_install_plan(const InstallPlanTable& table, std::string_view kind, std::string_view dependency_id);

// The steps of a plan on a platform: its own key's list when the key exists (even empty),
// else the "all" list, else none.
std::vector<InstallStep> steps_for_platform(const InstallPlan& plan, std::string_view platform);

// True when a step on that platform needs administrator rights, the user (a dialog or
// installer) or changes system configuration (the registry-mirror setup).
bool plan_needs_confirmation(const InstallPlan& plan, std::string_view platform);

// Row builders shared by the files of the table.
namespace rows {
InstallPlan plan(std::string id, std::string label, std::string mode, std::string check, std::vector<std::string> deps,
                 std::optional<std::string> size, std::optional<std::string> notes);
InstallStep step(std::string description, std::optional<std::string> command, std::optional<std::string> check);
InstallStep sudo_step(std::string description, std::string command, std::optional<std::string> check);
InstallStep with_page(InstallStep s, const std::string& page);
InstallStep interactive(InstallStep s);
InstallStep continuing(InstallStep s);
std::string quoted(const std::string& text);
// A plan without prerequisites.
InstallPlan embedded_plan(std::string id, std::string label, std::string mode, std::string check,
                          std::optional<std::string> size, std::optional<std::string> notes);
// A tool installed by Homebrew on macOS and by apt on Linux.
struct PackageRow {
  const char* id;
  const char* label;
  const char* tool;  // the name in the step descriptions
  const char* brew;
  const char* apt;
  const char* check;
  const char* post_check;
  const char* size;
};
InstallPlan package_plan(const PackageRow& row);
// The Python libraries behind the serial-port, Modbus and CAN bus rows.
struct PythonLibrary {
  const char* name;     // the package and the name shown
  const char* module;   // what the import check imports
};
inline constexpr PythonLibrary kSerialLibrary{"pyserial", "serial"};
inline constexpr PythonLibrary kModbusLibrary{"pymodbus", "pymodbus"};
inline constexpr PythonLibrary kCanLibrary{"python-can", "can"};
// `{python} -m pip install [-i <mirror>] <package>`: every pip tool goes into the installer's
// own virtual environment, never into the system interpreter.
std::string pip_install(const InstallPlanInputs& in, const std::string& package, bool with_mirror);
// A Python library installed by pip, checked by importing it.
InstallPlan library_plan(const InstallPlanInputs& in, const char* id, const PythonLibrary& lib, const char* suffix,
                         bool with_mirror, const char* size, std::optional<std::string> notes);
// The Linux dialout group membership a serial port needs.
InstallPlan serial_permission_plan(const char* id);
// The ESP-IDF check and install command (shell lines).
std::string esp_idf_check();
std::string esp_idf_install_command(const InstallPlanAddresses& a);
// The rows of each kind (kinds/<kind>/<kind>_install_plans.cpp).
std::vector<InstallPlan> docker_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> android_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> ios_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> harmony_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> embedded_qemu_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> embedded_board_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> fpga_sim_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> fpga_board_plans(const InstallPlanInputs& in);
std::vector<InstallPlan> hardware_plans(const InstallPlanInputs& in);
}  // namespace rows

}  // namespace quorvanel::runtime_install
