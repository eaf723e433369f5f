// backend/runtime/kinds/target_kinds.h: the target kinds, one folder each under kinds/, and the
// one registration function each of them exports.
//
// A kind's registration function adds what the kind brings (its runtime providers, in its own
// order) to a registrar. The registries call the kinds' functions in the order they fix: the
// provider bootstrap (provider_registry.cpp) docker, android, qemu, embedded, ios, harmony,
// fpga, hardware.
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

using RuntimeProviderFactory = std::function<std::shared_ptr<RuntimeProvider>()>;

// What the kinds' registration functions add, in the order they add it.
class TargetKindRegistrar {
 public:
  void provider(std::string kind, RuntimeProviderFactory make) { providers_.emplace_back(std::move(kind), std::move(make)); }

  const std::vector<std::pair<std::string, RuntimeProviderFactory>>& providers() const { return providers_; }

 private:
  std::vector<std::pair<std::string, RuntimeProviderFactory>> providers_;
};

void register_docker_kind(TargetKindRegistrar& registrar);    // "docker"
void register_android_kind(TargetKindRegistrar& registrar);   // "android"
void register_qemu_kind(TargetKindRegistrar& registrar);      // "embedded-qemu"
void register_embedded_kind(TargetKindRegistrar& registrar);  // "embedded-board"
void register_ios_kind(TargetKindRegistrar& registrar);       // "ios"
void register_harmony_kind(TargetKindRegistrar& registrar);   // "harmony"
void register_fpga_kind(TargetKindRegistrar& registrar);      // "fpga-sim", "fpga-board"
void register_hardware_kind(TargetKindRegistrar& registrar);  // "hardware"

}  // namespace quorvanel
