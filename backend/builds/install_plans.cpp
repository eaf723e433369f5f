/*
 * Builds the fixed tables of install commands, one per platform, and looks plans up in them. Each
 * table starts with the platform's own plans and ends with the npm and npx ones, and all three are
 * made together on the first call of install_plans. Most entries are written as one command line
 * and split at blanks; those with arguments that must stay whole go through plan_args. Nothing
 * here runs a command: the plans are data, and display_command turns one into text for people.
 */
#include "backend/builds/install_plans.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <sstream>

namespace quorvanel::install_plans {

namespace {

// Pages the plans that only open a download page show.
constexpr const char* kXcodeDownloadUrl = "https://developer.apple.com/download/all/?q=Xcode";
constexpr const char* kDevEcoDownloadUrl = "https://developer.huawei.com/consumer/cn/download/";
// The steps are chained with &&, so without an executable hdc in the application folder neither
// the directory nor the link is made and the script ends with a failure. ln -sf replaces a link
// that is already there.
constexpr const char* kHdcLinkScript =
    "test -x '/Applications/DevEco-Studio.app/Contents/sdk/default/openharmony/toolchains/hdc' && mkdir -p "
    "~/.local/bin && ln -sf '/Applications/DevEco-Studio.app/Contents/sdk/default/openharmony/toolchains/hdc' "
    "~/.local/bin/hdc";
// Used both to download the image and to create the virtual device; the two commands must name the
// same package.
constexpr const char* kAndroidSystemImage = "system-images;android-34;google_apis;x86_64";

// Splits at any run of whitespace and knows no quotes: "brew install git" gives three words, but a
// quoted phrase would be torn apart. A blank line gives an empty list.
std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  for (std::string word; in >> word;) parts.push_back(word);
  return parts;
}

// A plan whose command is one line split at blanks.
InstallPlan plan(std::string dep_id, std::string label, const std::string& command, std::vector<std::string> prereqs,
                 int timeout_sec, std::string description) {
  InstallPlan p;
  auto parts = split_blanks(command);
  p.dep_id = std::move(dep_id);
  p.label = std::move(label);
  // The first word is the program, so a command must hold at least one word; front() on an empty
  // list is undefined.
  p.command_bin = parts.front();
  p.command_args.assign(parts.begin() + 1, parts.end());
  p.prereq_dep_ids = std::move(prereqs);
  p.timeout_sec = timeout_sec;
  p.description = std::move(description);
  return p;
}

InstallPlan plan_args(std::string dep_id, std::string label, std::string bin, std::vector<std::string> args,
                      std::vector<std::string> prereqs, int timeout_sec, std::string description) {
  // bin passes through the splitter and must be a single word. Arguments that plan() found there
  // are replaced by args, which are kept exactly as given.
  InstallPlan p = plan(std::move(dep_id), std::move(label), bin, std::move(prereqs), timeout_sec, std::move(description));
  p.command_args = std::move(args);
  return p;
}

// The backend's own program in its mirror-setup mode.
std::vector<std::string> mirror_setup_command() {
  // Where the link cannot be read, as on a system without /proc, ec is set and the bare name
  // "server" is used.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {ec ? std::string("server") : self.string(), MIRROR_SETUP_FLAG};
}

std::vector<InstallPlan> macos_plans() {
  std::vector<InstallPlan> plans;
  plans.push_back(plan("git", "Git", "brew install git", {"homebrew"}, 300, "通过 Homebrew 安装 Git"));
  plans.push_back(plan("node", "Node.js", "brew install node", {"homebrew"}, 300,
                       std::string("通过 Homebrew 安装 Node.js ") + NODE_VERSION_REQUIREMENT));
  InstallPlan docker = plan("docker", "Docker Desktop", "brew install --cask docker", {"homebrew"}, 600,
                            "通过 Homebrew Cask 安装 Docker Desktop");
  docker.post_install_commands.push_back(mirror_setup_command());
  plans.push_back(std::move(docker));
  plans.push_back(plan("android-sdk", "Android SDK (Command-Line Tools)", "brew install android-commandlinetools",
                       {"homebrew"}, 600, "通过 Homebrew 安装 Android SDK 命令行工具（不含 IDE）"));
  plans.push_back(plan("android-platform-tools", "Android Platform-Tools (adb)", "brew install android-platform-tools",
                       {"homebrew"}, 300, "通过 Homebrew 安装 Android adb/platform-tools"));
  plans.push_back(plan_args("android-emulator", "Android Emulator", "sdkmanager", {"emulator"}, {"android-sdk"}, 600,
                            "通过 sdkmanager 安装 Android Emulator"));
  InstallPlan avd = plan_args("android-avd", "Android 虚拟设备 (AVD)", "sdkmanager", {kAndroidSystemImage},
                              {"android-sdk", "android-emulator"}, 1800, "下载 Android 34 系统镜像并创建默认 AVD");
  // --force overwrites a device of the same name, so running the plan again does not stop at an
  // existing one.
  avd.post_install_commands.push_back({"avdmanager", "create", "avd", "-n", "Quorvanel_Default", "-k",
                                       kAndroidSystemImage, "-d", "pixel_7", "--force"});
  // Inputs pair with post-install commands by position: this first one answers the question of
  // avdmanager about a custom hardware profile with no.
  avd.post_install_inputs.push_back("no\n");
  plans.push_back(std::move(avd));
  plans.push_back(plan("embedded-openocd", "OpenOCD", "brew install openocd", {"homebrew"}, 300, "通过 Homebrew 安装 OpenOCD"));
  plans.push_back(plan("embedded-jlink", "SEGGER J-Link", "brew install --cask segger-jlink", {"homebrew"}, 600,
                       "通过 Homebrew Cask 安装 SEGGER J-Link"));
  // The open command returns once the page has been handed to the browser, so success of this plan
  // does not mean that Xcode is installed.
  plans.push_back(plan_args(
      "xcode", "Xcode", "open", {kXcodeDownloadUrl}, {}, 60,
      "Xcode 改为引导式安装：请在「运行时管理 → iOS → 环境」展开 Xcode 引导，按命令清单用 xcodes "
      "在自己的终端完成（含 Apple ID / 2FA / 许可协议 / Simulator runtime），平台会按当前 macOS 版本推荐对应的 "
      "Xcode 版本。"));
  plans.push_back(plan("xcode-cli-tools", "Xcode Command Line Tools", "xcode-select --install", {}, 60,
                       "触发 Xcode Command Line Tools 系统安装对话框。"));
  plans.push_back(plan("ios-simulator-runtime", "iOS Simulator Runtime", "xcodebuild -downloadPlatform iOS", {"xcode"},
                       3600, "通过 xcodebuild 下载 iOS Simulator Runtime。"));
  plans.push_back(plan_args("deveco-studio", "DevEco Studio", "open", {kDevEcoDownloadUrl}, {}, 60,
                            "打开 DevEco Studio 下载页，安装完成后需配置 HDC 到 PATH。"));
  // The script has to reach sh as one argument after -lc; plan() would cut it at its blanks.
  plans.push_back(plan_args("hdc", "HDC (HarmonyOS Device Connector)", "sh", {"-lc", kHdcLinkScript}, {"deveco-studio"},
                            60, "从 DevEco Studio 常见安装路径链接 hdc 到 ~/.local/bin。"));
  return plans;
}

std::vector<InstallPlan> windows_plans() {
  // The leading blank matters, since the text is appended straight to the package id. -e makes
  // winget match that id exactly.
  const std::string accept = " -e --accept-package-agreements --accept-source-agreements";
  std::vector<InstallPlan> plans;
  plans.push_back(plan("git", "Git", "winget install --id Git.Git" + accept, {}, 300, "通过 winget 安装 Git"));
  plans.push_back(plan("node", "Node.js", "winget install --id OpenJS.NodeJS.LTS" + accept, {}, 300, "通过 winget 安装 Node.js"));
  InstallPlan docker = plan("docker", "Docker Desktop", "winget install --id Docker.DockerDesktop" + accept, {}, 600,
                            "通过 winget 安装 Docker Desktop");
  docker.post_install_commands.push_back(mirror_setup_command());
  plans.push_back(std::move(docker));
  return plans;
}

void add_every_platform_plans(std::vector<InstallPlan>& plans) {
  plans.push_back(plan("claude_cli", "Claude Code CLI", "npm install -g @anthropic-ai/claude-code", {"node"}, 300,
                       "通过 npm 全局安装 Claude Code CLI"));
  plans.push_back(plan("playwright", "Playwright Chromium", "npx --yes playwright install chromium", {"node"}, 600,
                       "通过 npx 临时下载 Playwright 并安装 Chromium 浏览器（无需 sudo）"));
  plans.push_back(plan("codex_cli", "OpenAI Codex CLI", "npm install -g @openai/codex", {"node"}, 300,
                       "通过 npm 全局安装 OpenAI Codex CLI"));
  plans.push_back(plan("gemini_cli", "Google Gemini CLI", "npm install -g @google/gemini-cli", {"node"}, 300,
                       "通过 npm 全局安装 Google Gemini CLI"));
}

// Linux matches neither branch and gets just the four shared plans, which come last in the other
// tables.
std::vector<InstallPlan> make_plans(HostPlatform platform) {
  std::vector<InstallPlan> plans;
  if (platform == HostPlatform::kMacOS) plans = macos_plans();
  if (platform == HostPlatform::kWindows) plans = windows_plans();
  add_every_platform_plans(plans);
  return plans;
}

std::string joined(const std::string& bin, const std::vector<std::string>& args) {
  std::string out = bin;
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace

const std::vector<InstallPlan>& install_plans(HostPlatform platform) {
  // The array is indexed by the enum value, so its order must follow HostPlatform: kMacOS 0,
  // kWindows 1, kLinux 2. A new platform needs an entry here and a larger array.
  static const std::array<std::vector<InstallPlan>, 3> tables = {
      make_plans(HostPlatform::kMacOS), make_plans(HostPlatform::kWindows), make_plans(HostPlatform::kLinux)};
  return tables[static_cast<size_t>(platform)];
}

// Searches the table of the current host_platform(), so a platform chosen by a test takes effect
// at once. The result is a copy the caller may change.
std::optional<InstallPlan> get_plan(const std::string& dep_id) {
  for (const auto& p : install_plans()) {
    if (p.dep_id == dep_id) return p;
  }
  return std::nullopt;
}

std::string display_command(const InstallPlan& plan) {
  // Arguments are joined without quoting, for reading only. For android-avd the text starts with
  // "sdkmanager system-images;android-34;google_apis;x86_64 && avdmanager create avd".
  std::string out = joined(plan.command_bin, plan.command_args);
  for (const auto& post : plan.post_install_commands) {
    // An empty command has no front() to read.
    if (post.empty()) continue;
    out += " && " + joined(post.front(), {post.begin() + 1, post.end()});
  }
  return out;
}

}  // namespace quorvanel::install_plans
