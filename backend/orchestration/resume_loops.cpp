#include "backend/orchestration/resume_loops.h"

#include <algorithm>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Final for the issue-fix run: never selected again, so never blocked and unblocked.
bool issue_task_settled(const ordered_json& task) {
  if (task_lists::task_passes(task)) return true;
  const std::string status = task_lists::task_status(task);
  return status == "failed" || status == "wontfix" || status == "cancelled";
}

}  // namespace

std::optional<ordered_json> issue_fix_target(const fs::path& project_dir) {
  for (const char* status : {"executing", "fixing"}) {
    ordered_json issues = list_issues(project_dir, std::nullopt, std::string(status));
    if (issues.is_array() && !issues.empty()) return issues.front();
  }
  return std::nullopt;
}

IssueTaskBlock block_other_issue_tasks(const fs::path& project_dir, const std::string& issue_id) {
  IssueTaskBlock out;
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  out.list_exists = true;
  task_lists::modify_list(path, [&](ordered_json& tasks) {
    out.target_task = nullptr;
    out.blocked_ids.clear();
    for (auto& task : tasks) {
      if (task_lists::task_belongs_to_issue(task, issue_id)) {
        if (out.target_task.is_null()) out.target_task = task;
        continue;
      }
      if (issue_task_settled(task) || task_lists::task_status(task) == "blocked") continue;
      task["status"] = "blocked";
      out.blocked_ids.push_back(task_lists::task_id_text(task.value("id", ordered_json())));
    }
    return !out.blocked_ids.empty();
  });
  return out;
}

size_t unblock_issue_tasks(const fs::path& project_dir, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  size_t restored = 0;
  task_lists::modify_list(path, [&](ordered_json& tasks) {
    restored = 0;
    for (auto& task : tasks) {
      if (task_lists::task_status(task) != "blocked") continue;
      const std::string id = task_lists::task_id_text(task.value("id", ordered_json()));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      task["status"] = "pending";
      ++restored;
    }
    return restored > 0;
  });
  return restored;
}

bool issue_target_task_passed(const fs::path& project_dir, const std::string& issue_id) {
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  for (const auto& task : task_lists::load_features(path))
    if (task_lists::task_belongs_to_issue(task, issue_id)) return task_lists::task_passes(task);
  return false;
}

}  // namespace quorvanel
