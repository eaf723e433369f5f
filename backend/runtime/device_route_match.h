// backend/runtime/device_route_match.h: which discovered devices fit each route of a
// project's run plan, and whether the route can run now.
//
// A route names one provider kind; its devices are the targets that provider discovered,
// filtered by the kind's rule (connected targets of that kind; for boards the probe types a
// toolchain can drive; for hardware the configured protocols). The route-match route and the
// device watcher both call it with the plan's `routes` (else its `entrypoints`).
//
// Pure function; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/runtime_base.h"

namespace quorvanel {

struct RouteDeviceMatch {
  std::string route_id;
  std::string route_title;
  std::string provider;
  std::string status;  // "ready", "no_device", "not_applicable"
  std::vector<RuntimeTarget> matched_devices;
  std::vector<RuntimeTarget> unmatched_devices;

  nlohmann::ordered_json to_json() const;
};

// One match per route object, in route order (entries that are not objects read as empty
// routes). Matched and unmatched devices keep discovery order.
std::vector<RouteDeviceMatch> match_devices_to_routes(
    const nlohmann::json& routes, const std::map<std::string, std::vector<RuntimeTarget>>& targets_by_provider);

}  // namespace quorvanel
