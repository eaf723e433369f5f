// The install-plan rows of the kind "hardware".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

std::vector<InstallPlan> hardware_plans(const InstallPlanInputs& in) {
  return {
      library_plan(in, "hardware-serial-lib", kSerialLibrary, " (串口硬件)", false, "~1MB",
                   "用于发现和连接 USB/串口硬件、测试夹具和仪器。"),
      library_plan(in, "hardware-modbus-lib", kModbusLibrary, " (Modbus)", false, "~5MB", std::nullopt),
      library_plan(in, "hardware-can-lib", kCanLibrary, " (CAN)", false, "~5MB", std::nullopt),
  };
}

}  // namespace quorvanel::runtime_install::rows
