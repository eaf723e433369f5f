// backend/builds/build_pipelines.h: the built-in build pipelines, one class per kind.
//
//   docker-compose  `docker compose build` of the project's compose file (artifact: that file)
//   embedded-gcc    the project's build command (or make) with a GCC cross toolchain, the ELF
//                   optionally converted with the toolchain's objcopy
//   fpga-yosys      yosys, then the family's nextpnr and packer
//   fpga-vivado     Vivado in batch mode with a generated (or the project's) TCL script
//   ios-xcode       xcodebuild for the simulator (Debug, generic simulator destination)
//
// Threads: as build_pipeline.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/builds/build_pipeline.h"

namespace quorvanel {

class DockerBuildPipeline : public BuildPipeline {
 public:
  // Makes sure the daemon answers (or throws with the reason); reports progress messages.
  using DaemonCheck = std::function<void(const std::string& docker, const std::function<void(const std::string&)>& report)>;

  DockerBuildPipeline();
  std::string kind() const override { return "docker-compose"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<DockerBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;
  const std::string& docker() const { return docker_; }

  // Tests: the daemon check in place of the guard's probe.
  void set_daemon_check(DaemonCheck check) { daemon_check_ = std::move(check); }

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  std::string docker_;
  DaemonCheck daemon_check_;
};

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

class iOSXcodeBuildPipeline : public BuildPipeline {
 public:
  std::string kind() const override { return "ios-xcode"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<iOSXcodeBuildPipeline>(); }
  // Marks the instance cancelled whatever its status, and stops a running xcodebuild.
  void cancel() override;
  // Tests: the build's time limit (600 s).
  void set_build_timeout(std::chrono::seconds timeout) { build_timeout_ = timeout; }

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  std::chrono::seconds build_timeout_{600};
};

// The folder that holds the Xcode workspace or project, or nullopt.
std::optional<std::filesystem::path> _find_xcode_project(const std::filesystem::path& source_path);

}  // namespace quorvanel
