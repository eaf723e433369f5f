// backend/chat/chat_deliberation_hooks.h: where chat execution and window documents report the
// outcome of work that came from a deliberation (its `deliberation_source`), to the decision
// ledger of that deliberation above the chat library.
//
//   report_chat_deliberation_feedback(project_dir, source,
//       {.status = "execution_started", .task_id = id, .received_from = "ws.execute_now"});
//
// ChatDeliberationHooks is a process-wide record (backend/utils/process_object.h) filled at
// start-up; unset, a report is "not available" and only logged. A report never throws and
// never waits: the hook queues it (the ledger and its candidate search are files).
//
// Threads: report_chat_deliberation_feedback and window_document_deliberation_source from any
// thread, the event loop included; attach_deliberation_source_to_plan_tasks writes a task
// list (any thread but the event loop).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

struct ChatDeliberationReport {
  std::string status;  // execution_started, execution_failed
  std::string task_id;
  std::string plan_id;
  std::string doc_path;
  std::string failure_summary;
  std::string received_from;
};

struct ChatDeliberationHooks {
  // Queues the report; answers whether it was queued.
  std::function<bool(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                     const ChatDeliberationReport& report)>
      report;
};

// The deliberation source of a window-document execution: a copy of the request's source when
// it is not empty, else {source_session_id: window id} for the module "deliberation" with a
// window id, else none ({}). A source gets, where missing, the plan id and the document path
// (when known) and source_module "deliberation".
nlohmann::ordered_json window_document_deliberation_source(const nlohmann::ordered_json& requested,
                                                           std::string_view module, std::string_view window_id,
                                                           std::string_view plan_id, std::string_view doc_path);

// Writes the source (with the document path where it lacks one) on the tasks created from a
// plan, as `deliberation_source` and in their exec_contract.origin_ref, in the one task file
// of the target ("issue", "engineering", "issue-task", "issue-task-list",
// "issue-task-list.json" -> the issue task list; "feature", "product", "feature-list",
// "feature-list.json" -> the feature list; else the issue task list for a plan of source
// "issue" and the feature list otherwise). A missing or damaged file is skipped. Answers how
// many tasks got it.
size_t attach_deliberation_source_to_plan_tasks(const std::filesystem::path& project_dir,
                                                const nlohmann::ordered_json& source, std::string_view target_queue,
                                                std::string_view plan_source,
                                                const std::vector<std::string>& created_task_ids,
                                                std::string_view doc_path);

// Hands the report to the hook. False when it was not queued (no hook, nothing that names a
// deliberation, a failure: logged at debug level).
bool report_chat_deliberation_feedback(const std::filesystem::path& project_dir,
                                       const nlohmann::ordered_json& source, const ChatDeliberationReport& report);

}  // namespace quorvanel
