#include "backend/project_services/project_query_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/response.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_run_start.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"

namespace quorvanel::project_query_service {
namespace {

namespace fs = std::filesystem;

const NamedLogger query_log{"project_query"};

// The archive of completed features, checked now (a link out at any depth is refused), for
// the one read that follows.
fs::path completed_features_file(const fs::path& project_dir) {
  return SystemPath::data(project_dir, "completed-features.json").resolved();
}

bool file_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A JSON array file: its entries, or nullopt when it is missing, unreadable or not an array.
std::optional<ordered_json> read_array_file(const fs::path& path) {
  if (!file_present(path)) return std::nullopt;
  try {
    ordered_json value = read_json_file_or_throw(path);
    if (value.is_array()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The entry plus its id, with the engine's run-state view over it when there is one.
ordered_json base_entry(const std::string& project_id, const ordered_json& record, bool& has_state) {
  ordered_json entry = record.is_object() ? record : ordered_json::object();
  entry["project_id"] = project_id;
  std::optional<ordered_json> view = orchestrator().get_project_state(project_id);
  has_state = view.has_value();
  if (view)
    for (auto it = view->begin(); it != view->end(); ++it) entry[it.key()] = it.value();
  else
    entry["status"] = "idle";
  return entry;
}

void add_file_counts(ordered_json& entry, const fs::path& project_dir) {
  const fs::path feature_file = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  if (!file_present(feature_file)) return;
  const ordered_json features = task_lists::load_features(feature_file);
  const int64_t archived = static_cast<int64_t>(read_array_file(completed_features_file(project_dir))
                                                    .value_or(ordered_json::array())
                                                    .size());
  int64_t done = archived;
  for (const auto& f : features) done += task_lists::task_passes(f) ? 1 : 0;
  const int64_t total = static_cast<int64_t>(features.size()) + archived;
  int64_t quality_total = total;
  int64_t quality_done = done;
  if (auto bugs = read_array_file(task_lists::list_path(project_dir, task_lists::TaskList::bug))) {
    quality_total += static_cast<int64_t>(bugs->size());
    for (const auto& b : *bugs) quality_done += b.is_object() && task_lists::task_passes(b) ? 1 : 0;
  }
  entry["total"] = total;
  entry["done"] = done;
  entry["percent"] = progress_percent(done, total);
  entry["quality_total"] = quality_total;
  entry["quality_done"] = quality_done;
}

std::string prefixed_id(const ordered_json& id, const std::string& prefix) {
  std::string text = json_text(id);
  return text.rfind(prefix, 0) == 0 ? text : prefix + text;
}

std::string completed_key(const ordered_json& item) {
  auto it = item.find("completed_at");
  if (it == item.end() || it->is_null()) return "0000";
  return json_text(*it);
}

}  // namespace

double progress_percent(int64_t done, int64_t total) {
  if (total <= 0) return 0.0;
  return std::round(static_cast<double>(done) * 1000.0 / static_cast<double>(total)) / 10.0;
}

ordered_json list_projects() {
  const ordered_json projects = project_data::load_projects();
  ordered_json list = ordered_json::array();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    ordered_json entry;
    try {
      bool has_state = false;
      entry = base_entry(it.key(), it.value(), has_state);
      const std::string path = it.value().is_object() ? text_field(it.value(), "path") : std::string();
      if (!has_state && !path.empty()) add_file_counts(entry, path);
    } catch (const std::exception& e) {
      // Listed without its counts: one project's refused or damaged files (the run-state view
      // reads them too) never hide the others; the refusal is its own routes' answer.
      query_log()->warn("项目 {} 的任务计数跳过: {}", it.key(), e.what());
      entry = it.value().is_object() ? it.value() : ordered_json::object();
      entry["project_id"] = it.key();
      entry["status"] = orchestrator().get_project_status(it.key()).value_or("idle");
    }
    list.push_back(std::move(entry));
  }
  return list;
}

ordered_json get_project(const std::string& project_id) {
  std::optional<ordered_json> record = project_data::get_project(project_id);
  if (!record) return {{"error", "项目不存在"}};
  bool has_state = false;
  ordered_json detail = base_entry(project_id, *record, has_state);
  const fs::path dir = record->is_object() ? text_field(*record, "path") : std::string();

  ordered_json pending = ordered_json::array();
  ordered_json pending_bugs = ordered_json::array();
  ordered_json completed = ordered_json::array();
  const ordered_json features = task_lists::load_list(dir, task_lists::TaskList::feature);
  std::set<std::string> completed_ids;
  for (ordered_json f : features) {
    f["id"] = prefixed_id(f.value("id", ordered_json()), "feat-");
    if (task_lists::task_passes(f)) {
      completed_ids.insert(f["id"].get<std::string>());
      completed.push_back(std::move(f));
    } else {
      if (f.value("status", "") == "completed") f["status"] = "failed";
      pending.push_back(std::move(f));
    }
  }
  const fs::path archive = completed_features_file(dir);
  if (file_present(archive)) {
    // An unreadable archive is not hidden here: the route answers 500.
    ordered_json archived = read_json_file_or_throw(archive);
    if (archived.is_array())
      for (ordered_json f : archived) {
        if (!f.is_object()) continue;
        f["id"] = prefixed_id(f.value("id", ordered_json()), "feat-");
        if (completed_ids.insert(f["id"].get<std::string>()).second) completed.push_back(std::move(f));
      }
  }
  const fs::path bug_file = task_lists::list_path(dir, task_lists::TaskList::bug);
  if (file_present(bug_file)) {
    try {
      ordered_json bugs = read_json_file_or_throw(bug_file);
      if (bugs.is_array())
        for (ordered_json b : bugs) {
          if (!b.is_object()) continue;
          b["id"] = prefixed_id(b.value("id", ordered_json()), "bug-");
          if (!b.contains("source")) b["source"] = "bug";
          (task_lists::task_passes(b) ? completed : pending_bugs).push_back(std::move(b));
        }
    } catch (const std::exception& e) {
      query_log()->debug("读取 bug 任务列表失败: {}", e.what());
    }
  }
  std::stable_sort(completed.begin(), completed.end(),
                   [](const ordered_json& a, const ordered_json& b) { return completed_key(a) > completed_key(b); });
  int64_t done = 0;
  for (const auto& item : completed)
    if (item.value("source", "") != "bug" && item.value("category", "") != "bugfix") ++done;
  const int64_t total = static_cast<int64_t>(pending.size()) + done;
  detail["features"] = {{"pending", pending}, {"pending_bugs", pending_bugs}, {"completed", completed},
                        {"total", total},     {"done", done},                 {"percent", progress_percent(done, total)}};

  std::set<std::string> passed = get_passed_domains(dir);
  ordered_json triggered = nullptr;
  if (ProjectConfig(dir).execution_mode() != "auto") {
    if (auto milestone = get_triggered_milestone(dir, features, passed))
      triggered = {{"domain", text_field(*milestone, "domain")},
                   {"name", text_field(*milestone, "name")},
                   {"description", text_field(*milestone, "description")}};
  }
  detail["milestone_status"] = {{"passed_domains", load_milestone_status(dir).passed_domains},
                                {"triggered_milestone", triggered}};
  return detail;
}

namespace {

// What a file looked like when it was read: its size and modification time (none: missing).
struct FileStamp {
  std::optional<uintmax_t> size;
  fs::file_time_type mtime{};
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const fs::path& path) {
  std::error_code ec;
  FileStamp stamp;
  auto size = fs::file_size(path, ec);
  if (ec) return stamp;
  stamp.mtime = fs::last_write_time(path, ec);
  if (ec) return stamp;
  stamp.size = size;
  return stamp;
}

// The passed domains of the last projects asked, kept while their feature list and metadata
// are unchanged (the snapshot is asked on every reconnect; the list can hold thousands of
// tasks). Bounded; one lock.
struct PassedDomainsCache {
  static constexpr size_t kMaxProjects = 64;
  struct Entry {
    FileStamp features;
    FileStamp meta;
    ordered_json passed;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

PassedDomainsCache& passed_domains_cache() {
  static PassedDomainsCache cache;
  return cache;
}

ordered_json compute_passed_milestone_domains(const fs::path& project_dir) {
  ordered_json passed = ordered_json::array();
  try {
    const ordered_json features = task_lists::load_list(project_dir, task_lists::TaskList::feature);
    std::optional<ordered_json> meta = load_project_meta(project_dir);
    if (features.empty() || !meta || meta->empty()) return passed;
    std::vector<std::string> order;
    std::map<std::string, std::pair<int64_t, int64_t>> counts;  // domain -> (features, passing)
    for (const auto& f : features) {
      const std::string domain = text_field(f, "milestone_domain");
      if (domain.empty() || domain == "unassigned") continue;
      auto [it, fresh] = counts.try_emplace(domain, 0, 0);
      if (fresh) order.push_back(domain);
      ++it->second.first;
      if (task_lists::task_passes(f)) ++it->second.second;
    }
    for (const std::string& domain : order)
      if (counts[domain].first == counts[domain].second) passed.push_back(domain);
  } catch (const std::exception& e) {
    query_log()->debug("计算已通过里程碑失败: {}", e.what());
    return ordered_json::array();
  }
  return passed;
}

}  // namespace

ordered_json passed_milestone_domains(const fs::path& project_dir) {
  const FileStamp features = file_stamp(task_lists::list_path(project_dir, task_lists::TaskList::feature));
  const FileStamp meta = file_stamp(project_meta_path(project_dir));
  const std::string key = project_dir.string();
  PassedDomainsCache& cache = passed_domains_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.features == features && it->second.meta == meta) return it->second.passed;
  }
  ordered_json passed = compute_passed_milestone_domains(project_dir);
  // Stored only when the files did not change while they were read.
  if (features.size && file_stamp(task_lists::list_path(project_dir, task_lists::TaskList::feature)) == features &&
      file_stamp(project_meta_path(project_dir)) == meta) {
    std::lock_guard lock(cache.mu);
    if (cache.entries.size() >= PassedDomainsCache::kMaxProjects && !cache.entries.count(key)) cache.entries.clear();
    cache.entries[key] = {features, meta, passed};
  }
  return passed;
}

ordered_json get_dev_snapshot(const std::string& project_id) {
  std::optional<ordered_json> record = project_data::get_project(project_id);
  if (!record) return {{"error", "项目不存在"}};
  const fs::path dir = record->is_object() ? text_field(*record, "path") : std::string();
  int64_t total_sessions = 0;
  int64_t total_tokens = 0;
  try {
    ordered_json stats = dev_data::get_current_stats(dir);
    total_sessions = stats.value("total_sessions", int64_t{0});
    total_tokens = stats.value("total_tokens", int64_t{0});
  } catch (const std::exception&) {
  }
  std::optional<ordered_json> view = orchestrator().get_project_state(project_id);
  ordered_json recent = ordered_json::array();
  try {
    for (const auto& event : orchestrator().get_recent_logs(project_id, 100))
      if (!is_chat_inline_event(event)) recent.push_back(event);
  } catch (const std::exception& e) {
    query_log()->debug("读取最近日志失败: {}", e.what());
    recent = ordered_json::array();
  }
  ordered_json pause_reason = nullptr;
  try {
    pause_reason = dev_data::load_pause_reason(dir);
  } catch (const std::exception&) {
  }
  const std::string status = view ? text_field(*view, "status", "idle") : "idle";
  ordered_json progress = {{"total", 0}, {"done", 0}, {"percent", 0}};
  if (view)
    progress = {{"total", view->value("total", ordered_json(0))},
                {"done", view->value("done", ordered_json(0))},
                {"percent", view->value("percent", ordered_json(0))}};
  return {{"project_id", project_id},
          {"is_running", view && (status == "initializing" || status == "running")},
          {"status", status},
          {"current_session", view ? view->value("current_session", ordered_json(0)) : ordered_json(0)},
          {"total_sessions", total_sessions},
          {"total_tokens", total_tokens},
          {"progress", progress},
          {"recent_logs", recent},
          {"passed_milestone_domains", passed_milestone_domains(dir)},
          {"pause_reason", pause_reason}};
}

ordered_json change_runtime_target(const std::string& project_id, const std::string& raw_kind, bool add) {
  const std::string kind = trim(raw_kind);
  const auto& kinds = valid_runtime_target_kinds();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    throw http::HttpError(400, "未知 runtime target kind: " + kind);
  std::optional<ordered_json> record = project_data::get_project(project_id);
  if (!record) throw http::HttpError(404, "项目不存在");
  const fs::path project_dir = text_field(*record, "path");
  auto is_kind = [&](const ordered_json& t) { return t.is_object() && t.value("kind", "") == kind; };
  auto change = [&](ordered_json& meta) {
    const bool existed = file_present(project_meta_path(project_dir));
    ordered_json targets = meta.contains("runtime_targets") && meta["runtime_targets"].is_array() ? meta["runtime_targets"]
                                                                                                    : ordered_json::array();
    bool write = false;
    if (add) {
      if (std::none_of(targets.begin(), targets.end(), is_kind)) targets.push_back({{"kind", kind}});
      write = true;
    } else {
      ordered_json kept = ordered_json::array();
      for (const auto& t : targets)
        if (!is_kind(t)) kept.push_back(t);
      write = existed || kept.size() != targets.size();
      targets = std::move(kept);
    }
    meta["runtime_targets"] = targets;
    return write;
  };
  try {
    return modify_project_meta(project_dir, change);
  } catch (const ProjectMetaDamagedError& e) {
    throw http::HttpError(500, std::string("读取元数据失败: ") + e.what());
  } catch (const std::system_error& e) {
    throw http::HttpError(500, std::string("写入元数据失败: ") + e.what());
  }
}

}  // namespace quorvanel::project_query_service
