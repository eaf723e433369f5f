// backend/runtime/kinds/target_kinds.h: the target kinds, one folder each under kinds/, and the
// one registration function each of them exports.
//
// A kind's registration function adds what the kind brings (its runtime providers and its
// build pipelines, each in the kind's own order) to a registrar. The registries call the kinds'
// functions in the orders they fix: the provider bootstrap (provider_registry.cpp) docker,
// android, qemu, embedded, ios, harmony, fpga, hardware; the built-in pipelines
// (builtin_pipelines.cpp) embedded, android, ios, docker, fpga.
//
// Threads: any thread; the functions only fill the registrar.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/runtime_base.h"

namespace quorvanel {

class BuildPipeline;

using RuntimeProviderFactory = std::function<std::shared_ptr<RuntimeProvider>()>;
// A new pipeline instance per call (the registry's PipelineFactory).
using BuildPipelineFactory = std::function<std::unique_ptr<BuildPipeline>()>;

// What the kinds' registration functions add, in the order they add it.
class TargetKindRegistrar {
 public:
  void provider(std::string kind, RuntimeProviderFactory make) {
    providers_.emplace_back(std::move(kind), std::move(make));
  }
  void pipeline(std::string kind, BuildPipelineFactory make) {
    pipelines_.emplace_back(std::move(kind), std::move(make));
  }

  const std::vector<std::pair<std::string, RuntimeProviderFactory>>& providers() const { return providers_; }
  const std::vector<std::pair<std::string, BuildPipelineFactory>>& pipelines() const { return pipelines_; }

 private:
  std::vector<std::pair<std::string, RuntimeProviderFactory>> providers_;
  std::vector<std::pair<std::string, BuildPipelineFactory>> pipelines_;
};

// Each with its providers, then its pipelines.
void register_docker_kind(TargetKindRegistrar& registrar);    // "docker"; "docker-compose"
void register_android_kind(TargetKindRegistrar& registrar);   // "android"; "android-gradle"
void register_qemu_kind(TargetKindRegistrar& registrar);      // "embedded-qemu"
void register_embedded_kind(TargetKindRegistrar& registrar);  // "embedded-board"; "embedded-gcc", "embedded-espidf"
void register_ios_kind(TargetKindRegistrar& registrar);       // "ios"; "ios-xcode"
void register_harmony_kind(TargetKindRegistrar& registrar);   // "harmony"
void register_fpga_kind(TargetKindRegistrar& registrar);      // "fpga-sim", "fpga-board"; "fpga-yosys", "fpga-vivado"
void register_hardware_kind(TargetKindRegistrar& registrar);  // "hardware"

}  // namespace quorvanel
