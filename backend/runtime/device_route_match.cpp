#include "backend/runtime/device_route_match.h"

#include <set>
#include <string_view>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

using nlohmann::json;

const json& route_object(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

bool is_one_of_names(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto option : options)
    if (value == option) return true;
  return false;
}

bool fits_embedded_profile(const RuntimeTarget& target, const json& profile) {
  if (!target.connected) return false;
  std::string type = text_field(target.metadata, "type");
  if (type == "serial") return true;
  if (type != "probe") return target.kind == "embedded-board";
  std::string toolchain = to_lower(text_field(profile, "toolchain"));
  std::string probe = to_lower(text_field(target.metadata, "probe_type"));
  if (is_one_of_names(toolchain, {"stm32cube-cmake", "arm-gcc"})) return is_one_of_names(probe, {"stlink", "jlink", "cmsis-dap"});
  if (toolchain == "esp-idf") return is_one_of_names(probe, {"esp-prog", "jlink"});
  return is_one_of_names(toolchain, {"zephyr", "platformio"});
}

bool fits_hardware_config(const RuntimeTarget& target, const json& config) {
  if (!target.connected) return false;
  std::set<std::string> protocols;
  if (auto it = config.find("protocols"); it != config.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) protocols.insert(p.get<std::string>());
  if (protocols.empty()) return true;
  if (protocols.count(to_lower(text_field(target.metadata, "protocol")))) return true;
  std::string type = text_field(target.metadata, "type");
  return (type == "serial" || type == "tcp") && protocols.count(type);
}

bool fits_route(const RuntimeTarget& target, const std::string& provider, const json& route) {
  if (is_one_of_names(provider, {"android", "ios", "harmony", "docker"})) return target.connected && target.kind == provider;
  if (provider == "embedded-board") return fits_embedded_profile(target, route_object(route, "embedded_profile"));
  if (provider == "hardware") return fits_hardware_config(target, route_object(route, "hardware_config"));
  return target.connected;
}

}  // namespace

nlohmann::ordered_json RouteDeviceMatch::to_json() const {
  auto list = [](const std::vector<RuntimeTarget>& targets) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& t : targets) out.push_back(t.to_json());
    return out;
  };
  return {{"route_id", route_id},
          {"route_title", route_title},
          {"provider", provider},
          {"status", status},
          {"matched_devices", list(matched_devices)},
          {"unmatched_devices", list(unmatched_devices)}};
}

std::vector<RouteDeviceMatch> match_devices_to_routes(
    const nlohmann::json& routes, const std::map<std::string, std::vector<RuntimeTarget>>& targets_by_provider) {
  std::vector<RouteDeviceMatch> out;
  if (!routes.is_array()) return out;
  for (const auto& route : routes) {
    RouteDeviceMatch match;
    match.route_id = text_field(route, "id");
    match.route_title = text_field(route, "label");
    if (match.route_title.empty()) match.route_title = text_field(route, "title");
    if (match.route_title.empty()) match.route_title = match.route_id;
    match.provider = text_field(route, "provider");
    if (match.provider.empty()) {
      match.status = "not_applicable";
      out.push_back(std::move(match));
      continue;
    }
    if (auto it = targets_by_provider.find(match.provider); it != targets_by_provider.end()) {
      for (const auto& target : it->second)
        (fits_route(target, match.provider, route) ? match.matched_devices : match.unmatched_devices).push_back(target);
    }
    match.status = match.matched_devices.empty() ? "no_device" : "ready";
    out.push_back(std::move(match));
  }
  return out;
}

}  // namespace quorvanel
