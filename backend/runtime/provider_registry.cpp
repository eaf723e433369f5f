/*
 * Keeps one shared provider per runtime kind and fills the registry with the built-in ones. The
 * target kinds fill a table of kind and factory once; the bootstrap walks that table and calls a
 * factory just for kinds the registry does not list yet. Lookups then hand out the stored instance
 * under the registry's lock, and fail for an unknown kind until the bootstrap or another
 * registration has added it. A placeholder provider covers kinds that cannot run here, so callers
 * get an ordinary answer from discovery and capability checks.
 */
#include "backend/runtime/provider_registry.h"

#include <algorithm>
#include <functional>

#include "backend/runtime/kinds/target_kinds.h"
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
    // Never reached, but the co_return makes this function a coroutine, so the error travels
    // through the task rather than being thrown by the call itself.
    co_return nullptr;
  }

  // Replaces the inherited check, which would run discovery and report that no targets were found.
  // `ready` keeps its default of false.
  http::Task<RuntimeCapability> check_capability(RuntimeOptions) override {
    RuntimeCapability capability{.provider = kind_};
    capability.warnings.push_back(not_available_text());
    co_return capability;
  }

 private:
  std::string not_available_text() const { return "Runtime '" + kind_ + "' is not available in this build"; }

  std::string kind_;
};

// The built-in kinds in their registration order, each with how its provider is made: what the
// target kinds register, called in this order.
const std::vector<std::pair<std::string, RuntimeProviderFactory>>& builtin_runtime_table() {
  // A function-local static is initialized once, even when several threads arrive together, so the
  // registration calls run a single time and the returned reference stays valid.
  static const std::vector<std::pair<std::string, RuntimeProviderFactory>> table = [] {
    TargetKindRegistrar registrar;
    register_docker_kind(registrar);
    register_android_kind(registrar);
    register_qemu_kind(registrar);
    register_embedded_kind(registrar);
    register_ios_kind(registrar);
    register_harmony_kind(registrar);
    register_fpga_kind(registrar);
    register_hardware_kind(registrar);
    return registrar.providers();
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
    // Just the mapped pointer changes; `order_` is left alone, so a replaced kind keeps its place.
    // Without `force` the provider passed in is dropped.
    if (force) it->second = std::move(provider);
    return;
  }
  // The map sorts by key, so registration order needs its own vector: "docker" then "android" must
  // list in that order. Both containers change under the same lock to stay in step.
  order_.push_back(kind);
  providers_.emplace(kind, std::move(provider));
}

std::shared_ptr<RuntimeProvider> RuntimeProviderRegistry::get_provider(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  auto it = providers_.find(kind);
  if (it == providers_.end()) throw RuntimeProviderNotFound(kind);
  // The returned copy shares ownership, so a provider in use outlives a reset or a forced
  // replacement.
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
    for (const auto& [kind, make] : builtin_runtime_table()) out.push_back(kind);
    return out;
  }();
  return kinds;
}

void ensure_runtime_providers_registered(RuntimeProviderRegistry& registry) {
  const auto registered = registry.list_providers();
  for (const auto& [kind, make] : builtin_runtime_table()) {
    // A kind already there keeps its instance; no new one is made for it.
    if (std::find(registered.begin(), registered.end(), kind) != registered.end()) continue;
    // Another thread may have registered the kind since the list was copied; without `force` its
    // instance stays and this new one is discarded. The factory runs outside the registry's lock.
    registry.register_provider(kind, make());
  }
}

std::shared_ptr<RuntimeProvider> make_unavailable_runtime_provider(const std::string& kind) {
  return std::make_shared<UnavailableRuntimeProvider>(kind);
}

}  // namespace quorvanel
