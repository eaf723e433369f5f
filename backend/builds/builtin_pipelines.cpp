// The built-in pipelines and their two registration orders.
#include "backend/builds/build_pipeline.h"
#include "backend/builds/build_pipelines.h"
#include "backend/builds/mobile_build_pipelines.h"

namespace quorvanel {

namespace {

// Turns a pipeline class into a plain function usable as a PipelineFactory, so the table can name
// types without creating objects.
template <class P>
std::unique_ptr<BuildPipeline> make_builtin() {
  return std::make_unique<P>();
}

// The built-in order of the lazy registration.
const std::vector<std::pair<std::string, PipelineFactory>>& builtin_pipelines() {
  // Built on first use and kept; both functions below register in this order.
  static const std::vector<std::pair<std::string, PipelineFactory>> table = {
      {"embedded-gcc", make_builtin<EmbeddedGccBuildPipeline>},
      {"embedded-espidf", make_builtin<EspIdfBuildPipeline>},
      {"android-gradle", make_builtin<AndroidGradleBuildPipeline>},
      {"ios-xcode", make_builtin<iOSXcodeBuildPipeline>},
      {"docker-compose", make_builtin<DockerBuildPipeline>},
      {"fpga-yosys", make_builtin<FpgaYosysBuildPipeline>},
      {"fpga-vivado", make_builtin<FpgaVivadoBuildPipeline>},
  };
  return table;
}

}  // namespace

void _register_builtin_pipelines() {
  // Passes on the factory itself and makes no pipeline here.
  for (const auto& [kind, factory] : builtin_pipelines()) register_pipeline(kind, factory);
}

void register_startup_pipelines() {
  // Calls each factory and registers through the object it returns. Of the seven entries ios-xcode
  // is skipped, which leaves six.
  for (const auto& [kind, factory] : builtin_pipelines())
    if (kind != "ios-xcode") register_pipeline(kind, *factory());
}

}  // namespace quorvanel
