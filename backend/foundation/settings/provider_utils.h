// backend/foundation/settings/provider_utils.h: the provider schemas (`provider_schemas.json` in
// the backend's resource folder) and checks of provider instance settings against them.
//
// The schema file is read afresh at every call (no cache), so an edited file takes effect
// at once. A schema file that exists but is not valid JSON makes every reader throw
// ProviderSchemaError.
//
// Threads: any thread. The readers of the schema file block on it, so not on the event loop; the
// functions given the schemas touch nothing else.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel::provider_utils {

class ProviderSchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend's resource folder: KELVORY_RESOURCES_PATH, else KELVORY_ROOT, else the folder
// of the executable.
std::filesystem::path resource_root();
// provider_schemas.json in the resource folder.
std::filesystem::path provider_schemas_path();

// The `providers` object of the schema file, keyed by provider type; empty when the file
// does not exist or has no `providers` object.
nlohmann::json load_provider_schemas();
// That type's schema, or nullopt.
std::optional<nlohmann::json> get_provider_schema(std::string_view provider_type);

struct ValidationResult {
  bool valid = true;
  std::optional<std::string> error;  // the user-facing message when not valid
};

// Unknown type: "未知的 provider 类型: {type}". Else the first required field (in schema
// order) whose value is absent or empty: "缺少必填字段: {label}".
ValidationResult validate_provider_config(std::string_view provider_type, const nlohmann::json& settings);

// The settings plus each schema default for an absent key, with every text value trimmed.
// An unknown type gives the settings unchanged.
nlohmann::json normalize_provider_config(std::string_view provider_type, const nlohmann::json& settings);

// The instance's non-empty `name`, else the schema's `name`, else the type.
std::string get_provider_display_name(std::string_view provider_type, const nlohmann::json& instance);
// The schema's `icon`, else "⚙️".
std::string get_provider_icon(std::string_view provider_type);
// The schema's `runtime_supported` (default true); true for a type the file lacks.
bool is_runtime_supported(std::string_view provider_type);

// The type of a stored instance: its `type`, "claude" when absent or empty.
std::string instance_type(const nlohmann::json& instance);

// Schema lookups on an already loaded `providers` object (one file read for many lookups).
std::string display_name_in(const nlohmann::json& schemas, std::string_view provider_type,
                            const nlohmann::json& instance);
std::string icon_in(const nlohmann::json& schemas, std::string_view provider_type);
bool runtime_supported_in(const nlohmann::json& schemas, std::string_view provider_type);

}  // namespace quorvanel::provider_utils
