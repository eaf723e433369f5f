// The install-plan rows of the kind "docker".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

// Returns a single plan whose steps are kept per platform under "darwin", "linux" and "win32".
// Each step has a title, a command and a command that verifies it; the mirror step has nullopt
// there, so it has no check of its own.
std::vector<InstallPlan> docker_plans(const InstallPlanInputs& in) {
  const auto& a = in.addresses;
  const std::string& mirror = in.mirror_setup_command;
  InstallPlan p = rows::plan("docker-engine", "Docker Engine", "guided", "docker info", {}, "~500MB",
                            "macOS/Windows 安装 Docker Desktop 后需要用户手动启动并完成授权。Linux 安装通常需要 sudo "
                            "权限；如果无法自动提权，请按官方文档手动安装后重新检测。");
  // The order matters: `which docker` only proves that the command exists, while `docker info` in
  // the last step needs a running daemon.
  p.steps["darwin"] = {
      with_page(step("通过 Homebrew 安装 Docker", "brew install --cask docker", "which docker"), a.docker_mac_page),
      step("配置 Docker 国内镜像源", mirror, std::nullopt),
      interactive(step("启动 Docker Desktop（需手动确认）", "open -a Docker", "docker info")),
  };
  // The && chains stop at the first failure, so the service is enabled only once it has started.
  p.steps["linux"] = {
      with_page(sudo_step("安装 Docker (官方脚本)", "sudo apt-get update && sudo apt-get install -y docker.io",
                          "which docker"),
                a.docker_linux_page),
      sudo_step("配置 Docker 国内镜像源", "sudo " + mirror, std::nullopt),
      sudo_step("启动 Docker 服务", "sudo systemctl start docker && sudo systemctl enable docker", "docker info"),
  };
  // In the last step, `start` takes its first quoted argument as a window title; the empty pair
  // fills that place so the page address is opened.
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

}  // namespace quorvanel::runtime_install::rows
