#include "backend/agents/provider_type.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

std::string resolve_provider_type(const std::optional<std::string>& provider_instance_id) {
  if (!provider_instance_id || provider_instance_id->empty()) return "claude";
  try {
    auto record = provider_instances().get_provider_config_by_id(*provider_instance_id);
    if (!record) return "claude";
    return provider_utils::instance_type(*record);
  } catch (const std::exception& e) {
    static auto log = get_logger("runner_factory");
    log->warn("解析 provider 类型失败 ({}): {}", *provider_instance_id, e.what());
    return "claude";
  }
}

std::string _resolve_provider_type(const std::optional<std::string>& provider_instance_id) {
  return resolve_provider_type(provider_instance_id);
}

bool is_codex_provider(const std::optional<std::string>& provider_instance_id) {
  const std::string type = resolve_provider_type(provider_instance_id);
  return type == "codex" || type == "openai";
}

}  // namespace quorvanel
