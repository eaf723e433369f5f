// backend/main/deployment_mode.h: the deployment mode read from DEPLOYMENT_MODE.
#pragma once

#include <string_view>

namespace quorvanel {

enum class DeploymentMode { standalone, local, cloud };

// DEPLOYMENT_MODE read afresh: unset or empty is standalone; any value other than
// "standalone", "local" or "cloud" throws std::invalid_argument (the start must stop).
DeploymentMode current_deployment_mode();
std::string_view deployment_mode_name(DeploymentMode mode);

}  // namespace quorvanel
