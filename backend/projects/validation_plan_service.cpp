/*
 * Gives finished tasks a follow-up validation task and folds its result back into the plan held on
 * the original task. When a task completes, enqueue_validation_task_for_completed normalizes its
 * plan, decides whether validation is due and appends a new task to the list; once that task has
 * run, update_validation_plan_from_validation_task records evidence and recomputes the plan
 * status. The two sides find each other through ids: `validation_for` on the validation task and
 * `task_ids` in the plan. Task lists are changed in memory, so storing them is up to the caller.
 * Milestone state for feature tasks is written straight to a JSON file, under a lock.
 */
#include "backend/projects/validation_plan_service.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Waiting limit of 30 s for the lock on the revalidation file, shared by the read-modify-write and
// the plain save.
constexpr std::chrono::milliseconds kRevalidationLockTimeout{30000};

const NamedLogger validation_log{"validation_plan_service"};

bool is_validation_status(std::string_view status) {
  return std::find(VALIDATION_STATUSES.begin(), VALIDATION_STATUSES.end(), status) != VALIDATION_STATUSES.end();
}

// Reads a key without inserting it: a missing key or a record that is no object gives a shared
// static null, so the returned reference is valid in each case. A reference to a found value
// points into `record` and dies when the record is changed or gains keys.
const ordered_json& validation_field(const ordered_json& record, std::string_view key) {
  static const ordered_json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

// Anything but an array holds nothing, so a scalar `validation_for` matches no subject here even
// though task_is_validation_task accepts it.
bool validation_list_holds(const ordered_json& list, const ordered_json& id) {
  if (!list.is_array()) return false;
  for (const auto& item : list)
    if (ids_equal(item, id)) return true;
  return false;
}

// The validation tasks of the list that validate the subject.
std::vector<const ordered_json*> validation_tasks_for(const ordered_json& tasks, const ordered_json& subject_id) {
  // The result points into `tasks`; adding to or removing from the list invalidates the pointers.
  std::vector<const ordered_json*> out;
  if (!tasks.is_array()) return out;
  for (const auto& task : tasks)
    if (task_is_validation_task(task) && validation_list_holds(validation_field(task, "validation_for"), subject_id))
      out.push_back(&task);
  return out;
}

// Repairs a missing or non-array `task_ids` first, then adds the id unless ids_equal finds it
// there or its text is empty. Repeated calls with the same id leave one entry.
void validation_add_task_id(ordered_json& plan, const ordered_json& id) {
  if (!plan["task_ids"].is_array()) plan["task_ids"] = ordered_json::array();
  if (!validation_list_holds(plan["task_ids"], id) && !task_lists::task_id_text(id).empty()) plan["task_ids"].push_back(id);
}

bool validation_id_missing(const ordered_json& id) { return id.is_null() || task_lists::task_id_text(id).empty(); }

// Read-modify-write of the revalidation file under its lock.
template <class F>
void change_revalidation_file(const fs::path& project_dir, F&& change) {
  const SystemPath path = milestone_revalidation_path(project_dir);
  // The lock is taken before the damage check and the load and held until the save, so two writers
  // cannot both start from the same old content and lose one change.
  const auto lock = system_files::lock(path, kRevalidationLockTimeout);
  // load_milestone_revalidation answers an empty object for unusable content, and the save below
  // would then overwrite it. Setting the file aside first keeps the old bytes.
  if (system_files::is_damaged_json_object(path)) {
    const SystemPath aside = system_files::set_damaged_aside(path);
    validation_log()->warn("{} held no object; kept as {}", path.display(), aside.display());
  }
  ordered_json data = load_milestone_revalidation(project_dir);
  // A callback that returns false leaves the file unwritten.
  if (!change(data)) return;
  save_milestone_revalidation(project_dir, data);
}

}  // namespace

// A null status counts as not given. "missing" means validation is still owed, so a plan that
// requires none turns it into "skipped": required = false with an unrecognized status goes to
// "missing" in normalize_status and ends as "skipped".
ordered_json default_validation_plan(bool required, const std::optional<ordered_json>& status) {
  std::string value;
  if (status && !status->is_null()) value = normalize_status(*status);
  else value = required ? "missing" : "skipped";
  if (!required && value == "missing") value = "skipped";
  ordered_json plan = ordered_json::object();
  plan["required"] = required;
  plan["status"] = value;
  plan["evidence"] = ordered_json::array();
  plan["task_ids"] = ordered_json::array();
  return plan;
}

// Null, empty and unrecognized values all become "missing", so a garbled status leads to a new
// validation rather than passing for a finished one.
std::string normalize_status(const ordered_json& value) {
  std::string text = trim(value.is_null() ? std::string() : json_text(value));
  return is_validation_status(text) ? text : "missing";
}

// Builds a fresh plan instead of repairing the given one, so the other functions can rely on
// `required` being a bool, `status` a known value and `evidence` and `task_ids` arrays. A plan
// that is no object is replaced by the default.
ordered_json normalize_validation_plan(const ordered_json& plan, bool required_default) {
  if (!plan.is_object()) return default_validation_plan(required_default);
  // The contains() check must come first: operator[] on a const object has no defined result for
  // an absent key.
  bool required = plan.contains("required") ? json_truthy(plan["required"]) : required_default;
  const ordered_json& given_status = validation_field(plan, "status");
  std::string status = json_truthy(given_status) ? normalize_status(given_status) : (required ? "missing" : "skipped");
  if (!required && status == "missing") status = "skipped";

  ordered_json evidence = ordered_json::array();
  std::set<std::string> seen_evidence;
  // Evidence that is no object is dropped, and of entries with the same canonical dump the first
  // stays, in the original order.
  if (const auto& items = validation_field(plan, "evidence"); items.is_array())
    for (const auto& item : items)
      if (item.is_object() && seen_evidence.insert(dump_canonical(item)).second) evidence.push_back(item);

  ordered_json task_ids = ordered_json::array();
  std::set<std::string> seen_ids;
  if (const auto& items = validation_field(plan, "task_ids"); items.is_array()) {
    for (const auto& id : items) {
      std::string text = task_lists::task_id_text(id);
      // Null is tested by itself, so it is dropped whatever text task_id_text gives for it. Ids
      // are compared by text but stored with their original JSON type.
      if (text.empty() || id.is_null()) continue;
      if (seen_ids.insert(text).second) task_ids.push_back(id);
    }
  }

  ordered_json out = ordered_json::object();
  out["required"] = required;
  out["status"] = status;
  out["evidence"] = std::move(evidence);
  out["task_ids"] = std::move(task_ids);
  // Carries over extra keys of the plan. The contains() test keeps the raw values of the four
  // normalized keys from replacing the cleaned ones.
  for (const auto& [key, value] : plan.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

ordered_json& ensure_validation_plan(ordered_json& task, bool required_default) {
  // The normalized copy is finished before the assignment, because validation_field may refer to
  // the very value being replaced. The returned reference points into `task`; ordered_json keeps
  // members in a vector, so adding another key to the task can invalidate it.
  ordered_json normal = normalize_validation_plan(validation_field(task, "validation_plan"), required_default);
  task["validation_plan"] = std::move(normal);
  return task["validation_plan"];
}

// Unlike ensure_validation_plan this discards an existing plan, including its evidence and task
// ids.
ordered_json& attach_validation_plan(ordered_json& task, bool required, const std::optional<ordered_json>& status) {
  task["validation_plan"] = default_validation_plan(required, status);
  return task["validation_plan"];
}

// Keeps validation from being chained: enqueue_validation_task_for_completed uses it to turn away
// tasks that are validations themselves. Either a truthy `validation_for` or a source ending in
// "_validation" is enough.
bool task_is_validation_task(const ordered_json& task) {
  if (!task.is_object()) return false;
  if (json_truthy(validation_field(task, "validation_for"))) return true;
  std::string source = text_field(task, "source");
  static constexpr std::string_view kSuffix = "_validation";
  // The length test comes first because the subtraction is unsigned and would wrap for a shorter
  // source. For "feature_validation" (18 characters, suffix 11) the comparison starts at 7.
  return source.size() >= kSuffix.size() && source.compare(source.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool ids_equal(const ordered_json& a, const ordered_json& b) { return task_lists::same_task_id(a, b); }

// The feature queue takes its next number from the list; other queues derive the id from the
// subject. For subject "7" with "7_validation_1" already listed the loop answers "7_validation_2";
// it takes the lowest free number, so a gap left by a removed task is filled.
ordered_json next_validation_task_id(const ordered_json& tasks, const ordered_json& subject_id, const std::string& queue) {
  if (queue == "feature") return task_lists::next_numeric_id(tasks);
  const std::string base = task_lists::task_id_text(subject_id) + "_validation_";
  for (long long n = 1;; ++n) {
    std::string candidate = base + std::to_string(n);
    if (!task_lists::find_task(tasks, ordered_json(candidate))) return candidate;
  }
}

ordered_json build_validation_task(const ordered_json& subject, const ordered_json& tasks, const std::string& queue) {
  const ordered_json subject_id = validation_field(subject, "id");
  std::string subject_text;
  // The first truthy value wins, description before title; the id and then a fixed word stand in,
  // so the description built below has a subject.
  for (const char* key : {"description", "title"}) {
    const ordered_json& value = validation_field(subject, key);
    if (json_truthy(value)) {
      subject_text = json_text(value);
      break;
    }
  }
  if (subject_text.empty() && json_truthy(subject_id)) subject_text = task_lists::task_id_text(subject_id);
  if (subject_text.empty()) subject_text = "任务";

  ordered_json task = ordered_json::object();
  task["id"] = next_validation_task_id(tasks, subject_id, queue);
  task["category"] = "test";
  task["skill_type"] = "test-engineer";
  task["description"] = "业务验证：" + std::string(utf8_prefix(subject_text, 160));
  task["validation_subject"] = std::string(utf8_prefix(subject_text, 200));
  task["steps"] = ordered_json::array({"根据 validation_for 指向的原任务，验证业务结果是否符合用户目标。",
                                       "优先使用项目已有测试、API smoke 或最小回归脚本；如涉及页面，请补充可执行的页面验证。",
                                       "执行验证并生成标准测试报告。"});
  task["priority"] = 1;
  task["depends_on"] = ordered_json::array({subject_id});
  // Must be an array even for one subject: both validation_tasks_for and
  // update_validation_plan_from_validation_task ignore other shapes.
  task["validation_for"] = ordered_json::array({subject_id});
  task["source"] = queue + "_validation";
  task["source_type"] = "validation_plan";
  task["passes"] = false;
  task["status"] = "pending";
  task["created_at"] = utc_now();
  task["queue"] = queue;
  if (queue == "issue") {
    ordered_json issue_ids = ordered_json::array();
    std::set<std::string> seen;
    // Ids are stored as text, duplicates and empty ones left out, first occurrence first.
    auto add = [&](const ordered_json& id) {
      if (id.is_null()) return;
      std::string text = json_text(id);
      if (!text.empty() && seen.insert(text).second) issue_ids.push_back(text);
    };
    if (const auto& ids = validation_field(subject, "issue_ids"); ids.is_array())
      for (const auto& id : ids) add(id);
    add(validation_field(subject, "issue_id"));
    // Read before issue_ids is moved away on the next line. `issue_id` is filled when there is
    // exactly one issue: issue_ids [4, 5] with issue_id 4 gives ["4", "5"] and an empty
    // `issue_id`.
    ordered_json only = issue_ids.size() == 1 ? issue_ids[0] : ordered_json("");
    task["issue_ids"] = std::move(issue_ids);
    task["issue_id"] = std::move(only);
  } else if (queue == "chat") {
    for (const char* key : {"origin_module", "origin_window_id", "origin_message_id"})
      task[key] = text_field(subject, key);
  } else if (queue == "feature") {
    const ordered_json& domain = validation_field(subject, "milestone_domain");
    if (json_truthy(domain)) task["milestone_domain"] = domain;
  }
  return task;
}

// Returns the new task when one was appended, else nullopt; the subject's plan may have changed in
// both cases, so the caller has to store the list either way. `subject` may be an element of
// `tasks`.
std::optional<ordered_json> enqueue_validation_task_for_completed(ordered_json& tasks, ordered_json& subject,
                                                                  const std::string& queue,
                                                                  const std::optional<fs::path>& project_dir) {
  if (task_is_validation_task(subject)) return std::nullopt;
  // Issue and chat tasks require validation by default, feature tasks do not. An explicit
  // `required` in the plan beats this default.
  ordered_json& plan = ensure_validation_plan(subject, queue == "issue" || queue == "chat");
  // Id and domain are copies because they are still needed after push_back, when references into
  // the list may dangle.
  const ordered_json subject_id = validation_field(subject, "id");
  const std::string domain = text_field(subject, "milestone_domain");

  // A feature finished in a domain that had already passed reopens that domain: validation becomes
  // required and "skipped" turns into "missing", so the checks below no longer stop on either.
  if (queue == "feature" && project_dir && !domain.empty() && is_milestone_domain_passed(*project_dir, domain)) {
    plan["required"] = true;
    if (text_field(plan, "status") == "skipped") plan["status"] = "missing";
    mark_milestone_dirty(*project_dir, domain, subject_id);
  }
  if (!json_truthy(plan["required"])) return std::nullopt;
  std::string status = text_field(plan, "status");
  if (status == "passed" || status == "queued" || status == "running" || status == "manual_accepted")
    return std::nullopt;

  std::vector<const ordered_json*> live;
  for (const ordered_json* task : validation_tasks_for(tasks, subject_id)) {
    // Tasks that failed or were given up do not count, so a new validation can be queued after
    // them. Any other existing one is linked to the plan instead of creating a duplicate.
    std::string task_status = task_lists::task_status(*task);
    if (task_status != "failed" && task_status != "wontfix" && task_status != "cancelled") live.push_back(task);
  }
  if (!live.empty()) {
    plan["status"] = "queued";
    for (const ordered_json* task : live) validation_add_task_id(plan, validation_field(*task, "id"));
    return std::nullopt;
  }

  ordered_json validation = build_validation_task(subject, tasks, queue);
  const ordered_json validation_id = validation["id"];
  // The plan is written before the list grows, since `plan` may point into an element that
  // push_back relocates.
  plan["status"] = "queued";
  validation_add_task_id(plan, validation_id);
  // `subject` may live in `tasks`: nothing touches it once the list has grown.
  tasks.push_back(validation);
  if (queue == "feature" && project_dir && !domain.empty())
    mark_milestone_dirty(*project_dir, domain, subject_id, validation_id);
  return validation;
}

// Returns the ids of the subjects whose plans were updated; ids not found in `tasks` are skipped.
// The verdict is read from the list entries, so the validation task's own result must be stored in
// `tasks` before the call; `passed` feeds the evidence and can by itself mark a failure.
std::vector<ordered_json> update_validation_plan_from_validation_task(ordered_json& tasks,
                                                                      const ordered_json& validation_task, bool passed,
                                                                      const std::string& test_run_id,
                                                                      const std::optional<fs::path>& project_dir,
                                                                      const std::string& queue) {
  std::vector<ordered_json> updated;
  const std::string list_queue = queue.empty() ? text_field(validation_task, "queue") : queue;
  const ordered_json validation_id = validation_field(validation_task, "id");
  const ordered_json subject_ids = validation_field(validation_task, "validation_for");
  if (!subject_ids.is_array()) return updated;
  for (const auto& subject_id : subject_ids) {
    ordered_json* subject = task_lists::find_task(tasks, subject_id);
    if (!subject) continue;
    // The default `true` applies to subjects without a `required` value; an explicit false is
    // kept.
    ordered_json& plan = ensure_validation_plan(*subject, true);

    ordered_json evidence = ordered_json::object();
    evidence["type"] = test_run_id.empty() ? "validation_task" : "test_run";
    evidence["task_id"] = validation_id;
    evidence["run_id"] = test_run_id;
    evidence["status"] = passed ? "passed" : "failed";
    evidence["created_at"] = utc_now();
    // created_at is left out of the comparison, so reporting the same run with the same outcome
    // twice adds one entry, while a changed outcome adds another.
    bool already = false;
    for (const auto& item : plan["evidence"]) {
      if (text_field(item, "type") == text_field(evidence, "type") &&
          ids_equal(validation_field(item, "task_id"), validation_id) && text_field(item, "run_id") == test_run_id &&
          text_field(item, "status") == text_field(evidence, "status")) {
        already = true;
        break;
      }
    }
    if (!already) plan["evidence"].push_back(std::move(evidence));
    validation_add_task_id(plan, validation_id);

    auto all = validation_tasks_for(tasks, subject_id);
    // An empty set must not count as passed. With several validation tasks, one passed and one
    // pending with passed = true gives "queued"; once the second passes too, the plan becomes
    // "passed".
    bool every_passed = !all.empty();
    bool any_failed = !passed;
    for (const ordered_json* task : all) {
      if (!task_lists::task_passes(*task)) every_passed = false;
      if (task_lists::task_status(*task) == "failed") any_failed = true;
    }
    // Tested before any_failed, so the list entries outrank the `passed` argument when all of them
    // pass.
    if (every_passed) {
      plan["status"] = "passed";
      std::string domain = text_field(*subject, "milestone_domain");
      if (list_queue == "feature" && project_dir && !domain.empty())
        clear_milestone_dirty_feature(*project_dir, domain, subject_id);
    } else if (any_failed) {
      plan["status"] = "failed";
    } else {
      plan["status"] = "queued";
    }
    updated.push_back(subject_id);
  }
  return updated;
}

// Looks at the file name alone, not the directory; any unknown name counts as the feature queue.
std::string queue_from_file(const fs::path& task_list_path) {
  std::string name = task_list_path.filename().string();
  if (name == "issue-task-list.json") return "issue";
  if (name == "chat-execute-task-list.json") return "chat";
  return "feature";
}

std::string utc_now() { return utc_iso_millis_z(); }

SystemPath milestone_revalidation_path(const fs::path& project_dir) {
  return SystemPath::data(project_dir, "milestone-revalidation.json");
}

// Missing, non-UTF-8, unparsable and non-object content all read as an empty object, so callers
// cannot tell a damaged file from an absent one.
ordered_json load_milestone_revalidation(const fs::path& project_dir) {
  auto text = system_files::read(milestone_revalidation_path(project_dir));
  if (!text || !is_valid_utf8(*text)) return ordered_json::object();
  auto doc = parse_ordered_json(*text);
  if (!doc || !doc->is_object()) return ordered_json::object();
  return std::move(*doc);
}

// Replaces the whole document; data that is no object is written as an empty one. The lock taken
// here covers the write alone, so a change based on earlier content belongs in
// change_revalidation_file.
void save_milestone_revalidation(const fs::path& project_dir, const ordered_json& data) {
  const SystemPath path = milestone_revalidation_path(project_dir);
  const auto lock = system_files::lock(path, kRevalidationLockTimeout);
  system_files::write(path, dump_pretty(data.is_object() ? data : ordered_json::object()),
                    {.keep_existing_mode = true});
}

// An unreadable milestone status counts as not passed and leaves a debug line; enqueueing then
// goes on without reopening the domain.
bool is_milestone_domain_passed(const fs::path& project_dir, const std::string& domain) {
  if (domain.empty()) return false;
  try {
    auto status = load_milestone_status(project_dir);
    return std::find(status.passed_domains.begin(), status.passed_domains.end(), domain) != status.passed_domains.end();
  } catch (const std::exception& e) {
    validation_log()->debug("milestone status of {} not readable: {}", project_dir.string(), e.what());
    return false;
  }
}

void mark_milestone_dirty(const fs::path& project_dir, const std::string& domain, const ordered_json& feature_id,
                          const std::optional<ordered_json>& validation_task_id) {
  if (domain.empty() || validation_id_missing(feature_id)) return;
  change_revalidation_file(project_dir, [&](ordered_json& data) {
    // Works on a copy of the domain's entry, or an empty object if it is absent or malformed, so
    // other keys in the entry survive the write-back.
    ordered_json entry = data.contains(domain) && data[domain].is_object() ? data[domain] : ordered_json::object();
    ordered_json dirty = ordered_json::array();
    if (entry.contains("dirty_feature_ids") && entry["dirty_feature_ids"].is_array())
      for (const auto& id : entry["dirty_feature_ids"])
        if (!ids_equal(id, feature_id)) dirty.push_back(id);
    // The feature is filtered out above and added at the end, so it appears once: marking 3 in [3,
    // 5] gives [5, 3].
    dirty.push_back(feature_id);
    ordered_json validation_ids = entry.contains("validation_task_ids") && entry["validation_task_ids"].is_array()
                                      ? entry["validation_task_ids"]
                                      : ordered_json::array();
    // Validation ids accumulate across calls; a call without one leaves the recorded ids as they
    // are.
    if (validation_task_id && !validation_id_missing(*validation_task_id) &&
        !validation_list_holds(validation_ids, *validation_task_id))
      validation_ids.push_back(*validation_task_id);
    entry["status"] = "dirty";
    entry["dirty_feature_ids"] = std::move(dirty);
    entry["validation_task_ids"] = std::move(validation_ids);
    entry["updated_at"] = utc_now();
    data[domain] = std::move(entry);
    return true;
  });
}

void clear_milestone_dirty_feature(const fs::path& project_dir, const std::string& domain,
                                   const ordered_json& feature_id) {
  if (domain.empty() || validation_id_missing(feature_id)) return;
  change_revalidation_file(project_dir, [&](ordered_json& data) {
    // A domain without an entry has nothing to clear; false avoids creating one or rewriting the
    // file.
    if (!data.contains(domain) || !data[domain].is_object()) return false;
    ordered_json& entry = data[domain];
    ordered_json dirty = ordered_json::array();
    if (entry.contains("dirty_feature_ids") && entry["dirty_feature_ids"].is_array())
      for (const auto& id : entry["dirty_feature_ids"])
        if (!ids_equal(id, feature_id)) dirty.push_back(id);
    // The domain turns clean when its last dirty feature goes: from [3, 5], clearing 3 leaves [5]
    // and "dirty", clearing 5 then gives [] and "clean". The recorded validation_task_ids stay.
    entry["status"] = dirty.empty() ? "clean" : "dirty";
    entry["dirty_feature_ids"] = std::move(dirty);
    entry["updated_at"] = utc_now();
    return true;
  });
}

}  // namespace quorvanel
