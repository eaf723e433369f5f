#include "backend/project_services/feature_service.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/atomic_json.h"
#include "backend/orchestration/git/git_ops.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_run_start.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel::feature_service {
namespace {

namespace fs = std::filesystem;

const NamedLogger feature_log{"feature_service"};

ordered_json feature_error(const std::string& text) { return {{"error", text}}; }

std::string missing_feature(int64_t id) { return "Feature #" + std::to_string(id) + " 不存在"; }

bool has_id(const ordered_json& task, int64_t id) {
  auto it = task.find("id");
  return it != task.end() && it->is_number_integer() && it->get<int64_t>() == id;
}

// The id mark beside the list: the highest id the edits gave out or removed.
fs::path id_mark_path(const fs::path& list) { return list.parent_path() / "feature-id-mark.json"; }

// The stored mark (0 when there is none); nullopt when the file can't be read as one, which is
// then left as it is.
std::optional<int64_t> read_id_mark(const fs::path& list) {
  JsonFileRead read = read_json_file(id_mark_path(list));
  if (read.kind == JsonFileRead::Kind::kAbsent) return 0;
  if (read.ok() && read.value.is_object() && read.value.value("highest_id", ordered_json()).is_number_integer())
    return read.value["highest_id"].get<int64_t>();
  feature_log()->warn("特性编号记录无法读取，未更新: {} {}", id_mark_path(list).string(), read.error);
  return std::nullopt;
}

// Raises the mark to `id` (the caller holds the list's lock).
void raise_id_mark(const fs::path& list, std::optional<int64_t> mark, int64_t id) {
  if (mark && id > *mark) atomic_write_json(id_mark_path(list), ordered_json{{"highest_id", id}});
}

int64_t largest_id(const ordered_json& tasks) { return task_lists::next_numeric_id(tasks) - 1; }

// Numbers the list 1..n in its order; only while no run uses it (a run holds task ids).
void renumber(ordered_json& tasks) {
  int64_t n = 0;
  for (ordered_json& task : tasks)
    if (task.is_object()) task["id"] = ++n;
}

void commit_logged(const fs::path& folder, const std::string& message) {
  const std::string outcome = git_ops::git_commit(folder, message);
  if (!outcome.starts_with("已提交")) feature_log()->warn("Git commit 失败: {}", outcome);
}

// The project folder and its list, or the refusal.
struct ListTarget {
  std::optional<ordered_json> refusal;
  fs::path folder;
  fs::path list;
};

ListTarget list_target(const std::string& project_id) {
  std::optional<ordered_json> record = registry_record(project_id);
  if (!record) return {feature_error(PROJECT_UNKNOWN_MESSAGE)};
  ListTarget target;
  target.folder = expand_user(text_field(*record, "path"));
  target.list = task_lists::list_path(target.folder, task_lists::TaskList::feature);
  std::error_code ec;
  if (!fs::is_regular_file(target.list, ec)) target.refusal = feature_error("feature-list.json 不存在");
  return target;
}

// Runs `edit` on the feature `id` inside one locked read-modify-write; `edit` answers the
// result and whether to write. The refusals of a missing project, list or feature come first.
ordered_json edit_feature(const ListTarget& target, int64_t id,
                          const std::function<ordered_json(ordered_json& tasks, size_t index, bool& write)>& edit) {
  if (target.refusal) return *target.refusal;
  ordered_json answer;
  task_lists::modify_list(target.list, [&](ordered_json& tasks) {
    for (size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i].is_object() && has_id(tasks[i], id)) {
        bool write = false;
        answer = edit(tasks, i, write);
        return write;
      }
    answer = feature_error(missing_feature(id));
    return false;
  });
  return answer;
}

std::string status_of(const ordered_json& task) { return text_field(task, "status"); }

}  // namespace

ordered_json update_description(const std::string& project_id, int64_t feature_id, const std::string& description) {
  const ListTarget target = list_target(project_id);
  std::string old_description;
  ordered_json answer = edit_feature(target, feature_id, [&](ordered_json& tasks, size_t i, bool& write) {
    ordered_json& task = tasks[i];
    if (task.value("passes", false) == true) return feature_error("已完成的 feature 不能直接修改，请描述调整需求");
    if (status_of(task) == "in_progress") return feature_error("正在执行中的 feature 不能修改");
    old_description = text_field(task, "description");
    task["description"] = description;
    write = true;
    return ordered_json{{"ok", true}, {"feature", task}};
  });
  if (!answer.contains("ok")) return answer;
  commit_logged(target.folder, "feat: 修改 Feature #" + std::to_string(feature_id) + " 描述");
  orchestrator()._emit(project_id, {{"type", "feature_updated"},
                                    {"data", {{"feature_id", feature_id}, {"old_description", old_description},
                                              {"new_description", description}}}});
  return answer;
}

ordered_json mark_complete(const std::string& project_id, int64_t feature_id) {
  return edit_feature(list_target(project_id), feature_id, [&](ordered_json& tasks, size_t i, bool& write) {
    ordered_json& task = tasks[i];
    task["passes"] = true;
    task["status"] = "completed";
    task["verification_override"] = true;
    task["override_reason"] = "manual_mark_complete";
    if (!task.contains("completed_at") || task["completed_at"].is_null()) task["completed_at"] = utc_iso_micros_offset();
    write = true;
    return ordered_json{{"ok", true}, {"feature_id", feature_id},
                        {"message", "Feature #" + std::to_string(feature_id) + " 已标记为完成"}};
  });
}

ordered_json update_milestone_domain(const std::string& project_id, int64_t feature_id, const std::string& domain) {
  return edit_feature(list_target(project_id), feature_id, [&](ordered_json& tasks, size_t i, bool& write) {
    ordered_json& task = tasks[i];
    auto old = task.find("milestone_domain");
    ordered_json old_domain = old != task.end() && !old->is_null() ? *old : ordered_json("None");
    task["milestone_domain"] = domain;
    write = true;
    return ordered_json{{"ok", true}, {"feature_id", feature_id}, {"old_milestone_domain", old_domain},
                        {"new_milestone_domain", domain},
                        {"message", "Feature #" + std::to_string(feature_id) + " 已分配到里程碑 " + domain}};
  });
}

ordered_json get_features(const std::string& project_id) {
  const ListTarget target = list_target(project_id);
  if (target.refusal) return *target.refusal;
  ordered_json features = task_lists::load_features(target.list);
  int64_t completed = 0;
  for (const ordered_json& task : features)
    if (task.is_object() && task.value("passes", false) == true) ++completed;
  const int64_t total = static_cast<int64_t>(features.size());
  return {{"ok", true}, {"features", features}, {"total", total}, {"completed", completed}, {"pending", total - completed}};
}

ordered_json delete_feature(const std::string& project_id, int64_t feature_id) {
  const ListTarget target = list_target(project_id);
  const bool run_uses_list = dev_run_live(project_id, true);
  ordered_json answer = edit_feature(target, feature_id, [&](ordered_json& tasks, size_t i, bool& write) {
    if (status_of(tasks[i]) == "in_progress") return feature_error("正在执行中的 feature 不能删除");
    ordered_json removed = tasks[i];
    if (run_uses_list) raise_id_mark(target.list, read_id_mark(target.list), largest_id(tasks));
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
    if (!run_uses_list) renumber(tasks);
    write = true;
    return ordered_json{{"ok", true}, {"deleted", removed}};
  });
  if (answer.contains("ok")) commit_logged(target.folder, "feat: 删除 Feature #" + std::to_string(feature_id));
  return answer;
}

ordered_json insert_feature(const std::string& project_id, int64_t anchor_id, const std::string& position,
                            const std::string& description) {
  if (position != "before" && position != "after") return feature_error("position 必须为 before 或 after");
  const std::string text = trim(description);
  if (text.empty()) return feature_error("描述不能为空");
  const ListTarget target = list_target(project_id);
  const bool run_uses_list = dev_run_live(project_id, true);
  ordered_json answer = edit_feature(target, anchor_id, [&](ordered_json& tasks, size_t i, bool& write) {
    const ordered_json& anchor = tasks[i];
    int64_t id = 0;
    if (run_uses_list) {
      const std::optional<int64_t> mark = read_id_mark(target.list);
      id = std::max<int64_t>(task_lists::next_numeric_id(tasks), mark.value_or(0) + 1);
      raise_id_mark(target.list, mark, id);
    }
    ordered_json added = {{"id", id},
                          {"description", text},
                          {"category", anchor.contains("category") ? anchor["category"] : ordered_json("feature")},
                          {"priority", anchor.contains("priority") ? anchor["priority"] : ordered_json(1)},
                          {"passes", false},
                          {"status", "pending"},
                          {"steps", ordered_json::array()}};
    if (auto domain = anchor.find("milestone_domain"); domain != anchor.end() && domain->is_string() && !domain->get<std::string>().empty())
      added["milestone_domain"] = *domain;
    const size_t at = position == "before" ? i : i + 1;
    tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(at), added);
    if (!run_uses_list) renumber(tasks);
    write = true;
    return ordered_json{{"ok", true}, {"feature", tasks[at]}};
  });
  if (answer.contains("ok"))
    commit_logged(target.folder, "feat: 插入 Feature #" + std::to_string(answer["feature"]["id"].get<int64_t>()));
  return answer;
}

}  // namespace quorvanel::feature_service
