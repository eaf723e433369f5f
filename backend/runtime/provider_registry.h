// backend/runtime/provider_registry.h: the process-wide registry of runtime providers, one
// instance per kind in the order the kinds were registered, and the bootstrap that registers
// the nine built-in kinds.
//
// Everything that reaches a kind (routes, the device watcher, verification, preparation,
// launch) goes through this registry. A kind whose runtime is not part of this build is
// registered as a provider that answers "not available": it finds no targets, is never
// ready and creates no session.
//
// Threads: any thread (one lock); the registry hands out shared instances, which keep no state
// between calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/runtime/runtime_base.h"

namespace quorvanel {

// get_provider of a kind that was never registered: "No runtime provider registered for
// '{kind}'" (the runtime routes answer 404 "Provider '{kind}' 未注册").
class RuntimeProviderNotFound : public std::out_of_range {
 public:
  explicit RuntimeProviderNotFound(const std::string& kind);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// create_session of a kind whose runtime this build lacks.
class RuntimeNotAvailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RuntimeProviderRegistry {
 public:
  // Stores the provider when the kind is new, or replaces it (keeping the kind's place in the
  // order) when `force` is true; otherwise does nothing, so registering is idempotent.
  void register_provider(const std::string& kind, std::shared_ptr<RuntimeProvider> provider, bool force = false);
  // Throws RuntimeProviderNotFound.
  std::shared_ptr<RuntimeProvider> get_provider(const std::string& kind) const;
  // The kinds in registration order.
  std::vector<std::string> list_providers() const;
  void reset_providers();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<RuntimeProvider>> providers_;
};

// The process-wide registry (empty until the bootstrap runs).
RuntimeProviderRegistry& runtime_provider_registry();

// The nine built-in kinds in their order: "docker", "android", "embedded-qemu",
// "embedded-board", "ios", "harmony", "fpga-sim", "fpga-board", "hardware".
const std::vector<std::string>& builtin_runtime_kinds();

// Registers a new instance of each built-in provider, in the order above, without `force`:
// a second call leaves the first instances in place. Called by the start-up, the device-watch
// socket and environment preparation.
void ensure_runtime_providers_registered(RuntimeProviderRegistry& registry = runtime_provider_registry());

// The stand-in provider of a kind whose runtime is not in this build.
std::shared_ptr<RuntimeProvider> make_unavailable_runtime_provider(const std::string& kind);

}  // namespace quorvanel
