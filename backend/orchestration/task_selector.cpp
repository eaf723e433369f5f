/*
 * Chooses the next task or tasks from a list of JSON records, words the choice for display, and
 * checks the dependencies between tasks. Every choice starts from get_executable_features, which
 * drops tasks by status and unmet dependencies and sorts the rest; the later steps filter that
 * list and keep its order. The small readers at the top give missing or null fields a default, so
 * the selection code need not test for them. Tasks are passed as pointers into the caller's JSON,
 * which must stay alive and unchanged in size while they are used.
 */
#include "backend/orchestration/task_selector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/text_util.h"

namespace quorvanel::task_selector {
namespace {

using nlohmann::ordered_json;

std::string selector_id_text(const ordered_json& task) {
  auto it = task.find("id");
  return it == task.end() ? std::string() : task_lists::task_id_text(*it);
}

// Returns a reference, so a missing id needs an object that outlives the call: the static null.
const ordered_json& selector_id(const ordered_json& task) {
  static const ordered_json kNull;
  auto it = task.find("id");
  return it == task.end() ? kNull : *it;
}

// Ids may be a number in one place and a string in another. Comparing the texts as well lets 7 in
// a task match "7" in depends_on.
bool id_matches(const ordered_json& id, const Ids& ids) {
  std::string text = task_lists::task_id_text(id);
  for (const auto& other : ids)
    if (other == id || task_lists::task_id_text(other) == text) return true;
  return false;
}

std::string selector_description(const ordered_json& task) {
  auto it = task.find("description");
  if (it == task.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The priority as written ("999" when missing).
std::string priority_text(const ordered_json& task) {
  auto it = task.find("priority");
  if (it == task.end() || it->is_null()) return "999";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The whole text must be a finite number: " 2.5 " gives 2.5, while "2a" and "1e999" give nothing.
// Trimming comes first because from_chars does not skip blanks. It does accept "nan", which would
// break the ordering of the sort, hence the isfinite test.
std::optional<double> number_in(std::string_view text) {
  std::string trimmed = trim(std::string(text));
  if (trimmed.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// (kind, number, text): numbers (kind 0) before other texts (kind 1).
std::tuple<int, double, std::string> priority_key(const ordered_json& task) {
  // The forms 1, "1", "1.0" and true all give {0, 1.0, ""} and so tie. A missing priority counts
  // as 999, which still comes before a text such as "high". Texts compare character by character,
  // so "P10" comes before "P2".
  auto it = task.find("priority");
  if (it == task.end() || it->is_null()) return {0, 999.0, ""};
  if (it->is_number()) return {0, it->get<double>(), ""};
  if (it->is_boolean()) return {0, it->get<bool>() ? 1.0 : 0.0, ""};
  if (it->is_string()) {
    if (std::optional<double> n = number_in(it->get_ref<const std::string&>())) return {0, *n, ""};
    return {1, 0.0, it->get<std::string>()};
  }
  return {1, 0.0, it->dump()};
}

std::string selector_status(const ordered_json& task) {
  auto it = task.find("status");
  if (it == task.end() || it->is_null()) return "pending";
  std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  return text.empty() ? "pending" : text;
}

// Fractions are cut towards zero (2.9 gives 2), and a string must be a whole integer after
// trimming. Anything unreadable, such as "2.5" in quotes, counts as 0, which leaves the task its
// full number of retries.
int64_t retry_count_of(const ordered_json& task) {
  auto it = task.find("retry_count");
  if (it == task.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    std::string text = trim(it->get<std::string>());
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  return 0;
}

// Anything other than an array counts as no dependencies, so such a task does not wait for others.
std::vector<ordered_json> depends_on_of(const ordered_json& task) {
  auto it = task.find("depends_on");
  if (it == task.end() || !it->is_array()) return {};
  return {it->begin(), it->end()};
}

// Only a missing or null field means untagged. An empty string is a domain of its own and does not
// match the untagged case in the selectors.
std::optional<std::string> domain_of(const ordered_json& task) {
  auto it = task.find("milestone_domain");
  if (it == task.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string task_line(const ordered_json& task) {
  return "  - #" + selector_id_text(task) + ": " + selector_description(task);
}

}  // namespace

// The pointers refer to elements of `list`; adding or removing elements there can leave them
// dangling. Entries that are not objects are skipped.
Tasks records_of(ordered_json& list) {
  Tasks out;
  if (!list.is_array()) return out;
  for (auto& task : list)
    if (task.is_object()) out.push_back(&task);
  return out;
}

// For pending_retry the count alone decides, and a count equal to the limit is already too high.
// Any other status is allowed unless it is in the excluded list, so an unknown status is
// executable.
bool is_auto_executable_status(const ordered_json& task) {
  std::string status = selector_status(task);
  if (status == "pending_retry") return retry_count_of(task) < MAX_AUTO_RETRY_COUNT;
  return std::find(NON_AUTO_EXECUTABLE_STATUSES.begin(), NON_AUTO_EXECUTABLE_STATUSES.end(), status) ==
         NON_AUTO_EXECUTABLE_STATUSES.end();
}

// Each dependency must be in completed_ids. An id that no task carries is treated like an
// unfinished one and keeps the task out of the result; validate_dependencies is what reports it.
Tasks get_executable_features(const Tasks& tasks, const Ids& completed_ids) {
  Tasks out;
  for (ordered_json* task : tasks) {
    if (!is_auto_executable_status(*task)) continue;
    bool ready = true;
    for (const auto& dep : depends_on_of(*task))
      if (!id_matches(dep, completed_ids)) {
        ready = false;
        break;
      }
    if (ready) out.push_back(task);
  }
  // Equal priorities are ordered by id as text, so 10 comes before 2. The stable sort keeps list
  // order for tasks that tie on both.
  std::stable_sort(out.begin(), out.end(), [](const ordered_json* a, const ordered_json* b) {
    auto ka = priority_key(*a), kb = priority_key(*b);
    if (ka != kb) return ka < kb;
    return selector_id_text(*a) < selector_id_text(*b);
  });
  return out;
}

// Narrows in a fixed order: active domain, then locks, then interrupted work, then priority. As
// the domain comes before the locks, an active domain whose tasks are all locked gives a null task
// even when another domain has free ones. The string explains the result in both cases.
std::pair<ordered_json*, std::string> get_next_feature_for_agent(const Tasks& tasks, const Ids& completed_ids,
                                                                  const Ids& locked_ids, const std::string& agent_id,
                                                                  const std::optional<std::string>& active_domain) {
  Tasks executable = get_executable_features(tasks, completed_ids);
  if (executable.empty()) return {nullptr, "没有可执行的任务"};
  if (active_domain && !active_domain->empty()) {
    Tasks same, untagged;
    for (ordered_json* task : executable) {
      std::optional<std::string> domain = domain_of(*task);
      if (domain && *domain == *active_domain) same.push_back(task);
      if (!domain) untagged.push_back(task);
    }
    // Tasks of the active domain win over untagged ones, and untagged ones over other domains.
    // When neither group has a task, the full list stays, so the agent still gets work.
    if (!same.empty()) {
      executable = same;
    } else if (!untagged.empty()) {
      executable = untagged;
    }
  }
  Tasks free;
  for (ordered_json* task : executable)
    if (!id_matches(selector_id(*task), locked_ids)) free.push_back(task);
  if (free.empty())
    return {nullptr, "所有可执行任务都已被其他 agent 锁定（共 " + std::to_string(locked_ids.size()) + " 个）"};
  // An unlocked task already in progress is resumed before a new one is started, even if a new one
  // has a better priority.
  for (ordered_json* task : free)
    if (selector_status(*task) == "in_progress")
      return {task, "[Agent " + agent_id + "] 恢复执行 #" + selector_id_text(*task) + ": " + selector_description(*task)};
  ordered_json* task = free.front();
  return {task, "[Agent " + agent_id + "] 选择 #" + selector_id_text(*task) + ": " + selector_description(*task) +
                    " (priority=" + priority_text(*task) + ")"};
}

// Unlike the single-agent choice, this one prefers the agent's own domain among the free tasks, so
// locked tasks there do not stop it from helping elsewhere. It gives no preference to tasks in
// progress.
std::pair<ordered_json*, std::string> get_next_feature_for_parallel_agent(
    const Tasks& tasks, const Ids& completed_ids, const Ids& locked_ids, const std::string& agent_id,
    const std::optional<std::string>& agent_domain, const std::set<std::string>& passed_domains) {
  Tasks free;
  for (ordered_json* task : get_executable_features(tasks, completed_ids))
    if (!id_matches(selector_id(*task), locked_ids)) free.push_back(task);
  for (ordered_json* task : free) {
    std::optional<std::string> domain = domain_of(*task);
    if (domain && agent_domain && *domain == *agent_domain)
      return {task, "[" + agent_id + "] 本里程碑任务 #" + selector_id_text(*task) + ": " + selector_description(*task)};
  }
  // Second round: untagged tasks, or those of a domain not yet passed. A free task of another
  // domain that has already passed is left alone, so the answer can be null although free tasks
  // exist.
  for (ordered_json* task : free) {
    std::optional<std::string> domain = domain_of(*task);
    if (!domain || !passed_domains.contains(*domain))
      return {task, "[" + agent_id + "] 跨里程碑抢任务 #" + selector_id_text(*task) + ": " + selector_description(*task)};
  }
  return {nullptr, "[" + agent_id + "] 无可执行任务"};
}

// Work in progress is never mixed with new work: if any is found, up to three such tasks form the
// batch. Locks are not considered here.
std::pair<Tasks, std::string> get_next_batch(const Tasks& tasks, const Ids& completed_ids) {
  Tasks executable = get_executable_features(tasks, completed_ids);
  if (executable.empty()) return {{}, "没有可执行的任务"};
  Tasks running;
  for (ordered_json* task : executable)
    if (selector_status(*task) == "in_progress" && running.size() < 3) running.push_back(task);
  if (!running.empty()) {
    if (running.size() == 1)
      return {running, "恢复执行 #" + selector_id_text(*running[0]) + ": " + selector_description(*running[0]) +
                           "（执行中的任务）"};
    std::string text = "恢复执行 " + std::to_string(running.size()) + " 个执行中的任务:";
    for (ordered_json* task : running) text += "\n" + task_line(*task);
    return {running, text};
  }
  // The list is sorted, so its front has the best priority. Priorities 1, "1" and 2 give a batch
  // of the first two, because the keys are compared and not the written forms.
  auto top = priority_key(*executable.front());
  Tasks batch;
  for (ordered_json* task : executable)
    if (priority_key(*task) == top && batch.size() < 3) batch.push_back(task);
  std::string priority = priority_text(*batch.front());
  if (batch.size() == 1)
    return {batch, "选择 #" + selector_id_text(*batch[0]) + ": " + selector_description(*batch[0]) + "（priority=" +
                       priority + "，最高优先级）"};
  std::string text = "选择 " + std::to_string(batch.size()) + " 个相同优先级任务并行执行（priority=" + priority + "）:";
  for (ordered_json* task : batch) text += "\n" + task_line(*task);
  return {batch, text};
}

// Takes the first max_tasks in order, whatever their priorities, so unlike get_next_batch it can
// mix them. Locks are not considered.
std::pair<Tasks, std::string> suggest_parallel_tasks(const Tasks& tasks, const Ids& completed_ids, int max_tasks) {
  Tasks executable = get_executable_features(tasks, completed_ids);
  if (executable.empty()) return {{}, "没有可执行的任务（所有任务的依赖都未满足）"};
  Tasks chosen;
  for (ordered_json* task : executable)
    if (static_cast<int>(chosen.size()) < max_tasks) chosen.push_back(task);
  // Reached when max_tasks is 0 or negative.
  if (chosen.empty()) return {{}, "没有可执行的任务（所有任务的依赖都未满足）"};
  if (chosen.size() == 1)
    return {chosen, "选择 #" + selector_id_text(*chosen[0]) + "（priority=" + priority_text(*chosen[0]) + "，最高优先级）"};
  std::string ids, priorities;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) {
      ids += ", ";
      priorities += ", ";
    }
    ids += "#" + selector_id_text(*chosen[i]);
    priorities += "priority=" + priority_text(*chosen[i]);
  }
  return {chosen, "选择 " + ids + "（" + priorities + "，可并行执行）"};
}

std::string format_task_summary(const Tasks& tasks, const Ids& completed_ids) {
  Tasks executable = get_executable_features(tasks, completed_ids);
  if (executable.empty()) return "当前没有可执行的任务（所有任务的依赖都未满足）";
  std::string text = "当前有 " + std::to_string(executable.size()) + " 个可执行任务（依赖已满足）:\n\n";
  // Groups in run order: the executable list is sorted by priority already.
  size_t i = 0;
  // Each turn covers one run of equal keys. With keys 1, 1, 2 the first turn spans i = 0 to j = 2
  // and prints a count of 2; the next starts at 2.
  while (i < executable.size()) {
    auto key = priority_key(*executable[i]);
    size_t j = i;
    while (j < executable.size() && priority_key(*executable[j]) == key) ++j;
    text += "Priority " + priority_text(*executable[i]) + " (" + std::to_string(j - i) + " 个任务):\n";
    for (size_t k = i; k < j; ++k) {
      text += task_line(*executable[k]);
      std::vector<ordered_json> deps = depends_on_of(*executable[k]);
      if (!deps.empty()) {
        text += " [依赖: ";
        for (size_t d = 0; d < deps.size(); ++d) text += (d ? ", #" : "#") + task_lists::task_id_text(deps[d]);
        text += "]";
      }
      text += "\n";
    }
    text += "\n";
    i = j;
  }
  // Removes the blank line left after the last group.
  return trim(text);
}

// Collects every problem instead of stopping at the first, so one task can add several messages.
// All ids are gathered beforehand because a task may depend on one that comes later in the list.
std::vector<std::string> validate_dependencies(const Tasks& tasks) {
  Ids all_ids;
  for (const ordered_json* task : tasks) all_ids.push_back(selector_id(*task));
  std::vector<std::string> errors;
  for (const ordered_json* task : tasks) {
    const ordered_json& id = selector_id(*task);
    std::string id_text = selector_id_text(*task);
    std::vector<ordered_json> deps = depends_on_of(*task);
    for (const auto& dep : deps)
      if (!id_matches(dep, all_ids))
        errors.push_back("Feature #" + id_text + " 依赖不存在的 feature #" + task_lists::task_id_text(dep));
    // A task listing its own id gets this message and the cycle message too, since the walk meets
    // that id again.
    if (std::find(deps.begin(), deps.end(), id) != deps.end()) errors.push_back("Feature #" + id_text + " 不能依赖自己");
    // True also for a task that only leads into a cycle: with A on B, B on C and C on B, A is
    // reported as well.
    if (has_circular_dependency(id, tasks)) errors.push_back("Feature #" + id_text + " 存在循环依赖");
  }
  return errors;
}

namespace {

// The walk of has_circular_dependency. `clear` holds the ids from which every path was
// walked without meeting the path again: no cycle is reachable from them, so a second visit
// (a task reached along two paths) is skipped, which keeps the walk linear in the graph.
bool cycle_walk(const ordered_json& task_id, const Tasks& tasks, std::vector<std::string>& path,
                std::set<std::string>& clear) {
  std::string text = task_lists::task_id_text(task_id);
  // The path holds the ids still being walked, so meeting one of them again closes a cycle. For 1
  // on 2 and 2 on 1, the walk goes 1, 2 and then finds 1 here.
  if (std::find(path.begin(), path.end(), text) != path.end()) return true;
  if (clear.contains(text)) return false;
  const ordered_json* found = nullptr;
  for (const ordered_json* task : tasks)
    if (selector_id_text(*task) == text) {
      found = task;
      break;
    }
  // An id without a task has no dependencies to follow and so ends this branch without a cycle.
  if (!found) return false;
  path.push_back(text);
  for (const auto& dep : depends_on_of(*found))
    if (cycle_walk(dep, tasks, path, clear)) {
      path.pop_back();
      return true;
    }
  path.pop_back();
  // Reached only after every dependency was walked without a cycle.
  clear.insert(text);
  return false;
}

}  // namespace

// The ids in `visited` start out on the path, so reaching any of them, or starting from one,
// counts as a cycle. `clear` lasts for one call; a later call walks the graph afresh.
bool has_circular_dependency(const ordered_json& task_id, const Tasks& tasks, Ids visited) {
  std::vector<std::string> path;
  for (const auto& id : visited) path.push_back(task_lists::task_id_text(id));
  std::set<std::string> clear;
  return cycle_walk(task_id, tasks, path, clear);
}

}  // namespace quorvanel::task_selector
