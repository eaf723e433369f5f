/*
 * Reads and rewrites JSON task lists, and answers questions about single task records. Two small
 * file adapters offer the same operations, one for a SystemPath and one for a plain path, so each
 * template below serves both. Display code uses the lenient load, which turns a broken file into
 * an empty list; writers use the strict read, which throws so that nothing is overwritten. Changes
 * hold the file's lock from that read until the write. The record helpers at the end work on JSON
 * already in memory and touch no file.
 */
#include "backend/foundation/stores/task_lists.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::task_lists {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kTaskListLockTimeout{30000};

const NamedLogger task_list_log{"task_lists"};

// The task objects of a parsed document in one of the accepted forms; nullopt for any other.
std::optional<ordered_json> task_list_items(ordered_json doc) {
  // Accepted are an array, an object with a "features" array, and a single task object. "features"
  // is tried first; if it isn't an array, an "id" still makes the object a list of one: {"id":3}
  // becomes [{"id":3}]. Whatever the form read, the writers below store a plain array.
  ordered_json items;
  if (doc.is_array()) {
    items = std::move(doc);
  } else if (doc.is_object()) {
    auto features = doc.find("features");
    if (features != doc.end() && features->is_array()) {
      items = std::move(*features);
    } else if (doc.contains("id")) {
      items = ordered_json::array({std::move(doc)});
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  ordered_json out = ordered_json::array();
  // Entries that aren't objects are dropped, so [1,{"id":2}] gives [{"id":2}], and later code can
  // rely on objects.
  for (auto& item : items)
    if (item.is_object()) out.push_back(std::move(item));
  return out;
}

std::string damaged_text(const std::string& name, const std::string& reason) {
  return "任务列表 " + name + " 无法读取为任务列表，已拒绝写入（文件保持原样，需先修复或移走）: " + reason;
}

// A list file of a project's data folder: every use goes through the file layer.
struct TaskListSystemFile {
  // Only a reference is held, so the adapter must not outlive the path; the callers below build it
  // for a single call.
  const SystemPath& path;
  std::string name() const { return path.name(); }
  std::string shown() const { return path.display(); }
  bool exists() const { return system_files::exists(path); }
  std::optional<std::string> read(int* err = nullptr) const { return system_files::read(path, err); }
  void write(const std::string& text) const { system_files::write(path, text, {.keep_existing_mode = true}); }
  std::unique_ptr<ScopedFileLock> lock() const { return system_files::lock(path, kTaskListLockTimeout); }
  fs::path aside() const { return system_files::set_damaged_aside(path).resolved(); }
};

// A list file named by a plain path (callers that hold one): one in a project's data folder
// (as list_path() names it) goes through the file layer all the same.
struct TaskListPlainFile {
  const fs::path& path;
  // Initialised from path, so it must stay declared after it. When it is set, each operation below
  // is handed to the SystemPath adapter, and both ways of naming a list share the same lock and
  // write route.
  std::optional<SystemPath> held = SystemPath::of_data_path(path);
  std::string name() const { return path.filename().string(); }
  std::string shown() const { return path.string(); }
  bool exists() const {
    if (held) return TaskListSystemFile{*held}.exists();
    std::error_code ec;
    return fs::exists(path, ec);
  }
  std::optional<std::string> read(int* err = nullptr) const {
    return held ? TaskListSystemFile{*held}.read(err) : read_text_file(path, err);
  }
  void write(const std::string& text) const {
    if (held) return TaskListSystemFile{*held}.write(text);
    write_file_atomic(path, text, {.keep_existing_mode = true});
  }
  std::unique_ptr<ScopedFileLock> lock() const {
    if (held) return TaskListSystemFile{*held}.lock();
    return std::make_unique<ScopedFileLock>(lock_path_for(path), kTaskListLockTimeout);
  }
  fs::path aside() const { return held ? TaskListSystemFile{*held}.aside() : set_damaged_file_aside(path); }
};

// For readers that can do without the data: a missing, unreadable or unparsable file gives an
// empty array, the last two with a log entry. No lock is taken. Don't write this result back,
// because an empty array here may stand for a damaged file.
template <class File>
ordered_json task_list_load(const File& file) {
  if (!file.exists()) return ordered_json::array();
  auto text = file.read();
  if (!text) {
    task_list_log()->error("读取 {} 失败: {}", file.shown(), "无法读取文件");
    return ordered_json::array();
  }
  // Outside the try block, so an exception from this check goes to the caller and does not become
  // an empty list.
  require_utf8(*text, file.shown());
  ordered_json doc;
  try {
    doc = parse_ordered_json_or_throw(*text);
  } catch (const ordered_json::parse_error& e) {
    task_list_log()->error("读取 {} 失败: {}", file.shown(), e.what());
    return ordered_json::array();
  }
  // Valid JSON of an unaccepted form also ends as an empty array, without a log entry.
  return task_list_items(std::move(doc)).value_or(ordered_json::array());
}

// Separates "no tasks yet" from "damaged": a missing or blank file gives an empty array, while
// anything that can't be understood throws TaskListDamagedError. It takes no lock itself, so a
// caller that means to write must already hold it.
template <class File>
ordered_json task_list_read_for_update(const File& file) {
  if (!file.exists()) return ordered_json::array();
  int err = 0;
  auto text = file.read(&err);
  if (!text)
    throw TaskListDamagedError(damaged_text(file.name(), std::error_code(err, std::generic_category()).message()));
  // A zero-length or whitespace-only file would fail to parse; here it counts as an empty list.
  if (trim(*text).empty()) return ordered_json::array();
  if (!is_valid_utf8(*text)) throw TaskListDamagedError(damaged_text(file.name(), "不是有效的 UTF-8 文本"));
  ordered_json doc;
  try {
    doc = parse_ordered_json_or_throw(*text);
  } catch (const ordered_json::parse_error& e) {
    throw TaskListDamagedError(damaged_text(file.name(), e.what()));
  }
  auto items = task_list_items(std::move(doc));
  if (!items) throw TaskListDamagedError(damaged_text(file.name(), "内容既不是任务数组，也不是含 features 数组的对象"));
  return std::move(*items);
}

template <class File>
bool task_list_modify(const File& file, const std::function<bool(ordered_json& tasks)>& change) {
  // Held until return, so no other user of this lock can write between the read and the write. It
  // is also released when change throws, in which case nothing is written.
  auto lock = file.lock();
  ordered_json tasks = task_list_read_for_update(file);
  // False means "leave the file alone", even if change has already altered its copy of the tasks.
  if (!change(tasks)) return false;
  // The callback gets a mutable reference and could replace the whole value with another type, so
  // the form is checked again before writing.
  if (!tasks.is_array()) throw std::invalid_argument("a task list must stay a JSON array");
  file.write(dump_pretty(tasks));
  return true;
}

// Replaces the whole list; the current contents are read only for the exception they may raise.
// Use modify_list when the new list depends on what the file holds now.
template <class File>
void task_list_save(const File& file, const ordered_json& tasks) {
  // Checked before locking, so a bad argument fails without waiting.
  if (!tasks.is_array()) throw std::invalid_argument("a task list must be a JSON array");
  auto lock = file.lock();
  (void)task_list_read_for_update(file);  // a damaged file is refused, not overwritten
  file.write(dump_pretty(tasks));
}

// Runs the same strict read as the writers, so exactly the files they refuse are moved. A healthy,
// missing or blank file gives nullopt and stays where it is.
template <class File>
std::optional<fs::path> task_list_set_aside(const File& file) {
  auto lock = file.lock();
  try {
    (void)task_list_read_for_update(file);
    return std::nullopt;
  } catch (const TaskListDamagedError&) {
    return file.aside();
  }
}

}  // namespace

std::string_view file_name(TaskList list) {
  switch (list) {
    case TaskList::feature: return "feature-list.json";
    case TaskList::issue: return "issue-task-list.json";
    case TaskList::bug: return "bug-task-list.json";
    case TaskList::chat: return "chat-execute-task-list.json";
  }
  return {};
}

// The bug list has an empty queue name, the same result as for a value outside the enum, so
// callers must handle an empty name.
std::string_view queue_name(TaskList list) {
  switch (list) {
    case TaskList::feature: return "feature";
    case TaskList::issue: return "issue";
    case TaskList::bug: return "";
    case TaskList::chat: return "chat";
  }
  return {};
}

// The overloads taking a project folder and a list go through here, so file_name() alone decides
// which file is used.
SystemPath list_file(const fs::path& project_dir, TaskList list) { return SystemPath::data(project_dir, file_name(list)); }

fs::path list_path(const fs::path& project_dir, TaskList list) { return list_file(project_dir, list).resolved(); }

ordered_json load_features(const fs::path& path) { return task_list_load(TaskListPlainFile{path}); }
ordered_json load_features(const SystemPath& file) { return task_list_load(TaskListSystemFile{file}); }

ordered_json load_list(const fs::path& project_dir, TaskList list) { return load_features(list_file(project_dir, list)); }

// Takes no lock; for a read and write in one step use modify_list.
ordered_json read_list_for_update(const fs::path& path) { return task_list_read_for_update(TaskListPlainFile{path}); }
ordered_json read_list_for_update(const SystemPath& file) { return task_list_read_for_update(TaskListSystemFile{file}); }

bool modify_list(const fs::path& path, const std::function<bool(ordered_json& tasks)>& change) {
  return task_list_modify(TaskListPlainFile{path}, change);
}

bool modify_list(const SystemPath& file, const std::function<bool(ordered_json& tasks)>& change) {
  return task_list_modify(TaskListSystemFile{file}, change);
}

bool modify_list(const fs::path& project_dir, TaskList list, const std::function<bool(ordered_json& tasks)>& change) {
  return modify_list(list_file(project_dir, list), change);
}

void save_list(const fs::path& path, const ordered_json& tasks) { task_list_save(TaskListPlainFile{path}, tasks); }
void save_list(const SystemPath& file, const ordered_json& tasks) { task_list_save(TaskListSystemFile{file}, tasks); }

void save_list(const fs::path& project_dir, TaskList list, const ordered_json& tasks) {
  save_list(list_file(project_dir, list), tasks);
}

std::optional<fs::path> set_damaged_list_aside(const fs::path& path) {
  return task_list_set_aside(TaskListPlainFile{path});
}

std::optional<fs::path> set_damaged_list_aside(const SystemPath& file) {
  return task_list_set_aside(TaskListSystemFile{file});
}

// ---- task records ----

std::string task_id_text(const ordered_json& id) { return json_text(id); }

// Ids are compared by their text form, as in find_task, not by JSON type and value.
bool same_task_id(const ordered_json& a, const ordered_json& b) { return task_id_text(a) == task_id_text(b); }

// Accepts whole numbers in three forms: 7, 7.0 and " 7 " all give 7, while 7.5, "7a" and true give
// nullopt.
std::optional<long long> whole_number_id(const ordered_json& id) {
  if (id.is_number_integer()) return id.get<long long>();
  if (id.is_number_float()) {
    double v = id.get<double>();
    // Below 9.0e15 a double still holds each whole number exactly (the limit is 2^53, about
    // 9.007e15), and the cast cannot overflow. NaN and infinities are turned away first.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<long long>(v);
    return std::nullopt;
  }
  if (id.is_string()) {
    std::string text = trim(id.get<std::string>());
    // Fifteen digits always fit a long long, so stoll cannot overflow. Leading zeros count towards
    // the length.
    if (!all_digits(text) || text.size() > 15) return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

// One more than the largest whole-number id; gaps are not filled and other ids are skipped. Ids 1,
// "5", 2.5 and "x" give 6; an empty list gives 1. Call it inside the modify_list callback that
// adds the task, or two writers may get the same number.
long long next_numeric_id(const ordered_json& tasks) {
  long long largest = 0;
  if (tasks.is_array())
    for (const auto& task : tasks)
      if (task.is_object() && task.contains("id"))
        if (auto n = whole_number_id(task["id"])) largest = std::max(largest, *n);
  return largest + 1;
}

// Returns the first match as a pointer into tasks, so adding or removing elements can leave it
// dangling. An entry without an "id" never matches.
ordered_json* find_task(ordered_json& tasks, const ordered_json& id) {
  if (!tasks.is_array()) return nullptr;
  std::string wanted = task_id_text(id);
  for (auto& task : tasks)
    if (task.is_object() && task.contains("id") && task_id_text(task["id"]) == wanted) return &task;
  return nullptr;
}

const ordered_json* find_task(const ordered_json& tasks, const ordered_json& id) {
  // The cast is sound because the other overload only reads; its contains() check keeps task["id"]
  // from inserting a key.
  return find_task(const_cast<ordered_json&>(tasks), id);
}

// An empty status counts as "pending", so the checks below treat such a task as still to do.
std::string task_status(const ordered_json& task) {
  std::string status = text_field(task, "status");
  return status.empty() ? "pending" : status;
}

bool task_passes(const ordered_json& task) {
  if (!task.is_object()) return false;
  auto it = task.find("passes");
  // Only the JSON boolean true passes; 1 or "true" does not.
  return it != task.end() && it->is_boolean() && it->get<bool>();
}

// A "completed" status alone is not final: without passes set to true, the task still counts as
// open. "blocked" isn't final either.
bool is_milestone_final(const ordered_json& task) {
  if (task_passes(task)) return true;
  std::string status = task_status(task);
  return status == "failed" || status == "wontfix" || status == "cancelled";
}

// Looks at the status only, so a cancelled task is left out even if it passes. Unlike
// is_milestone_final, it also singles out "blocked".
bool counts_toward_progress(const ordered_json& task) {
  std::string status = task_status(task);
  return status != "failed" && status != "blocked" && status != "wontfix" && status != "cancelled";
}

// Exact, case-sensitive match. "pending", "blocked", "wontfix" and "cancelled" are not in the set.
bool is_session_owned_status(std::string_view status) {
  return status == "failed" || status == "completed" || status == "in_progress" || status == "pending_retry" ||
         status == "awaiting_verification";
}

std::string task_display_title(const ordered_json& task) {
  // The first field with text left after trimming wins: a title of spaces with the name "Login"
  // shows "Login". The first step is the last resort, and without one the result is empty.
  for (const char* key : {"title", "name", "description"}) {
    std::string text = trim(text_field(task, key));
    if (!text.empty()) return text;
  }
  if (task.is_object()) {
    auto steps = task.find("steps");
    if (steps != task.end() && steps->is_array() && !steps->empty()) return trim(json_text((*steps)[0]));
  }
  return {};
}

bool task_belongs_to_issue(const ordered_json& task, std::string_view issue_id) {
  // An empty issue_id must stop here, or it would equal the empty text of a task that has no
  // issue.
  if (issue_id.empty() || !task.is_object()) return false;
  if (text_field(task, "issue_id") == issue_id) return true;
  auto ids = task.find("issue_ids");
  if (ids == task.end() || !ids->is_array()) return false;
  // Only string entries can match; the number 12 in "issue_ids" does not match "12".
  for (const auto& id : *ids)
    if (id.is_string() && id.get<std::string>() == issue_id) return true;
  return false;
}

}  // namespace quorvanel::task_lists
