/*
 * Turns the steps of an approved or in_progress plan into tasks of the issue or feature queue and
 * ties the two together. Steps without a task are picked first, with a git baseline for each and,
 * where new ids need them, the stored issue ids. Inside the task list's callback the steps then
 * get ids and become tasks with an execution contract. After that the plan is read again and
 * receives the task ids, and last the source issues are marked executing. Git and issue reads stay
 * ahead of the list's lock, and plan linking needs the ids made under it.
 */
#include "backend/projects/plan_to_tasks_service.h"

#include <chrono>
#include <set>

#include "backend/projects/plan_service.h"
#include "backend/projects/validation_plan_service.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/child_process.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger plan_convert_log{"plan_to_tasks_service"};

// Looked up as case-sensitive substrings of a step's acceptance criteria; one hit is enough to
// give a feature task a required validation plan.
constexpr std::string_view kValidationKeywords[] = {"API",  "接口", "页面", "按钮", "流程", "导出",
                                                    "上传", "权限", "状态", "统计", "图表"};

// One git command in the project folder; nullopt when it could not start or timed out (the
// gathering then stops).
std::optional<CommandResult> run_git_for_baseline(const fs::path& project_dir, std::vector<std::string> args,
                                                  std::chrono::seconds timeout) {
  // With quotePath off, git leaves non-ASCII bytes in path names as they are instead of writing
  // them as octal escapes.
  std::vector<std::string> argv{"git", "-c", "core.quotePath=false"};
  for (auto& a : args) argv.push_back(std::move(a));
  try {
    auto result = run_command(argv, subprocess_options({.cwd = project_dir, .timeout = timeout, .text = false}));
    // A command that ran but failed still comes back as a result, so callers test exit_code
    // separately; only a timeout or a failed start gives nullopt.
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const SpawnError& e) {
    plan_convert_log()->debug("git could not start in {}: {}", project_dir.string(), e.what());
    return std::nullopt;
  }
}

// Splits the NUL-separated output of git's -z option, where a path may itself hold spaces or
// newlines. "a\0b\0" gives a and b: after the last NUL start equals the size and the loop ends. A
// last piece without a NUL is taken too.
void append_git_paths(std::vector<std::string>& out, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    // The paths end up in JSON, and nlohmann::json throws by default when it serializes a string
    // that is not valid UTF-8.
    std::string path = to_valid_utf8(std::string_view(text).substr(start, end - start));
    // Trimming only decides whether the piece is blank; the path is stored with its own spaces.
    if (!trim(path).empty()) out.push_back(std::move(path));
    start = end + 1;
  }
}

// Reads a list field leniently: a step that is no object, a missing key or a value that is no
// array gives an empty array, and null items are dropped. Callers rely on every item left being a
// string, since they call get<std::string>() on it.
ordered_json convert_text_list(const ordered_json& step, std::string_view key) {
  ordered_json out = ordered_json::array();
  if (!step.is_object()) return out;
  auto it = step.find(key);
  if (it == step.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (!item.is_null()) out.push_back(json_text(item));
  return out;
}

ordered_json build_plan_contract(const ordered_json& task_id, const std::string& plan_id, const ordered_json& step,
                            const ContractBaseline& baseline, long long epoch) {
  ordered_json contract = ordered_json::object();
  // The epoch is taken once per conversion, so within one run the task id is what tells contracts
  // apart: task 12 at epoch 1000 gives "ec-plan-12-1000".
  contract["contract_id"] = "ec-plan-" + task_lists::task_id_text(task_id) + "-" + std::to_string(epoch);
  contract["source"] = "plan";
  contract["plan_id"] = plan_id;
  contract["plan_step_id"] = json_text_at(step, "step_id");
  contract["scope"] = ordered_json::object();
  contract["scope"]["files"] = convert_text_list(step, "scope_files");
  contract["scope"]["modules"] = convert_text_list(step, "scope_modules");
  ordered_json acceptance = convert_text_list(step, "acceptance_criteria");
  // A step without criteria is accepted by its own text. Title "Add export" with description "CSV
  // button" gives "完成: Add export" and "CSV button"; a description equal to the title is not
  // repeated.
  if (acceptance.empty()) {
    std::string title = json_text_at(step, "title");
    std::string description = json_text_at(step, "description");
    if (!title.empty()) acceptance.push_back("完成: " + title);
    if (!description.empty() && description != title) acceptance.push_back(description);
  }
  contract["acceptance"] = std::move(acceptance);
  contract["baseline_sha"] = baseline.baseline_sha;
  contract["pre_existing_dirty"] = ordered_json::array();
  for (const auto& path : baseline.pre_existing_dirty) contract["pre_existing_dirty"].push_back(path);
  return contract;
}

// Looks at the stated criteria only, not at the title and description that build_plan_contract
// falls back to, so a step without criteria answers false.
bool feature_needs_validation(const ordered_json& step) {
  std::string joined;
  for (const auto& item : convert_text_list(step, "acceptance_criteria")) {
    // The space keeps a keyword from matching across the end of one criterion and the start of the
    // next.
    if (!joined.empty()) joined += ' ';
    joined += item.get<std::string>();
  }
  for (auto word : kValidationKeywords)
    if (joined.find(word) != std::string::npos) return true;
  return false;
}

// Decides both which steps are converted and which may receive a link. A missing or null task_id,
// or one whose text is empty, counts as no task.
bool convert_step_has_task(const ordered_json& step) {
  auto it = step.find("task_id");
  return it != step.end() && !it->is_null() && !task_lists::task_id_text(*it).empty();
}

}  // namespace

// Records the commit and the files already changed before a task starts. Gathering stops at the
// first git call that cannot start or times out, and what was found so far is returned. A non-zero
// exit only leaves its own part out: in a repository without commits the first two calls fail, yet
// untracked files are still listed.
ContractBaseline capture_contract_baseline(const fs::path& project_dir) {
  ContractBaseline baseline;
  auto head = run_git_for_baseline(project_dir, {"rev-parse", "HEAD"}, std::chrono::seconds(5));
  if (!head) return baseline;
  if (head->exit_code == 0) baseline.baseline_sha = trim(to_valid_utf8(head->stdout_text));
  // Against HEAD this covers staged and unstaged changes of tracked files; untracked files need
  // the ls-files call below, which leaves ignored ones out.
  auto changed = run_git_for_baseline(project_dir, {"diff", "--name-only", "-z", "HEAD"}, std::chrono::seconds(10));
  if (!changed) return baseline;
  if (changed->exit_code == 0) append_git_paths(baseline.pre_existing_dirty, changed->stdout_text);
  auto untracked =
      run_git_for_baseline(project_dir, {"ls-files", "--others", "--exclude-standard", "-z"}, std::chrono::seconds(10));
  if (!untracked) return baseline;
  if (untracked->exit_code == 0) append_git_paths(baseline.pre_existing_dirty, untracked->stdout_text);
  return baseline;
}

// Case and outer blanks do not matter: " Issue-Task " gives "issue". An unknown name gives
// nullopt, which plan_target_queue turns into an InvalidInputError.
std::optional<std::string> resolve_target_queue(const std::string& name) {
  std::string key = to_lower(trim(name));
  for (const char* alias : {"issue", "issue-task", "issue-task-list", "issue-task-list.json", "engineering"})
    if (key == alias) return "issue";
  for (const char* alias : {"feature", "feature-list", "feature-list.json", "product"})
    if (key == alias) return "feature";
  return std::nullopt;
}

namespace {

// The queue the plan's tasks go to: the one asked for (by any of its names), else the issue
// queue for a plan drawn from issues and the feature queue for any other.
std::string plan_target_queue(const std::string& source, const std::optional<std::string>& target_queue) {
  // An empty name counts as not given and falls to the default by source; a name of blanks only is
  // not empty, resolves to nothing and throws.
  if (target_queue && !target_queue->empty()) {
    auto resolved = resolve_target_queue(*target_queue);
    if (!resolved) throw InvalidInputError("Unknown target_queue: " + *target_queue);
    return *resolved;
  }
  return source == "issue" ? "issue" : "feature";
}

// The issue ids of a plan drawn from issues: its source_ref split at commas, blanks dropped.
std::vector<std::string> plan_source_issue_ids(const std::string& source, const std::string& source_ref) {
  std::vector<std::string> issue_ids;
  if (source != "issue" || source_ref.empty()) return issue_ids;
  size_t start = 0;
  // The <= lets a trailing comma produce one last empty piece, which is dropped like the other
  // blanks: "A1, ,B2," gives A1 and B2. Setting start past the size then ends the loop.
  while (start <= source_ref.size()) {
    size_t comma = source_ref.find(',', start);
    if (comma == std::string::npos) comma = source_ref.size();
    std::string piece = trim(std::string_view(source_ref).substr(start, comma - start));
    if (!piece.empty()) issue_ids.push_back(std::move(piece));
    start = comma + 1;
  }
  return issue_ids;
}

// What the id allocation inside the list's lock needs.
struct PlanTaskIds {
  // The references point at locals of convert_plan_to_tasks, so this must not outlive that call.
  const std::string& queue;
  const std::vector<std::string>& issue_ids;
  const std::set<std::string>& stored_issue_ids;
  // Ids in text form, so the number 7 and the string "7" count as the same id.
  std::set<std::string> taken;
  long long next_feature = 0;
};

// The next task id: a free number in the feature queue; in the issue queue the plan's one
// issue id (or a new one that meets neither stored issues nor the list) with the step id,
// numbered when taken.
ordered_json next_plan_task_id(PlanTaskIds& ids, const std::string& step_id) {
  ordered_json task_id;
  if (ids.queue == "feature") {
    while (ids.taken.count(std::to_string(ids.next_feature))) ++ids.next_feature;
    // Feature ids are JSON numbers, issue ids strings. With next_feature at 4 and "4" taken, the
    // task gets 5 and the next search starts at 6.
    task_id = ids.next_feature++;
  } else {
    std::string base;
    // With one source issue all steps share its id as base and differ by step id. With none or
    // several, every call makes a new base.
    if (ids.issue_ids.size() == 1) {
      base = ids.issue_ids[0];
    } else {
      std::set<std::string> known = ids.stored_issue_ids;
      known.insert(ids.taken.begin(), ids.taken.end());
      base = make_issue_id(std::chrono::system_clock::now(), known);
    }
    std::string id = step_id.empty() ? base : base + "_" + step_id;
    // If "A1_s2" is taken the id becomes "A1_s2_1", then "A1_s2_2", and so on until one is free.
    if (ids.taken.count(id)) {
      long long n = 1;
      while (ids.taken.count(id + "_" + std::to_string(n))) ++n;
      id += "_" + std::to_string(n);
    }
    task_id = id;
  }
  // Without this the next step of the same run could be given the same id, as the taken set is
  // filled from the list only once.
  ids.taken.insert(task_lists::task_id_text(task_id));
  return task_id;
}

struct PlanStepTaskInput {
  const ordered_json& plan;
  const std::string& plan_id;
  const std::string& source;
  const std::string& queue;
  const std::vector<std::string>& issue_ids;
  long long epoch = 0;
};

// Builds the whole task record for one step. The step's title becomes the task's description, and
// the step's description, when there is one, the single entry of its steps.
ordered_json plan_step_task(const PlanStepTaskInput& in, const ordered_json& step, const ordered_json& task_id,
                            const ContractBaseline& baseline) {
  ordered_json task = ordered_json::object();
  task["id"] = task_id;
  task["description"] = json_text_at(step, "title");
  std::string description = json_text_at(step, "description");
  task["steps"] = description.empty() ? ordered_json::array() : ordered_json::array({description});
  task["category"] = "plan";
  task["priority"] = 1;
  task["depends_on"] = ordered_json::array();
  task["passes"] = false;
  task["source"] = in.source;
  std::string source_type = text_field(in.plan, "source_type");
  task["source_type"] = source_type.empty() ? "plan" : source_type;
  task["plan_id"] = in.plan_id;
  task["plan_step_id"] = json_text_at(step, "step_id");
  task["exec_contract"] = build_plan_contract(task_id, in.plan_id, step, baseline, in.epoch);
  task["queue"] = in.queue;
  // Issue tasks always require validation and start with it "missing"; feature tasks do so only
  // when a criterion holds a keyword, and are otherwise marked "skipped".
  if (in.queue == "issue") attach_validation_plan(task, true, ordered_json("missing"));
  else if (feature_needs_validation(step)) attach_validation_plan(task, true, ordered_json("missing"));
  else attach_validation_plan(task, false, ordered_json("skipped"));
  if (!in.issue_ids.empty()) {
    task["issue_ids"] = ordered_json::array();
    for (const auto& id : in.issue_ids) task["issue_ids"].push_back(id);
  }
  return task;
}

// The plan as stored now, with the new links, in progress, and the files its steps scope.
void link_plan_to_tasks(const fs::path& project_dir, const std::string& plan_id,
                        const std::vector<std::pair<std::string, ordered_json>>& links,
                        const std::vector<std::string>& issue_ids) {
  // Works on the plan as read under its lock, not on the copy the conversion began with, so
  // changes saved in between are kept.
  modify_plan(project_dir, plan_id, [&](ordered_json& stored) {
    std::string current = text_field(stored, "status");
    // A plan already in_progress passes without a transition, which lets later conversions add
    // tasks for new steps. An exception here leaves modify_plan before the callback has asked for
    // a save.
    if (current != "in_progress") {
      if (!is_valid_plan_transition(current, "in_progress"))
        throw InvalidInputError("Invalid status transition: " + current + " → in_progress");
      stored["status"] = "in_progress";
    }
    ordered_json merged = stored["steps"];
    for (const auto& [step_id, task_id] : links) {
      for (auto& step : merged) {
        // A step that already has a task keeps it. With two steps both called "s1" and links to
        // tasks 4 and 5, the first takes 4 and, now being linked, leaves 5 to the second.
        if (text_field(step, "step_id") == step_id && !convert_step_has_task(step)) {
          step["task_id"] = task_id;
          break;
        }
      }
    }
    stored["steps"] = normalize_plan_steps(merged);
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (const auto& step : stored["steps"])
      for (const auto& file : convert_text_list(step, "scope_files"))
        if (seen.insert(file.get<std::string>()).second) files.push_back(file.get<std::string>());
    // The list is rebuilt from the scope files of all steps, without duplicates and in order of
    // first appearance: [a, b] and [b, c] give a, b, c. With no scope files it is null, meaning
    // not known.
    if (files.empty()) {
      stored["affected_files"] = nullptr;
    } else {
      stored["affected_files"] = ordered_json::array();
      for (const auto& f : files) stored["affected_files"].push_back(f);
    }
    // try_complete_plan later sets these issues fixed when the plan completes.
    if (!issue_ids.empty()) {
      stored["issue_ids"] = ordered_json::array();
      for (const auto& id : issue_ids) stored["issue_ids"].push_back(id);
    }
    return true;
  });
}

}  // namespace

ordered_json convert_plan_to_tasks(const fs::path& project_dir, const std::string& plan_id,
                                   const std::optional<std::string>& target_queue) {
  auto plan = get_plan(project_dir, plan_id);
  if (!plan) throw InvalidInputError("Plan not found: " + plan_id);
  std::string status = text_field(*plan, "status");
  // in_progress is accepted so that a plan converted before can be converted again; only its steps
  // without a task are then picked up.
  if (status != "approved" && status != "in_progress")
    throw InvalidInputError("Plan must be approved before conversion, current: " + status);

  const std::string source = text_field(*plan, "source");
  const std::string queue = plan_target_queue(source, target_queue);
  const auto list = queue == "issue" ? task_lists::TaskList::issue : task_lists::TaskList::feature;
  const std::vector<std::string> issue_ids = plan_source_issue_ids(source, text_field(*plan, "source_ref"));

  // The steps to convert and, for each, the repository state now (taken before the list's
  // lock, so that no git run holds it).
  ordered_json steps = (*plan)["steps"];
  // Indexes into steps; baselines runs parallel to it, so pending[k] and baselines[k] must belong
  // to the same step.
  std::vector<size_t> pending;
  for (size_t i = 0; i < steps.size(); ++i)
    if (text_field(steps[i], "status") != "completed" && !convert_step_has_task(steps[i])) pending.push_back(i);
  std::vector<ContractBaseline> baselines;
  for (size_t k = 0; k < pending.size(); ++k) baselines.push_back(capture_contract_baseline(project_dir));
  // Stored issue ids, read now for the same reason (issue-queue ids must not meet them).
  std::set<std::string> stored_issue_ids;
  // Only a newly made base id has to avoid the stored issues; feature numbers and a single given
  // issue id do not use this set.
  if (queue == "issue" && issue_ids.size() != 1) {
    ordered_json issues = load_issues(project_dir);
    if (issues.contains("reports") && issues["reports"].is_array())
      for (const auto& issue : issues["reports"]) stored_issue_ids.insert(text_field(issue, "id"));
  }

  ordered_json created = ordered_json::array();
  std::vector<std::pair<std::string, ordered_json>> links;  // step_id -> task id
  task_lists::modify_list(project_dir, list, [&](ordered_json& tasks) {
    // Both results are reset on entry, so they hold what this run of the callback added and
    // nothing else.
    created = ordered_json::array();
    links.clear();
    PlanTaskIds ids{queue, issue_ids, stored_issue_ids, {}, 0};
    for (const auto& task : tasks)
      if (task.contains("id")) ids.taken.insert(task_lists::task_id_text(task["id"]));
    ids.next_feature = task_lists::next_numeric_id(tasks);
    const PlanStepTaskInput input{*plan, plan_id, source, queue, issue_ids, static_cast<long long>(epoch_seconds())};
    for (size_t k = 0; k < pending.size(); ++k) {
      ordered_json& step = steps[pending[k]];
      const ordered_json task_id = next_plan_task_id(ids, trim(json_text_at(step, "step_id")));
      ordered_json task = plan_step_task(input, step, task_id, baselines[k]);
      // Changes only the local copy of the steps; the stored plan gets its ids through links.
      step["task_id"] = task_id;
      links.emplace_back(json_text_at(step, "step_id"), task_id);
      // The list takes a copy first, since the next line moves the task away.
      tasks.push_back(task);
      created.push_back(std::move(task));
    }
    return true;  // written back also when nothing was added
  });

  // Runs even when no step was pending, so an approved plan with nothing left to convert still
  // becomes in_progress.
  link_plan_to_tasks(project_dir, plan_id, links, issue_ids);

  if (queue == "issue" && source == "issue" && !issue_ids.empty() && !created.empty()) {
    for (const auto& issue_id : issue_ids) {
      // Caught for each issue on its own: the tasks and links are already stored, so one failed
      // update is logged and the remaining issues are still tried.
      try {
        update_issue(project_dir, issue_id, ordered_json{{"status", "executing"}});
      } catch (const std::exception& e) {
        plan_convert_log()->warn("Failed to update issue status to executing: {}", e.what());
      }
    }
  }
  return created;
}

}  // namespace quorvanel
