// backend/system/system_hooks.h: what the desktop services need of the layers above them.
//
// Made at start-up by backend/app/service_wiring.cpp (make_process_object<SystemHooks>); an
// unset hook means "not available": the logs read agent.log themselves, the process
// snapshot lists no windows and the runtime-check routes answer 503.
//
// Threads: any thread (the record is not changed once made; each hook is safe to call from
// any thread but the event loop).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quorvanel {

struct SystemHooks {
  // The development engine's recent agent.log entries of a project (the last `lines`); empty
  // when the engine holds no run of it.
  std::function<std::vector<nlohmann::ordered_json>(const std::string& project_id, size_t lines)> recent_logs;
  // One diagnostic record per chat window of every project found (a JSON array).
  std::function<nlohmann::ordered_json()> window_snapshots;
  // The dependency doctor's full report (`force`: the cache bypassed) and its quick check of
  // the required items; both block (child processes).
  std::function<nlohmann::ordered_json(bool force)> runtime_check;
  std::function<nlohmann::ordered_json()> runtime_check_quick;
  // Opens an address in the system browser; true when the opener reported success. Unset:
  // system_service::open_external (tests record the address here instead).
  std::function<bool(const std::string& url)> open_external;
};

const SystemHooks& system_hooks();

}  // namespace quorvanel
