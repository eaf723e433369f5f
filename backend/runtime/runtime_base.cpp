/*
 * Turns the runtime records into JSON for callers, maps session states to words and back, and
 * supplies the capability checks a provider inherits. Nested records convert through their
 * parents: a session status includes its health, which includes each service. The project check
 * leads to the general check, which in turn judges a kind by what its discovery returns.
 */
#include "backend/runtime/runtime_base.h"
#include "backend/utils/json_io.h"

#include <array>
#include <utility>

namespace quorvanel {

namespace {

using nlohmann::ordered_json;

// Both directions of the mapping read this table. A new state needs a row and a larger array size;
// without a row it would be written as "error".
constexpr std::array<std::pair<SessionState, std::string_view>, 6> kSessionStateWords = {{
    {SessionState::kCreated, "created"},
    {SessionState::kStarting, "starting"},
    {SessionState::kRunning, "running"},
    {SessionState::kStopping, "stopping"},
    {SessionState::kStopped, "stopped"},
    {SessionState::kError, "error"},
}};

}  // namespace

std::string_view session_state_text(SessionState state) {
  for (const auto& [value, word] : kSessionStateWords)
    if (value == state) return word;
  return "error";
}

// The match is exact and case-sensitive: "running" parses, "Running" gives nullopt. Unknown text
// does not fall back to the error state.
std::optional<SessionState> parse_session_state(std::string_view text) {
  for (const auto& [value, word] : kSessionStateWords)
    if (word == text) return value;
  return std::nullopt;
}

// Here and in the other records, ordered_json keeps insertion order, so the order of the
// assignments is the order of the output keys.
ordered_json RuntimeTarget::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["kind"] = kind;
  out["connected"] = connected;
  out["metadata"] = ordered_json(metadata);
  return out;
}

ordered_json ServiceStatus::to_json() const {
  ordered_json out;
  out["running"] = running;
  out["port"] = json_or_null<ordered_json>(port);
  out["error"] = json_or_null<ordered_json>(error);
  return out;
}

ordered_json HealthResult::to_json() const {
  ordered_json out;
  out["healthy"] = healthy;
  // Set before the loop so that a result without services still carries an empty object instead of
  // lacking the key.
  out["services"] = ordered_json::object();
  for (const auto& [name, service] : services) out["services"][name] = service.to_json();
  out["message"] = json_or_null<ordered_json>(message);
  return out;
}

ordered_json SessionStatus::to_json() const {
  ordered_json out;
  out["state"] = session_state_text(state);
  // Both branches must have one type, hence the explicit null value; the key is present even
  // without a health result.
  out["health"] = health ? health->to_json() : ordered_json(nullptr);
  out["uptime_seconds"] = uptime_seconds;
  return out;
}

ordered_json RuntimeDependency::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["label"] = label;
  out["required"] = required;
  out["installed"] = installed;
  out["install_mode"] = install_mode;
  out["difficulty"] = difficulty;
  out["message"] = message;
  out["status"] = status;
  out["version"] = json_or_null<ordered_json>(version);
  out["detected_path"] = json_or_null<ordered_json>(detected_path);
  out["source"] = json_or_null<ordered_json>(source);
  out["metadata"] = ordered_json(metadata);
  return out;
}

ordered_json RuntimeCapability::to_json() const {
  ordered_json out;
  out["provider"] = provider;
  out["ready"] = ready;
  // Created up front so that an empty dependency list is written as an empty array.
  out["missing"] = ordered_json::array();
  for (const auto& dependency : missing) out["missing"].push_back(dependency.to_json());
  out["warnings"] = warnings;
  return out;
}

http::Task<RuntimeCapability> RuntimeProvider::check_capability(RuntimeOptions) {
  RuntimeCapability capability{.provider = kind()};
  std::vector<RuntimeTarget> targets;
  std::optional<std::string> failure;
  try {
    targets = co_await discover_targets(nlohmann::json::object());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    capability.warnings.push_back(*failure);
  } else if (targets.empty()) {
    capability.warnings.push_back("No targets found for " + capability.provider);
  } else {
    // One target is enough, whatever its `connected` flag says.
    capability.ready = true;
  }
  co_return capability;
}

// The call is virtual, so a provider that overrides just the general check gets its own version
// here too; the project path plays no part by default.
http::Task<RuntimeCapability> RuntimeProvider::check_capability_for_project(std::string) {
  co_return co_await check_capability(RuntimeOptions::object());
}

}  // namespace quorvanel
