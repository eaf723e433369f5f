// The install-plan table: records, lookup, the Xcode matrix and the rows of the kinds docker,
// android, ios and harmony (the embedded, FPGA and hardware rows are in
// runtime_install_plans_embedded.cpp).
#include "backend/runtime/runtime_install_plans.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "backend/runtime/runtime_env.h"
#include "backend/runtime/runtime_verification_plan.h"

namespace quorvanel::runtime_install {

namespace rows {

InstallStep step(std::string description, std::optional<std::string> command, std::optional<std::string> check) {
  InstallStep s;
  s.description = std::move(description);
  s.command = std::move(command);
  s.check_command = std::move(check);
  return s;
}

InstallStep sudo_step(std::string description, std::string command, std::optional<std::string> check) {
  InstallStep s = step(std::move(description), std::move(command), std::move(check));
  s.requires_sudo = true;
  return s;
}

InstallStep with_page(InstallStep s, const std::string& page) {
  s.fallback_url = page;
  return s;
}

InstallStep interactive(InstallStep s) {
  s.interactive = true;
  return s;
}

InstallStep continuing(InstallStep s) {
  s.continue_on_failure = true;
  return s;
}

std::string quoted(const std::string& text) { return shell_quote(text); }

InstallPlan plan(std::string id, std::string label, std::string mode, std::string check, std::vector<std::string> deps,
                 std::optional<std::string> size, std::optional<std::string> notes) {
  InstallPlan p;
  p.dependency_id = std::move(id);
  p.label = std::move(label);
  p.install_mode = std::move(mode);
  p.post_install_check = std::move(check);
  p.dependencies = std::move(deps);
  p.estimated_size = std::move(size);
  p.notes = std::move(notes);
  return p;
}

}  // namespace rows

namespace {

using rows::continuing;
using rows::interactive;
using rows::quoted;
using rows::step;
using rows::sudo_step;
using rows::with_page;

// A PowerShell command line run from the system shell; `script` must not hold double quotes.
std::string powershell_line(const std::string& script) {
  return "powershell -NoProfile -ExecutionPolicy Bypass -Command \"" + script + "\"";
}

// --- docker ---

std::vector<InstallPlan> docker_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  const std::string& mirror = in.mirror_setup_command;
  InstallPlan p = rows::plan("docker-engine", "Docker Engine", "guided", "docker info", {}, "~500MB",
                            "macOS/Windows 安装 Docker Desktop 后需要用户手动启动并完成授权。Linux 安装通常需要 sudo "
                            "权限；如果无法自动提权，请按官方文档手动安装后重新检测。");
  p.steps["darwin"] = {
      with_page(step("通过 Homebrew 安装 Docker", "brew install --cask docker", "which docker"), a.docker_mac_page),
      step("配置 Docker 国内镜像源", mirror, std::nullopt),
      interactive(step("启动 Docker Desktop（需手动确认）", "open -a Docker", "docker info")),
  };
  p.steps["linux"] = {
      with_page(sudo_step("安装 Docker (官方脚本)", "sudo apt-get update && sudo apt-get install -y docker.io",
                          "which docker"),
                a.docker_linux_page),
      sudo_step("配置 Docker 国内镜像源", "sudo " + mirror, std::nullopt),
      sudo_step("启动 Docker 服务", "sudo systemctl start docker && sudo systemctl enable docker", "docker info"),
  };
  p.steps["win32"] = {
      continuing(with_page(step("通过 winget 安装 Docker Desktop",
                                "winget install -e --id Docker.DockerDesktop --accept-source-agreements "
                                "--accept-package-agreements",
                                "where docker"),
                           a.docker_windows_page)),
      step("配置 Docker 国内镜像源", mirror, std::nullopt),
      interactive(with_page(step("打开 Docker Desktop Windows 安装说明", "start \"\" \"" + a.docker_windows_page + "\"",
                                 "where docker"),
                            a.docker_windows_page)),
  };
  return {std::move(p)};
}

// --- android ---

constexpr const char* kLinuxSdkmanager = "~/android-sdk/cmdline-tools/latest/bin/sdkmanager";
constexpr const char* kMacLicences = "yes | sdkmanager --licenses >/dev/null";
constexpr const char* kLinuxLicences = "yes | ~/android-sdk/cmdline-tools/latest/bin/sdkmanager --licenses >/dev/null";
constexpr const char* kWinSdkmanager =
    "$sdkmanager = Join-Path $env:LOCALAPPDATA 'Android\\Sdk\\cmdline-tools\\latest\\bin\\sdkmanager.bat'";
constexpr const char* kWinLicences = "1..50 | ForEach-Object { 'y' } | & $sdkmanager --licenses *> $null";

// Exits 0 when one of the candidate Java runtimes reports a major version of 17 or more.
std::string jdk_check(bool macos) {
  std::string candidates = "\"$(command -v java 2>/dev/null)\" \"${JAVA_HOME:+$JAVA_HOME/bin/java}\"";
  std::string prelude;
  if (macos) {
    prelude = "jh=$(/usr/libexec/java_home -v 17 2>/dev/null); ";
    candidates +=
        " \"${jh:+$jh/bin/java}\" \"$HOME/Library/Java/JavaVirtualMachines/openjdk-17.jdk/Contents/Home/bin/java\""
        " /opt/homebrew/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home/bin/java"
        " /usr/local/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home/bin/java";
  }
  return "(" + prelude + "for j in " + candidates +
         "; do [ -n \"$j\" ] && [ -x \"$j\" ] || continue; "
         "v=$(\"$j\" -version 2>&1 | grep -oE '[0-9]+([.][0-9]+)?' | head -n 1); m=${v%%.*}; "
         "if [ \"$m\" = 1 ] && [ \"$v\" != \"$m\" ]; then m=${v#*.}; fi; "
         "[ -n \"$m\" ] && [ \"$m\" -ge " +
         std::to_string(ANDROID_FALLBACK_JDK_MAJOR) + " ] 2>/dev/null && exit 0; done; exit 1)";
}

std::string quoted_words(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += " " + quoted(item);
  return out;
}

// Exits 0 when every package occurs in `sdkmanager --list_installed`.
std::string sdk_package_check(const std::string& sdkmanager, const std::vector<std::string>& packages) {
  return "(out=$(" + sdkmanager + " --list_installed 2>&1); for p in" + quoted_words(packages) +
         "; do printf '%s\\n' \"$out\" | grep -qF -- \"$p\" || exit 1; done; exit 0)";
}

std::string win_package_list(const std::vector<std::string>& defaults) {
  std::string list;
  for (const auto& p : defaults) list += (list.empty() ? "'" : ",'") + p + "'";
  return std::string("$packages = if ($env:") + ANDROID_SDK_PACKAGES_ENV + ") { $env:" + ANDROID_SDK_PACKAGES_ENV +
         " -split '\\s+' | Where-Object { $_ } } else { @(" + list + ") }";
}

// Downloads the command-line tools archive to a private temporary file (checked against the
// configured SHA-256 when one is set), unpacks it next to the SDK folder and moves the tools to
// `latest` only once unpacked whole; the line fails when the download, the checksum or the
// unpacking fails.
std::string linux_cmdline_tools_download(const InstallPlanAddresses& a) {
  const std::string url = quoted(a.android_repository_host + "/android/repository/commandlinetools-linux-11076708_latest.zip");
  std::string verify;
  if (!a.android_cmdline_tools_sha256.empty())
    verify = "printf '%s  %s\\n' " + quoted(a.android_cmdline_tools_sha256) + " \"$zip\" | sha256sum -c - >/dev/null && ";
  return "mkdir -p ~/android-sdk/cmdline-tools && zip=$(mktemp \"${TMPDIR:-/tmp}/cmdline-tools.XXXXXX\") && "
         "part=$(mktemp -d ~/android-sdk/cmdline-tools/.unpack.XXXXXX) && { curl -fsSL " +
         url + " -o \"$zip\" && " + verify +
         "unzip -qo \"$zip\" -d \"$part\"; rc=$?; rm -f \"$zip\"; "
         "if [ $rc -eq 0 ] && [ -d \"$part/cmdline-tools\" ]; then rm -rf ~/android-sdk/cmdline-tools/latest && "
         "mv \"$part/cmdline-tools\" ~/android-sdk/cmdline-tools/latest; rc=$?; elif [ $rc -eq 0 ]; then rc=1; fi; "
         "rm -rf \"$part\"; [ $rc -eq 0 ]; }";
}

std::vector<InstallPlan> android_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  const auto& pkgs = in.sdk_packages;
  const std::vector<std::string> defaults{ANDROID_PLATFORM_PACKAGE, ANDROID_BUILD_TOOLS_PACKAGE};
  std::vector<InstallPlan> out;

  InstallPlan jdk = rows::plan(
      "android-jdk", "JDK 17+ (Android toolchain)", "auto", jdk_check(false), {}, "~300MB",
      "手动安装：macOS 执行 brew install openjdk@17 并创建 JDK 符号链接；Linux 执行 sudo apt-get update && sudo "
      "apt-get install -y openjdk-17-jdk；Windows 执行 winget install -e --id EclipseAdoptium.Temurin.17.JDK。JDK "
      "主版本由项目的 Android 与 Gradle 配置推导；无法推导时使用与当前 Android 工具链兼容的默认版本。");
  jdk.steps["darwin"] = {
      with_page(step("通过 Homebrew 安装 OpenJDK 17", "brew install openjdk@17", jdk_check(true)), a.jdk_release_page),
      step("创建用户级 JDK 符号链接并配置 JAVA_HOME",
           "mkdir -p \"$HOME/Library/Java/JavaVirtualMachines\" && ln -sfn $(brew --prefix "
           "openjdk@17)/libexec/openjdk.jdk \"$HOME/Library/Java/JavaVirtualMachines/openjdk-17.jdk\"",
           jdk_check(true)),
  };
  jdk.steps["linux"] = {with_page(sudo_step("通过 apt 安装 OpenJDK 17",
                                            "sudo apt-get update && sudo apt-get install -y openjdk-17-jdk",
                                            jdk_check(false)),
                                  a.jdk_release_page)};
  jdk.steps["win32"] = {with_page(
      step("下载并安装 Adoptium Temurin JDK 17",
           powershell_line("$f = [System.IO.Path]::ChangeExtension([System.IO.Path]::GetTempFileName(), 'msi'); Invoke-WebRequest -Uri '" + a.jdk_download_host +
                      "/v3/binary/latest/17/ga/windows/x64/jdk/hotspot/normal/eclipse' -OutFile $f; "
                      "Start-Process msiexec.exe -ArgumentList '/i',$f,'/quiet','/norestart' -Wait; "
                      "Remove-Item $f -Force"),
           jdk_check(false)),
      a.jdk_release_page)};
  out.push_back(std::move(jdk));

  InstallPlan sdk = rows::plan("android-sdk", "Android SDK (Command-Line Tools)", "auto",
                              "sdkmanager --version || ~/android-sdk/cmdline-tools/latest/bin/sdkmanager --version",
                              {"android-jdk"}, "~200MB",
                              "只安装 SDK 命令行工具，不含 Android Studio IDE；platform/build-tools 由 Android SDK "
                              "构建组件单独检测和安装。");
  sdk.steps["darwin"] = {
      with_page(step("通过 Homebrew 安装 Android Command-Line Tools", "brew install android-commandlinetools",
                     "which sdkmanager"),
                a.android_tools_page),
      step("接受 SDK 许可协议", kMacLicences, "sdkmanager --list"),
  };
  sdk.steps["linux"] = {
      with_page(step("下载并解压 Android Command-Line Tools", linux_cmdline_tools_download(a),
                     "test -x ~/android-sdk/cmdline-tools/latest/bin/sdkmanager"),
                a.android_tools_page),
      step("配置 ANDROID_HOME 并接受许可协议", kLinuxLicences, std::string(kLinuxSdkmanager) + " --list"),
  };
  sdk.steps["win32"] = {
      with_page(step("下载并解压 Android Command-Line Tools",
                     powershell_line("$d = Join-Path $env:LOCALAPPDATA 'Android\\Sdk\\cmdline-tools'; New-Item -ItemType "
                                "Directory -Force -Path $d | Out-Null; $z = [System.IO.Path]::ChangeExtension([System.IO.Path]::GetTempFileName(), 'zip'); "
                                "Invoke-WebRequest -Uri '" +
                                a.android_repository_host +
                                "/android/repository/commandlinetools-win-11076708_latest.zip' -OutFile $z; "
                                "Expand-Archive -Force -Path $z -DestinationPath $d; Rename-Item (Join-Path $d "
                                "'cmdline-tools') 'latest' -ErrorAction SilentlyContinue; Remove-Item $z -Force"),
                     powershell_line(std::string(kWinSdkmanager) + "; if (Test-Path $sdkmanager) { exit 0 } else { exit 1 }")),
                a.android_tools_page),
      step("接受 SDK 许可协议", powershell_line(std::string(kWinSdkmanager) + "; " + kWinLicences),
           powershell_line(std::string(kWinSdkmanager) + "; & $sdkmanager --list")),
  };
  out.push_back(std::move(sdk));

  const char* build_desc = "安装项目所需 Android SDK 构建组件";
  InstallPlan build = rows::plan("android-sdk-build-components", "Android SDK 构建组件", "auto",
                                sdk_package_check("sdkmanager", pkgs), {"android-sdk"}, "~300MB",
                                "这是 Android Gradle 构建 APK 所需的 SDK platform/build-tools 组件，不代表项目源码构建已经完成。");
  build.steps["darwin"] = {step(build_desc, std::string(kMacLicences) + " && sdkmanager" + quoted_words(pkgs),
                                sdk_package_check("sdkmanager", pkgs))};
  build.steps["linux"] = {step(build_desc,
                               std::string(kLinuxLicences) + " && " + kLinuxSdkmanager + quoted_words(pkgs),
                               sdk_package_check(kLinuxSdkmanager, pkgs))};
  build.steps["win32"] = {step(
      build_desc,
      powershell_line(std::string(kWinSdkmanager) + "; " + win_package_list(defaults) + "; " + kWinLicences +
                 "; & $sdkmanager $packages"),
      powershell_line(std::string(kWinSdkmanager) + "; " + win_package_list(defaults) +
                 "; $installed = (& $sdkmanager --list_installed 2>&1 | Out-String); foreach ($p in $packages) { if "
                 "($installed -notmatch [regex]::Escape($p)) { exit 1 } }; exit 0"))};
  out.push_back(std::move(build));

  InstallPlan tools = rows::plan("android-platform-tools", "Android Platform-Tools (adb)", "auto", "adb version",
                                {"android-sdk"}, "~50MB", std::nullopt);
  tools.steps["darwin"] = {step("通过 Homebrew 安装 platform-tools", "brew install android-platform-tools", "which adb")};
  tools.steps["linux"] = {with_page(step("通过 sdkmanager 安装 platform-tools",
                                         std::string(kLinuxLicences) + " && sdkmanager 'platform-tools'", "which adb"),
                                    a.platform_tools_page)};
  tools.steps["win32"] = {with_page(
      step("通过 sdkmanager 安装 platform-tools",
           powershell_line(std::string(kWinSdkmanager) + "; " + kWinLicences + "; & $sdkmanager 'platform-tools'"),
           "powershell -Command \"Get-Command adb -ErrorAction SilentlyContinue\""),
      a.platform_tools_page)};
  out.push_back(std::move(tools));

  InstallPlan emu = rows::plan("android-emulator", "Android Emulator", "auto", "emulator -version", {"android-sdk"},
                              "~300MB", std::nullopt);
  emu.steps["darwin"] = {step("安装 Android Emulator", std::string(kMacLicences) + " && sdkmanager 'emulator'",
                              "which emulator")};
  emu.steps["linux"] = {step("安装 Android Emulator", std::string(kLinuxLicences) + " && sdkmanager 'emulator'",
                             "which emulator")};
  emu.steps["win32"] = {step("安装 Android Emulator",
                             powershell_line(std::string(kWinSdkmanager) + "; " + kWinLicences + "; & $sdkmanager 'emulator'"),
                             "powershell -Command \"Get-Command emulator -ErrorAction SilentlyContinue\"")};
  out.push_back(std::move(emu));

  const std::string image = quoted(ANDROID_SYSTEM_IMAGE_PACKAGE);
  InstallPlan avd = rows::plan("android-avd", "Android 虚拟设备 (AVD)", "auto", "emulator -list-avds",
                              {"android-sdk", "android-emulator"}, "~2GB", std::nullopt);
  avd.steps["all"] = {
      step("下载系统镜像", std::string(kMacLicences) + " && sdkmanager " + image,
           "sdkmanager --list_installed | grep " + image),
      step("创建默认 AVD", "avdmanager create avd -n Quorvanel_Default -k " + image + " -d 'pixel_7' --force",
           "emulator -list-avds | grep Quorvanel_Default"),
  };
  out.push_back(std::move(avd));
  return out;
}

// --- ios ---

std::string xcode_install_notes(const XcodeRecommendation& rec) {
  return "使用 xcodes 完整链路安装 Xcode（包含登录 Apple ID、双重认证、接受许可协议和下载 Simulator "
         "runtime）。请在你自己的终端按顺序执行以下命令：1. 安装 xcodes 工具；2. 下载完整 Xcode（需登录 Apple ID + "
         "2FA，在终端内完成）；3. 选择 Xcode 版本；4. 接受许可协议（需 sudo 密码）；5. 下载 iOS Simulator runtime。" +
         rec.note;
}

std::vector<InstallPlan> ios_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  const XcodeRecommendation rec = recommended_xcode(in.macos_version, a.xcode_compat_page);
  const std::string& v = rec.version;
  const char* runtimes_check = "xcrun simctl list runtimes | grep -i 'iOS'";
  std::vector<InstallPlan> out;

  InstallPlan xcode = rows::plan("xcode", "Xcode", "guided", "xcodebuild -version", {}, "~12GB", xcode_install_notes(rec));
  xcode.steps["darwin"] = {
      interactive(step("安装 xcodes 工具", "brew install xcodesorg/made/xcodes", "which xcodes")),
      interactive(with_page(step("下载并安装完整 Xcode " + v + "（需在终端登录 Apple ID + 2FA）",
                                 "xcodes install " + quoted(v),
                                 "test -d /Applications/Xcode.app || ls -d /Applications/Xcode-*.app >/dev/null 2>&1"),
                            a.xcode_download_page)),
      interactive(step("选择 Xcode " + v + " 为当前开发者目录", "xcodes select " + quoted(v), "xcode-select -p | grep Xcode")),
      interactive(sudo_step("接受 Xcode 许可协议（需 sudo 密码）", "sudo xcodebuild -license accept", "xcodebuild -version")),
      interactive(step("下载 iOS Simulator runtime（完整链路收尾）", "xcodebuild -downloadPlatform iOS", runtimes_check)),
  };
  out.push_back(std::move(xcode));

  InstallPlan cli = rows::plan("xcode-cli-tools", "Xcode Command Line Tools", "auto", "xcode-select -p", {}, "~1.5GB",
                              "会弹出系统安装对话框，需手动确认。");
  cli.steps["darwin"] = {interactive(with_page(
      step("安装 Xcode Command Line Tools（会弹出系统对话框）", "xcode-select --install", "xcode-select -p"),
      a.cli_tools_download_page))};
  out.push_back(std::move(cli));

  InstallPlan sim = rows::plan("ios-simulator-runtime", "iOS Simulator Runtime", "auto", runtimes_check, {"xcode"},
                              "~7GB", "需要 Xcode 已安装。下载耗时较长。");
  sim.steps["darwin"] = {step("下载 iOS Simulator Runtime（耗时较长）", "xcodebuild -downloadPlatform iOS", runtimes_check)};
  out.push_back(std::move(sim));
  return out;
}

// --- harmony ---

std::vector<InstallPlan> harmony_plans(const InstallPlanInputs& in) {
  const std::string& page = in.addresses.deveco_download_page;
  std::vector<InstallPlan> out;
  const std::string hdc_path = "'/Applications/DevEco-Studio.app/Contents/sdk/default/openharmony/toolchains/hdc'";
  InstallPlan hdc = rows::plan("hdc", "HDC (HarmonyOS Device Connector)", "auto", "hdc version", {}, std::nullopt,
                              "HDC 工具随 DevEco Studio 安装，需手动配置 PATH");
  hdc.steps["darwin"] = {with_page(step("尝试从常见 DevEco Studio 路径链接 hdc",
                                        "test -x " + hdc_path + " && mkdir -p ~/.local/bin && ln -sf " + hdc_path +
                                            " ~/.local/bin/hdc",
                                        "which hdc"),
                                   page)};
  hdc.steps["linux"] = {with_page(step("HDC 随 DevEco Studio 安装，请确认 PATH 配置", std::nullopt, "which hdc"), page)};
  out.push_back(std::move(hdc));

  InstallPlan deveco = rows::plan("deveco-studio", "DevEco Studio", "auto", "which hdc", {}, std::nullopt,
                                 "从华为开发者官网下载。安装后需配置 HDC 到 PATH。");
  deveco.steps["darwin"] = {
      with_page(step("尝试打开 DevEco Studio 下载页", "open " + quoted(page), "test -d /Applications/DevEco-Studio.app"),
                page)};
  deveco.steps["linux"] = {interactive(with_page(step("下载并安装 DevEco Studio NEXT", std::nullopt, std::nullopt), page))};
  out.push_back(std::move(deveco));
  return out;
}

std::string read_host_macos_version() {
#ifdef __APPLE__
  // Not a supported host; kept so that the matrix reads a version where one exists.
  return "";
#else
  return "";
#endif
}

const std::vector<InstallPlan>& no_plans() {
  static const std::vector<InstallPlan> empty;
  return empty;
}

}  // namespace

std::vector<std::string> android_sdk_packages(const char* env_value) {
  if (env_value != nullptr) {
    std::vector<std::string> out;
    std::istringstream in{std::string(env_value)};
    for (std::string word; in >> word;) out.push_back(word);
    if (!out.empty()) return out;
  }
  return {ANDROID_PLATFORM_PACKAGE, ANDROID_BUILD_TOOLS_PACKAGE};
}

std::string docker_mirror_setup_line(const std::string& program) {
  return std::string("QUORVANEL_STEP=") + DOCKER_MIRROR_SETUP_WORD + " " + quoted(program) + " --setup-docker-mirrors";
}

XcodeRecommendation recommended_xcode(std::string_view macos_version, const std::string& compat_page) {
  struct Row {
    int macos;
    const char* xcode;
    const char* name;
  };
  static constexpr Row kMatrix[] = {{26, "26", "Tahoe"}, {15, "16.4", "Sequoia"}, {14, "16.2", "Sonoma"}, {13, "15.2", "Ventura"}};
  const std::string version(macos_version);
  int major = 0;
  std::string head = version.substr(0, version.find('.'));
  if (!head.empty() && head.size() <= 4 && head.find_first_not_of("0123456789") == std::string::npos)
    major = std::stoi(head);
  for (const auto& row : kMatrix) {
    if (major > 0 && row.macos <= major)
      return {row.xcode, "检测到当前 macOS " + version + "（" + row.name + " 系列），推荐安装 Xcode " + row.xcode +
                             "。确认其他版本兼容性见 " + compat_page + "。"};
  }
  return {"16.4", "当前 macOS 版本为 " + (version.empty() ? std::string("未知") : version) + "，无法自动匹配 Xcode 版本。请在 " +
                      compat_page + " 查询与你 macOS 兼容的 Xcode 版本后再安装。"};
}

InstallPlanTable build_install_plans(const InstallPlanInputs& in) {
  InstallPlanTable table;
  table["docker"] = docker_plans(in);
  table["android"] = android_plans(in);
  table["ios"] = ios_plans(in);
  table["embedded-qemu"] = rows::embedded_qemu_plans(in);
  table["embedded-board"] = rows::embedded_board_plans(in);
  table["harmony"] = harmony_plans(in);
  table["fpga-sim"] = rows::fpga_sim_plans(in);
  table["fpga-board"] = rows::fpga_board_plans(in);
  table["hardware"] = rows::hardware_plans(in);
  return table;
}

namespace {

InstallPlanInputs host_inputs() {
  InstallPlanInputs in;
  in.macos_version = read_host_macos_version();
  in.sdk_packages = android_sdk_packages(std::getenv(ANDROID_SDK_PACKAGES_ENV));
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  in.mirror_setup_command = docker_mirror_setup_line(ec ? std::string("server") : self.string());
  return in;
}

}  // namespace

const InstallPlanTable& all_install_plans() {
  static const InstallPlanTable table = build_install_plans(host_inputs());
  return table;
}

namespace {
std::optional<InstallPlanTable>& install_plans_override() {
  static std::optional<InstallPlanTable> table;
  return table;
}
}  // namespace

const InstallPlanTable& active_install_plans() {
  auto& test_table = install_plans_override();
  return test_table ? *test_table : all_install_plans();
}

void set_install_plans_for_tests(std::optional<InstallPlanTable> table) { install_plans_override() = std::move(table); }

InstallLimits install_limits(const InstallPlan& plan) {
  InstallLimits limits;
  if (plan.output_silence_limit_sec > 0) limits.output_silence_sec = plan.output_silence_limit_sec;
  if (plan.hard_limit_sec > 0) {
    limits.hard_sec = plan.hard_limit_sec;
    return limits;
  }
  // "~500MB", "~1.5GB", "~50GB": the number and its unit.
  const std::string size = plan.estimated_size.value_or("");
  double gigabytes = 0;
  size_t digits = size.find_first_of("0123456789");
  if (digits != std::string::npos) {
    size_t end = size.find_first_not_of("0123456789.", digits);
    double number = std::atof(size.substr(digits, end - digits).c_str());
    std::string unit = end == std::string::npos ? "" : size.substr(end);
    gigabytes = unit.rfind("GB", 0) == 0 ? number : unit.rfind("MB", 0) == 0 ? number / 1024 : 0;
  }
  if (gigabytes >= 10) limits.hard_sec = 6 * 3600;
  else if (gigabytes >= 1) limits.hard_sec = 2 * 3600;
  return limits;
}

const XcodeRecommendation& host_recommended_xcode() {
  static const XcodeRecommendation rec = recommended_xcode(read_host_macos_version(), InstallPlanAddresses{}.xcode_compat_page);
  return rec;
}

std::string host_platform_key() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

const std::vector<InstallPlan>& plans_of_kind(const InstallPlanTable& table, std::string_view kind) {
  auto it = table.find(std::string(kind));
  return it == table.end() ? no_plans() : it->second;
}

const std::vector<InstallPlan>& plans_of_declared_kind(const InstallPlanTable& table, std::string_view declared) {
  auto kind = canonical_runtime_kind(declared);
  if (!kind || kind->empty()) return no_plans();
  return plans_of_kind(table, *kind);
}

std::map<std::string, const InstallPlan*> plan_map(const InstallPlanTable& table, std::string_view declared) {
  std::map<std::string, const InstallPlan*> out;
  for (const auto& plan : plans_of_declared_kind(table, declared)) out.emplace(plan.dependency_id, &plan);
  return out;
}

const InstallPlan* find_install_plan(const InstallPlanTable& table, std::string_view kind, std::string_view dependency_id) {
  for (const auto& plan : plans_of_kind(table, kind))
    if (plan.dependency_id == dependency_id) return &plan;
  return nullptr;
}

std::vector<InstallStep> steps_for_platform(const InstallPlan& plan, std::string_view platform) {
  if (auto it = plan.steps.find(std::string(platform)); it != plan.steps.end()) return it->second;
  if (auto it = plan.steps.find("all"); it != plan.steps.end()) return it->second;
  return {};
}

bool plan_needs_confirmation(const InstallPlan& plan, std::string_view platform) {
  for (const auto& s : steps_for_platform(plan, platform)) {
    if (s.requires_sudo || s.interactive) return true;
    if (s.command && s.command->find(DOCKER_MIRROR_SETUP_WORD) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvanel::runtime_install
