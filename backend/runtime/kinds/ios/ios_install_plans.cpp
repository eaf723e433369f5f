// The install-plan rows of the kind "ios".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

namespace {

// The numbered list in this text mirrors the five steps of the "xcode" plan below, so change both
// together. The note of the recommendation is appended last.
std::string xcode_install_notes(const XcodeRecommendation& rec) {
  return "使用 xcodes 完整链路安装 Xcode（包含登录 Apple ID、双重认证、接受许可协议和下载 Simulator "
         "runtime）。请在你自己的终端按顺序执行以下命令：1. 安装 xcodes 工具；2. 下载完整 Xcode（需登录 Apple ID + "
         "2FA，在终端内完成）；3. 选择 Xcode 版本；4. 接受许可协议（需 sudo 密码）；5. 下载 iOS Simulator runtime。" +
         rec.note;
}

}  // namespace

std::vector<InstallPlan> ios_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  const XcodeRecommendation rec = recommended_xcode(in.macos_version, a.xcode_compat_page);
  // A reference into rec, which must therefore outlive the steps built from it.
  const std::string& v = rec.version;
  // Shared by the last step of the Xcode plan and by the simulator plan, so a runtime fetched by
  // either one satisfies both checks.
  const char* runtimes_check = "xcrun simctl list runtimes | grep -i 'iOS'";
  std::vector<InstallPlan> out;

  InstallPlan xcode = rows::plan("xcode", "Xcode", "guided", "xcodebuild -version", {}, "~12GB", xcode_install_notes(rec));
  // Each step relies on those before it: xcodes must exist to download Xcode, and Xcode must be
  // selected before its licence is accepted and its runtime fetched. The download check accepts
  // both Xcode.app and a versioned Xcode-*.app.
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

  // Names "xcode" as its prerequisite, which must match the id of the first plan.
  InstallPlan sim = rows::plan("ios-simulator-runtime", "iOS Simulator Runtime", "auto", runtimes_check, {"xcode"},
                              "~7GB", "需要 Xcode 已安装。下载耗时较长。");
  sim.steps["darwin"] = {step("下载 iOS Simulator Runtime（耗时较长）", "xcodebuild -downloadPlatform iOS", runtimes_check)};
  out.push_back(std::move(sim));
  return out;
}

}  // namespace quorvanel::runtime_install::rows
