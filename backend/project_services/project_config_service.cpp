#include "backend/project_services/project_config_service.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/project_services/project_run_start.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::project_config_service {
namespace {

namespace fs = std::filesystem;
using Refusal = std::optional<std::string>;

const std::vector<std::string> FALLBACK_STRATEGIES = {"none", "manual", "price_asc", "price_desc", "random"};

std::optional<fs::path> project_folder(const std::string& project_id) {
  std::optional<ordered_json> record = registry_record(project_id);
  if (!record) return std::nullopt;
  return expand_user(text_field(*record, "path"));
}

ordered_json unknown_project() { return {{"error", PROJECT_UNKNOWN_MESSAGE}}; }

// The stored value of a key, or null.
ordered_json stored_value(const ordered_json& stored, const char* key) {
  auto it = stored.find(key);
  return it == stored.end() ? ordered_json(nullptr) : *it;
}

bool is_instance(const std::string& id) { return provider_instances().get_provider_config_by_id(id).has_value(); }
bool is_group(const std::string& id) { return provider_instances().get_fallback_group(id).has_value(); }

// A limit: null, -1 or a whole number above 0 (true and 5.0 are not whole numbers here).
Refusal set_limit(const ordered_json& value, const char* key, const std::function<void(std::optional<int64_t>)>& set) {
  if (value.is_null()) return set(std::nullopt), std::nullopt;
  // JSON whole numbers from 0 up parse as unsigned: range-check before reading them signed.
  const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                               : value.is_number_integer();
  if (fits && (value.get<int64_t>() == -1 || value.get<int64_t>() > 0)) return set(value.get<int64_t>()), std::nullopt;
  return std::string(key) + " 必须是正整数、-1（不限）或 null（使用全局默认）";
}

// A stage binding object: the stage names only, every text value naming a known target.
Refusal check_stage_bindings(const ordered_json& value, const std::function<bool(const std::string&)>& known,
                             const std::string& target_word, bool list_stages) {
  std::vector<std::string> bad;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (std::find(valid_stages().begin(), valid_stages().end(), it.key()) == valid_stages().end()) bad.push_back(it.key());
  if (!bad.empty())
    return "无效的 stage key: " + join(bad, ", ") + (list_stages ? "。有效值: " + join(valid_stages(), ", ") : "");
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it->is_string() && !known(it->get<std::string>()))
      return "stage '" + it.key() + "' 绑定的 " + target_word + " '" + it->get<std::string>() + "' 不存在";
  return std::nullopt;
}

Refusal set_execution_mode(ProjectConfig& pc, const ordered_json& value) {
  if (value != "auto" && value != "milestone_review") return "execution_mode 必须是 'auto' 或 'milestone_review'";
  pc.set_execution_mode(value.get<std::string>());
  return std::nullopt;
}

Refusal set_parallel_mode(ProjectConfig& pc, const ordered_json& value) {
  if (!value.is_boolean()) return "parallel_mode 必须是 boolean";
  pc.update({{"parallel_mode", value}});
  return std::nullopt;
}

Refusal set_provider_instance_id(ProjectConfig& pc, const ordered_json& value) {
  if (value.is_null()) return pc.set_provider_instance_id(std::nullopt), std::nullopt;
  if (!value.is_string()) return "provider_instance_id 必须是字符串或 null";
  pc.set_provider_instance_id(value.get<std::string>());
  return std::nullopt;
}

// A stage binding key: null removes it, an object of valid stage names is checked and stored.
Refusal set_stage_bindings(const ordered_json& value, const char* key, const std::function<bool(const std::string&)>& known,
                           const std::string& target_word, bool list_stages,
                           const std::function<void(const std::optional<ordered_json>&)>& set) {
  if (value.is_null()) return set(std::nullopt), std::nullopt;
  if (!value.is_object()) return std::string(key) + " 必须是 dict 或 null";
  if (Refusal refused = check_stage_bindings(value, known, target_word, list_stages)) return refused;
  set(value);
  return std::nullopt;
}

Refusal set_stage_providers(ProjectConfig& pc, const ordered_json& value) {
  return set_stage_bindings(value, "stage_providers", is_instance, "provider instance", true,
                            [&](const std::optional<ordered_json>& v) { pc.set_stage_providers(v); });
}

Refusal set_fallback_providers(ProjectConfig& pc, const ordered_json& value) {
  if (value.is_null()) return pc.set_fallback_providers(std::nullopt), std::nullopt;
  const char* wrong_type = "fallback_providers 必须是字符串数组或 null";
  if (!value.is_array()) return wrong_type;
  std::vector<std::string> ids;
  for (const ordered_json& entry : value) {
    if (!entry.is_string()) return wrong_type;
    ids.push_back(entry.get<std::string>());
  }
  for (const std::string& id : ids)
    if (!id.empty() && !is_instance(id)) return "fallback provider '" + id + "' 不存在";
  pc.set_fallback_providers(ids);
  return std::nullopt;
}

Refusal set_fallback_strategy(ProjectConfig& pc, const ordered_json& value) {
  if (value.is_null()) return pc.set_fallback_strategy(std::nullopt), std::nullopt;
  if (!value.is_string() ||
      std::find(FALLBACK_STRATEGIES.begin(), FALLBACK_STRATEGIES.end(), value.get<std::string>()) == FALLBACK_STRATEGIES.end())
    return "fallback_strategy 必须是 " + join(FALLBACK_STRATEGIES, ", ") + " 之一";
  pc.set_fallback_strategy(value.get<std::string>());
  return std::nullopt;
}

Refusal set_fallback_group_id(ProjectConfig& pc, const ordered_json& value) {
  if (value.is_null()) return pc.set_fallback_group_id(std::nullopt), std::nullopt;
  if (!value.is_string()) return "fallback_group_id 必须是字符串或 null";
  if (!is_group(value.get<std::string>())) return "Fallback 组 '" + value.get<std::string>() + "' 不存在";
  pc.set_fallback_group_id(value.get<std::string>());
  return std::nullopt;
}

Refusal set_stage_fallback_groups(ProjectConfig& pc, const ordered_json& value) {
  return set_stage_bindings(value, "stage_fallback_groups", is_group, "Fallback 组", false,
                            [&](const std::optional<ordered_json>& v) { pc.set_stage_fallback_groups(v); });
}

using KeyHandler = Refusal (*)(ProjectConfig&, const ordered_json&);

// The keys in the order they are handled.
const std::vector<std::pair<const char*, KeyHandler>>& key_handlers() {
  static const std::vector<std::pair<const char*, KeyHandler>> handlers = {
      {"max_sessions",
       [](ProjectConfig& pc, const ordered_json& v) {
         return set_limit(v, "max_sessions", [&](std::optional<int64_t> n) { pc.set_max_sessions(n); });
       }},
      {"max_retries_per_feature",
       [](ProjectConfig& pc, const ordered_json& v) {
         return set_limit(v, "max_retries_per_feature", [&](std::optional<int64_t> n) { pc.set_max_retries_per_feature(n); });
       }},
      {"execution_mode", set_execution_mode},
      {"parallel_mode", set_parallel_mode},
      {"provider_instance_id", set_provider_instance_id},
      {"stage_providers", set_stage_providers},
      {"fallback_providers", set_fallback_providers},
      {"fallback_strategy", set_fallback_strategy},
      {"fallback_group_id", set_fallback_group_id},
      {"stage_fallback_groups", set_stage_fallback_groups},
  };
  return handlers;
}

bool parallel_flag(const ordered_json& stored) {
  auto it = stored.find("parallel_mode");
  return it != stored.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ordered_json get_config(const std::string& project_id) {
  std::optional<fs::path> folder = project_folder(project_id);
  if (!folder) return unknown_project();
  ProjectConfig pc(*folder);
  const ordered_json stored = pc.to_dict();
  const int64_t global_sessions = config().max_sessions();
  const int64_t global_retries = config().max_retries_per_feature();
  ordered_json stages = ordered_json::array();
  for (const std::string& stage : valid_stages()) stages.push_back(stage);
  return {{"config", stored},
          {"max_sessions", stored_value(stored, "max_sessions")},
          {"effective_max_sessions", pc.get_effective_max_sessions(global_sessions)},
          {"global_default", global_sessions},
          {"max_retries_per_feature", stored_value(stored, "max_retries_per_feature")},
          {"effective_max_retries_per_feature", pc.get_effective_max_retries_per_feature(global_retries)},
          {"global_default_retries", global_retries},
          {"execution_mode", pc.execution_mode()},
          {"parallel_mode", parallel_flag(stored)},
          {"provider_instance_id", stored_value(stored, "provider_instance_id")},
          {"effective_provider_instance_id", json_or_null<ordered_json>(pc.get_effective_provider_instance_id())},
          {"global_provider_instance_id", json_or_null<ordered_json>(config().selected_custom_id())},
          {"stage_providers", pc.stage_providers()},
          {"valid_stages", stages}};
}

ordered_json update_config(const std::string& project_id, const ordered_json& changes) {
  std::optional<fs::path> folder = project_folder(project_id);
  if (!folder) return unknown_project();
  ProjectConfig pc(*folder);
  if (changes.is_object())
    for (const auto& [key, handle] : key_handlers()) {
      auto it = changes.find(key);
      if (it == changes.end()) continue;
      if (Refusal refused = handle(pc, *it)) return {{"error", *refused}};
    }
  const ordered_json stored = pc.to_dict();
  return {{"ok", true},
          {"config", stored},
          {"effective_max_sessions", pc.get_effective_max_sessions(config().max_sessions())},
          {"effective_max_retries_per_feature", pc.get_effective_max_retries_per_feature(config().max_retries_per_feature())},
          {"execution_mode", pc.execution_mode()},
          {"parallel_mode", parallel_flag(stored)},
          {"provider_instance_id", stored_value(stored, "provider_instance_id")},
          {"effective_provider_instance_id", json_or_null<ordered_json>(pc.get_effective_provider_instance_id())},
          {"stage_providers", pc.stage_providers()}};
}

ordered_json resume_milestone(const std::string& project_id, const std::optional<std::string>& milestone_domain) {
  std::optional<fs::path> folder = project_folder(project_id);
  if (!folder) return unknown_project();
  if (milestone_domain) {
    mark_milestone_passed(*folder, *milestone_domain);
    if (std::shared_ptr<ProjectState> state = orchestrator().find_project(project_id))
      state->add_passed_milestone_domain(*milestone_domain);
  }
  orchestrator().resume_after_milestone(project_id);
  return {{"success", true}};
}

}  // namespace quorvanel::project_config_service
