#include "backend/main/deployment_mode.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorvanel {

DeploymentMode current_deployment_mode() {
  const char* raw = std::getenv("DEPLOYMENT_MODE");
  std::string value = raw ? raw : "";
  if (value.empty() || value == "standalone") return DeploymentMode::standalone;
  if (value == "local") return DeploymentMode::local;
  if (value == "cloud") return DeploymentMode::cloud;
  throw std::invalid_argument("DEPLOYMENT_MODE 无效: '" + value + "'（可选值: standalone, local, cloud）");
}

std::string_view deployment_mode_name(DeploymentMode mode) {
  switch (mode) {
    case DeploymentMode::local: return "local";
    case DeploymentMode::cloud: return "cloud";
    default: return "standalone";
  }
}

}  // namespace quorvanel
