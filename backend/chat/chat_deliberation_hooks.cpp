#include "backend/chat/chat_deliberation_hooks.h"

#include <algorithm>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

using oj = nlohmann::ordered_json;

bool source_value_missing(const oj& source, const char* key) {
  auto it = source.find(key);
  if (it == source.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  return (it->is_array() || it->is_object()) && it->empty();
}

}  // namespace

oj window_document_deliberation_source(const oj& requested, std::string_view module, std::string_view window_id,
                                       std::string_view plan_id, std::string_view doc_path) {
  oj source = oj::object();
  if (requested.is_object() && !requested.empty()) {
    source = requested;
  } else if (module == "deliberation" && !window_id.empty()) {
    source["source_session_id"] = std::string(window_id);
  } else {
    return source;
  }
  auto missing = [&](const char* key) { return source_value_missing(source, key); };
  if (!plan_id.empty() && missing("plan_id")) source["plan_id"] = std::string(plan_id);
  if (!doc_path.empty() && missing("doc_path")) source["doc_path"] = std::string(doc_path);
  if (missing("source_module")) source["source_module"] = "deliberation";
  return source;
}

size_t attach_deliberation_source_to_plan_tasks(const std::filesystem::path& project_dir, const oj& source_in,
                                                std::string_view target_queue, std::string_view plan_source,
                                                const std::vector<std::string>& created_task_ids,
                                                std::string_view doc_path) {
  if (!source_in.is_object() || source_in.empty() || created_task_ids.empty()) return 0;
  oj source = source_in;
  if (!doc_path.empty() && source_value_missing(source, "doc_path"))
    source["doc_path"] = std::string(doc_path);
  const std::string target = to_lower(trim(target_queue));
  task_lists::TaskList list = plan_source == "issue" ? task_lists::TaskList::issue : task_lists::TaskList::feature;
  for (std::string_view name : {"issue", "engineering", "issue-task", "issue-task-list", "issue-task-list.json"})
    if (target == name) list = task_lists::TaskList::issue;
  for (std::string_view name : {"feature", "product", "feature-list", "feature-list.json"})
    if (target == name) list = task_lists::TaskList::feature;
  size_t attached = 0;
  try {
    task_lists::modify_list(project_dir, list, [&](oj& tasks) {
      for (auto& task : tasks) {
        if (!task.is_object()) continue;
        const std::string id = task_lists::task_id_text(task.value("id", oj()));
        if (std::find(created_task_ids.begin(), created_task_ids.end(), id) == created_task_ids.end()) continue;
        task["deliberation_source"] = source;
        if (auto contract = task.find("exec_contract"); contract != task.end() && contract->is_object()) {
          oj& origin = (*contract)["origin_ref"];
          if (!origin.is_object()) origin = oj::object();
          origin["deliberation_source"] = source;
        }
        ++attached;
      }
      return attached > 0;
    });
  } catch (const task_lists::TaskListDamagedError& e) {
    get_logger("chat.deliberation_feedback")->warn("deliberation source not attached to the plan's tasks: {}", e.what());
    return 0;
  }
  return attached;
}

bool report_chat_deliberation_feedback(const std::filesystem::path& project_dir,
                                       const nlohmann::ordered_json& source, const ChatDeliberationReport& report) {
  auto log = get_logger("chat.deliberation_feedback");
  const ChatDeliberationHooks* hooks = find_process_object<ChatDeliberationHooks>();
  if (!hooks || !hooks->report) {
    log->debug("deliberation feedback is not available: {} from {} not recorded", report.status,
               report.received_from);
    return false;
  }
  try {
    return hooks->report(project_dir, source, report);
  } catch (const std::exception& e) {
    log->debug("deliberation feedback {} from {} failed: {}", report.status, report.received_from, e.what());
    return false;
  }
}

}  // namespace quorvanel
