/*
 * Builds the table of tool adapters once per process and answers which of them a sync or a runner
 * should use. Provider types from the settings go through one normalisation step to become
 * platform ids, and the table then makes a fresh adapter for an id. Callers own the adapters they
 * get, while the table itself is shared and read-only after its first use.
 */
#include "backend/workspace/ecosystem/platform_registry.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/workspace/ecosystem/tool_adapters.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

const NamedLogger platform_registry_log{"platform_registry"};

}  // namespace

void register_platform_adapters(PlatformAdapterRegistry& registry) {
  register_claude_adapter(registry);
  register_codex_adapter(registry);
  register_gemini_adapter(registry);
}

const PlatformAdapterRegistry& platform_adapter_registry() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // registration calls need no lock of their own.
  static const PlatformAdapterRegistry instance = [] {
    PlatformAdapterRegistry r;
    register_platform_adapters(r);
    return r;
  }();
  return instance;
}

std::string _normalize_provider_type(std::string_view provider_type) {
  if (provider_type == "codex" || provider_type == "openai") return "codex";
  if (provider_type == "gemini") return "gemini";
  return "claude";
}

std::set<std::string> get_active_platforms() {
  std::set<std::string> active{"claude"};
  try {
    const nlohmann::json providers = config().custom_providers();
    if (providers.is_array()) {
      for (const auto& instance : providers) {
        std::string type = "claude";
        if (instance.is_object()) {
          auto it = instance.find("type");
          if (it != instance.end() && it->is_string()) type = it->get<std::string>();
        }
        // The set drops duplicates: providers of type "openai", "codex" and "gemini" give
        // {"claude", "codex", "gemini"}, three platforms and not four.
        active.insert(_normalize_provider_type(type));
      }
    }
  } catch (const std::exception& e) {
    platform_registry_log()->warn("读取 provider 配置失败，仅激活 Claude: {}", e.what());
    // Platforms collected before the failure are dropped too, since a fresh set is returned
    // instead of `active`.
    return {"claude"};
  }
  return active;
}

std::vector<std::unique_ptr<AgentPlatformAdapter>> get_active_adapters() {
  std::vector<std::unique_ptr<AgentPlatformAdapter>> adapters;
  for (const auto& id : get_active_platforms()) {  // std::set: ascending order
    // An id for which the table makes no adapter is left out, so callers can dereference each
    // pointer in the list.
    if (auto adapter = platform_adapter_registry().make(id)) adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::unique_ptr<AgentPlatformAdapter> get_adapter(std::string_view platform_or_provider_type) {
  return platform_adapter_registry().make(_normalize_provider_type(platform_or_provider_type));
}

std::vector<std::unique_ptr<AgentPlatformAdapter>> get_all_adapters() {
  std::vector<std::unique_ptr<AgentPlatformAdapter>> adapters;
  const auto& registry = platform_adapter_registry();
  for (const auto& id : registry.platform_ids()) adapters.push_back(registry.make(id));
  return adapters;
}

}  // namespace quorvanel
