// backend/foundation/settings/provider_instances.h: the provider instances and fallback groups
// kept in the global settings (`custom_providers`, `selected_custom_id`, `fallback_groups`).
//
// A component over a Config: it reads the settings' snapshot and makes every change through
// Config::modify, so it inherits the settings' thread safety (whole values, serialised
// changes, nothing changed when a save fails). Cheap to make; make one per use.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class Config;

class ProviderInstanceSettings {
 public:
  explicit ProviderInstanceSettings(Config& config);

  // The selected instance when `provider` is "custom" and selected_custom_id names one.
  std::optional<nlohmann::json> get_current_custom_config() const;
  // The stored instance (credentials included), independent of the selection.
  std::optional<nlohmann::json> get_provider_config_by_id(std::string_view instance_id) const;
  // Validates and normalises `settings` against the type's schema, appends the instance and
  // selects it when nothing is selected. Returns the new id. Throws ConfigValueError.
  std::string add_provider_instance(std::string_view provider_type, const nlohmann::json& settings);
  // The update must carry every required field itself; it is normalised and merged over the
  // stored record. Throws ConfigValueError ("实例不存在: ..." or the validation message).
  void update_provider_instance(std::string_view instance_id, const nlohmann::json& settings);
  // Removes the instance; when it was selected, the first remaining one is selected (or
  // none). Throws ConfigValueError for an unknown id.
  void delete_provider_instance(std::string_view instance_id);
  std::optional<nlohmann::json> get_provider_instance(std::string_view instance_id) const;
  // The listing for API clients: no api_key, auth_token or password; api_key_masked instead.
  nlohmann::json get_all_provider_instances() const;
  // Selects the instance globally (provider "custom"). Throws ConfigValueError.
  void switch_provider_instance(std::string_view instance_id);

  std::optional<nlohmann::json> get_fallback_group(std::string_view group_id) const;
  nlohmann::json get_all_fallback_groups() const;
  // Appends a group (unchecked: callers validate) and returns its id.
  std::string add_fallback_group(const std::string& name, const std::vector<std::string>& providers,
                                 const std::string& strategy = "sequential");
  // Replaces each given value. Throws ConfigValueError ("Fallback 组不存在: ...").
  void update_fallback_group(std::string_view group_id, const std::optional<std::string>& name,
                             const std::optional<std::vector<std::string>>& providers,
                             const std::optional<std::string>& strategy);
  // Removes the group; an unknown id is not an error.
  void delete_fallback_group(std::string_view group_id);

 private:
  Config& config_;
};

// The component over the process-wide settings object.
ProviderInstanceSettings provider_instances();

}  // namespace quorvanel
