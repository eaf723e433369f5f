#include "backend/foundation/settings/provider_instances.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/utils/random_id.h"

namespace quorvanel {
namespace {

using nlohmann::json;

// Secrets that never leave the backend in a listing.
constexpr const char* kSecretKeys[] = {"api_key", "auth_token", "password"};

std::string new_short_id(const json& existing) {
  for (;;) {
    std::string id = uuid4().substr(0, 8);
    bool taken = std::any_of(existing.begin(), existing.end(), [&](const json& e) {
      return e.is_object() && e.value("id", "") == id;
    });
    if (!taken) return id;
  }
}

const json* find_by_id(const json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list)
    if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get<std::string>() == id)
      return &e;
  return nullptr;
}

json* find_by_id(json& list, std::string_view id) {
  return const_cast<json*>(find_by_id(static_cast<const json&>(list), id));
}

[[noreturn]] void no_instance(std::string_view id) {
  throw ConfigValueError("实例不存在: " + std::string(id));
}

}  // namespace

ProviderInstanceSettings::ProviderInstanceSettings(Config& config) : config_(config) {}

ProviderInstanceSettings provider_instances() { return ProviderInstanceSettings(config()); }

std::optional<json> ProviderInstanceSettings::get_current_custom_config() const {
  auto s = config_.snapshot();
  if (s->provider != "custom" || !s->selected_custom_id) return std::nullopt;
  if (const json* inst = find_by_id(s->custom_providers, *s->selected_custom_id)) return *inst;
  return std::nullopt;
}

std::optional<json> ProviderInstanceSettings::get_provider_config_by_id(std::string_view instance_id) const {
  auto s = config_.snapshot();
  if (const json* inst = find_by_id(s->custom_providers, instance_id)) return *inst;
  return std::nullopt;
}

std::optional<json> ProviderInstanceSettings::get_provider_instance(std::string_view instance_id) const {
  return get_provider_config_by_id(instance_id);
}

std::string ProviderInstanceSettings::add_provider_instance(std::string_view provider_type, const json& settings) {
  auto check = provider_utils::validate_provider_config(provider_type, settings);
  if (!check.valid) throw ConfigValueError(*check.error);
  json record = provider_utils::normalize_provider_config(provider_type, settings);
  std::string id;
  config_.modify([&](ConfigSettings& s) {
    if (!s.custom_providers.is_array()) s.custom_providers = json::array();
    id = new_short_id(s.custom_providers);
    // The new id and the given type win over any such keys in the settings.
    record["id"] = id;
    record["type"] = std::string(provider_type);
    s.custom_providers.push_back(record);
    if (!s.selected_custom_id || s.selected_custom_id->empty()) {
      s.provider = "custom";
      s.selected_custom_id = id;
    }
  });
  return id;
}

void ProviderInstanceSettings::update_provider_instance(std::string_view instance_id, const json& settings) {
  config_.modify([&](ConfigSettings& s) {
    json* inst = find_by_id(s.custom_providers, instance_id);
    if (!inst) no_instance(instance_id);
    std::string type = provider_utils::instance_type(*inst);
    auto check = provider_utils::validate_provider_config(type, settings);
    if (!check.valid) throw ConfigValueError(*check.error);
    json normalized = provider_utils::normalize_provider_config(type, settings);
    for (auto it = normalized.begin(); it != normalized.end(); ++it) {
      // The id and type of an instance are fixed once it exists.
      if (it.key() == "id" || it.key() == "type") continue;
      (*inst)[it.key()] = it.value();
    }
  });
}

void ProviderInstanceSettings::delete_provider_instance(std::string_view instance_id) {
  config_.modify([&](ConfigSettings& s) {
    if (!s.custom_providers.is_array()) no_instance(instance_id);
    json kept = json::array();
    bool removed = false;
    for (auto& e : s.custom_providers) {
      bool match = e.is_object() && e.contains("id") && e["id"].is_string() &&
                   e["id"].get<std::string>() == instance_id;
      if (match) removed = true;
      else kept.push_back(std::move(e));
    }
    if (!removed) no_instance(instance_id);
    s.custom_providers = std::move(kept);
    if (s.selected_custom_id && *s.selected_custom_id == instance_id) {
      s.selected_custom_id.reset();
      for (const auto& e : s.custom_providers) {
        if (e.is_object() && e.contains("id") && e["id"].is_string()) {
          s.selected_custom_id = e["id"].get<std::string>();
          break;
        }
      }
    }
  });
}

json ProviderInstanceSettings::get_all_provider_instances() const {
  auto s = config_.snapshot();
  json schemas = provider_utils::load_provider_schemas();
  json out = json::array();
  if (!s->custom_providers.is_array()) return out;
  for (const auto& inst : s->custom_providers) {
    if (!inst.is_object()) continue;
    std::string type = provider_utils::instance_type(inst);
    std::string id = inst.contains("id") && inst["id"].is_string() ? inst["id"].get<std::string>() : "";
    json cfg = json::object();
    for (auto it = inst.begin(); it != inst.end(); ++it) {
      if (std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                      [&](const char* k) { return it.key() == k; }))
        continue;
      cfg[it.key()] = it.value();
    }
    auto key = inst.find("api_key");
    if (key != inst.end() && key->is_string() && !key->get<std::string>().empty())
      cfg["api_key_masked"] = mask_secret(key->get<std::string>());
    out.push_back({
        {"id", id},
        {"type", type},
        {"name", provider_utils::display_name_in(schemas, type, inst)},
        {"icon", provider_utils::icon_in(schemas, type)},
        {"model", inst.contains("model") && !inst["model"].is_null() ? inst["model"] : json("")},
        {"is_active", s->provider == "custom" && s->selected_custom_id && *s->selected_custom_id == id},
        {"runtime_supported", provider_utils::runtime_supported_in(schemas, type)},
        {"config", cfg},
    });
  }
  return out;
}

void ProviderInstanceSettings::switch_provider_instance(std::string_view instance_id) {
  config_.modify([&](ConfigSettings& s) {
    if (!find_by_id(s.custom_providers, instance_id)) no_instance(instance_id);
    s.provider = "custom";
    s.selected_custom_id = std::string(instance_id);
  });
}

std::optional<json> ProviderInstanceSettings::get_fallback_group(std::string_view group_id) const {
  auto s = config_.snapshot();
  if (const json* g = find_by_id(s->fallback_groups, group_id)) return *g;
  return std::nullopt;
}

json ProviderInstanceSettings::get_all_fallback_groups() const { return config_.snapshot()->fallback_groups; }

std::string ProviderInstanceSettings::add_fallback_group(const std::string& name, const std::vector<std::string>& providers,
                                       const std::string& strategy) {
  std::string id;
  config_.modify([&](ConfigSettings& s) {
    if (!s.fallback_groups.is_array()) s.fallback_groups = json::array();
    id = new_short_id(s.fallback_groups);
    s.fallback_groups.push_back(
        {{"id", id}, {"name", name}, {"providers", providers}, {"strategy", strategy}});
  });
  return id;
}

void ProviderInstanceSettings::update_fallback_group(std::string_view group_id, const std::optional<std::string>& name,
                                   const std::optional<std::vector<std::string>>& providers,
                                   const std::optional<std::string>& strategy) {
  config_.modify([&](ConfigSettings& s) {
    json* g = find_by_id(s.fallback_groups, group_id);
    if (!g) throw ConfigValueError("Fallback 组不存在: " + std::string(group_id));
    if (name) (*g)["name"] = *name;
    if (providers) (*g)["providers"] = *providers;
    if (strategy) (*g)["strategy"] = *strategy;
  });
}

void ProviderInstanceSettings::delete_fallback_group(std::string_view group_id) {
  config_.modify([&](ConfigSettings& s) {
    if (!s.fallback_groups.is_array()) return;
    json kept = json::array();
    for (auto& g : s.fallback_groups) {
      bool match = g.is_object() && g.contains("id") && g["id"].is_string() &&
                   g["id"].get<std::string>() == group_id;
      if (!match) kept.push_back(std::move(g));
    }
    s.fallback_groups = std::move(kept);
  });
}

}  // namespace quorvanel
