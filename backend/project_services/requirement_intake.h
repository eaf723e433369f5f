// backend/project_services/requirement_intake.h: new requirements for a registered project and
// the one-shot project chat.
//
//   oj r = co_await add_requirement("p1", "加导出功能", files);  // {ok, new_features, tokens_used,
//                                                               //  auto_started: false} or {ok: false, error}
//   oj started = co_await start_add_requirement_task("p1", "加导出功能", form_files);  // the task-box job
//   cancel_add_requirement_task(task_id);                          // from the task-box cancel
//   oj reply = co_await project_chat("p1", "怎么运行？", std::nullopt);
//
// A requirement the project cannot take now (its run is running or still initializing) is
// answered {ok: false, error} with the reason; it is never dropped behind a success. The engine's
// analysis (Orchestrator::add_requirement) appends the new features; development is never started
// here. Uploads are stored in `.kelvory/uploads/<upload id>/` under their safe name
// (_safe_upload_filename); the routes cap the request body before any of it is read and spool it
// to disk as it arrives, so an upload's bytes never sit in memory.
//
// The task-box job ("add_requirement", steps analyze, plan, write_feature) is registered by
// task id from before its uploads are stored until it ends; a cancel sets its flag, which the
// engine's stop check reads (the agent is stopped and the analysis ends "需求分析已取消"), and the
// entry ends cancelled; so does it when a stop of the project ended the analysis. A chat window's feature intake makes entries of the same type; the task
// box's one cancel hook of the type asks both owners (project_creation_service::register_job_hooks).
//
// The project chat runs the project's kept runner of cli_manager. Chats of one project are taken
// one at a time under that project's chat lock (waited for on the event loop, no thread held), so
// two of them never hand the runner their callbacks or session at once and the later one
// continues the earlier one's session; chats of different projects run side by side.
//
// Threads: everything on the event loop; uploads are written on the worker pool, the analysis and
// the chat agent run on threads of their own. cancel_add_requirement_task and
// add_requirement_job_count from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/spool.h"
#include "backend/http/task.h"

namespace quorvanel::project_creation_service {

inline constexpr const char* ADD_REQUIREMENT_TASK_TYPE = "add_requirement";
inline constexpr const char* REQUIREMENT_RUN_BUSY_MESSAGE = "项目正在运行中，请暂停后再添加新需求";
inline constexpr const char* REQUIREMENT_INITIALIZING_MESSAGE = "项目正在初始化中，请初始化完成后再添加新需求";
inline constexpr const char* REQUIREMENT_TASK_ACTIVE_MESSAGE = "已有添加需求任务正在进行，请等待完成后再提交新需求";
inline constexpr const char* ADD_REQUIREMENT_FAILED_MESSAGE = "添加需求失败";
inline constexpr const char* CHAT_MESSAGE_EMPTY_MESSAGE = "消息不能为空";
// The largest request body of the requirement and chat routes (all files together).
inline constexpr size_t MAX_REQUIREMENT_UPLOAD_BYTES = 32u << 20;
inline constexpr size_t MAX_UPLOAD_FILENAME_BYTES = 255;

// A file as the client sent it: its bytes in memory, or in a spool file of the request's form
// (`spooled`, `data` empty), which the file keeps alive until it is stored.
struct IncomingFile {
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  std::shared_ptr<const http::SpooledFile> spooled;
};

// The stored name of an upload: the last path component ('/' and '\' both separate), trimmed of
// blanks, NUL bytes removed, cut to MAX_UPLOAD_FILENAME_BYTES bytes on a UTF-8 character
// boundary (the extension kept when it is short); missing, empty, "." and ".." become "upload".
std::string _safe_upload_filename(const std::optional<std::string>& filename);

// Stores the files of one request in a fresh upload folder of a registered project; the records
// {filename, path, size, content_type}, or null when there are none (or the project is unknown).
// Each is written atomically (a temporary name in the upload folder, then a rename; mode 0644) on
// the worker pool; a spooled file is linked into place when it is on the same filesystem, else
// copied in blocks. `size` is the file's byte count. Write failures are thrown.
http::Task<nlohmann::ordered_json> store_uploads(std::string project_id, std::vector<IncomingFile> files);

// `uploaded_files`: the records of store_uploads (null: none).
http::Task<nlohmann::ordered_json> add_requirement(std::string project_id, std::string requirement,
                                                   nlohmann::ordered_json uploaded_files = nullptr,
                                                   std::function<bool()> should_stop = {},
                                                   std::function<void(const nlohmann::ordered_json&)> on_event = {});

// The task-box route: {ok: true, task_id, task, existing: false}; {ok: false, error} for an
// unknown project or one add_requirement would refuse now. An active entry of the project
// answers {ok: false, task_id, task, existing: true, error}: this requirement and its files are
// not taken, and the answer says so.
http::Task<nlohmann::ordered_json> start_add_requirement_task(std::string project_id, std::string requirement,
                                                              std::vector<IncomingFile> files);

// Marks the steps analyze, plan and write_feature of a requirement entry done after an analysis
// that added `new_features`; answers the count text "已新增 <n> 个开发任务".
std::string finish_requirement_steps(const std::string& task_id, size_t new_features);

// False for an unknown (or finished) job; else sets its cancel flag and answers true.
bool cancel_add_requirement_task(const std::string& task_id);
// How many requirement jobs are registered (tests).
size_t add_requirement_job_count();

// {success: true, response}, {success: false, error} or {error}. `files`: {name, content} records.
http::Task<nlohmann::ordered_json> project_chat(std::string project_id, std::string message,
                                                std::optional<nlohmann::ordered_json> files);

}  // namespace quorvanel::project_creation_service
