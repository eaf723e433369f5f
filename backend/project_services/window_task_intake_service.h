// backend/project_services/window_task_intake_service.h: a chat window's document or message
// sent to one of the two work queues as a background job with its own task-box entry:
// "feature" (task type "add_requirement": the requirement addition,
// project_creation_service::add_requirement, appends new development tasks) or "issue" (task type "issue_intake": the issue intake splits the text into
// issue records, status "analyzed", left for triage; no task list is written).
//
//   WindowTaskIntakeRequest r{.project_id = "p1", .module = "product", .window_id = "w1",
//                             .source_message_id = "msg_0001", .content = "...", .target_queue = "issue"};
//   oj answer = co_await start_window_task_intake(std::move(r));
//   // {ok: true, task_id, task, existing: false, route: "issue"}; the job goes on in the task box
//   cancel_window_task_intake(answer["task_id"]);  // true while its job runs
//
// One source (queue, module, window, document path or message id or content hash) has one
// active entry: starting it again while that entry runs answers it with `existing` true. The
// module must be a chat module (or empty) and the window id one plain file name (or empty)
// before either reaches a path; a document path is read only when it resolves inside the
// project folder.
//
// Threads: start, cancel and the jobs on the event loop (files and the window's messages on
// the worker pool); the registry of running jobs is touched only there.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/projects/window_task_intake_request.h"

namespace quorvanel {

inline constexpr const char* INTAKE_NO_CONTENT_MESSAGE = "缺少可分析的内容";
inline constexpr const char* INTAKE_REQUIREMENT_FAILED_MESSAGE = "追加需求失败";
inline constexpr size_t INTAKE_DOCUMENT_MAX_CHARS = 20000;
inline constexpr size_t INTAKE_CONTEXT_MESSAGES = 20;
inline constexpr size_t INTAKE_CONTEXT_MESSAGE_MAX_CHARS = 2000;
inline constexpr size_t INTAKE_CONTEXT_MAX_CHARS = 8000;

// The intake's dedupe key: queue ":" module ":" window ":" source, the source being the
// document path, else the message id, else the first 16 hex digits of the content's SHA-1.
std::string window_task_intake_dedupe_key(const WindowTaskIntakeRequest& request);

// The conversation context of a window's messages (oldest first; the caller passes the last
// 20): "用户"/"AI" lines, each content cut to 2000 characters, the whole kept to its last 8000
// characters; "" for fewer than two messages.
std::string window_conversation_context(const nlohmann::ordered_json& messages);

// Starts the job (see the file comment). {ok: false, error} for an unknown project ("项目不存在"),
// an unknown queue, module or a window id that is no plain file name.
http::Task<nlohmann::ordered_json> start_window_task_intake(WindowTaskIntakeRequest request);

// Sets the cancel flag of the entry's running job (its AI call then stops); false when no job of
// that id runs. The event loop.
bool cancel_window_task_intake(const std::string& task_id);

// The number of running jobs (the event loop).
size_t window_task_intake_running_count();

// Hands the task box's cancel of "issue_intake" entries to the intake; the cancel of
// "add_requirement" entries reaches cancel_window_task_intake through the one hook of that type
// (project_creation_service::register_job_hooks).
void register_window_task_intake_job_hooks();

}  // namespace quorvanel
