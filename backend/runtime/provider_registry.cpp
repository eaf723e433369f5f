#include "backend/runtime/provider_registry.h"

#include "backend/runtime/android_provider.h"
#include "backend/runtime/docker_provider.h"
#include "backend/runtime/hardware/embedded_board.h"
#include "backend/runtime/hardware/hardware_runtime.h"
#include "backend/runtime/harmony_provider.h"
#include "backend/runtime/ios_provider.h"
#include "backend/runtime/simulation/fpga_board.h"
#include "backend/runtime/simulation/fpga_sim.h"
#include "backend/runtime/simulation/qemu_runtime.h"

#include <algorithm>
#include <functional>

#include "backend/utils/process_object.h"

namespace quorvanel {

namespace {

// A kind whose runtime this build lacks: no targets, never ready, no sessions.
class UnavailableRuntimeProvider final : public RuntimeProvider {
 public:
  explicit UnavailableRuntimeProvider(std::string kind) : kind_(std::move(kind)) {}

  std::string kind() const override { return kind_; }

  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions) override { co_return std::vector<RuntimeTarget>{}; }

  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget, RuntimeSpec, RuntimeEventCallback) override {
    throw RuntimeNotAvailableError(not_available_text());
    co_return nullptr;
  }

  http::Task<RuntimeCapability> check_capability(RuntimeOptions) override {
    RuntimeCapability capability{.provider = kind_};
    capability.warnings.push_back(not_available_text());
    co_return capability;
  }

 private:
  std::string not_available_text() const { return "Runtime '" + kind_ + "' is not available in this build"; }

  std::string kind_;
};

using RuntimeProviderFactory = std::function<std::shared_ptr<RuntimeProvider>()>;

struct BuiltinRuntimeKind {
  std::string kind;
  RuntimeProviderFactory make;
};

// The built-in kinds in their registration order, each with how its provider is made. A kind
// gets its own provider class here when its runtime is built.
const std::vector<BuiltinRuntimeKind>& builtin_runtime_table() {
  static const std::vector<BuiltinRuntimeKind> table = [] {
    std::vector<BuiltinRuntimeKind> out;
    out.push_back({"docker", [] { return std::make_shared<DockerRuntimeProvider>(); }});
    out.push_back({"android", [] { return std::make_shared<AndroidRuntimeProvider>(); }});
    out.push_back({"embedded-qemu", [] { return std::make_shared<QemuRuntimeProvider>(); }});
    out.push_back({"embedded-board", [] { return std::make_shared<EmbeddedBoardProvider>(); }});
    out.push_back({"ios", [] { return std::make_shared<iOSRuntimeProvider>(); }});
    out.push_back({"harmony", [] { return std::make_shared<HarmonyRuntimeProvider>(); }});
    out.push_back({"fpga-sim", [] { return std::make_shared<FpgaSimProvider>(); }});
    out.push_back({"fpga-board", [] { return std::make_shared<FpgaBoardProvider>(); }});
    out.push_back({"hardware", [] { return std::make_shared<HardwareProvider>(); }});
    return out;
  }();
  return table;
}

}  // namespace

RuntimeProviderNotFound::RuntimeProviderNotFound(const std::string& kind)
    : std::out_of_range("No runtime provider registered for '" + kind + "'"), kind_(kind) {}

void RuntimeProviderRegistry::register_provider(const std::string& kind, std::shared_ptr<RuntimeProvider> provider,
                                                bool force) {
  std::lock_guard lock(mutex_);
  auto it = providers_.find(kind);
  if (it != providers_.end()) {
    if (force) it->second = std::move(provider);
    return;
  }
  order_.push_back(kind);
  providers_.emplace(kind, std::move(provider));
}

std::shared_ptr<RuntimeProvider> RuntimeProviderRegistry::get_provider(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  auto it = providers_.find(kind);
  if (it == providers_.end()) throw RuntimeProviderNotFound(kind);
  return it->second;
}

std::vector<std::string> RuntimeProviderRegistry::list_providers() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void RuntimeProviderRegistry::reset_providers() {
  std::lock_guard lock(mutex_);
  order_.clear();
  providers_.clear();
}

RuntimeProviderRegistry& runtime_provider_registry() { return process_object<RuntimeProviderRegistry>(); }

const std::vector<std::string>& builtin_runtime_kinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> out;
    for (const auto& entry : builtin_runtime_table()) out.push_back(entry.kind);
    return out;
  }();
  return kinds;
}

void ensure_runtime_providers_registered(RuntimeProviderRegistry& registry) {
  const auto registered = registry.list_providers();
  for (const auto& entry : builtin_runtime_table()) {
    // A kind already there keeps its instance; no new one is made for it.
    if (std::find(registered.begin(), registered.end(), entry.kind) != registered.end()) continue;
    registry.register_provider(entry.kind, entry.make());
  }
}

std::shared_ptr<RuntimeProvider> make_unavailable_runtime_provider(const std::string& kind) {
  return std::make_shared<UnavailableRuntimeProvider>(kind);
}

}  // namespace quorvanel
