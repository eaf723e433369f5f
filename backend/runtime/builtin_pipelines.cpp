// The built-in pipelines and their two registration orders.
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/kinds/target_kinds.h"

namespace quorvanel {

namespace {

// The built-in order of the lazy registration: what the target kinds register, called in this
// order (embedded-gcc, embedded-espidf, android-gradle, ios-xcode, docker-compose, fpga-yosys,
// fpga-vivado).
const std::vector<std::pair<std::string, PipelineFactory>>& builtin_pipelines() {
  static const std::vector<std::pair<std::string, PipelineFactory>> table = [] {
    TargetKindRegistrar registrar;
    register_embedded_kind(registrar);
    register_android_kind(registrar);
    register_ios_kind(registrar);
    register_docker_kind(registrar);
    register_fpga_kind(registrar);
    return registrar.pipelines();
  }();
  return table;
}

}  // namespace

void _register_builtin_pipelines() {
  for (const auto& [kind, factory] : builtin_pipelines()) register_pipeline(kind, factory);
}

void register_startup_pipelines() {
  for (const auto& [kind, factory] : builtin_pipelines())
    if (kind != "ios-xcode") register_pipeline(kind, *factory());
}

}  // namespace quorvanel
