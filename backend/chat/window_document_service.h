// backend/chat/window_document_service.h: which documents belong to which chat window.
//
// The registry is `.kelvory/window-documents.json` of a project: {"documents": [rows]}, a row
// per (module, window id, document path):
//   project_id, module, window_id, doc_path (relative to the project folder), doc_title (the
//   given title, else the file name without extension), doc_category (the given one, else by
//   the path: "plan/" or ".kelvory/plans/" -> "plan", "deliberation-docs/" -> "deliberation",
//   "docs/" -> "product", else "document"), plan_id, source_message_id, source_session_id,
//   related_issue_ids (texts, blanks and repeats dropped), created_at, updated_at (UTC to the
//   second, "Z").
// A file holding a bare list reads as that list; any other content, and a file that cannot be
// read or parsed, reads as no rows (with a warning). Each registration is one read-modify-write
// under the file's lock (`window-documents.json.lock`), written atomically (2-space JSON,
// non-ASCII kept); a stored file that does not hold rows is set aside ("<name>.broken-<time>")
// before that write, never overwritten.
//
// Threads: any thread but the event loop (the registry, the plans and the documents are files).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

SystemPath window_documents_path(const std::filesystem::path& project_dir);

// The category of a document path when none is given.
std::string infer_window_document_category(std::string_view doc_path);

struct WindowDocumentRegistration {
  std::string project_id;
  std::string module;
  std::string window_id;
  std::string doc_path;
  std::string doc_title;
  std::string doc_category;
  std::string plan_id;
  std::string source_message_id;
  std::string source_session_id;
  std::vector<std::string> related_issue_ids;
};

// Inserts the row, or merges it into the stored row of the same module, window and path: each
// field of the new row that is neither "" nor [] replaces the stored one (so a registration
// without issue ids keeps the stored ids), updated_at becomes now. Answers the row written;
// nothing (and no write) when the module, the window id or the path is blank.
// Throws InvalidInputError "路径不合法" for a path that does not resolve inside the project
// folder, LockTimeoutError, and the errors of the write (callers only log them).
std::optional<nlohmann::ordered_json> register_window_document(const std::filesystem::path& project_dir,
                                                               const WindowDocumentRegistration& doc);

// Copies of the window's rows, each with `missing` (the document is no regular file inside the
// project folder) and an empty doc_title filled from the file name; newest updated_at (else
// created_at) first.
nlohmann::ordered_json list_window_documents(const std::filesystem::path& project_dir, std::string_view module,
                                             std::string_view window_id);

// The first plan of the plan index whose `file_path` or `path` is `doc_path`; nothing for an
// empty path, no such plan, or a failure (logged at debug level).
std::optional<nlohmann::ordered_json> find_plan_by_doc_path(const std::filesystem::path& project_dir,
                                                            std::string_view doc_path);

// Accepts the validation of tasks by hand: in `task_file` (empty: "chat-execute-task-list.json";
// else "feature-list.json" or "issue-task-list.json", InvalidInputError "task_file 不合法" for
// any other name) each requested id that names a task (compared as text) gets its validation
// plan required and "manual_accepted" with the evidence {type "manual", status "accepted",
// task_id, created_at} unless an equal entry is there; the list is written back under its lock
// when a task was accepted. Answers {ok true, accepted (the ids of the tasks accepted, once per
// request), total}. Throws task_lists::TaskListDamagedError (ConflictError) when the stored
// list is not readable, LockTimeoutError and the errors of the write.
nlohmann::ordered_json manual_accept_window_validation(const std::filesystem::path& project_dir,
                                                       std::string_view task_file,
                                                       const std::vector<nlohmann::ordered_json>& task_ids);

}  // namespace quorvanel
