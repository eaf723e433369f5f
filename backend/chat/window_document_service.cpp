/*
 * Keeps a project's registry of which documents belong to which chat window, finds the plan behind
 * a document, and records manual acceptance on tasks. A registry row is identified by module,
 * window id and document path together; registering reads, merges and rewrites the whole file
 * under one lock, while listing reads it and adds computed fields to copies. Damaged content is
 * logged and flagged by the shared reader, and the writer sets such a file aside before it writes.
 * Manual acceptance does not touch the registry; it edits one of three task lists through
 * task_lists::modify_list.
 */
#include "backend/chat/window_document_service.h"

#include <algorithm>

#include "backend/projects/plan_service.h"
#include "backend/projects/validation_plan_service.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr std::chrono::seconds kWindowDocumentsLockTimeout{10};

const NamedLogger window_documents_log{"window_document_service"};

// The rows of the registry file, and whether the file holds something that is not rows (a
// writer must not replace it).
struct WindowDocumentsFile {
  oj rows = oj::array();
  bool damaged = false;
};

// A fault is not thrown but logged and kept as a flag, so a listing still answers; only the writer
// acts on the flag.
WindowDocumentsFile read_window_documents_file(const SystemPath& file) {
  WindowDocumentsFile out;
  if (auto fault = read_json_list_file(file.resolved(), "documents", true, "内容不是文档列表", out.rows)) {
    window_documents_log()->warn("读取窗口文档关联失败: {}", file.display() + ": " + *fault);
    out.damaged = true;
  }
  return out;
}

// Drops the folders and the last extension only: "docs/spec.v2.md" becomes "spec.v2".
std::string without_extension(std::string_view doc_path) { return fs::path(std::string(doc_path)).stem().string(); }

// Keeps the first occurrence and the order given: [" 7", "3", "7", ""] becomes ["7", "3"].
std::vector<std::string> distinct_issue_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string text = trim(id);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// Blank means an empty string or an empty array; null, false and 0 are values. The merge in
// register_window_document relies on this to keep stored data.
bool is_blank_value(const oj& v) {
  return (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
}

// The object test comes first because value() throws on other JSON, and the file may hold stray
// entries.
bool same_document_row(const oj& row, std::string_view module, std::string_view window_id,
                       std::string_view doc_path) {
  return row.is_object() && json_text(row.value("module", oj(""))) == module &&
         json_text(row.value("window_id", oj(""))) == window_id &&
         json_text(row.value("doc_path", oj(""))) == doc_path;
}

// Whether the document is a regular file inside the project folder (a path that leads out
// is never looked at).
bool window_document_exists(const fs::path& project_dir, const std::string& doc_path) {
  if (doc_path.empty()) return false;
  // Any failure counts as "does not exist", so one bad stored path marks its own row as missing
  // and does not break the whole listing.
  try {
    std::error_code ec;
    return fs::is_regular_file(safe_resolve(project_dir, doc_path), ec);
  } catch (const std::exception&) {
    return false;
  }
}

// A row with neither time gets the empty key, which puts it last in the newest-first order.
std::string row_sort_key(const oj& row) {
  for (const char* key : {"updated_at", "created_at"}) {
    std::string v = json_text(row.value(key, oj(nullptr)));
    if (!v.empty()) return v;
  }
  return "";
}

// The name given by the caller becomes part of a path, so it must equal one of these exactly.
constexpr std::array<std::string_view, 3> kManualAcceptTaskFiles{"feature-list.json", "issue-task-list.json",
                                                                 "chat-execute-task-list.json"};

}  // namespace

SystemPath window_documents_path(const fs::path& project_dir) { return SystemPath::data(project_dir, "window-documents.json"); }

// The prefix must match from the first character, slash included: "docs/api.md" is "product",
// while "docs" and "old/docs/api.md" are "document".
std::string infer_window_document_category(std::string_view doc_path) {
  auto starts = [&](std::string_view prefix) { return doc_path.substr(0, prefix.size()) == prefix; };
  if (starts("plan/") || starts(".kelvory/plans/")) return "plan";
  if (starts("deliberation-docs/")) return "deliberation";
  if (starts("docs/")) return "product";
  return "document";
}

// Inserts or updates one row and answers it as stored. A missing module, window id or path is no
// error but gives nothing, so callers have to look at the result.
std::optional<nlohmann::ordered_json> register_window_document(const fs::path& project_dir,
                                                               const WindowDocumentRegistration& doc) {
  const std::string module = trim(doc.module);
  const std::string window_id = trim(doc.window_id);
  const std::string doc_path = trim(doc.doc_path);
  if (module.empty() || window_id.empty() || doc_path.empty()) return std::nullopt;
  try {
    // Called for its exception alone. The path is stored as given and the file need not exist;
    // rows are matched by text, so "docs/a.md" and "./docs/a.md" are two documents.
    safe_resolve(project_dir, doc_path);
  } catch (const UnsafePathError&) {
    throw InvalidInputError("路径不合法");
  }
  const std::string now = utc_iso_seconds_z();
  const std::string title = trim(doc.doc_title);
  const std::string category = trim(doc.doc_category);
  oj row = oj::object();
  row["project_id"] = trim(doc.project_id);
  row["module"] = module;
  row["window_id"] = window_id;
  row["doc_path"] = doc_path;
  row["doc_title"] = title.empty() ? without_extension(doc_path) : title;
  row["doc_category"] = category.empty() ? infer_window_document_category(doc_path) : category;
  row["plan_id"] = trim(doc.plan_id);
  row["source_message_id"] = trim(doc.source_message_id);
  row["source_session_id"] = trim(doc.source_session_id);
  row["related_issue_ids"] = distinct_issue_ids(doc.related_issue_ids);
  row["created_at"] = now;
  row["updated_at"] = now;

  const SystemPath file = window_documents_path(project_dir);
  // Held until the function returns. Reading must happen under the lock too, or two registrations
  // at once could both start from the same rows and the later write would lose the other's row.
  auto lock = system_files::lock(file, kWindowDocumentsLockTimeout);
  WindowDocumentsFile stored = read_window_documents_file(file);
  if (stored.damaged) system_files::set_damaged_aside(file);
  oj answer = row;
  bool merged = false;
  for (auto& existing : stored.rows) {
    if (!same_document_row(existing, module, window_id, doc_path)) continue;
    // Blank fields do not erase what is stored: registering again with an empty plan_id keeps an
    // earlier "p-1". A non-empty list of issue ids replaces the stored list as a whole; the two
    // are not joined.
    for (auto it = row.begin(); it != row.end(); ++it)
      if (!is_blank_value(it.value())) existing[it.key()] = it.value();
    existing["updated_at"] = now;
    answer = existing;
    merged = true;
    break;
  }
  if (!merged) stored.rows.push_back(row);
  system_files::write_json(file, oj{{"documents", stored.rows}});
  return answer;
}

nlohmann::ordered_json list_window_documents(const fs::path& project_dir, std::string_view module,
                                             std::string_view window_id) {
  const std::string m = trim(module);
  const std::string w = trim(window_id);
  const oj rows = read_window_documents_file(window_documents_path(project_dir)).rows;
  std::vector<oj> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (json_text(row.value("module", oj(""))) != m || json_text(row.value("window_id", oj(""))) != w) continue;
    // The additions below go on a copy, since "missing" depends on the disk at this moment and is
    // not part of the registry.
    oj copy = row;
    const std::string doc_path = json_text(row.value("doc_path", oj("")));
    copy["missing"] = !window_document_exists(project_dir, doc_path);
    if (json_text(copy.value("doc_title", oj(""))).empty()) copy["doc_title"] = without_extension(doc_path);
    out.push_back(std::move(copy));
  }
  // Newest first by comparing the time stamps as text, which fits the order in time as long as
  // they share one ISO format. Rows with equal stamps keep their order in the file.
  std::stable_sort(out.begin(), out.end(),
                   [](const oj& a, const oj& b) { return row_sort_key(a) > row_sort_key(b); });
  oj list = oj::array();
  for (auto& r : out) list.push_back(std::move(r));
  return list;
}

// Compares the path as text with both path fields of each plan, so the caller passes it trimmed
// and relative in the same form. A failure to read the plans is logged and looks like "no plan",
// which sends execute_window_document down its execute-now route.
std::optional<nlohmann::ordered_json> find_plan_by_doc_path(const fs::path& project_dir, std::string_view doc_path) {
  if (doc_path.empty()) return std::nullopt;
  try {
    const oj plans = list_plans(project_dir);
    for (const auto& plan : plans) {
      if (!plan.is_object()) continue;
      if (text_field(plan, "file_path") == doc_path || text_field(plan, "path") == doc_path) return plan;
    }
  } catch (const std::exception& e) {
    window_documents_log()->debug("按文档路径查找 Plan 失败: {}", e.what());
  }
  return std::nullopt;
}

// Marks the wanted tasks as accepted by hand and adds evidence of it. Ids without a task are
// skipped and missing from the answer: for ids [1, 9] with only task 1 in the list, accepted is
// [1] and total is 1.
nlohmann::ordered_json manual_accept_window_validation(const fs::path& project_dir, std::string_view task_file,
                                                       const std::vector<nlohmann::ordered_json>& task_ids) {
  const std::string name = task_file.empty() ? std::string("chat-execute-task-list.json") : std::string(task_file);
  if (std::find(kManualAcceptTaskFiles.begin(), kManualAcceptTaskFiles.end(), name) == kManualAcceptTaskFiles.end())
    throw InvalidInputError("task_file 不合法");
  const SystemPath path = SystemPath::data(project_dir, name);
  oj accepted = oj::array();
  // The search and the changes happen inside this callback, on the list that modify_list hands in.
  // It answers false when no id matched, as nothing was changed then.
  task_lists::modify_list(path, [&](oj& tasks) {
    for (const auto& wanted : task_ids) {
      oj* task = nullptr;
      for (auto& t : tasks)
        if (t.is_object() && t.contains("id") && ids_equal(t["id"], wanted)) {
          task = &t;
          break;
        }
      if (!task) continue;
      // This is a reference into the task, so the assignments below change the list itself.
      oj& plan = ensure_validation_plan(*task, true);
      plan["required"] = true;
      plan["status"] = "manual_accepted";
      oj evidence = oj::object();
      evidence["type"] = "manual";
      evidence["status"] = "accepted";
      evidence["task_id"] = (*task)["id"];
      evidence["created_at"] = utc_now();
      const std::string text = dump_canonical(evidence);
      bool present = false;
      // The time stamp is part of the comparison, so only an entry with the same stamp counts as
      // present; accepting the task again later adds a second entry.
      for (const auto& e : plan["evidence"]) present = present || dump_canonical(e) == text;
      if (!present) plan["evidence"].push_back(std::move(evidence));
      accepted.push_back((*task)["id"]);
    }
    return !accepted.empty();
  });
  oj out = oj::object();
  out["ok"] = true;
  // The size is taken before the move, because a moved-from JSON value is null and would count 0.
  const size_t total = accepted.size();
  out["accepted"] = std::move(accepted);
  out["total"] = total;
  return out;
}

}  // namespace quorvanel
