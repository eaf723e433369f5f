// backend/runtime/kinds/embedded/embedded_gcc_pipeline.h: the build pipeline of kind "embedded-gcc": the
// project's build command (or make) with a GCC cross toolchain, the ELF optionally converted
// with the toolchain's objcopy.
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

class EmbeddedGccBuildPipeline : public BuildPipeline {
 public:
  static const std::vector<std::string>& supported_toolchains();
  std::string kind() const override { return "embedded-gcc"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<EmbeddedGccBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;

 protected:
  BuildResult run_build(const BuildSpec& spec) override;
};

// The first ELF of the search order, or nullopt.
std::optional<std::filesystem::path> _locate_elf(const std::filesystem::path& output_dir,
                                                 const std::filesystem::path& source_path, const std::string& target_name);

}  // namespace quorvanel
