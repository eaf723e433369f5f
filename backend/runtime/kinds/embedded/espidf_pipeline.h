// backend/runtime/kinds/embedded/espidf_pipeline.h: the build pipeline of kind "embedded-espidf"
// (analysed_build_pipeline.h describes its steps).
//
// Threads: as build_pipeline.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/analysed_build_pipeline.h"

namespace quorvanel {

class EspIdfBuildPipeline : public AnalysedBuildPipeline {
 public:
  std::string kind() const override { return "embedded-espidf"; }
  std::unique_ptr<BuildPipeline> fresh() const override { return std::make_unique<EspIdfBuildPipeline>(); }
  std::pair<bool, std::vector<std::string>> check_capability() override;

 protected:
  BuildResult run_build(const BuildSpec& spec) override;

 private:
  CommandOutcome run_step(const PipelineCommand& command, const std::filesystem::path& cwd, const Environment& env,
                          std::chrono::seconds timeout, const std::string& stage);
};

// The ESP-IDF folder found by discovery (toolchain registry, IDF_PATH, ~/esp), or nullopt.
std::optional<std::filesystem::path> _find_idf_path();
// The environment export.sh of the folder sets up (`idf_path` given: that folder only), or
// nullopt; `warning` receives the reason of a failed capture.
std::optional<Environment> _resolve_idf_env(const std::optional<std::filesystem::path>& idf_path,
                                            std::string* warning = nullptr);
// CONFIG_IDF_TARGET of `source_path`/sdkconfig, or nullopt.
std::optional<std::string> _read_idf_target(const std::filesystem::path& source_path);
// The first `project(name)` of `source_path`/CMakeLists.txt, or nullopt.
std::optional<std::string> _idf_project_name(const std::filesystem::path& source_path);
// The application image in `source_path`/build, or nullopt.
std::optional<std::filesystem::path> _locate_idf_image(const std::filesystem::path& source_path);

}  // namespace quorvanel
