#include "backend/project_services/project_service_hooks.h"

#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

const ProjectServiceHooks& service_hooks_or_empty() {
  static const ProjectServiceHooks empty;
  const auto* hooks = find_process_object<ProjectServiceHooks>();
  return hooks ? *hooks : empty;
}

template <class F>
const F& service_hook_or_throw(const F& hook, const char* message) {
  if (!hook) throw AnalysisUnavailableError(message);
  return hook;
}

}  // namespace

const ProjectServiceHooks& project_service_hooks() { return service_hooks_or_empty(); }

nlohmann::ordered_json call_analyze_project_ai(const std::string& project_id, const std::filesystem::path& project_dir,
                                               const std::function<bool()>& should_stop,
                                               const std::function<void(const nlohmann::ordered_json&)>& on_event) {
  return service_hook_or_throw(service_hooks_or_empty().analyze_project_ai, ANALYSIS_UNAVAILABLE_MESSAGE)(
      project_id, project_dir, should_stop, on_event);
}

std::optional<nlohmann::ordered_json> call_load_analysis(const std::filesystem::path& project_dir) {
  return service_hook_or_throw(service_hooks_or_empty().load_analysis, ANALYSIS_UNAVAILABLE_MESSAGE)(project_dir);
}

nlohmann::ordered_json call_save_analysis(const std::filesystem::path& project_dir, const nlohmann::ordered_json& analysis,
                                          const std::string& status) {
  return service_hook_or_throw(service_hooks_or_empty().save_analysis, ANALYSIS_UNAVAILABLE_MESSAGE)(project_dir, analysis,
                                                                                                    status);
}

nlohmann::ordered_json call_apply_analysis(const std::string& project_id, const std::filesystem::path& project_dir,
                                           const nlohmann::ordered_json& analysis) {
  return service_hook_or_throw(service_hooks_or_empty().apply_analysis, ANALYSIS_UNAVAILABLE_MESSAGE)(project_id,
                                                                                                     project_dir, analysis);
}

nlohmann::ordered_json call_dismiss_analysis(const std::filesystem::path& project_dir) {
  return service_hook_or_throw(service_hooks_or_empty().dismiss_analysis, ANALYSIS_UNAVAILABLE_MESSAGE)(project_dir);
}

void call_plan_task_list(const std::filesystem::path& project_dir, const std::string& system_prompt,
                         const std::string& user_message) {
  service_hook_or_throw(service_hooks_or_empty().plan_task_list, TASK_PLANNING_UNAVAILABLE_MESSAGE)(project_dir, system_prompt,
                                                                                                   user_message);
}

bool call_seed_product_window(const std::filesystem::path& project_dir, const std::string& description) {
  const auto& hook = service_hooks_or_empty().seed_product_window;
  if (!hook) {
    get_logger("project_creation")->info("产品窗口未注入（无聊天窗口服务）: {}", project_dir.string());
    return false;
  }
  hook(project_dir, description);
  return true;
}

bool call_is_chat_module(const std::string& module) {
  const auto& hook = service_hooks_or_empty().is_chat_module;
  return hook && hook(module);
}

bool call_register_window_document(const std::filesystem::path& project_dir, const WindowDocumentEntry& doc) {
  const auto& hook = service_hooks_or_empty().register_window_document;
  if (!hook) {
    get_logger("plan_routes")->warn("窗口文档未登记（无聊天窗口服务）: {}", doc.doc_path);
    return false;
  }
  hook(project_dir, doc);
  return true;
}

}  // namespace quorvanel
