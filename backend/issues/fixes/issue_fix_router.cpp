#include "backend/issues/fixes/issue_fix_router.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/projects/validation_plan_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

IssueEngineHooks& issue_engine_hooks() { return process_object<IssueEngineHooks>(); }

namespace {

const NamedLogger fix_router_log{"issue_fix_router"};

fs::path issue_task_path(const fs::path& project_dir) {
  return task_lists::list_path(project_dir, task_lists::TaskList::issue);
}

const ojson& fix_router_analysis(const ojson& issue) {
  static const ojson none = nullptr;
  if (!issue.is_object()) return none;
  auto it = issue.find("ai_analysis");
  return it == issue.end() || !it->is_object() ? none : *it;
}

// The text ids of a task's `issue_ids`.
std::vector<std::string> task_issue_ids(const ojson& task) {
  std::vector<std::string> out;
  auto it = task.find("issue_ids");
  if (it == task.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(task_lists::task_id_text(v));
  return out;
}

// A project-relative path inside the project for one listed file, or "" to drop it.
std::string project_relative(const std::string& raw, const fs::path& project_dir) {
  std::string text = trim(raw);
  if (text.empty() || text.find('\0') != std::string::npos) return "";
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path p(text);
  if (p.is_absolute()) {
    if (project_dir.empty()) return "";
    fs::path root = project_dir.lexically_normal();
    fs::path rel = p.lexically_normal().lexically_relative(root);
    if (rel.empty()) return "";
    p = rel;
  }
  p = p.lexically_normal();
  std::string out = p.generic_string();
  while (out.rfind("./", 0) == 0) out.erase(0, 2);
  if (out.empty() || out == "." || out == ".." || out.rfind("../", 0) == 0) return "";
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string needs_explicit_plan(const ojson& issues) {
  return issues.is_array() && !issues.empty() ? "template" : "plan";
}

std::vector<std::string> issue_affected_files(const ojson& issue, const fs::path& project_dir) {
  const ojson* list = nullptr;
  if (issue.is_object()) {
    auto own = issue.find("affected_files");
    if (own != issue.end() && own->is_array() && !own->empty()) list = &*own;
  }
  if (!list) {
    const ojson& analysis = fix_router_analysis(issue);
    if (analysis.is_object()) {
      auto it = analysis.find("affected_files");
      if (it != analysis.end() && it->is_array()) list = &*it;
    }
  }
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    std::string rel = project_relative(entry.get<std::string>(), project_dir);
    if (!rel.empty() && std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
  }
  return out;
}

ojson build_issue_exec_contract(const std::string& task_id, const ojson& issues, const fs::path& project_dir) {
  std::vector<std::string> files;
  ojson acceptance = ojson::array();
  ojson ids = ojson::array();
  for (const auto& issue : issues) {
    for (auto& f : issue_affected_files(issue, project_dir))
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    const std::string id = compact_text_at(issue, "id");
    acceptance.push_back("修复 issue " + id + "（" + compact_text_at(issue, "title") + "）并通过受影响模块的现有测试");
    ids.push_back(id);
  }
  std::set<std::string> modules;
  for (const auto& f : files) {
    std::string first = f.substr(0, f.find('/'));
    if (!first.empty()) modules.insert(first);
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  ojson contract = ojson::object();
  contract["contract_id"] = "ec-" + task_id + "-" + std::to_string(secs);
  contract["source"] = "execute_now";
  contract["scope"] = {{"files", files}, {"modules", ojson(std::vector<std::string>(modules.begin(), modules.end()))}};
  contract["acceptance"] = acceptance;
  contract["origin_ref"] = {{"type", "issue"}, {"ids", ids}};
  return contract;
}

ojson build_issue_plan_steps(const ojson& issues, const fs::path& project_dir) {
  ojson steps = ojson::array();
  size_t number = 0;
  for (const auto& issue : issues) {
    ++number;
    const std::string id = compact_text_at(issue, "id");
    const ojson& analysis = fix_router_analysis(issue);
    std::vector<std::string> lines;
    lines.push_back(compact_text_at(issue, "description"));
    if (std::string cause = compact_text_at(analysis, "root_cause"); !cause.empty()) lines.push_back("根因：" + cause);
    std::string suggestion = compact_text_at(issue, "fix_suggestion");
    if (suggestion.empty()) suggestion = compact_text_at(analysis, "fix_suggestion");
    if (!suggestion.empty()) lines.push_back("修复建议：" + suggestion);
    std::vector<std::string> files = issue_affected_files(issue, project_dir);
    if (!files.empty()) lines.push_back("涉及文件：" + join(files, ", "));
    std::string description;
    for (const auto& line : lines) {
      if (line.empty()) continue;
      if (!description.empty()) description += "\n";
      description += line;
    }
    ojson step = ojson::object();
    step["step_id"] = "s" + std::to_string(number);
    step["title"] = "修复 issue " + id + "：" + compact_text_at(issue, "title");
    step["description"] = description;
    if (!files.empty()) step["scope_files"] = files;
    step["acceptance_criteria"] = ojson::array({"Issue " + id + " 修复验证通过"});
    steps.push_back(std::move(step));
  }
  return steps;
}

ojson load_issue_tasks(const fs::path& project_dir) {
  try {
    return task_lists::read_list_for_update(issue_task_path(project_dir));
  } catch (const std::exception& e) {
    fix_router_log()->warn("issue-task-list.json of {} read as empty: {}", project_dir.string(), e.what());
    return ojson::array();
  }
}

bool task_matches_issue(const ojson& task, const std::string& issue_id) {
  if (!task.is_object()) return false;
  if (auto it = task.find("id"); it != task.end() && task_lists::task_id_text(*it) == issue_id) return true;
  return task_lists::task_belongs_to_issue(task, issue_id);
}

bool detach_issues_from_tasks(ojson& tasks, const std::set<std::string>& issue_ids, const std::string& drop_id) {
  ojson kept = ojson::array();
  bool changed = false;
  for (auto& task : tasks) {
    const std::string own = task_lists::task_id_text(task.value("issue_id", ojson("")));
    const bool same_id = !drop_id.empty() && task_lists::task_id_text(task.value("id", ojson())) == drop_id;
    std::vector<std::string> shared = task_issue_ids(task);
    bool touches = same_id || issue_ids.count(own) > 0;
    for (const auto& id : shared) touches = touches || issue_ids.count(id) > 0;
    if (!touches) {
      kept.push_back(std::move(task));
      continue;
    }
    if (task_lists::task_status(task) == "in_progress")
      throw IssueTaskBusyError("修复任务正在执行中: " + task_lists::task_id_text(task.value("id", ojson())));
    changed = true;
    std::vector<std::string> left;
    for (auto& id : shared)
      if (!id.empty() && issue_ids.count(id) == 0) left.push_back(id);
    if (left.empty() || same_id) continue;
    task["issue_ids"] = left;
    if (issue_ids.count(own) > 0) task["issue_id"] = "";
    kept.push_back(std::move(task));
  }
  tasks = std::move(kept);
  return changed;
}

void remove_issue_tasks(const fs::path& project_dir, const std::string& issue_id) {
  const fs::path path = issue_task_path(project_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    task_lists::modify_list(path, [&](ojson& tasks) { return detach_issues_from_tasks(tasks, {issue_id}); });
  } catch (const IssueTaskBusyError&) {
    throw;
  } catch (const std::exception& e) {
    fix_router_log()->debug("清理关联任务失败: {}", e.what());
  }
}

std::string fallback_issue_status(const ojson& issue) {
  if (!issue.is_object()) return "pending";
  if (!compact_text_at(issue, "plan_id").empty()) return "plan_ready";
  std::string previous = compact_text_at(issue, "previous_status");
  if (!previous.empty() && !is_transient_issue_status(previous)) return previous;
  if (auto analysis = issue.find("ai_analysis"); analysis != issue.end()) {
    const bool empty = analysis->is_null() || ((analysis->is_object() || analysis->is_array()) && analysis->empty()) ||
                       (analysis->is_string() && trim(analysis->get<std::string>()).empty());
    if (!empty) return "analyzed";
  }
  if (!trim(compact_text_at(issue, "fix_suggestion")).empty()) return "analyzed";
  return "pending";
}

void emit_issue_update(const std::string& project_id, const std::string& issue_id, const std::string& status,
                       const std::string& title) {
  const auto& emit = issue_engine_hooks().emit;
  if (!emit) {
    fix_router_log()->debug("发送 issue 更新事件失败: the development engine is not available");
    return;
  }
  try {
    emit(project_id, ojson{{"type", "issue_update"},
                           {"data", {{"issue_id", issue_id}, {"status", status}, {"title", title}}}});
  } catch (const std::exception& e) {
    fix_router_log()->debug("发送 issue 更新事件失败: {}", e.what());
  }
}

ojson route_issue_fix(const fs::path& project_dir, const std::vector<std::string>& issue_ids) {
  if (issue_ids.empty()) throw InvalidInputError("issue_ids is empty");
  ojson issues = ojson::array();
  std::vector<std::string> ids;
  for (const auto& id : issue_ids) {
    if (trim(id).empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    auto found = get_issue(project_dir, id);
    if (!found) continue;
    issues.push_back(*found);
    ids.push_back(id);
  }
  if (issues.empty()) throw InvalidInputError("no valid issues resolved from issue_ids");
  if (needs_explicit_plan(issues) == "template" && issues.size() > MAX_EXECUTE_NOW_ISSUES)
    fix_router_log()->info("Issue execute_now 批次较大: {} 项，仍进入 Harness 队列", issues.size());

  const std::set<std::string> routed(ids.begin(), ids.end());
  // A batch takes a fresh id unique against the issue store and the list as it is now (a
  // superset of what stays); read before the list's lock so the two store locks never nest.
  std::string batch_id;
  if (ids.size() > 1) {
    std::vector<std::string> taken;
    for (const auto& task : load_issue_tasks(project_dir)) taken.push_back(task_lists::task_id_text(task.value("id", ojson())));
    taken.insert(taken.end(), ids.begin(), ids.end());
    batch_id = generate_issue_id(project_dir, taken);
  }
  const std::string task_id = ids.size() == 1 ? ids.front() : batch_id;

  std::string titles;
  for (const auto& issue : issues) titles += (titles.empty() ? "" : "；") + compact_text_at(issue, "title");
  ojson task = ojson::object();
  task["id"] = task_id;
  task["category"] = "issuefix";
  task["description"] = "[Issue 修复 · execute_now] " + titles;
  task["priority"] = 1;
  task["passes"] = false;
  task["status"] = "pending";
  task["issue_id"] = ids.size() == 1 ? ids.front() : "";
  task["issue_ids"] = ids;
  task["source"] = "issue";
  task["source_type"] = "issue_execute_now";
  task["exec_contract"] = build_issue_exec_contract(task_id, issues, project_dir);
  attach_validation_plan(task, true);

  task_lists::modify_list(issue_task_path(project_dir), [&](ojson& tasks) {
    detach_issues_from_tasks(tasks, routed, task_id);
    tasks.push_back(task);
    return true;
  });

  for (const auto& issue : issues) {
    ojson fields = {{"status", "executing"}, {"feature_id", task_id}};
    auto previous = previous_status_for_execution(issue);
    fields["previous_status"] = json_or_null<ojson>(previous);
    update_issue(project_dir, compact_text_at(issue, "id"), fields);
  }
  return ojson{{"route", "execute_now"}, {"issue_ids", ids}, {"execute_now", {{"task_id", task_id}, {"task", task}}}};
}

http::Task<void> start_issue_queue(std::string project_id, fs::path project_dir, std::string first_issue_id) {
  std::string error;
  try {
    auto mark = [&] {
      auto updated = update_issue(project_dir, first_issue_id, ojson{{"status", "executing"}});
      return updated ? compact_text_at(*updated, "title") : std::string();
    };
    std::string title = co_await http::run_blocking(mark);
    emit_issue_update(project_id, first_issue_id, "executing", title);
    if (const auto& emit = issue_engine_hooks().emit) {
      emit(project_id, ojson{{"type", "harness_event"},
                             {"origin", "harness"},
                             {"data", {{"event", "[harness] started"},
                                       {"message", "[harness] Issue 修复队列已启动"},
                                       {"issue_ids", ojson::array({first_issue_id})}}}});
    }
    auto resume = issue_engine_hooks().resume_bug_fix;
    if (!resume) throw UnavailableError("the development engine's issue-fix run is not available");
    co_await resume(project_id, project_dir);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) co_return;
  fix_router_log()->error("启动修复队列失败: {}", error);
  try {
    auto fall_back = [&] {
      auto issue = get_issue(project_dir, first_issue_id);
      std::string status = fallback_issue_status(issue ? *issue : ojson::object());
      update_issue(project_dir, first_issue_id, ojson{{"status", status}});
      return status;
    };
    std::string status = co_await http::run_blocking(fall_back);
    emit_issue_update(project_id, first_issue_id, status, "");
  } catch (const std::exception& e) {
    fix_router_log()->error("修复队列回退失败 {}: {}", first_issue_id, e.what());
  }
}

}  // namespace quorvanel
