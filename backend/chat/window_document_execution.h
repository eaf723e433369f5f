// backend/chat/window_document_execution.h: handing a window's document to controlled execution
// without the chat socket (the socket's execute-now action is the streaming way; this writes
// into the same queues).
//
// A document that a plan of the project stands for (the given plan id, else the plan whose
// file is the document) runs the plan route: the plan is approved when it is a draft, its open
// steps become tasks (convert_plan_to_tasks), a deliberation source is written on them, and
// the engine starts on the list they landed in (the issue-fix run for the issue task list: an
// issue target, or no target and an issue plan; else resume_coding). Any other document becomes one execute-now task (enqueue_chat_execute_now)
// of the issue queue (related issue ids, a module that is no deliberation, and an issue target
// or the module "issue_chat") or else the chat queue, with the document's first 20000
// characters in the request, and the engine starts the same way. A deliberation source
// (window_document_deliberation_source) hears "execution_started" or "execution_failed".
//
// Refusals: InvalidInputError "缺少 doc_path", "路径不合法" (a path that leads out of the
// project folder), "未知的聊天模块: ..." and "Invalid window_id" (the names reach the window's
// conversation files); NotFoundError "文档不存在", "Plan 不存在"; HttpError 500 "读取文档失败: ..."
// for a document that cannot be read. A plan that cannot be converted fails as an unexpected
// error. A refused engine start is in `execution_error`, not an HTTP error.
//
// The engine is started through WindowDocumentHooks (a process-wide record, process_object.h,
// filled at start-up from the project services); unset, the start is "not available" (logged,
// reported as the refusal).
//
// Threads: execute_window_document on the event loop (the files and the conversion run on the
// worker pool); the rest any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/task.h"
#include "backend/projects/window_task_intake_request.h"

namespace quorvanel {

struct WindowDocumentHooks {
  // Starts the development engine on tasks just written to `queue` ("issue": the issue-fix
  // run; else resume_coding); answers the refusal, or nothing when it was triggered.
  std::function<http::Task<std::optional<std::string>>(std::string project_id, std::filesystem::path project_dir,
                                                       std::string queue, nlohmann::ordered_json tasks)>
      start_queue_run;
  // Starts the background intake that turns the content into tasks; answers {ok, task_id,
  // task, existing, route} or {ok false, error}.
  std::function<http::Task<nlohmann::ordered_json>(WindowTaskIntakeRequest request)> start_task_intake;
};

// The refusal text of a start that is not available.
inline constexpr const char* WINDOW_DOCUMENT_ENGINE_UNAVAILABLE = "开发引擎不可用";

struct WindowDocumentExecuteRequest {
  std::string module;
  std::string window_id;
  std::string doc_path;
  std::string plan_id;
  std::string target_queue;
  std::string execution_mode = "queued";
  std::vector<std::string> related_issue_ids;
  nlohmann::ordered_json deliberation_source = nlohmann::ordered_json::object();
};

// The modules whose windows deliberate ("deliberation", "plan_deliberation",
// "rescue_deliberation", "review_deliberation"; trimmed, lower-cased).
bool is_deliberation_module(std::string_view module);

// The module as it may reach a window's files: trimmed, "assistant" read as "qa", one of the
// chat modules or the deliberation modules; the window id, when given, one plain file name.
// Throws InvalidInputError otherwise.
std::string checked_window_module(std::string_view module, std::string_view window_id);

// The execute-now queue of a document: "issue" or "chat" (see above).
std::string window_document_execute_queue(const WindowDocumentExecuteRequest& request);


// The intake queue of an enqueue: "feature" or "issue" by the target ("feature", "product",
// "feature-list", "feature-list.json"; "bug", "fix", "issue", "issue-task", "issue-task-list",
// "issue-task-list.json"), else by the request: a deliberation module is refused
// (ConflictError "博弈文档进入任务列表需要选择开发任务队列或问题修复队列"), related issue ids and
// the modules qa, uat, testing, assistant, issue_chat and diagnostics give "issue", product
// "feature"; for the other modules a plan (object, or null for none) made from issues (source
// "issue", source_type bug, fix or issue, or issue_ids) gives "issue", another plan
// "feature", no plan "issue".
std::string window_document_intake_queue(const WindowTaskIntakeRequest& request, const nlohmann::ordered_json& plan);

// Checks the request (the document inside the project and a regular file: InvalidInputError
// "路径不合法", NotFoundError "文档不存在"; a given plan id: NotFoundError "Plan 不存在"),
// takes the plan of the document when none is given, the document's first 20000 characters
// when no content is given (HttpError 500 "读取文档失败: ..."; InvalidInputError
// "缺少 doc_path 或 content" with neither), and starts the intake (WindowDocumentHooks; unset
// or {ok false}: HttpError 400 with its error, else "进入任务列表失败"). Answers {ok, task_id,
// task, existing, route, source ("plan", "document" or "message"), message}.
http::Task<nlohmann::ordered_json> enqueue_window_document_tasks(std::string project_id,
                                                                 std::filesystem::path project_dir,
                                                                 WindowTaskIntakeRequest request);

// Answers the plan route {route "plan", plan_id, created_tasks, tasks, execution_triggered,
// execution_error, message} or the execute-now route {route "execute_now", task_id,
// target_queue, execution_mode, execution_triggered, execution_error, message}. The engine's
// run goes on after the answer.
http::Task<nlohmann::ordered_json> execute_window_document(std::string project_id, std::filesystem::path project_dir,
                                                           WindowDocumentExecuteRequest request);

}  // namespace quorvanel
