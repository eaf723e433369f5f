/*
 * Keeps a project's bugs in one JSON file and the matching fix tasks in the bug task list. Every
 * change of the file takes its lock, reads the whole store, alters it in memory and writes it
 * back, so that writers in parallel do not undo each other. The helpers ending in _locked take no
 * lock themselves and count on the caller holding it. Lookups and lists hand out copies, which do
 * not follow later changes.
 */
#include "backend/issues/bugs/bug_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kBugLockTimeout{30000};

const NamedLogger bug_store_log{"bug_store"};

ojson empty_bug_store() { return ojson{{"reports", ojson::array()}}; }

// Read with the lock held: missing or damaged gives the empty store.
ojson bug_store_read_locked(const fs::path& dir) {
  const SystemPath file = bug_reports_path(dir);
  if (!system_files::exists(file)) return empty_bug_store();
  int error = 0;
  // An unreadable file and invalid JSON both end as the empty store, differing only in the logged
  // reason, so readers go on instead of failing.
  auto text = system_files::read(file, &error);
  std::optional<ojson> parsed;
  if (text) parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) {
    bug_store_log()->error("加载 bug-reports.json 失败: {}", text ? "invalid JSON or not an object" : "cannot read the file");
    return empty_bug_store();
  }
  // Callers index data["reports"] as an array without checking, which this line makes valid. Other
  // top-level keys are kept and written back.
  if (!parsed->contains("reports") || !(*parsed)["reports"].is_array()) (*parsed)["reports"] = ojson::array();
  return std::move(*parsed);
}

// A damaged file was read as empty, so writing straight over it would destroy what it still holds;
// it is set aside first. A new file gets mode 0600, an existing one keeps its mode.
void bug_store_write_locked(const fs::path& dir, const ojson& data) {
  const SystemPath file = bug_reports_path(dir);
  if (system_files::is_damaged_json_object(file)) system_files::set_damaged_aside(file);
  system_files::write(file, dump_pretty(data), {.mode = 0600, .keep_existing_mode = true});
}

// Reading must not create anything: without the directory there is no file to protect, and the
// null lock is followed by a read that gives the empty store. A change creates the directory
// before it takes the lock.
std::unique_ptr<ScopedFileLock> bug_store_lock(const fs::path& dir, bool for_change) {
  const SystemPath file = bug_reports_path(dir);
  if (!for_change && !system_files::is_directory(file.parent())) return nullptr;
  if (for_change) system_files::create_directories(file.parent());
  return system_files::lock(file, kBugLockTimeout);
}

}  // namespace

SystemPath bug_reports_path(const fs::path& project_dir) { return SystemPath::data(project_dir, "bug-reports.json"); }

ojson load_bug_reports(const fs::path& project_dir) {
  auto lock = bug_store_lock(project_dir, false);
  return bug_store_read_locked(project_dir);
}

// Replaces the whole store without reading it. Changes made by others since the caller's load are
// lost, so a read followed by a change belongs in modify_bug_reports.
void save_bug_reports(const fs::path& project_dir, const ojson& data) {
  auto lock = bug_store_lock(project_dir, true);
  bug_store_write_locked(project_dir, data);
}

// `change` runs with the lock held, so it should be short. If it throws, nothing is written and
// the lock is released on the way out.
void modify_bug_reports(const fs::path& project_dir, const std::function<void(ojson& data)>& change) {
  auto lock = bug_store_lock(project_dir, true);
  ojson data = bug_store_read_locked(project_dir);
  change(data);
  bug_store_write_locked(project_dir, data);
}

// Numbers restart with each local day, since ids with another day's prefix are skipped. Tails 002
// and 007 give 008: the highest counts, and gaps are not filled.
std::string next_bug_id(const ojson& reports, SystemTime now) {
  const std::string prefix = "bug_" + format_local(now, "%Y%m%d") + "_";
  long long highest = 0;
  if (reports.is_array())
    for (const auto& r : reports) {
      const std::string id = json_text_at(r, "id");
      if (id.rfind(prefix, 0) != 0) continue;
      const std::string tail = id.substr(prefix.size());
      // Twelve digits are far below the limit of long long, so std::stoll cannot overflow, and a
      // tail that is not a plain number is passed over instead of making it throw.
      if (tail.empty() || tail.size() > 12 || !all_digits(tail)) continue;
      highest = std::max(highest, std::stoll(tail));
    }
  char seq[24];
  // Three digits are a minimum width, not a limit: 7 becomes "007" and 1000 stays "1000".
  std::snprintf(seq, sizeof seq, "%03lld", highest + 1);
  return prefix + seq;
}

ojson create_bug_report(const fs::path& project_dir, const NewBug& bug, SystemTime now) {
  ojson record;
  // The id is chosen and the record appended under one lock, so two bugs filed at once cannot get
  // the same number.
  modify_bug_reports(project_dir, [&](ojson& data) {
    // The stamp is UTC while the day in the id is local, so the two can name different days around
    // midnight.
    const std::string stamp = utc_iso_micros_offset(now);
    record = ojson::object();
    record["id"] = next_bug_id(data["reports"], now);
    record["source"] = bug.source;
    record["title"] = bug.title;
    record["description"] = bug.description;
    record["screenshots"] = bug.screenshots.is_array() ? bug.screenshots : ojson::array();
    record["status"] = "pending";
    record["fix_mode"] = bug.fix_mode;
    record["scheduled_at"] = bug.scheduled_at;
    record["ai_analysis"] = nullptr;
    record["feature_id"] = nullptr;
    record["issue_id"] = nullptr;
    record["created_at"] = stamp;
    record["updated_at"] = stamp;
    data["reports"].push_back(record);
  });
  return record;
}

// Works without modify_bug_reports so that an unknown id leaves the file unwritten. The merge is
// shallow: a given key replaces the old value whole, and a null is stored as null rather than
// removing the key. `updated_at` is set last and overrides one passed in `fields`.
std::optional<ojson> update_bug_report(const fs::path& project_dir, const std::string& bug_id, const ojson& fields) {
  auto lock = bug_store_lock(project_dir, true);
  ojson data = bug_store_read_locked(project_dir);
  for (auto& r : data["reports"]) {
    if (!r.is_object() || json_text_at(r, "id") != bug_id) continue;
    for (const auto& [key, value] : fields.items()) r[key] = value;
    r["updated_at"] = utc_iso_micros_offset();
    bug_store_write_locked(project_dir, data);
    return r;
  }
  return std::nullopt;
}

std::optional<ojson> get_bug_report(const fs::path& project_dir, const std::string& bug_id) {
  ojson data = load_bug_reports(project_dir);
  for (const auto& r : data["reports"])
    if (r.is_object() && json_text_at(r, "id") == bug_id) return r;
  return std::nullopt;
}

ojson list_bug_reports(const fs::path& project_dir, const std::optional<std::string>& source,
                       const std::optional<std::string>& status) {
  ojson data = load_bug_reports(project_dir);
  ojson out = ojson::array();
  for (const auto& r : data["reports"]) {
    if (!r.is_object()) continue;
    if (source && json_text_at(r, "source") != *source) continue;
    if (status && json_text_at(r, "status") != *status) continue;
    out.push_back(r);
  }
  // Newest first. Comparing the stamps as text works because create_bug_report writes them all in
  // one UTC format, where text order is time order. Equal stamps keep their order in the file.
  std::stable_sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) {
    return json_text_at(a, "created_at") > json_text_at(b, "created_at");
  });
  return out;
}

bool delete_bug_report(const fs::path& project_dir, const std::string& bug_id) {
  auto lock = bug_store_lock(project_dir, true);
  ojson data = bug_store_read_locked(project_dir);
  ojson kept = ojson::array();
  for (const auto& r : data["reports"])
    if (!(r.is_object() && json_text_at(r, "id") == bug_id)) kept.push_back(r);
  // An equal size means no record had the id, and the file is left untouched.
  if (kept.size() == data["reports"].size()) return false;
  data["reports"] = std::move(kept);
  bug_store_write_locked(project_dir, data);
  return true;
}

// Builds the task text the fix works from. Title and description are always there; each analysis
// part is added only if it has content, so a bug with a null `ai_analysis` gives just two lines.
std::string bug_requirement_text(const ojson& bug) {
  const ojson analysis = bug.is_object() && bug.contains("ai_analysis") && bug["ai_analysis"].is_object()
                             ? bug["ai_analysis"]
                             : ojson::object();
  std::string text = "[Bug修复] " + json_text_at(bug, "title");
  text += "\n问题描述: " + json_text_at(bug, "description");
  if (auto s = json_text_at(analysis, "root_cause"); !s.empty()) text += "\n根因分析: " + s;
  if (auto s = json_text_at(analysis, "fix_suggestion"); !s.empty()) text += "\n修复方案: " + s;
  if (auto it = analysis.find("affected_files"); it != analysis.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> files;
    for (const auto& f : *it) files.push_back(json_text(f));
    text += "\n涉及文件: " + join(files, ", ");
  }
  return text;
}

// The bug's unfinished tasks are dropped before the new one is added, so routing a bug again
// leaves one open task; those that passed stay as a record. The new id is taken from the list
// after that removal.
long long write_bug_task(const fs::path& project_dir, const ojson& bug) {
  const std::string bug_id = json_text_at(bug, "id");
  long long id = 0;
  task_lists::modify_list(project_dir, task_lists::TaskList::bug, [&](ojson& tasks) {
    ojson kept = ojson::array();
    for (auto& t : tasks)
      if (!(json_text_at(t, "bug_id") == bug_id && !task_lists::task_passes(t))) kept.push_back(std::move(t));
    id = task_lists::next_numeric_id(kept);
    kept.push_back(ojson{{"id", id},
                         {"category", "bugfix"},
                         {"description", bug_requirement_text(bug)},
                         {"priority", 1},
                         {"passes", false},
                         {"status", "pending"},
                         {"bug_id", bug_id}});
    tasks = std::move(kept);
    return true;
  });
  return id;
}

// Cleaning up is best effort: a failure is only logged at debug level, so the caller can go on to
// change the bug's status.
void remove_bug_tasks(const fs::path& project_dir, const std::string& bug_id) {
  try {
    std::error_code ec;
    // Without a list there is nothing to remove, and returning here avoids opening one for change.
    if (!fs::exists(task_lists::list_path(project_dir, task_lists::TaskList::bug), ec)) return;
    task_lists::modify_list(project_dir, task_lists::TaskList::bug, [&](ojson& tasks) {
      ojson kept = ojson::array();
      for (auto& t : tasks)
        if (!(json_text_at(t, "bug_id") == bug_id && !task_lists::task_passes(t))) kept.push_back(std::move(t));
      // Compared before the assignment below, while `tasks` still has its old length; elements
      // moved from still count. The assignment is needed even when nothing was dropped, because
      // the loop moved the contents into `kept`.
      const bool changed = kept.size() != tasks.size();
      tasks = std::move(kept);
      return changed;
    });
  } catch (const std::exception& e) {
    bug_store_log()->debug("清理 bug 任务失败: {}", e.what());
  }
}

}  // namespace quorvanel
