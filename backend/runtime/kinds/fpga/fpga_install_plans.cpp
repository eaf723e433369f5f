// The install-plan rows of the kinds "fpga-sim" and "fpga-board".
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_install::rows {

// The open-source tools come as ready package rows; Vivado has no package and gets its steps by
// hand. The two package names in a row can differ, as with icarus-verilog and iverilog.
std::vector<InstallPlan> fpga_sim_plans(const InstallPlanInputs& in) {
  const std::string& page = in.addresses.fpga_vendor_download_page;
  std::vector<InstallPlan> out{
      package_plan({"fpga-verilator", "Verilator", "Verilator", "verilator", "verilator", "which verilator",
                    "verilator --version", "~50MB"}),
      package_plan({"fpga-iverilog", "Icarus Verilog", "Icarus Verilog", "icarus-verilog", "iverilog", "which iverilog",
                    "iverilog -V", "~20MB"}),
      package_plan({"yosys", "Yosys (综合工具)", "Yosys", "yosys", "yosys", "which yosys", "yosys --version", "~100MB"}),
      package_plan({"nextpnr", "nextpnr (布局布线)", "nextpnr", "nextpnr", "nextpnr-ice40", "which nextpnr-ice40",
                    "nextpnr-ice40 --version", "~50MB"}),
      package_plan({"openfpgaloader", "openFPGALoader (烧录工具)", "openFPGALoader", "openfpgaloader", "openfpgaloader",
                    "which openFPGALoader", "openFPGALoader --version", "~10MB"}),
  };
  InstallPlan vivado = embedded_plan("vivado", "Vivado Simulator (Xilinx)", "guided", "vivado -version", "~50GB",
                                     "商业软件，需要 Xilinx 账号。免费版 (ML Standard) 支持部分器件。");
  // Steps are keyed by the system's name. This one is a notice only: both optional values stay
  // empty, and the vendor page is attached.
  vivado.steps["darwin"] = {with_page(step("Vivado 不支持 macOS，请使用 Linux 或 Windows", std::nullopt, std::nullopt), page)};
  // Only the second step carries a check, "which vivado", since a finished download alone does not
  // put the program on the PATH.
  vivado.steps["linux"] = {
      with_page(step("从 Xilinx 官网下载 Vivado 安装包", std::nullopt, std::nullopt), page),
      step("运行安装程序并选择 Vivado ML Standard (免费版支持部分器件)", std::nullopt, "which vivado"),
  };
  out.push_back(std::move(vivado));
  return out;
}

// The four ids equal those FpgaBoardProvider::check_capability reports for its dependencies, so a
// renamed id has to change in both places. The simulation list uses other ids for the same
// programs, such as "openfpgaloader" without the prefix.
std::vector<InstallPlan> fpga_board_plans(const InstallPlanInputs& in) {
  const std::string& page = in.addresses.fpga_vendor_download_page;
  std::vector<InstallPlan> out{package_plan({"fpga-openfpgaloader", "openFPGALoader (烧录工具)", "openFPGALoader",
                                             "openfpgaloader", "openfpgaloader", "which openFPGALoader",
                                             "openFPGALoader --version", "~10MB"})};
  InstallPlan vivado = embedded_plan("fpga-vivado", "Xilinx Vivado (可选，商业工具)", "guided", "vivado -version", "~50GB",
                                     "商业软件，需要 Xilinx 账号。");
  vivado.steps["darwin"] = {with_page(step("Vivado 不支持 macOS，请使用 Linux 或 Windows", std::nullopt, std::nullopt), page)};
  // Unlike the simulation row, Linux gets the download step alone, without a check command.
  vivado.steps["linux"] = {with_page(step("从 Xilinx 官网下载 Vivado 安装包", std::nullopt, std::nullopt), page)};
  out.push_back(std::move(vivado));
  out.push_back(serial_permission_plan("fpga-serial-permission"));
  out.push_back(library_plan(in, "fpga-serial-lib", kSerialLibrary, " (跨平台串口)", false, "~1MB",
                             "Windows 必需，Unix 可选。提供跨平台串口监控能力。"));
  return out;
}

}  // namespace quorvanel::runtime_install::rows
