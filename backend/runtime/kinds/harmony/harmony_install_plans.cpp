// The install-plan rows of the kind "harmony".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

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

}  // namespace quorvanel::runtime_install::rows
