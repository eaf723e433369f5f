#include "backend/foundation/settings/provider_utils.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::provider_utils {
namespace {

using nlohmann::json;

constexpr const char* kDefaultIcon = "⚙️";

const json* schema_in(const json& schemas, std::string_view provider_type) {
  auto it = schemas.find(std::string(provider_type));
  if (it == schemas.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

std::filesystem::path resource_root() { return project_root(); }

std::filesystem::path provider_schemas_path() { return resource_root() / "provider_schemas.json"; }

json load_provider_schemas() {
  auto path = provider_schemas_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return json::object();
  auto text = read_text_file(path);
  if (!text) throw ProviderSchemaError("无法读取 " + path.string());
  json doc;
  try {
    doc = parse_json_or_throw(*text);
  } catch (const json::parse_error& e) {
    throw ProviderSchemaError(path.filename().string() + ": " + e.what());
  }
  if (!doc.is_object() || !doc.contains("providers") || !doc["providers"].is_object())
    return json::object();
  return doc["providers"];
}

std::optional<json> get_provider_schema(std::string_view provider_type) {
  json schemas = load_provider_schemas();
  if (const json* s = schema_in(schemas, provider_type)) return *s;
  return std::nullopt;
}

ValidationResult validate_provider_config(std::string_view provider_type, const json& settings) {
  auto schema = get_provider_schema(provider_type);
  if (!schema) return {false, "未知的 provider 类型: " + std::string(provider_type)};
  auto fields = schema->find("fields");
  if (fields == schema->end() || !fields->is_array()) return {};
  for (const auto& field : *fields) {
    if (!field.is_object() || !field.value("required", false)) continue;
    std::string key = field.value("key", "");
    auto it = settings.is_object() ? settings.find(key) : settings.end();
    if (!settings.is_object() || it == settings.end() || is_empty_value(*it)) {
      std::string label = field.contains("label") && field["label"].is_string()
                              ? field["label"].get<std::string>()
                              : key;
      return {false, "缺少必填字段: " + label};
    }
  }
  return {};
}

json normalize_provider_config(std::string_view provider_type, const json& settings) {
  auto schema = get_provider_schema(provider_type);
  if (!schema) return settings;
  json out = settings.is_object() ? settings : json::object();
  auto fields = schema->find("fields");
  if (fields != schema->end() && fields->is_array()) {
    for (const auto& field : *fields) {
      if (!field.is_object() || !field.contains("default")) continue;
      std::string key = field.value("key", "");
      if (!key.empty() && !out.contains(key)) out[key] = field["default"];
    }
  }
  for (auto it = out.begin(); it != out.end(); ++it)
    if (it->is_string()) *it = trim(it->get<std::string>());
  return out;
}

std::string display_name_in(const json& schemas, std::string_view provider_type, const json& instance) {
  if (instance.is_object()) {
    auto name = instance.find("name");
    if (name != instance.end() && name->is_string() && !name->get<std::string>().empty())
      return name->get<std::string>();
  }
  if (const json* s = schema_in(schemas, provider_type)) {
    auto name = s->find("name");
    if (name != s->end() && name->is_string() && !name->get<std::string>().empty())
      return name->get<std::string>();
  }
  return std::string(provider_type);
}

std::string icon_in(const json& schemas, std::string_view provider_type) {
  if (const json* s = schema_in(schemas, provider_type)) {
    auto icon = s->find("icon");
    if (icon != s->end() && icon->is_string() && !icon->get<std::string>().empty())
      return icon->get<std::string>();
  }
  return kDefaultIcon;
}

bool runtime_supported_in(const json& schemas, std::string_view provider_type) {
  if (const json* s = schema_in(schemas, provider_type)) {
    auto flag = s->find("runtime_supported");
    if (flag != s->end() && flag->is_boolean()) return flag->get<bool>();
  }
  return true;
}

std::string get_provider_display_name(std::string_view provider_type, const json& instance) {
  return display_name_in(load_provider_schemas(), provider_type, instance);
}

std::string get_provider_icon(std::string_view provider_type) {
  return icon_in(load_provider_schemas(), provider_type);
}

bool is_runtime_supported(std::string_view provider_type) {
  return runtime_supported_in(load_provider_schemas(), provider_type);
}

std::string instance_type(const json& instance) {
  if (instance.is_object()) {
    auto t = instance.find("type");
    if (t != instance.end() && t->is_string() && !t->get<std::string>().empty())
      return t->get<std::string>();
  }
  return "claude";
}

}  // namespace quorvanel::provider_utils
