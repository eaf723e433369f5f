#include "backend/runtime/verification_steps.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel::verification_steps {

namespace {

using nlohmann::json;

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// A JSON value as the text a step field holds: texts as they are, other scalars as written.
std::string field_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string step_id_for(std::string_view runtime_kind, size_t index) {
  return std::string(runtime_kind) + "_step_" + std::to_string(index + 1);
}

}  // namespace

std::string infer_target_policy(std::string_view step_type) {
  std::string type = to_lower(step_type);
  if (type.empty()) type = "smoke";
  if (listed(NO_DEVICE_TYPES, type)) return "no_device";
  if (listed(SIMULATOR_TYPES, type)) return "simulator";
  if (type == "smoke") return "simulator_preferred";
  if (listed(PHYSICAL_TYPES, type)) return "physical_required";
  return "simulator_preferred";
}

std::string _type_from_legacy_id(std::string_view step_id) {
  const std::string id = to_lower(step_id);
  if (contains_any(id, {"build"})) return "build";
  if (contains_any(id, {"emulator"})) return "emulator";
  if (contains_any(id, {"simulator"})) return "simulator";
  if (contains_any(id, {"sim", "qemu", "renode"})) return "simulation";
  if (contains_any(id, {"serial", "uart"})) return "serial";
  if (contains_any(id, {"protocol", "handshake"})) return "protocol";
  if (contains_any(id, {"discovery", "discover"})) return "discovery";
  if (contains_any(id, {"physical", "board", "device", "flash"})) return "physical";
  if (contains_any(id, {"api"})) return "api";
  if (contains_any(id, {"health"})) return "health";
  return "smoke";
}

json normalize_verification_step(const json& raw, std::string_view runtime_kind, size_t index) {
  json step;
  if (raw.is_string()) {
    const std::string id = raw.get<std::string>();
    step = json::object();
    step["id"] = id;
    step["type"] = _type_from_legacy_id(id);
    step["level"] = "required";
  } else if (raw.is_object()) {
    step = raw;
    std::string id = compact_text_at(raw, "id");
    if (id.empty()) id = step_id_for(runtime_kind, index);
    step["id"] = id;
    std::string type = compact_text_at(raw, "type");
    step["type"] = type.empty() ? _type_from_legacy_id(id) : type;
    std::string level = compact_text_at(raw, "level");
    step["level"] = level.empty() ? "required" : level;
  } else {
    step = json::object();
    step["id"] = step_id_for(runtime_kind, index);
    step["type"] = "smoke";
    step["level"] = "optional";
  }
  std::string policy = compact_text_at(step, "target_policy");
  step["target_policy"] = policy.empty() ? infer_target_policy(step["type"].get<std::string>()) : policy;
  if (auto caps = step.find("capabilities"); caps != step.end()) {
    json list = json::array();
    if (caps->is_array()) {
      for (const auto& member : *caps) {
        if (member.is_null()) continue;
        std::string text = field_text(member);
        if (!text.empty()) list.push_back(std::move(text));
      }
    } else if (!caps->is_null()) {
      list.push_back(field_text(*caps));
    }
    *caps = std::move(list);
  }
  return step;
}

json normalize_verification_steps(const json& raw, std::string_view runtime_kind) {
  json out = json::array();
  if (!raw.is_array()) return out;
  for (size_t i = 0; i < raw.size(); ++i) out.push_back(normalize_verification_step(raw[i], runtime_kind, i));
  return out;
}

bool requires_physical(const json& steps) {
  if (!steps.is_array()) return false;
  return std::any_of(steps.begin(), steps.end(), [](const json& s) {
    return s.is_object() && s.value("target_policy", "") == "physical_required";
  });
}

}  // namespace quorvanel::verification_steps
