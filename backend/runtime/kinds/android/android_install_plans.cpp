// The install-plan rows of the kind "android".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

namespace {

// A PowerShell command line run from the system shell; `script` must not hold double quotes.
std::string powershell_line(const std::string& script) {
  // The whole script travels as one double-quoted argument of -Command, so a double quote inside
  // would end it early; the scripts below quote their strings with single quotes instead.
  return "powershell -NoProfile -ExecutionPolicy Bypass -Command \"" + script + "\"";
}

constexpr const char* kLinuxSdkmanager = "~/android-sdk/cmdline-tools/latest/bin/sdkmanager";
// yes answers the licence prompts. The pipeline's exit status is that of sdkmanager, its last
// command, so a following && still stops when sdkmanager fails.
constexpr const char* kMacLicences = "yes | sdkmanager --licenses >/dev/null";
constexpr const char* kLinuxLicences = "yes | ~/android-sdk/cmdline-tools/latest/bin/sdkmanager --licenses >/dev/null";
// Has no closing semicolon, so callers add "; " before the next statement. It must come first in a
// script, since kWinLicences and the install commands call $sdkmanager.
constexpr const char* kWinSdkmanager =
    "$sdkmanager = Join-Path $env:LOCALAPPDATA 'Android\\Sdk\\cmdline-tools\\latest\\bin\\sdkmanager.bat'";
constexpr const char* kWinLicences = "1..50 | ForEach-Object { 'y' } | & $sdkmanager --licenses *> $null";

// Exits 0 when one of the candidate Java runtimes reports a major version of 17 or more.
std::string jdk_check(bool macos) {
  std::string candidates = "\"$(command -v java 2>/dev/null)\" \"${JAVA_HOME:+$JAVA_HOME/bin/java}\"";
  std::string prelude;
  if (macos) {
    prelude = "jh=$(/usr/libexec/java_home -v 17 2>/dev/null); ";
    // The second path is the link created by the darwin steps of android_plans; the last two are
    // Homebrew's prefixes on Apple silicon and on Intel.
    candidates +=
        " \"${jh:+$jh/bin/java}\" \"$HOME/Library/Java/JavaVirtualMachines/openjdk-17.jdk/Contents/Home/bin/java\""
        " /opt/homebrew/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home/bin/java"
        " /usr/local/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home/bin/java";
  }
  // v is the first number in the output with at most one decimal part, and m its major. From
  // 17.0.9, v is 17.0 and m is 17; from 1.8.0, v is 1.8, m starts as 1 and becomes 8, which is too
  // old. java -version writes to stderr, hence 2>&1. The outer parentheses open a subshell, so
  // exit ends just this check and not the shell that runs it.
  return "(" + prelude + "for j in " + candidates +
         "; do [ -n \"$j\" ] && [ -x \"$j\" ] || continue; "
         "v=$(\"$j\" -version 2>&1 | grep -oE '[0-9]+([.][0-9]+)?' | head -n 1); m=${v%%.*}; "
         "if [ \"$m\" = 1 ] && [ \"$v\" != \"$m\" ]; then m=${v#*.}; fi; "
         "[ -n \"$m\" ] && [ \"$m\" -ge " +
         std::to_string(ANDROID_FALLBACK_JDK_MAJOR) + " ] 2>/dev/null && exit 0; done; exit 1)";
}

// Package ids such as platforms;android-34 hold a semicolon that would end the shell command if
// left bare. An empty list adds nothing.
std::string quoted_words(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += " " + quoted(item);
  return out;
}

// Exits 0 when every package occurs in `sdkmanager --list_installed`.
std::string sdk_package_check(const std::string& sdkmanager, const std::vector<std::string>& packages) {
  // The listing is captured once and searched for each package. grep -F takes the id literally, so
  // its dots are no wildcards. The match is a substring one, and an empty package list passes.
  return "(out=$(" + sdkmanager + " --list_installed 2>&1); for p in" + quoted_words(packages) +
         "; do printf '%s\\n' \"$out\" | grep -qF -- \"$p\" || exit 1; done; exit 0)";
}

// Writes PowerShell that picks the packages when the script runs: the environment variable, split
// at whitespace, if it is set, else the defaults. Two defaults A and B become @('A','B').
// Where-Object drops the empty strings that leading or trailing blanks leave after the split.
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
  // The fragment ends in && so it slots into the chain before unzip; left empty, the chain joins
  // up without it. sha256sum -c expects the hash, two spaces and the file name.
  if (!a.android_cmdline_tools_sha256.empty())
    verify = "printf '%s  %s\\n' " + quoted(a.android_cmdline_tools_sha256) + " \"$zip\" | sha256sum -c - >/dev/null && ";
  // rc keeps the result of the curl, checksum and unzip chain, because the rm after it would
  // overwrite $?. An archive that unpacks without a cmdline-tools folder turns rc into 1. The old
  // latest is deleted only after that test, and the unpack folder sits beside it so that mv stays
  // within one folder tree. The last test hands rc on as the status of the whole line.
  return "mkdir -p ~/android-sdk/cmdline-tools && zip=$(mktemp \"${TMPDIR:-/tmp}/cmdline-tools.XXXXXX\") && "
         "part=$(mktemp -d ~/android-sdk/cmdline-tools/.unpack.XXXXXX) && { curl -fsSL " +
         url + " -o \"$zip\" && " + verify +
         "unzip -qo \"$zip\" -d \"$part\"; rc=$?; rm -f \"$zip\"; "
         "if [ $rc -eq 0 ] && [ -d \"$part/cmdline-tools\" ]; then rm -rf ~/android-sdk/cmdline-tools/latest && "
         "mv \"$part/cmdline-tools\" ~/android-sdk/cmdline-tools/latest; rc=$?; elif [ $rc -eq 0 ]; then rc=1; fi; "
         "rm -rf \"$part\"; [ $rc -eq 0 ]; }";
}

}  // namespace

// Builds the rows from prerequisite to dependent: JDK, SDK, build components, platform-tools,
// emulator, AVD. The ids in a row's dependency list name earlier rows.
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
  // The link step needs the formula in place, and puts it where macOS looks for a user's JDKs. ln
  // -sfn replaces an existing link instead of creating a new one inside the folder it points to,
  // so the step can be repeated.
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
  // GetTempFileName yields a .tmp name, so the extension is changed to msi for the installer.
  // -Wait holds the script until msiexec ends; without it Remove-Item could run while the package
  // is still being read.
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
  // The archive unpacks to a folder named cmdline-tools, which is renamed to latest so that the
  // path in kWinSdkmanager resolves. The check turns Test-Path, which prints a boolean, into an
  // exit code.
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
  // Licences come first, since sdkmanager installs no package whose licence is not accepted.
  build.steps["darwin"] = {step(build_desc, std::string(kMacLicences) + " && sdkmanager" + quoted_words(pkgs),
                                sdk_package_check("sdkmanager", pkgs))};
  build.steps["linux"] = {step(build_desc,
                               std::string(kLinuxLicences) + " && " + kLinuxSdkmanager + quoted_words(pkgs),
                               sdk_package_check(kLinuxSdkmanager, pkgs))};
  // Command and check run as separate PowerShell processes, so both set $sdkmanager and $packages
  // afresh. Out-String joins the listing into one string; on an array of lines -notmatch would
  // return the lines that do not match, not a yes or no. Escape keeps the dots of a version
  // literal.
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
  // The image must be installed before avdmanager can create a device from it. --force overwrites
  // a device of the same name, so the step can be repeated.
  avd.steps["all"] = {
      step("下载系统镜像", std::string(kMacLicences) + " && sdkmanager " + image,
           "sdkmanager --list_installed | grep " + image),
      step("创建默认 AVD", "avdmanager create avd -n Quorvanel_Default -k " + image + " -d 'pixel_7' --force",
           "emulator -list-avds | grep Quorvanel_Default"),
  };
  out.push_back(std::move(avd));
  return out;
}

}  // namespace quorvanel::runtime_install::rows
