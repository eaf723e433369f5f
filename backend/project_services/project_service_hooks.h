// backend/project_services/project_service_hooks.h: what the project services need of parts
// that live above them or are not built yet, handed in at start-up (backend/app/service_wiring).
//
// - `seed_product_window`: the chat windows live above this library; creation hands the first
//   product window its initial note and first message through this hook.
// - The runtime analysis of an imported project (`analyze_project_ai`, `load_analysis`,
//   `save_analysis`, `apply_analysis`, `dismiss_analysis`) belongs to the runtime services; the
//   agent that writes the task list of the analysis mode (`plan_task_list`) is
//   project_creation_service::run_task_planner, a hook so that tests can stand in for it. An
//   unset hook throws AnalysisUnavailableError ("运行配置分析功能尚未提供"; the planner's
//   "任务列表分析功能尚未提供"): the routes answer it as a failure, the runtime-analysis job ends
//   failed, never as a success.
// - `windows`: the chat windows of the product and assistant routes (the window manager lives
//   above this library); an unset hook answers UnavailableError.
// - `prepare_runtime`: the runtime preparation job of the runtime routes library, which the
//   development requirement job triggers after a success (unset: "not available").
// - The chat modules and the documents of a chat window (`is_chat_module`,
//   `register_window_document`) belong to the chat layer: the plan routes check a module name
//   and list a generated plan among its window's documents through them. An unset module check
//   knows no module; an unset registration registers nothing (the caller reports it).
//
// Threads: the hooks block (files, agents); call them on the worker pool.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

inline constexpr const char* ANALYSIS_UNAVAILABLE_MESSAGE = "运行配置分析功能尚未提供";
inline constexpr const char* TASK_PLANNING_UNAVAILABLE_MESSAGE = "任务列表分析功能尚未提供";

class AnalysisUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chat windows of a project's product ("product") and assistant ("qa") modules.
struct ProductWindowHooks {
  // {windows, active_window_id}, after the module's one-time move of its older history.
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const std::string& module)> list_windows;
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const std::string& module,
                                       const std::string& title)>
      create_window;
  // Stops the window's runner, removes the window and its conversation file.
  std::function<bool(const std::filesystem::path& project_dir, const std::string& project_id, const std::string& module,
                     const std::string& window_id)>
      delete_window;
  // False for an unknown window.
  std::function<bool(const std::filesystem::path& project_dir, const std::string& module, const std::string& window_id,
                     const std::string& title)>
      rename_window;
  // Every message of the window.
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const std::string& module,
                                       const std::string& window_id)>
      load_conversations;
  // Whether a live runner of the project and module (only that window's, when given) has a
  // turn in progress. Any thread.
  std::function<bool(const std::string& project_id, const std::string& module,
                     const std::optional<std::string>& window_id)>
      turn_in_progress;
};

// A file of the project listed as a document of a chat window.
struct WindowDocumentEntry {
  std::string project_id;
  std::string module;
  std::string window_id;
  std::string doc_path;  // relative to the project folder
  std::string doc_title;
  std::string doc_category;
  std::string plan_id;
  std::string source_message_id;
};

struct ProjectServiceHooks {
  // (project folder, description): the first product window gets the note and the message.
  std::function<void(const std::filesystem::path& project_dir, const std::string& description)> seed_product_window;

  // (project id, folder, stop check, event sink) -> the stored analysis ("pending-confirmation").
  std::function<nlohmann::ordered_json(const std::string& project_id, const std::filesystem::path& project_dir,
                                       const std::function<bool()>& should_stop,
                                       const std::function<void(const nlohmann::ordered_json&)>& on_event)>
      analyze_project_ai;
  // The stored analysis, or nullopt.
  std::function<std::optional<nlohmann::ordered_json>(const std::filesystem::path& project_dir)> load_analysis;
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const nlohmann::ordered_json& analysis,
                                       const std::string& status)>
      save_analysis;
  // -> {analysis, project_meta, run_plan}.
  std::function<nlohmann::ordered_json(const std::string& project_id, const std::filesystem::path& project_dir,
                                       const nlohmann::ordered_json& analysis)>
      apply_analysis;
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir)> dismiss_analysis;

  // The analysis mode's agent run: (project folder, system prompt, user message); it writes
  // `.kelvory/feature-list.json` (the caller checks the file).
  std::function<void(const std::filesystem::path& project_dir, const std::string& system_prompt,
                     const std::string& user_message)>
      plan_task_list;

  ProductWindowHooks windows;
  // (project id, folder) -> {scheduled, task, status}; awaited on the event loop.
  std::function<http::Task<nlohmann::ordered_json>(std::string project_id, std::filesystem::path project_dir)>
      prepare_runtime;
  // Whether `module` names a chat module (and so a folder of the project metadata folder).
  std::function<bool(const std::string& module)> is_chat_module;
  // Lists the file as a document of the window; throws what the registry throws.
  std::function<void(const std::filesystem::path& project_dir, const WindowDocumentEntry& doc)> register_window_document;
};

// The hooks made at start-up, or the empty set (every call then "not available").
const ProjectServiceHooks& project_service_hooks();

// The calls, each throwing AnalysisUnavailableError while its hook is unset.
nlohmann::ordered_json call_analyze_project_ai(const std::string& project_id, const std::filesystem::path& project_dir,
                                               const std::function<bool()>& should_stop,
                                               const std::function<void(const nlohmann::ordered_json&)>& on_event);
std::optional<nlohmann::ordered_json> call_load_analysis(const std::filesystem::path& project_dir);
nlohmann::ordered_json call_save_analysis(const std::filesystem::path& project_dir, const nlohmann::ordered_json& analysis,
                                          const std::string& status = "draft");
nlohmann::ordered_json call_apply_analysis(const std::string& project_id, const std::filesystem::path& project_dir,
                                           const nlohmann::ordered_json& analysis);
nlohmann::ordered_json call_dismiss_analysis(const std::filesystem::path& project_dir);
void call_plan_task_list(const std::filesystem::path& project_dir, const std::string& system_prompt,
                         const std::string& user_message);
// False while the hook is unset: no module is known then.
bool call_is_chat_module(const std::string& module);
// False (nothing done, logged) while the hook is unset; throws what the hook throws.
bool call_register_window_document(const std::filesystem::path& project_dir, const WindowDocumentEntry& doc);
// False (nothing done, logged) while the hook is unset.
bool call_seed_product_window(const std::filesystem::path& project_dir, const std::string& description);

}  // namespace quorvanel
