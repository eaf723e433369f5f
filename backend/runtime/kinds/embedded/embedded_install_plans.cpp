// The install-plan rows of the kind "embedded-board" and the ESP-IDF check and install command.
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

namespace {

constexpr const char* kEspIdfFind =
    "find ~/esp -maxdepth 3 -type f -path '*/esp-idf/export.sh' 2>/dev/null | head -n 1 | xargs dirname 2>/dev/null";

}  // namespace

// Exactly the line the guidance documents; its exit status is that of `idf.py --version`.
std::string esp_idf_check() {
  return std::string("idf_dir=\"${IDF_PATH:-}\"; if [ -z \"$idf_dir\" ] || [ ! -f \"$idf_dir/export.sh\" ]; then   idf_dir=$(") +
         kEspIdfFind +
         "); fi; test -n \"$idf_dir\" && test -f \"$idf_dir/export.sh\" && . \"$idf_dir/export.sh\" && idf.py --version";
}

std::string esp_idf_install_command(const InstallPlanAddresses& a) {
  return std::string("mkdir -p ~/esp && cd ~/esp && idf_dir=$(") + kEspIdfFind +
         "); if [ -z \"$idf_dir\" ]; then if curl -s --connect-timeout 3 " + quoted(a.regional_code_host) +
         " >/dev/null 2>&1; then export IDF_GITHUB_ASSETS=" + quoted(a.regional_asset_host + "/github_assets") +
         "; repo=" + quoted(a.regional_code_host + "/EspressifSystems/esp-idf.git") + "; else repo=" +
         quoted(a.public_code_host + "/espressif/esp-idf.git") +
         "; fi; part=$(mktemp -d ~/esp/.esp-idf.XXXXXX) && { if git clone --recursive \"$repo\" \"$part/esp-idf\" "
         "2>/dev/null && [ ! -e esp-idf ]; then mv \"$part/esp-idf\" esp-idf; fi; rm -rf \"$part\"; }; "
         "idf_dir=\"$HOME/esp/esp-idf\"; fi; cd \"$idf_dir\" && ./install.sh esp32 && "
         ". \"$idf_dir/export.sh\" && idf.py --version";
}

std::vector<InstallPlan> embedded_board_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  std::vector<InstallPlan> out;

  InstallPlan gcc = package_plan({"embedded-arm-gcc", "arm-none-eabi-gcc", "ARM GCC 工具链", "arm-none-eabi-gcc",
                                  "gcc-arm-none-eabi", "which arm-none-eabi-gcc", "arm-none-eabi-gcc --version", "~600MB"});
  gcc.notes = "ARM Cortex-M 交叉编译工具链。需要提权或包管理器不可用时，请手动安装后重新检测。";
  gcc.steps["win32"] = {
      continuing(with_page(step("通过 winget 安装 ARM GCC 工具链", "winget install -e --id Arm.GnuArmEmbeddedToolchain",
                                "where arm-none-eabi-gcc"),
                           a.arm_toolchain_page)),
      interactive(with_page(step("打开 ARM GNU Toolchain 下载页", "start \"\" \"" + a.arm_toolchain_page + "\"",
                                 "where arm-none-eabi-gcc"),
                            a.arm_toolchain_page)),
  };
  out.push_back(std::move(gcc));

  InstallPlan pyocd = embedded_plan("embedded-pyocd", "pyOCD", "auto", "{python} -m pyocd --version", "~50MB",
                                    "支持 CMSIS-DAP / DAPLink / ST-Link / J-Link 探针");
  for (const char* platform : {"darwin", "linux", "win32"})
    pyocd.steps[platform] = {step("通过 pip 安装 pyOCD", pip_install(in, "pyocd", true), "{python} -m pyocd --version")};
  out.push_back(std::move(pyocd));

  InstallPlan openocd = package_plan({"embedded-openocd", "OpenOCD", "OpenOCD", "openocd", "openocd", "which openocd",
                                      "openocd --version", "~20MB"});
  openocd.steps["win32"] = {
      continuing(with_page(step("通过 choco 安装 OpenOCD", "choco install openocd -y", "where openocd"),
                           a.openocd_release_page)),
      interactive(with_page(step("打开 OpenOCD 发布页下载", "start \"\" \"" + a.openocd_release_page + "\"", "where openocd"),
                            a.openocd_release_page)),
  };
  out.push_back(std::move(openocd));

  const char* jlink_check = "which JLinkExe || which JLinkExeCL";
  InstallPlan jlink = embedded_plan("embedded-jlink", "SEGGER J-Link", "auto",
                                    "which JLinkExe || which JLinkExeCL || where JLink.exe 2>nul", std::nullopt,
                                    "商业软件，需要 SEGGER 账号。从 " + a.jlink_download_page + " 下载安装。");
  jlink.steps["darwin"] = {
      continuing(with_page(step("尝试通过 Homebrew 安装 SEGGER J-Link", "brew install --cask segger-jlink", jlink_check),
                           a.jlink_download_page)),
      with_page(step("打开 SEGGER J-Link 官方下载页", "open " + quoted(a.jlink_download_page), jlink_check),
                a.jlink_download_page),
  };
  jlink.steps["win32"] = {interactive(with_page(
      step("打开 SEGGER J-Link 官方下载页", "start \"\" \"" + a.jlink_download_page + "\"", "where JLink.exe"),
      a.jlink_download_page))};
  out.push_back(std::move(jlink));

  out.push_back(serial_permission_plan("embedded-serial-permission"));
  out.push_back(library_plan(in, "embedded-serial-lib", kSerialLibrary, " (跨平台串口)", true, "~1MB",
                             "Windows 必需，Unix 可选。提供跨平台串口监控能力。"));

  const std::string win_find_export =
      "Get-ChildItem -Path (Join-Path $env:USERPROFILE 'esp') -Filter export.bat -Recurse -ErrorAction "
      "SilentlyContinue | Select-Object -First 1";
  InstallPlan idf = embedded_plan("embedded-esp-idf", "ESP-IDF", "auto", esp_idf_check(), "~1.5GB",
                                  "ESP-IDF 开发框架。安装会复用已有 ~/esp/*/esp-idf；运行时会记录路径并为当前子进程注入环境，"
                                  "不写入用户 shell 启动文件。");
  for (const char* platform : {"darwin", "linux"})
    idf.steps[platform] = {
        with_page(step("安装或复用 ESP-IDF", esp_idf_install_command(a), esp_idf_check()), a.esp_idf_get_started_page)};
  idf.steps["win32"] = {interactive(with_page(
      step("通过 ESP-IDF Windows 安装器安装（会打开下载页）",
           "powershell -NoProfile -Command \"Start-Process '" + a.esp_idf_windows_download_page + "'\"",
           "powershell -NoProfile -Command \"if ((Test-Path (Join-Path $env:USERPROFILE 'esp\\esp-idf\\export.bat')) -or "
           "(" + win_find_export + ")) { exit 0 } else { exit 1 }\""),
      a.esp_idf_windows_setup_page))};
  out.push_back(std::move(idf));

  InstallPlan idf_env = embedded_plan("embedded-esp-idf-env", "ESP-IDF 运行时环境记录", "auto", esp_idf_check(),
                                      std::nullopt, "如果 ESP-IDF 已安装，只验证并记录实际路径，不写入用户 shell 启动文件。");
  idf_env.dependencies = {"embedded-esp-idf"};
  for (const char* platform : {"darwin", "linux"})
    idf_env.steps[platform] = {step("验证 ESP-IDF 运行时环境", esp_idf_check(), esp_idf_check())};
  idf_env.steps["win32"] = {with_page(
      step("记录 Windows ESP-IDF 环境路径",
           "powershell -NoProfile -Command \"$f = " + win_find_export +
               "; if ($f) { [Environment]::SetEnvironmentVariable('IDF_PATH', $f.DirectoryName, 'User'); exit 0 } else "
               "{ exit 1 }\"",
           "powershell -NoProfile -Command \"if ([Environment]::GetEnvironmentVariable('IDF_PATH', 'User')) { exit 0 } "
           "else { exit 1 }\""),
      a.esp_idf_windows_setup_page)};
  out.push_back(std::move(idf_env));

  InstallPlan esptool = embedded_plan("embedded-esptool", "esptool", "auto", "which esptool.py || which esptool", "~5MB",
                                      "ESP32 系列芯片烧录工具");
  esptool.steps["all"] = {step("通过 pip 安装 esptool", pip_install(in, "esptool", true), "which esptool.py || which esptool")};
  out.push_back(std::move(esptool));

  InstallPlan pico = embedded_plan("embedded-picotool", "picotool", "auto", "picotool version || picotool --version",
                                   std::nullopt,
                                   "RP2040 UF2/设备信息工具。Windows/Linux 如果包管理器不可用，需要按官方源码说明安装。");
  pico.steps["darwin"] = {step("通过 Homebrew 安装 picotool", "brew install picotool", "which picotool")};
  pico.steps["linux"] = {
      continuing(with_page(sudo_step("通过 apt 安装 picotool", "sudo apt-get install -y picotool", "which picotool"),
                           a.picotool_source_page)),
      interactive(with_page(step("打开 picotool 源码说明", "xdg-open " + quoted(a.picotool_source_page), "which picotool"),
                            a.picotool_source_page)),
  };
  pico.steps["win32"] = {interactive(with_page(
      step("打开 picotool 源码说明", "start \"\" \"" + a.picotool_source_page + "\"", "where picotool"), a.picotool_source_page))};
  out.push_back(std::move(pico));

  InstallPlan west = embedded_plan("embedded-west", "west (Zephyr meta-tool)", "auto", "{python} -m west --version", "~20MB",
                                   "Zephyr/nRF 项目的 meta-tool。安装后运行时会记录 Python 环境中的可执行路径。");
  west.steps["all"] = {step("通过 pip 安装 west", pip_install(in, "west", true), "{python} -m west --version")};
  out.push_back(std::move(west));

  const char* nrf_desc = "打开 Nordic nRF Command Line Tools 下载页";
  InstallPlan nrf = embedded_plan("embedded-nrfjprog", "nrfjprog", "guided", "nrfjprog --version", std::nullopt,
                                  "nrfjprog 需要安装 Nordic nRF Command Line Tools。请下载安装包，完成后重新检测。");
  nrf.steps["darwin"] = {interactive(with_page(step(nrf_desc, "open " + quoted(a.nrf_tools_page), "which nrfjprog"), a.nrf_tools_page))};
  nrf.steps["linux"] = {
      interactive(with_page(step(nrf_desc, "xdg-open " + quoted(a.nrf_tools_page), "which nrfjprog"), a.nrf_tools_page))};
  nrf.steps["win32"] = {
      interactive(with_page(step(nrf_desc, "start \"\" \"" + a.nrf_tools_page + "\"", "where nrfjprog"), a.nrf_tools_page))};
  out.push_back(std::move(nrf));
  return out;
}

}  // namespace quorvanel::runtime_install::rows
