// backend/runtime/kinds/fpga/fpga_pipelines.h: the build pipelines of kinds "fpga-yosys" (yosys,
// then the family's nextpnr and packer) and "fpga-vivado" (Vivado in batch mode with a
// generated, or the project's, TCL script).
//
// Threads: as build_pipeline.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/build_pipeline.h"

namespace quorvanel {

class FpgaYosysBuildPipeline : public BuildPipeline {
 public:
  std::string kind() const override { return "fpga-yosys"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<FpgaYosysBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;

 protected:
  BuildResult run_build(const BuildSpec& spec) override;
};

// The yosys script; throws InvalidInputError "非法 top_module 名称: {top}" for a bad name.
std::string _build_yosys_cmd(const std::string& family, const std::string& top_module,
                             const std::vector<std::filesystem::path>& sources, const std::filesystem::path& json_path);
struct FpgaFiles {
  std::filesystem::path json, constraint, intermediate, bitstream;
};
std::vector<std::string> _build_nextpnr_argv(const std::string& family, const std::string& device,
                                             const std::optional<std::string>& package, const FpgaFiles& files);
std::vector<std::string> _build_pack_argv(const std::string& family, const FpgaFiles& files);

class FpgaVivadoBuildPipeline : public BuildPipeline {
 public:
  std::string kind() const override { return "fpga-vivado"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<FpgaVivadoBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;

 protected:
  BuildResult run_build(const BuildSpec& spec) override;
};

// The generated TCL; throws InvalidInputError for a bad top module or part name.
std::string _generate_tcl(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& xdc,
                          const std::string& top_module, const std::string& part,
                          const std::filesystem::path& timing_report, const std::filesystem::path& bitstream);

}  // namespace quorvanel
