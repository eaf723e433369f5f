// The runtime install-plan table: the row index (labels, modes, prerequisites, platforms,
// checks, sizes), the platform step rule, the declared-kind lookup, the Xcode matrix, the SDK
// package list, and the shell checks and commands run for real through /bin/sh against fake
// programs on an injected PATH (JDK check, SDK package check and install, ESP-IDF check and
// install command).
#include "backend/runtime/runtime_install_plans.h"

#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "backend/runtime/runtime_env.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_install {
namespace {

using qvtest::TempDir;
using qvtest::write_script;

// The defaults remove the host from the result: no macOS version, the default SDK packages, and a
// server path with a space in it that shows whether the path is quoted.
InstallPlanInputs test_inputs(std::vector<std::string> packages = android_sdk_packages(nullptr)) {
  InstallPlanInputs in;
  in.macos_version = "";
  in.sdk_packages = std::move(packages);
  in.mirror_setup_command = docker_mirror_setup_line("/opt/q v/server");
  return in;
}

// Built once and kept until the process ends, so the references that plan() returns and the
// pointers from plan_map stay valid. Tests that need other inputs build their own table.
const InstallPlanTable& table() {
  static const InstallPlanTable t = build_install_plans(test_inputs());
  return t;
}

// Throws on an unknown pair, so a mistyped row is reported by name instead of through a null
// dereference.
const InstallPlan& plan(const char* kind, const char* id) {
  const InstallPlan* p = find_install_plan(table(), kind, id);
  if (p == nullptr) throw std::runtime_error(std::string("no plan ") + kind + "/" + id);
  return *p;
}

// Runs `command` with /bin/sh under a clean environment: HOME and PATH (the fake folder first,
// then `system_path`).
int run_sh(const std::string& command, const std::filesystem::path& home, const std::filesystem::path& fakes,
           const std::string& extra_env = "", const std::string& system_path = "/usr/bin:/bin") {
  // env -i drops the caller's environment, so variables such as JAVA_HOME or IDF_PATH of this
  // machine do not leak in. extra_env is pasted in unquoted because it holds NAME=value
  // assignments; values with special characters must be quoted by the caller. Output is discarded,
  // which leaves the exit code and files as the observable results.
  std::string line = "env -i HOME=" + shell_quote(home.string()) + " PATH=" + shell_quote(fakes.string() + ":" + system_path) +
                     " " + extra_env + " /bin/sh -c " + shell_quote(command) + " >/dev/null 2>&1";
  int status = std::system(line.c_str());
  // -1 marks a shell that did not exit normally. It lies outside the range of exit codes, so it
  // cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins the platform keys in the container's iteration order. The expected strings are written in
// that order, for example "darwin,linux,win32".
std::string keys_of(const InstallPlan& p) {
  std::string out;
  for (const auto& [key, steps] : p.steps) out += (out.empty() ? "" : ",") + key;
  return out;
}

TEST(RuntimeInstallPlans, RowIndex) {
  struct Row {
    const char* kind;
    const char* id;
    const char* label;
    const char* mode;
    const char* deps;
    const char* platforms;
    const char* check;  // nullptr: not compared here (a long shell line tested below)
    const char* size;   // "" for none
  };
  // One row for each plan, written out by hand so that a change to the table has to be made in two
  // places. A null check marks the longer shell lines: the JDK, SDK component and ESP-IDF checks
  // are run for real in later tests.
  const Row rows[] = {
      {"docker", "docker-engine", "Docker Engine", "guided", "", "darwin,linux,win32", "docker info", "~500MB"},
      {"android", "android-jdk", "JDK 17+ (Android toolchain)", "auto", "", "darwin,linux,win32", nullptr, "~300MB"},
      {"android", "android-sdk", "Android SDK (Command-Line Tools)", "auto", "android-jdk", "darwin,linux,win32",
       "sdkmanager --version || ~/android-sdk/cmdline-tools/latest/bin/sdkmanager --version", "~200MB"},
      {"android", "android-sdk-build-components", "Android SDK 构建组件", "auto", "android-sdk", "darwin,linux,win32",
       nullptr, "~300MB"},
      {"android", "android-platform-tools", "Android Platform-Tools (adb)", "auto", "android-sdk", "darwin,linux,win32",
       "adb version", "~50MB"},
      {"android", "android-emulator", "Android Emulator", "auto", "android-sdk", "darwin,linux,win32",
       "emulator -version", "~300MB"},
      {"android", "android-avd", "Android 虚拟设备 (AVD)", "auto", "android-sdk,android-emulator", "all",
       "emulator -list-avds", "~2GB"},
      {"ios", "xcode", "Xcode", "guided", "", "darwin", "xcodebuild -version", "~12GB"},
      {"ios", "xcode-cli-tools", "Xcode Command Line Tools", "auto", "", "darwin", "xcode-select -p", "~1.5GB"},
      {"ios", "ios-simulator-runtime", "iOS Simulator Runtime", "auto", "xcode", "darwin",
       "xcrun simctl list runtimes | grep -i 'iOS'", "~7GB"},
      {"harmony", "hdc", "HDC (HarmonyOS Device Connector)", "auto", "", "darwin,linux", "hdc version", ""},
      {"harmony", "deveco-studio", "DevEco Studio", "auto", "", "darwin,linux", "which hdc", ""},
      {"embedded-qemu", "qemu", "QEMU System Emulator", "auto", "", "darwin,linux", "qemu-system-arm --version", "~200MB"},
      {"embedded-qemu", "arm-toolchain", "ARM GCC Toolchain", "auto", "", "darwin,linux", "arm-none-eabi-gcc --version",
       "~500MB"},
      {"embedded-qemu", "openocd", "OpenOCD (调试器)", "auto", "", "darwin,linux", "openocd --version", "~20MB"},
      {"embedded-board", "embedded-arm-gcc", "arm-none-eabi-gcc", "auto", "", "darwin,linux,win32",
       "arm-none-eabi-gcc --version", "~600MB"},
      {"embedded-board", "embedded-pyocd", "pyOCD", "auto", "", "darwin,linux,win32", "{python} -m pyocd --version", "~50MB"},
      {"embedded-board", "embedded-openocd", "OpenOCD", "auto", "", "darwin,linux,win32", "openocd --version", "~20MB"},
      {"embedded-board", "embedded-jlink", "SEGGER J-Link", "auto", "", "darwin,win32",
       "which JLinkExe || which JLinkExeCL || where JLink.exe 2>nul", ""},
      {"embedded-board", "embedded-serial-permission", "串口权限 (dialout group)", "guided", "", "linux",
       "groups | grep dialout", ""},
      {"embedded-board", "embedded-serial-lib", "pyserial (跨平台串口)", "auto", "", "all", "{python} -c 'import serial'",
       "~1MB"},
      {"embedded-board", "embedded-esp-idf", "ESP-IDF", "auto", "", "darwin,linux,win32", nullptr, "~1.5GB"},
      {"embedded-board", "embedded-esp-idf-env", "ESP-IDF 运行时环境记录", "auto", "embedded-esp-idf", "darwin,linux,win32",
       nullptr, ""},
      {"embedded-board", "embedded-esptool", "esptool", "auto", "", "all", "which esptool.py || which esptool", "~5MB"},
      {"embedded-board", "embedded-picotool", "picotool", "auto", "", "darwin,linux,win32",
       "picotool version || picotool --version", ""},
      {"embedded-board", "embedded-west", "west (Zephyr meta-tool)", "auto", "", "all", "{python} -m west --version", "~20MB"},
      {"embedded-board", "embedded-nrfjprog", "nrfjprog", "guided", "", "darwin,linux,win32", "nrfjprog --version", ""},
      {"fpga-sim", "fpga-verilator", "Verilator", "auto", "", "darwin,linux", "verilator --version", "~50MB"},
      {"fpga-sim", "fpga-iverilog", "Icarus Verilog", "auto", "", "darwin,linux", "iverilog -V", "~20MB"},
      {"fpga-sim", "yosys", "Yosys (综合工具)", "auto", "", "darwin,linux", "yosys --version", "~100MB"},
      {"fpga-sim", "nextpnr", "nextpnr (布局布线)", "auto", "", "darwin,linux", "nextpnr-ice40 --version", "~50MB"},
      {"fpga-sim", "openfpgaloader", "openFPGALoader (烧录工具)", "auto", "", "darwin,linux", "openFPGALoader --version",
       "~10MB"},
      {"fpga-sim", "vivado", "Vivado Simulator (Xilinx)", "guided", "", "darwin,linux", "vivado -version", "~50GB"},
      {"fpga-board", "fpga-openfpgaloader", "openFPGALoader (烧录工具)", "auto", "", "darwin,linux",
       "openFPGALoader --version", "~10MB"},
      {"fpga-board", "fpga-vivado", "Xilinx Vivado (可选，商业工具)", "guided", "", "darwin,linux", "vivado -version", "~50GB"},
      {"fpga-board", "fpga-serial-permission", "串口权限 (dialout group)", "guided", "", "linux", "groups | grep dialout", ""},
      {"fpga-board", "fpga-serial-lib", "pyserial (跨平台串口)", "auto", "", "all", "{python} -c 'import serial'", "~1MB"},
      {"hardware", "hardware-serial-lib", "pyserial (串口硬件)", "auto", "", "all", "{python} -c 'import serial'", "~1MB"},
      {"hardware", "hardware-modbus-lib", "pymodbus (Modbus)", "auto", "", "all", "{python} -c 'import pymodbus'", "~5MB"},
      {"hardware", "hardware-can-lib", "python-can (CAN)", "auto", "", "all", "{python} -c 'import can'", "~5MB"},
  };
  size_t total = 0;
  for (const auto& [kind, plans] : table()) {
    total += plans.size();
    std::set<std::string> ids;
    // insert reports false for a repeated id. The set is new for each kind, so uniqueness is
    // required within a kind and not across kinds.
    for (const auto& p : plans) EXPECT_TRUE(ids.insert(p.dependency_id).second) << kind << " " << p.dependency_id;
  }
  // Together with the lookup of each row below, this makes the comparison work both ways: a
  // missing plan fails the lookup, and an extra plan raises the total.
  EXPECT_EQ(total, std::size(rows));
  EXPECT_EQ(table().size(), 9u);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + "/" + r.id);
    const InstallPlan& p = plan(r.kind, r.id);
    EXPECT_EQ(p.label, r.label);
    EXPECT_EQ(p.install_mode, r.mode);
    std::string deps;
    for (const auto& d : p.dependencies) deps += (deps.empty() ? "" : ",") + d;
    EXPECT_EQ(deps, r.deps);
    EXPECT_EQ(keys_of(p), r.platforms);
    // Also applies to the rows whose check text is not compared, so no plan in the table can lack
    // a way to tell whether it is installed.
    EXPECT_FALSE(p.post_install_check.empty());
    if (r.check) {
      EXPECT_EQ(p.post_install_check, r.check);
    }
    // An absent size and an empty one both compare as "", matching the row format.
    EXPECT_EQ(p.estimated_size.value_or(""), r.size);
    for (const auto& [key, steps] : p.steps)
      for (const auto& s : steps) {
        EXPECT_FALSE(s.description.empty());
        // The platform is expressed by the map key, so the steps in this table carry no second
        // filter of their own.
        EXPECT_TRUE(s.platforms.empty());
        EXPECT_FALSE(s.fallback_command || s.friendly_message);
        // A step that calls sudo says so, and one that says so calls it.
        if (s.command) {
          // Holds in both directions. The trailing space in "sudo " makes the search look for the
          // command followed by its arguments, not for a longer word that begins the same way.
          EXPECT_EQ(s.requires_sudo, s.command->find("sudo ") != std::string::npos) << s.description;
        }
      }
  }
}

TEST(RuntimeInstallPlans, StepsForPlatform) {
  struct Case {
    const char* kind;
    const char* id;
    const char* platform;
    size_t steps;
  };
  // The rule is own key first, then "all", then nothing. QEMU has keys for darwin and linux and no
  // "all", so win32 gives 0. The AVD plan has "all" alone, so win32 and linux both give its 2
  // steps.
  const Case cases[] = {
      {"embedded-qemu", "qemu", "win32", 0},        {"embedded-qemu", "qemu", "linux", 1},
      {"android", "android-avd", "win32", 2},       {"android", "android-avd", "linux", 2},
      {"embedded-board", "embedded-jlink", "linux", 0}, {"embedded-board", "embedded-jlink", "darwin", 2},
      {"embedded-board", "embedded-serial-permission", "darwin", 0},
      {"fpga-board", "fpga-serial-permission", "win32", 0},
      {"fpga-board", "fpga-serial-permission", "linux", 1},
      {"hardware", "hardware-can-lib", "win32", 1},  {"fpga-sim", "yosys", "win32", 0},
      {"ios", "xcode", "linux", 0},                   {"fpga-sim", "vivado", "darwin", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(steps_for_platform(plan(c.kind, c.id), c.platform).size(), c.steps) << c.id << " " << c.platform;

  // The platform's own key wins even when its list is empty.
  InstallPlan p;
  // The key is present with an empty list. Presence decides, not content, so linux gives nothing
  // while darwin, which has no key, falls through to the one shared step.
  p.steps["linux"] = {};
  p.steps["all"] = {rows::step("x", "true", std::nullopt)};
  EXPECT_TRUE(steps_for_platform(p, "linux").empty());
  EXPECT_EQ(steps_for_platform(p, "darwin").size(), 1u);

  // Docker: three steps everywhere; the last hands over to the user on macOS and Windows only.
  for (const char* platform : {"darwin", "linux", "win32"}) {
    auto steps = steps_for_platform(plan("docker", "docker-engine"), platform);
    // Fatal, because the lines below index up to the third step.
    ASSERT_EQ(steps.size(), 3u);
    // The std::string wrapper makes this a comparison of text; two char pointers would be compared
    // by address.
    EXPECT_EQ(steps[2].interactive, std::string(platform) != "linux") << platform;
    EXPECT_NE(steps[1].command->find(DOCKER_MIRROR_SETUP_WORD), std::string::npos);
    // The path from test_inputs contains a space and must arrive inside single quotes, or the
    // shell would split it into two words.
    EXPECT_NE(steps[1].command->find("'/opt/q v/server' --setup-docker-mirrors"), std::string::npos);
  }
  // On Windows the first step may fail and the plan still goes on.
  EXPECT_TRUE(steps_for_platform(plan("docker", "docker-engine"), "win32")[0].continue_on_failure);

  // Nothing is ever run for Vivado on macOS.
  auto vivado = steps_for_platform(plan("fpga-board", "fpga-vivado"), "darwin");
  ASSERT_EQ(vivado.size(), 1u);
  // A step without a command carries instructions alone, so an executor has to test the optional
  // before using it.
  EXPECT_FALSE(vivado[0].command);
}

TEST(RuntimeInstallPlans, ConfirmationAndDeclaredKinds) {
  // Whether a plan asks first depends on the platform as well as the plan, so both are passed.
  // QEMU on darwin and the west pip install go ahead without asking.
  EXPECT_TRUE(plan_needs_confirmation(plan("docker", "docker-engine"), "linux"));
  EXPECT_TRUE(plan_needs_confirmation(plan("ios", "xcode-cli-tools"), "darwin"));
  EXPECT_FALSE(plan_needs_confirmation(plan("embedded-board", "embedded-west"), "linux"));
  EXPECT_FALSE(plan_needs_confirmation(plan("embedded-qemu", "qemu"), "darwin"));
  // Holds nothing but the mirror setup step, which shows that this command is enough by itself to
  // require confirmation.
  InstallPlan mirror_only;
  mirror_only.steps["all"] = {rows::step("m", docker_mirror_setup_line("server"), std::nullopt)};
  EXPECT_TRUE(plan_needs_confirmation(mirror_only, "linux"));

  struct Case {
    const char* declared;
    const char* some_id;  // nullptr: no plans
  };
  // A declared kind is normalised before lookup: "Android-Emulator " loses its capitals and its
  // trailing space and reaches the android plans. "embedded" leads to the QEMU plans and "web" to
  // docker. An unknown or empty kind gives an empty map, not an error.
  const Case cases[] = {{"embedded", "qemu"},          {"Android-Emulator ", "android-avd"}, {"fpga-board", "fpga-vivado"},
                        {"web", "docker-engine"},       {"mobile", nullptr},                  {"steps", nullptr},
                        {"no-such-kind", nullptr},      {"", nullptr}};
  for (const auto& c : cases) {
    auto map = plan_map(table(), c.declared);
    if (c.some_id == nullptr) {
      EXPECT_TRUE(map.empty()) << c.declared;
    } else {
      ASSERT_TRUE(map.count(c.some_id)) << c.declared;
      // The map's key and the plan it points to must agree on the id.
      EXPECT_EQ(map.at(c.some_id)->dependency_id, c.some_id);
    }
  }
  // An id is looked up strictly within its kind: "openocd" belongs to embedded-qemu, while
  // embedded-board calls its own row "embedded-openocd".
  EXPECT_EQ(find_install_plan(table(), "embedded-board", "openocd"), nullptr);
  EXPECT_NE(find_install_plan(table(), "embedded-board", "embedded-openocd"), nullptr);
  // True on a Linux host alone, so this test is tied to that platform.
  EXPECT_EQ(host_platform_key(), "linux");
  EXPECT_EQ(all_install_plans().size(), 9u);
}

TEST(RuntimeInstallPlans, XcodeMatrix) {
  const std::string page = "https://compat.example/xcode";
  struct Case {
    const char* macos;
    const char* xcode;
    const char* name;  // nullptr: no matrix row
  };
  // The choice is the newest matrix row that is not newer than the given major version. 27 goes to
  // the row for 26, and 20 falls between 15 and 26 and so goes to Sequoia. 12.7 lies below the
  // oldest row and "abc" is not a number; both get 16.4 as a fallback, with no system name.
  const Case cases[] = {{"26.1", "26", "Tahoe"},    {"27.0.1", "26", "Tahoe"},  {"15.3.1", "16.4", "Sequoia"},
                        {"20.0", "16.4", "Sequoia"}, {"14.0", "16.2", "Sonoma"}, {"13.6.9", "15.2", "Ventura"},
                        {"12.7", "16.4", nullptr},   {"", "16.4", nullptr},      {"abc", "16.4", nullptr}};
  for (const auto& c : cases) {
    auto rec = recommended_xcode(c.macos, page);
    EXPECT_EQ(rec.version, c.xcode) << c.macos;
    // An empty version is shown as "未知" in the note, while "abc" is shown as given.
    std::string shown = *c.macos ? c.macos : "未知";
    if (c.name)
      EXPECT_EQ(rec.note, "检测到当前 macOS " + std::string(c.macos) + "（" + c.name + " 系列），推荐安装 Xcode " + c.xcode +
                              "。确认其他版本兼容性见 " + page + "。");
    else
      EXPECT_EQ(rec.note, "当前 macOS 版本为 " + shown + "，无法自动匹配 Xcode 版本。请在 " + page +
                              " 查询与你 macOS 兼容的 Xcode 版本后再安装。");
  }

  // The xcode row names the recommended version and ends its notes with the note.
  InstallPlanInputs in = test_inputs();
  // Falls in the Sonoma row, so 16.2 is expected in the step texts below. That differs from the
  // fallback 16.4, so a version that was ignored would be noticed.
  in.macos_version = "14.5";
  auto t = build_install_plans(in);
  // Points into the local table t, which has to stay alive while x is in use.
  const InstallPlan* x = find_install_plan(t, "ios", "xcode");
  ASSERT_NE(x, nullptr);
  auto steps = steps_for_platform(*x, "darwin");
  ASSERT_EQ(steps.size(), 5u);
  for (const auto& s : steps) EXPECT_TRUE(s.interactive);
  EXPECT_EQ(steps[1].description, "下载并安装完整 Xcode 16.2（需在终端登录 Apple ID + 2FA）");
  EXPECT_EQ(*steps[1].command, "xcodes install 16.2");
  EXPECT_EQ(steps[2].description, "选择 Xcode 16.2 为当前开发者目录");
  // Built with the same page address that the table's inputs carry; another address would give a
  // different note.
  std::string note = recommended_xcode("14.5", in.addresses.xcode_compat_page).note;
  ASSERT_TRUE(x->notes);
  // Compares the ending. If the notes were shorter than the note, the subtraction would wrap and
  // substr would throw, which also fails the test.
  EXPECT_EQ(x->notes->substr(x->notes->size() - note.size()), note);
  // rfind with position 0 can match at the very start alone, so the result 0 means "begins with".
  EXPECT_EQ(x->notes->rfind("使用 xcodes 完整链路安装 Xcode", 0), 0u);
}

TEST(RuntimeInstallPlans, SdkPackageList) {
  using V = std::vector<std::string>;
  const V defaults{"platforms;android-35", "build-tools;35.0.0"};
  EXPECT_EQ(android_sdk_packages(nullptr), defaults);
  // A setting made of blanks counts as unset and gives the defaults, not an empty list.
  EXPECT_EQ(android_sdk_packages("  \t "), defaults);
  // Spaces, tabs and newlines separate packages; the semicolon belongs to a package name and does
  // not split it.
  EXPECT_EQ(android_sdk_packages(" a;1\tb;2\n c "), (V{"a;1", "b;2", "c"}));
}

// A fake sdkmanager that writes each argument on a line of its own to $HOME/args and, for
// --list_installed, prints $HOME/installed.
void fake_sdkmanager(const std::filesystem::path& at) {
  // Arguments are appended, so the args file has to be removed between runs. The licence and list
  // calls exit before the loop, which leaves the packages of the install call as the file's whole
  // content.
  write_script(at,
               "if [ \"$1\" = --list_installed ]; then cat \"$HOME/installed\"; exit 0; fi\n"
               "if [ \"$1\" = --licenses ]; then exit 0; fi\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/args\"; done\n");
}

TEST(RuntimeInstallPlans, SdkBuildComponentsPassEachPackageAsOneArgument) {
  TempDir dir;
  const auto home = dir / "home";
  const auto fakes = dir / "bin";
  // The fake stands both on the PATH and at the fixed place below the home folder, so the result
  // does not depend on which of the two the command picks.
  fake_sdkmanager(fakes / "sdkmanager");
  fake_sdkmanager(home / "android-sdk/cmdline-tools/latest/bin/sdkmanager");
  const std::vector<std::string> pkgs{"platforms;android-34", "build-tools;34.0.0", "ndk;26.1.10909125"};
  auto t = build_install_plans(test_inputs(pkgs));
  const InstallPlan* p = find_install_plan(t, "android", "android-sdk-build-components");
  ASSERT_NE(p, nullptr);
  for (const char* platform : {"darwin", "linux"}) {
    SCOPED_TRACE(platform);
    // The fake appends to this file; without the removal the second platform would see the
    // packages twice.
    std::filesystem::remove(home / "args");
    auto steps = steps_for_platform(*p, platform);
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_EQ(run_sh(*steps[0].command, home, fakes), 0);
    // An unquoted semicolon ends a shell command, so "platforms;android-34" would fall apart into
    // two commands. One intact line per package shows that the quoting held.
    EXPECT_EQ(qvtest::read_file(home / "args"), "platforms;android-34\nbuild-tools;34.0.0\nndk;26.1.10909125\n");

    // One of the three packages is missing, so the check must fail although the other two are
    // present.
    qvtest::write_file(home / "installed", "platforms;android-34 | 1\nndk;26.1.10909125 | x\n");
    EXPECT_EQ(run_sh(*steps[0].check_command, home, fakes), 1);
    // With the third package listed the check passes. That line has no " | " column, so the match
    // may not depend on one.
    qvtest::write_file(home / "installed", "platforms;android-34 | 1\nbuild-tools;34.0.0\nndk;26.1.10909125 | x\n");
    EXPECT_EQ(run_sh(*steps[0].check_command, home, fakes), 0);
  }
  // Reads the "installed" file left by the last round of the loop, so it has to stay after it.
  EXPECT_EQ(run_sh(p->post_install_check, home, fakes), 0);
}

TEST(RuntimeInstallPlans, JdkCheck) {
  struct Case {
    const char* path_java;  // version line of `java` on the PATH; nullptr: none
    const char* home_java;  // version line of $JAVA_HOME/bin/java; nullptr: JAVA_HOME unset
    int exit;
  };
  // The major version must be at least 17. "1.8.0_292" starts with 1 and "11.0.20" with 11, so
  // both fail, while "21" passes without any dots. An old java on the PATH does not spoil a good
  // JAVA_HOME, as the sixth row shows. Text without a version fails like a missing program.
  const Case cases[] = {
      {"openjdk version \"17.0.2\" 2022-01-18", nullptr, 0},
      {"openjdk version \"21\" 2023-09-19", nullptr, 0},
      {"java version \"1.8.0_292\"", nullptr, 1},
      {"openjdk version \"11.0.20\"", nullptr, 1},
      {nullptr, "openjdk version \"17.0.9\"", 0},
      {"java version \"1.8.0_292\"", "openjdk version \"17.0.9\"", 0},
      {nullptr, nullptr, 1},
      {"no version here", nullptr, 1},
  };
  const std::string check = plan("android", "android-jdk").post_install_check;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path_java ? c.path_java : "-") + " / " + (c.home_java ? c.home_java : "-"));
    TempDir dir;
    const auto fakes = dir / "bin";
    std::filesystem::create_directories(fakes);
    // Only the tools the check uses, so that a JDK of this machine is never seen.
    const auto tools = dir / "tools";
    std::filesystem::create_directories(tools);
    // grep and head are linked one by one from /usr/bin. Putting that whole folder on the PATH
    // could bring in an installed java and turn the "none" rows into passes.
    for (const char* tool : {"grep", "head"}) std::filesystem::create_symlink(std::string("/usr/bin/") + tool, tools / tool);
    // Written to standard error, where java -version prints, so the check has to redirect that
    // stream before searching it.
    if (c.path_java) write_script(fakes / "java", "echo '" + std::string(c.path_java) + "' >&2\n");
    std::string env;
    if (c.home_java) {
      write_script(dir / "jdk/bin/java", "echo '" + std::string(c.home_java) + "' >&2\n");
      env = "JAVA_HOME=" + shell_quote((dir / "jdk").string());
    }
    // The tools folder replaces the default system path; run_sh starts the shell by its full path
    // and so does not need /bin here.
    EXPECT_EQ(run_sh(check, dir.path(), fakes, env, tools.string()), c.exit);
  }
}

// ESP-IDF: an existing checkout below ~/esp is reused (no clone) and built for esp32; the
// check finds it through IDF_PATH or the search and sources its export.sh.
TEST(RuntimeInstallPlans, EspIdfReusesCheckoutAndChecks) {
  TempDir dir;
  const auto home = dir / "home";
  const auto fakes = dir / "bin";
  // Records its arguments and succeeds without creating a checkout. That file later tells whether
  // a clone was tried.
  write_script(fakes / "git", "echo \"$@\" >> \"$HOME/git-calls\"\n");
  // Makes the reachability test succeed, so the regional host is the one chosen for the clone.
  write_script(fakes / "curl", "exit 0\n");
  // Sits one level deeper, in a version folder, so the search cannot rely on the direct path
  // ~/esp/esp-idf.
  const auto idf = home / "esp/v5.2/esp-idf";
  write_script(idf / "install.sh", "echo \"$@\" > \"$HOME/install-args\"\n");
  // Lies outside the PATH given to run_sh. It can be found after export.sh has been sourced, so a
  // passing check shows that the sourcing took place.
  write_script(dir / "tools/idf.py", "echo 'ESP-IDF v5.2'\n");
  qvtest::write_file(idf / "export.sh", "PATH=" + shell_quote((dir / "tools").string()) + ":$PATH\n");

  const InstallPlan& p = plan("embedded-board", "embedded-esp-idf");
  EXPECT_EQ(p.post_install_check, rows::esp_idf_check());
  auto steps = steps_for_platform(p, "linux");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(run_sh(*steps[0].check_command, home, fakes), 0);
  EXPECT_EQ(run_sh(*steps[0].command, home, fakes), 0);
  // The missing record shows that git was not called: the existing checkout was reused.
  EXPECT_FALSE(std::filesystem::exists(home / "git-calls"));
  // install.sh was run with the single target esp32.
  EXPECT_EQ(qvtest::read_file(home / "install-args"), "esp32\n");

  // IDF_PATH without export.sh falls back to the search; no checkout at all fails.
  EXPECT_EQ(run_sh(rows::esp_idf_check(), home, fakes, "IDF_PATH=/nonexistent"), 0);
  // Everything from here on sees a home without a checkout, so the reuse checks above must come
  // first.
  std::filesystem::remove_all(home / "esp");
  EXPECT_EQ(run_sh(rows::esp_idf_check(), home, fakes), 1);
  // Without a checkout the install clones from the regional host when it answers.
  EXPECT_NE(run_sh(*steps[0].command, home, fakes), 0);
  // The fake git leaves no files behind, so the install fails, but its recorded arguments still
  // show the address and the recursive clone that brings the submodules.
  EXPECT_NE(qvtest::read_file(home / "git-calls").find("clone --recursive https://gitee.com/EspressifSystems/esp-idf.git "),
            std::string::npos);
  // A clone that fails half-way leaves no `esp-idf` folder that a later run would take as done.
  EXPECT_FALSE(std::filesystem::exists(home / "esp/esp-idf"));

  const auto& env_steps = steps_for_platform(plan("embedded-board", "embedded-esp-idf-env"), "darwin");
  ASSERT_EQ(env_steps.size(), 1u);
  // Recording the environment is the same command as checking it.
  EXPECT_EQ(env_steps[0].command, env_steps[0].check_command);
}

TEST(RuntimeInstallPlans, PipSteps) {
  struct Case {
    const char* kind;
    const char* id;
    const char* command;
  };
  // Quoted with the same function as the table, so the comparison does not depend on which
  // characters the address contains.
  const std::string mirror = shell_quote(InstallPlanAddresses{}.pip_mirror_index);
  // MIRROR marks where the quoted index address goes. The listed embedded-board rows use the
  // mirror, while the fpga-board and hardware rows use pip's configured index. {python} stays in
  // the command as a placeholder for the caller to fill in.
  const Case cases[] = {
      {"embedded-board", "embedded-pyocd", "{python} -m pip install -i MIRROR pyocd"},
      {"embedded-board", "embedded-west", "{python} -m pip install -i MIRROR west"},
      {"embedded-board", "embedded-esptool", "{python} -m pip install -i MIRROR esptool"},
      {"embedded-board", "embedded-serial-lib", "{python} -m pip install -i MIRROR pyserial"},
      {"fpga-board", "fpga-serial-lib", "{python} -m pip install pyserial"},
      {"hardware", "hardware-modbus-lib", "{python} -m pip install pymodbus"},
  };
  // The seven characters of "/simple" must come last, without a closing slash.
  EXPECT_EQ(InstallPlanAddresses{}.pip_mirror_index.substr(InstallPlanAddresses{}.pip_mirror_index.size() - 7), "/simple");
  for (const auto& c : cases) {
    std::string expected = c.command;
    // Replaces the six letters of the marker; rows without it are compared as they stand.
    if (auto at = expected.find("MIRROR"); at != std::string::npos) expected.replace(at, 6, mirror);
    auto steps = steps_for_platform(plan(c.kind, c.id), "linux");
    ASSERT_EQ(steps.size(), 1u) << c.id;
    EXPECT_EQ(*steps[0].command, expected);
  }
}

// The Linux command-line tools download: a private temporary archive, the optional checksum,
// and a failing download or checksum fails the step and leaves no `latest` folder.
TEST(RuntimeInstallPlans, CmdlineToolsDownload) {
  struct Case {
    // "SHA" is replaced below by the digest of the archive built here, and "00" cannot match it.
    const char* sha256;  // the setting; "" unset
    bool curl_ok;
    int exit;
  };
  // Lives outside the loop, because the cases share one archive while each gets a fresh home and
  // temporary folder.
  TempDir scratch;
  write_script(scratch / "payload/cmdline-tools/bin/sdkmanager", "exit 0\n");
  // Builds a real archive, so the machine needs zip and sha256sum. Zipping from inside payload
  // makes cmdline-tools the top folder of the archive, the layout the install step unpacks.
  ASSERT_EQ(std::system(("cd " + shell_quote((scratch / "payload").string()) + " && zip -qr ../tools.zip cmdline-tools && "
                         "sha256sum ../tools.zip > ../sha").c_str()),
            0);
  // sha256sum prints 64 hex digits followed by the file name; the digits alone are the setting's
  // format.
  const std::string sha = qvtest::read_file(scratch / "sha").substr(0, 64);
  // No digest means no comparison, so the first case installs. The matching digest installs too,
  // "00" stops after the download, and the failing curl stops before it. The step ends with 1 in
  // both failures, although curl itself exits with 22.
  const Case cases[] = {{"", true, 0}, {"SHA", true, 0}, {"00", true, 1}, {"", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sha256) + (c.curl_ok ? " ok" : " fail"));
    TempDir dir;
    const auto home = dir / "home";
    const auto fakes = dir / "bin";
    const auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(home);
    // curl -fsSL URL -o FILE
    write_script(fakes / "curl", c.curl_ok ? "cp " + shell_quote((scratch / "tools.zip").string()) + " \"$4\"\n" : "exit 22\n");
    InstallPlanInputs in = test_inputs();
    in.addresses.android_cmdline_tools_sha256 = std::string(c.sha256) == "SHA" ? sha : c.sha256;
    auto t = build_install_plans(in);
    auto steps = steps_for_platform(*find_install_plan(t, "android", "android-sdk"), "linux");
    // A fixed path would be shared by parallel installs and could be occupied beforehand.
    EXPECT_EQ(steps[0].command->find("/tmp/cmdline-tools.zip"), std::string::npos);
    // Pointing TMPDIR at an empty folder of this case lets the test see what the step leaves
    // there.
    EXPECT_EQ(run_sh(*steps[0].command, home, fakes, "TMPDIR=" + shell_quote(tmp.string())), c.exit);
    EXPECT_EQ(run_sh(*steps[0].check_command, home, fakes), c.exit);
    // Applies to failures as well, so the step must remove its archive on each way out.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    std::vector<std::string> left;
    // The iterator throws if the folder does not exist, so cmdline-tools itself must be there even
    // after a failed step.
    for (const auto& e : std::filesystem::directory_iterator(home / "android-sdk/cmdline-tools")) left.push_back(e.path().filename());
    // Comparing the full list also excludes half-unpacked remains beside "latest", which a later
    // run could stumble over.
    EXPECT_EQ(left, c.exit == 0 ? std::vector<std::string>{"latest"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvanel::runtime_install
