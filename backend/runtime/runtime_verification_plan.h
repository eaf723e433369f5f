// backend/runtime/runtime_verification_plan.h: the runtime verification plan of a project:
// for every runtime kind the project declares or its features' verification matrices name,
// whether the machine has the tools, which targets are present and free, and for every step
// whether it can run now, on which target, or why not.
//
// Building a plan runs nothing and changes no target; every call reads the project files and
// asks the providers afresh. A provider that is not registered, whose capability check fails
// or outlasts its limit, or whose discovery fails or outlasts its limit never fails the plan:
// its provider plan says so.
//
// Threads: build_plan and apply_plan_status on the event loop (files on the worker pool;
// providers asked one after another, each call bounded).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"

namespace quorvanel {

class DevicePool;
class RuntimeProviderRegistry;

// The provider kind of a declared runtime name (trimmed, lower-cased; a name outside the
// alias table is its own kind); nullopt for "mobile" and "steps"; "" for an empty name, which
// callers take as no kind.
std::optional<std::string> canonical_runtime_kind(std::string_view declared);
// The target policy a declared name imposes on every step of its matrix entry, if any.
std::optional<std::string> runtime_alias_policy(std::string_view declared);

// Step and provider statuses of the plan.
inline constexpr const char* kStepScheduled = "scheduled";
inline constexpr const char* kStepPendingEnv = "pending-env";
inline constexpr const char* kStepMissingDeps = "missing-deps";
inline constexpr const char* kStepUnsupportedPlatform = "unsupported-platform";
inline constexpr const char* kStepNeedsUserAction = "needs-user-action";
// True for the four statuses that keep a step from running.
bool is_blocked_step_status(std::string_view status);

struct RuntimeResolverOptions {
  // nullptr: the process-wide registry and device pool.
  RuntimeProviderRegistry* registry = nullptr;
  DevicePool* device_pool = nullptr;
  std::chrono::milliseconds capability_limit{6000};
  std::chrono::milliseconds discovery_limit{6000};
};

class RuntimeResolver {
 public:
  explicit RuntimeResolver(RuntimeResolverOptions options = {});

  const RuntimeResolverOptions& options() const { return options_; }

  // {project_path, feature_id, status, providers}; with a feature id only the features whose
  // id, as text, equals it.
  http::Task<nlohmann::ordered_json> build_plan(std::string project_path, std::optional<std::string> feature_id);
  // Builds the plan and writes each planned feature's `verification_results` and
  // `verification_status` (never "passed") into the feature list under its lock; {updated, plan}.
  http::Task<nlohmann::ordered_json> apply_plan_status(std::string project_path, std::optional<std::string> feature_id);

 private:
  RuntimeResolverOptions options_;
};

}  // namespace quorvanel
