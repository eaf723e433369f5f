// backend/runtime/kinds/ios/ios_xcode_pipeline.h: the build pipeline of kind "ios-xcode": xcodebuild
// for the simulator (Debug, generic simulator destination).
//
// Threads: as build_pipeline.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/runtime/build_pipeline.h"

namespace quorvanel {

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
