// backend/chat/chat_execution_service.h: handing a chat request to controlled execution
// ("execute now").
//
// A request becomes one task record in a task list of the project (task_lists.h), with an
// execution contract and a validation plan, which the development engine then works like any
// other task:
//   "feature"  feature-list.json            the request asks for it and the file exists
//   "issue"    issue-task-list.json         the request fixes issues (or is an execution
//                                           anchor for given ids that name no issue)
//   "chat"     chat-execute-task-list.json  everything else; created when missing
// The only change to issue-reports.json is marking the linked issues "executing".
//
// Every list change is one read-modify-write under the list's lock (task_lists::modify_list),
// so a list that exists but holds no readable task list is never replaced: the enqueue fails
// with task_lists::TaskListDamagedError (a ConflictError, with the reason). Executing an issue
// again replaces its earlier task when nobody works on it; while the development engine holds
// that task (in_progress, awaiting_verification, pending_retry) the new execution is refused
// with ConflictError and the list and the issues stay as they are.
//
// Threads: any thread but the event loop (the task lists, the issue store and the window's
// conversation are files); normalize_target_queue and normalize_execution_mode from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// The queue of a request: the trimmed, lower-cased value by its aliases ("chat",
// "conversation" -> "chat"; "feature", "feature-list", "feature-list.json", "product" ->
// "feature"; "issue", "issue-task", "issue-task-list", "issue-task-list.json", "bug", "fix",
// "engineering" -> "issue"); any other value gives "issue" for the modules dev, uat, code,
// testing and issue_chat and "chat" for every other module.
std::string normalize_target_queue(std::string_view requested, std::string_view module);

// "queued" when the trimmed, lower-cased value is "queued", else "inline".
std::string normalize_execution_mode(std::string_view mode);

// The entries of a deliberation source whose value is not null, "", [] or {}; an empty
// object for anything that is not an object.
nlohmann::ordered_json clean_deliberation_source(const nlohmann::ordered_json& source);

// Issue ids as texts (a text trimmed, a number as its JSON text), blanks and nulls dropped.
std::vector<std::string> issue_id_texts(const nlohmann::ordered_json& ids);

struct ChatExecuteRequest {
  std::string module;
  std::string window_id;
  std::string message;
  std::string message_id;       // a document path when a window document is executed
  std::string target_queue;     // "" : the module's queue
  std::string execution_mode = "inline";
  std::vector<std::string> issue_ids;
  bool runtime_validation = false;
  nlohmann::ordered_json deliberation_source = nlohmann::ordered_json::object();
  // The caller's tag for the deliberation report of the enqueue (chat_deliberation_hooks.h);
  // empty: the caller reports itself.
  std::string feedback_from = "ws.execute_now";
};

// Writes the task and answers {task_id, task, task_file, issue_ids (issue and chat queues),
// target_queue (the queue used), execution_mode, feature_file_name, runtime_validation,
// deliberation_source (when not empty)}.
// With a deliberation source and a `feedback_from` tag, the deliberation hears of it:
// "execution_started" (the task id, the source's plan id and document path) once the task is
// written, "execution_failed" with the error text (tag + "_enqueue") when the enqueue throws.
// Throws InvalidInputError "执行内容为空" for a blank request and "feature-list.json 不存在，
// 无法执行" when the feature list disappears before the write; ConflictError when the list is
// damaged or the issue's earlier task is being worked on; LockTimeoutError and file errors of
// the writes.
nlohmann::ordered_json enqueue_chat_execute_now(const std::filesystem::path& project_dir,
                                                const ChatExecuteRequest& request);

// The coder result (an object with `features_completed`), extended by `task_id` when the task
// file already shows the task as done (status "awaiting_verification" or `passes` true) and
// the list does not hold the id yet (compared as text); otherwise the result unchanged. A file
// that cannot be read or is not a JSON array changes nothing.
nlohmann::ordered_json ensure_coder_completed_from_task_file(const nlohmann::ordered_json& coder_result,
                                                             const std::filesystem::path& task_file,
                                                             const nlohmann::ordered_json& task_id);

}  // namespace quorvanel
