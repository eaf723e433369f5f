// The install-plan rows of the kind "embedded-qemu".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

// Gives the install plans for the emulator, the ARM compiler and OpenOCD, the same whatever the
// inputs. Their ids equal the dependency ids reported by the QEMU capability check, so changing an
// id here means changing it there too.
std::vector<InstallPlan> embedded_qemu_plans(const InstallPlanInputs&) {
  return {
      package_plan({"qemu", "QEMU System Emulator", "QEMU", "qemu", "qemu-system-arm qemu-system-misc",
                    "which qemu-system-arm", "qemu-system-arm --version", "~200MB"}),
      package_plan({"arm-toolchain", "ARM GCC Toolchain", "ARM 工具链", "arm-none-eabi-gcc", "gcc-arm-none-eabi",
                    "which arm-none-eabi-gcc", "arm-none-eabi-gcc --version", "~500MB"}),
      package_plan({"openocd", "OpenOCD (调试器)", "OpenOCD", "openocd", "openocd", "which openocd", "openocd --version",
                    "~20MB"}),
  };
}

}  // namespace quorvanel::runtime_install::rows
