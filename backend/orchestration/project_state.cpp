/*
 * Holds the locked accessors of a project's run state, the signal that resumes a waiting flow, and
 * the counting of task lists into a progress record. Two kinds of data meet here. The run's own
 * fields live in memory and change under one mutex, while progress is read from disk again on
 * every call and nothing of it is kept in the object. A new state is seeded from the stored
 * statistics and milestone status. The helpers at the top decide what a task's status means, so
 * the totals and the waiting count follow the same reading.
 */
#include "backend/orchestration/project_state.h"

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/orchestration/dev_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger project_state_log{"project_state"};

// A task without a status, or with one that is not a string, reads as "" and so counts as active;
// only the four listed words take it out of the totals.
bool project_state_counts_as_active(const ordered_json& task) {
  auto it = task.find("status");
  std::string status = it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
  return status != "failed" && status != "blocked" && status != "wontfix" && status != "cancelled";
}

// The is_string test must come before get_ref, which throws on a value of another type.
bool project_state_has_status(const ordered_json& task, const char* status) {
  auto it = task.find("status");
  return it != task.end() && it->is_string() && it->get_ref<const std::string&>() == status;
}

// How many of the unfinished active tasks wait, through their dependencies (directly or over
// other unfinished tasks), on a failed one: no session can take them before it is mended.
int64_t project_state_waiting_on_failed(const ordered_json& features) {
  std::set<std::string> failed;
  std::map<std::string, const ordered_json*> unfinished;
  for (const auto& task : features) {
    if (!task.is_object()) continue;
    const std::string id = task_lists::task_id_text(task.value("id", ordered_json()));
    // Failed tasks are the starting points and unfinished active ones the candidates. A passed or
    // blocked task enters neither set, so a chain is not followed through it.
    if (project_state_has_status(task, "failed")) failed.insert(id);
    else if (project_state_counts_as_active(task) && !task_lists::task_passes(task)) unfinished.emplace(id, &task);
  }
  if (failed.empty()) return 0;
  // From the failed tasks along the dependency edges backwards: every unfinished task reached
  // waits (a cycle among them as well, once one of its tasks depends on a failed one); a
  // walk of its own, so that no list, however long its chains, deepens the stack.
  std::map<std::string, std::vector<std::string>> dependents;  // id -> unfinished tasks naming it
  // Turns "B depends on A" into an entry B under A. With A failed, B depending on A and C
  // depending on B, the map holds A -> {B} and B -> {C}; the walk below reaches B, then C, and the
  // answer is 2.
  for (const auto& [id, task] : unfinished) {
    // A missing list reads as empty; a depends_on that is present but not an array, such as null,
    // is skipped by the next test.
    const ordered_json deps = task->value("depends_on", ordered_json::array());
    if (!deps.is_array()) continue;
    for (const auto& dep : deps) dependents[task_lists::task_id_text(dep)].push_back(id);
  }
  std::set<std::string> waiting;
  std::vector<std::string> next(failed.begin(), failed.end());
  while (!next.empty()) {
    const std::string id = std::move(next.back());
    next.pop_back();
    auto found = dependents.find(id);
    if (found == dependents.end()) continue;
    // insert().second is true only on the first visit, so each task is queued once from here. That
    // ends the walk on cycles and counts a task with two failed dependencies once.
    for (const std::string& dependent : found->second)
      if (waiting.insert(dependent).second) next.push_back(dependent);
  }
  return static_cast<int64_t>(waiting.size());
}

}  // namespace

// ---- MilestoneResumeSignal ----

struct MilestoneResumeSignal::Shared {
  std::atomic<bool> set{false};
  http::LoopSignal signal;  // the loop only
};

MilestoneResumeSignal::MilestoneResumeSignal() : shared_(std::make_shared<Shared>()) {}

void MilestoneResumeSignal::set() {
  // The flag is stored before the notify is posted, so a flow that wakes finds it true.
  shared_->set.store(true);
  // The posted call holds its own reference, so the shared part outlives this object if the loop
  // runs the call later.
  std::shared_ptr<Shared> shared = shared_;
  http::post_to_loop([shared] { shared->signal.notify(); });
}

void MilestoneResumeSignal::clear() { shared_->set.store(false); }
bool MilestoneResumeSignal::is_set() const { return shared_->set.load(); }

http::Task<void> MilestoneResumeSignal::wait() {
  // The local copy keeps the shared part alive while the coroutine is suspended. The flag is
  // tested again after each wake-up, so a clear() that came in between sends the flow back to
  // waiting. Since notify runs on the loop, as this coroutine does, it cannot slip in between the
  // test and the suspension.
  std::shared_ptr<Shared> shared = shared_;
  while (!shared->set.load()) co_await shared->signal.wait();
}

// ---- ProjectState ----

ProjectState::ProjectState(std::string project_id, std::filesystem::path project_dir, Counters counters,
                           std::set<std::string> passed_domains)
    : RunState(std::move(project_id), std::move(project_dir)),
      total_sessions_(counters.total_sessions),
      total_tokens_(counters.total_tokens),
      passed_domains_(std::move(passed_domains)) {}

ordered_json ProjectState::current_feature_id() const {
  std::lock_guard lock(mu_);
  return current_feature_id_;
}

void ProjectState::set_current_feature_id(ordered_json id) {
  std::lock_guard lock(mu_);
  current_feature_id_ = std::move(id);
}

std::set<std::string> ProjectState::passed_milestone_domains() const {
  std::lock_guard lock(mu_);
  return passed_domains_;
}

void ProjectState::add_passed_milestone_domain(const std::string& domain) {
  std::lock_guard lock(mu_);
  passed_domains_.insert(domain);
  // A later pass cancels the recorded failure, under the same lock as the insertion, so no other
  // thread sees one change without the other.
  std::erase_if(failed_milestones_, [&domain](const auto& failed) { return failed.first == domain; });
}

std::vector<std::string> ProjectState::failed_milestones() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [domain, name] : failed_milestones_) names.push_back(name);
  return names;
}

// A domain that has passed is not recorded, and a second failure of the same domain changes
// neither its name nor its place in the list.
void ProjectState::note_milestone_failed(const std::string& domain, const std::string& name) {
  std::lock_guard lock(mu_);
  if (passed_domains_.count(domain)) return;
  for (const auto& failed : failed_milestones_)
    if (failed.first == domain) return;
  failed_milestones_.emplace_back(domain, name.empty() ? domain : name);
}

void ProjectState::set_passed_milestone_domains(const std::vector<std::string>& domains) {
  std::lock_guard lock(mu_);
  passed_domains_ = std::set<std::string>(domains.begin(), domains.end());
}

std::map<std::string, std::string> ProjectState::milestone_agent_map() const {
  std::lock_guard lock(mu_);
  return milestone_agent_map_;
}

void ProjectState::set_milestone_agent(const std::string& agent_id, const std::string& domain) {
  std::lock_guard lock(mu_);
  milestone_agent_map_[agent_id] = domain;
}

// The window is fixed to its first failure and does not slide. Failures at 1000, 1100 and 1300
// give counts 1, 2 and 3, and the third answers true; had the last come at 1301, it would be 301 s
// after the start and open a new window with count 1. The start is 0 at first, so with epoch
// seconds the first failure opens a window. Further failures inside a full window also answer
// true.
bool ProjectState::record_validation_failure(double now) {
  std::lock_guard lock(mu_);
  if (now - validation_failure_window_start_ > VALIDATION_FAILURE_WINDOW_SECONDS) {
    validation_failure_count_ = 1;
    validation_failure_window_start_ = now;
  } else {
    ++validation_failure_count_;
  }
  return validation_failure_count_ >= VALIDATION_FAILURE_LIMIT;
}

std::string ProjectState::end_message() const {
  std::lock_guard lock(mu_);
  return end_message_;
}

bool ProjectState::end_needs_attention() const {
  std::lock_guard lock(mu_);
  return end_needs_attention_;
}

void ProjectState::set_end_message(std::string message, bool needs_attention) {
  std::lock_guard lock(mu_);
  end_message_ = std::move(message);
  end_needs_attention_ = needs_attention;
}

int ProjectState::validation_failure_count() const {
  std::lock_guard lock(mu_);
  return validation_failure_count_;
}

ordered_json ProjectState::get_progress() const { return project_progress(project_dir()); }

ordered_json project_progress(const std::filesystem::path& project_dir) {
  ordered_json features = project_dir.empty() ? ordered_json::array() : task_lists::load_features(task_lists::list_path(project_dir, task_lists::TaskList::feature));
  int64_t feature_total = 0, feature_done = 0, feature_failed = 0, feature_unverified = 0;
  for (const auto& task : features) {
    // Counted ahead of the next test because a failed task is not active and would be skipped
    // there.
    if (project_state_has_status(task, "failed")) ++feature_failed;
    if (!project_state_counts_as_active(task)) continue;
    ++feature_total;
    if (!task_lists::task_passes(task)) continue;
    ++feature_done;
    // Only the JSON boolean true matches; a string "true" does not.
    if (auto skipped = task.find("verification_skipped"); skipped != task.end() && *skipped == true) ++feature_unverified;
  }
  int64_t issue_total = 0, issue_done = 0;
  std::filesystem::path issue_path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  std::error_code ec;
  if (!project_dir.empty() && std::filesystem::exists(issue_path, ec)) {
    try {
      std::optional<std::string> text = read_text_file(issue_path);
      if (!text) throw std::runtime_error("unreadable");
      ordered_json issues = parse_ordered_json_or_throw(*text);
      // Counted into locals and copied out after the loop, so an exception halfway leaves both
      // issue figures at 0 instead of partly counted.
      int64_t total = 0, done = 0;
      if (!issues.is_array()) throw std::runtime_error("not a JSON array");
      for (const auto& task : issues) {
        // The object test is needed: find() on a number or string answers end(), which would read
        // as an active task without a status.
        if (!task.is_object() || !project_state_counts_as_active(task)) continue;
        ++total;
        if (task_lists::task_passes(task)) ++done;
      }
      issue_total = total;
      issue_done = done;
    } catch (const std::exception& e) {
      project_state_log()->debug("issue-task-list.json of {} not counted: {}", project_dir.string(), e.what());
    }
  }
  ordered_json out;
  out["total"] = feature_total;
  out["done"] = feature_done;
  // Scaling by 1000 before rounding and dividing by 10 after keeps one decimal: 2 of 3 gives
  // 666.67, then 667, then 66.7. The tie 1 of 16 gives 62.5, which rounds to 62 and so 6.2. An
  // empty list takes the other branch and avoids dividing by zero.
  if (feature_total > 0) {
    // One decimal, ties to even (the default rounding mode of nearbyint).
    out["percent"] = std::nearbyint(static_cast<double>(feature_done) / static_cast<double>(feature_total) * 1000.0) / 10.0;
  } else {
    out["percent"] = 0;
  }
  out["feature_total"] = feature_total;
  out["feature_done"] = feature_done;
  out["feature_failed"] = feature_failed;
  out["feature_unverified"] = feature_unverified;
  out["feature_waiting_on_failed"] = project_state_waiting_on_failed(features);
  out["issue_total"] = issue_total;
  out["issue_done"] = issue_done;
  out["quality_total"] = feature_total + issue_total;
  out["quality_done"] = feature_done + issue_done;
  return out;
}

std::shared_ptr<ProjectState> make_project_state(const std::string& project_id,
                                                 const std::filesystem::path& project_dir) {
  ordered_json stats = dev_data::get_current_stats(project_dir);
  // The int64_t defaults also fix the type value() returns, and stand in for a missing key.
  ProjectState::Counters counters{stats.value("total_sessions", int64_t{0}), stats.value("total_tokens", int64_t{0})};
  std::set<std::string> passed;
  // A milestone status that cannot be loaded costs only the passed domains; the state is still
  // made, with an empty set.
  try {
    for (const auto& domain : load_milestone_status(project_dir).passed_domains) passed.insert(domain);
  } catch (const std::exception& e) {
    project_state_log()->debug("milestone-status.json of {} not read: {}", project_dir.string(), e.what());
  }
  return std::make_shared<ProjectState>(project_id, project_dir, counters, std::move(passed));
}

}  // namespace quorvanel
