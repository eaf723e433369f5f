// backend/runtime_routes/runtime_capability_routes.h: what each runtime kind needs and finds on this
// computer, as routes under /api/runtime (mounted with the read guard; POST and DELETE also
// need `operate`):
//
//   GET    /providers                      -> [{kind, ready null}] in registration order
//   GET    /providers/{kind}/capability    -> {provider, ready, missing, warnings} (8 s, else 500)
//   GET    /providers/{kind}/targets       -> [{id, name, kind, connected, available, metadata}]
//   GET    /{project_id}/providers         -> {project_id, providers} for the kinds the project
//                                             declares (summary: from the cache, no tool runs)
//   POST   /providers/{kind}/probe         -> {reachable, latency_ms, error, suggestion, devices, logs}
//   POST   /providers/{kind}/install-app   -> {success, artifact_used, package_id, message}
//   POST   /ios/open-xcode                 -> {opened false, "仅 macOS 支持打开 Xcode"} on this host
//   GET    /{project_id}/device-route-match -> {matches (, warning)}
//   POST   /devices/lease                  -> {lease_id, target_id, status "active"}
//   DELETE /devices/lease/{lease_id}       -> {released true}
//
// An unregistered kind answers 404 "Provider '{kind}' 未注册". Every dependency of a
// capability carries install guidance from the runtime install plans. Capability checks of the
// project view get the project path in their options (`project_path`); nothing of a provider
// is changed per request.
//
// Threads: the event loop mounts and runs the handlers (file reads on the worker pool); the
// capability cache has its own lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/router.h"
#include "backend/runtime/runtime_install_plans.h"

namespace quorvanel::runtime_capability {

inline constexpr double kCapabilityCacheTtl = 120.0;
inline constexpr int kCapabilityLimitSeconds = 8;

// Capability objects by kind as the full project view answered them, with the epoch seconds
// of the check. Entries are never removed; readers take only those younger than the TTL.
// Process-wide (a process object; tests start without entries).
class CapabilityCache {
 public:
  void store(const std::string& kind, double at, nlohmann::ordered_json capability);
  // The entry when younger than kCapabilityCacheTtl at `now`.
  std::optional<nlohmann::ordered_json> fresh(const std::string& kind, double now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<double, nlohmann::ordered_json>> entries_;
};

CapabilityCache& capability_cache();

// {requires_confirmation, confirmation_reason (when true)} of a plan's steps.
nlohmann::ordered_json dependency_confirmation_guidance(const runtime_install::InstallPlan& plan);
// The guidance fields of a dependency of `kind` (looked up under that kind itself), or nullopt
// when the kind has no plan with that id.
std::optional<nlohmann::ordered_json> dependency_guidance(const runtime_install::InstallPlanTable& table,
                                                          const std::string& kind, const std::string& dependency_id);

// The kinds a project's metadata makes visible (possibly unregistered ones), in first-met
// order without repeats.
std::vector<std::string> declared_runtime_kinds(const nlohmann::ordered_json& meta);

http::Router router();

}  // namespace quorvanel::runtime_capability
