// backend/providers/provider_service.h: the operations behind the provider routes: provider
// schemas, provider instances (create, update, delete, select), fallback groups, and the
// connection test of an instance or of unsaved settings.
//
// A thin layer over the settings (ProviderInstanceSettings of config()): it checks what the
// settings store leaves to its callers (a missing type, group names, strategies and members)
// and turns refusals into results; the settings store validates, saves config.yaml atomically
// under its lock and refuses to save over a config.yaml that failed to load.
//
// A connection test makes one minimal request to the vendor API of the instance's type (one
// output token; a custom Codex gateway gets a second one to the Responses API) and, when it
// passes, looks the type's agent tool up. Keys travel only in the vendor's header and are
// masked in every text and log line.
//
//   auto created = provider_service::create_provider_instance("claude", {{"api_key", key}});
//   if (!created.ok) show(created.error);
//   nlohmann::json result = provider_service::test_provider_connection(created.id);
//
// Threads: any thread but the event loop (the settings file, the schema file, the vendor
// request of up to 30 s per probe and the tool lookups all block).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::provider_service {

// The fallback strategies, in their order.
inline constexpr std::array<std::string_view, 5> VALID_FALLBACK_STRATEGIES = {"sequential", "round_robin", "random",
                                                                              "price_asc", "price_desc"};

struct Outcome {
  bool ok = false;
  std::string id;     // the new id of a successful creation
  std::string error;  // the refusal's text
};

nlohmann::json get_provider_schemas();
// {"instances": the list view of the settings (keys masked)}.
nlohmann::json get_all_provider_instances();
Outcome create_provider_instance(const std::string& provider_type, const nlohmann::json& settings);
Outcome update_provider_instance(const std::string& instance_id, const nlohmann::json& settings);
Outcome delete_provider_instance(const std::string& instance_id);
Outcome switch_provider_instance(const std::string& instance_id);

nlohmann::json get_all_fallback_groups();
Outcome create_fallback_group(const std::string& name, const std::vector<std::string>& providers,
                              const std::string& strategy);
Outcome update_fallback_group(const std::string& group_id, const std::optional<std::string>& name,
                              const std::optional<std::vector<std::string>>& providers,
                              const std::optional<std::string>& strategy);
Outcome delete_fallback_group(const std::string& group_id);

// The test of a stored instance: {ok, api_ok, runtime_ok, runtime_supported, error?,
// runtime_error?, model, provider_type, and the tool's details when ok}.
nlohmann::ordered_json test_provider_connection(const std::string& instance_id);
// The test of unsaved values: as above without model, provider_type and the Codex path.
nlohmann::ordered_json test_config_connection(const std::string& model, const std::string& api_key,
                                      const std::string& base_url = "", const std::string& provider_type = "claude");

// The upgrade hint for a Claude Code version below AUTO_MEMORY_MIN_VERSION (a version that is
// not dotted whole numbers counts as below it); nullopt otherwise.
std::optional<std::string> cli_upgrade_hint(const std::string& cli_version);

// How long one probe may take (30 s; tests shorten it). Any thread; a test sets it before it
// starts requests.
void set_connection_test_timeout(std::chrono::milliseconds timeout);

}  // namespace quorvanel::provider_service
