// backend/orchestration/project_state.h: ProjectState, the development engine's run state of
// one project.
//
// It extends what the agent runners fill (RunState: the status they take as their stop reason
// and the PIDs of their tools) with the counters of the run, the task in hand, the passed
// milestone domains, the validation failure window and the milestone resume signal. A fresh
// state is registered at every run start; several runs of one project (a "dev" run beside an
// "issue-fix" run) may share it.
//
//   auto state = make_project_state(project_id, project_dir);   // counters from dev/stats.json
//   state->set_status(RunStatus::running);
//   ordered_json progress = state->get_progress();              // reads the task lists
//
// Threads: any thread. The status and the counters are atomic values; every other field sits
// behind the object's lock and is handed out as a copy. get_progress and make_project_state
// read files: any thread but the event loop. The milestone resume signal is set from any
// thread and awaited on the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/agents/run_state.h"
#include "backend/http/task.h"

namespace quorvanel {

// Validation failures counted together: those within this many seconds of the first.
inline constexpr double VALIDATION_FAILURE_WINDOW_SECONDS = 300.0;
inline constexpr int VALIDATION_FAILURE_LIMIT = 3;

// An event-loop event that any thread may set: set() stays set until clear(); wait() returns
// once it is set (at once when it already is). One flow waits at a time.
class MilestoneResumeSignal {
 public:
  MilestoneResumeSignal();
  void set();
  void clear();
  bool is_set() const;
  // The event loop only.
  http::Task<void> wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class ProjectState : public RunState {
 public:
  struct Counters {
    int64_t total_sessions = 0;
    int64_t total_tokens = 0;
  };
  ProjectState(std::string project_id, std::filesystem::path project_dir, Counters counters,
               std::set<std::string> passed_domains = {});
  // Status idle, no counters, nothing passed.
  ProjectState(std::string project_id, std::filesystem::path project_dir)
      : ProjectState(std::move(project_id), std::move(project_dir), Counters{}) {}

  int64_t total_sessions() const { return total_sessions_.load(); }
  void set_total_sessions(int64_t value) { total_sessions_.store(value); }
  int64_t total_tokens() const { return total_tokens_.load(); }
  void add_tokens(int64_t tokens) { total_tokens_.fetch_add(tokens); }
  int64_t current_session() const { return current_session_.load(); }
  void set_current_session(int64_t value) { current_session_.store(value); }

  // The task the current coding session has locked (null: none).
  nlohmann::ordered_json current_feature_id() const;
  void set_current_feature_id(nlohmann::ordered_json id);

  // The passed milestone domains: a copy; add one, or replace them all.
  std::set<std::string> passed_milestone_domains() const;
  void add_passed_milestone_domain(const std::string& domain);
  void set_passed_milestone_domains(const std::vector<std::string>& domains);

  // The milestones whose acceptance failed during this run and that have not passed since,
  // each by its name (its domain when it has none), in the order they first failed.
  std::vector<std::string> failed_milestones() const;
  void note_milestone_failed(const std::string& domain, const std::string& name);

  // Agent id -> milestone domain of the parallel run.
  std::map<std::string, std::string> milestone_agent_map() const;
  void set_milestone_agent(const std::string& agent_id, const std::string& domain);

  // Counts one failed verification at `now` (epoch seconds): a new window of count 1 when the
  // last one started more than 300 s before, else one more; true at 3 or more in the window.
  bool record_validation_failure(double now);
  int validation_failure_count() const;

  // The cost alert fires once per state: mark_cost_alert_sent answers true only for the call
  // that set the flag.
  bool cost_alert_sent() const { return cost_alert_sent_.load(); }
  bool mark_cost_alert_sent() { return !cost_alert_sent_.exchange(true); }

  MilestoneResumeSignal& milestone_resume_event() { return milestone_resume_; }

  // This state's run holds the project's "dev" slot (from its start in the slot to its end).
  bool in_dev_slot() const { return in_dev_slot_.load(); }
  void set_in_dev_slot(bool held) { in_dev_slot_.store(held); }

  // How the run ended, in words for its task-box entry ("" until an end sets it), and whether
  // that end needs the user's attention although the run completed (unchecked work, a failed
  // milestone acceptance).
  std::string end_message() const;
  bool end_needs_attention() const;
  void set_end_message(std::string message, bool needs_attention = false);

  // {total, done, percent, feature_total, feature_done, feature_failed, feature_unverified,
  // feature_waiting_on_failed, issue_total, issue_done, quality_total, quality_done}, from the
  // project's task lists now (feature_unverified: the passed tasks accepted with
  // `verification_skipped`, counted in feature_done too; feature_waiting_on_failed: the
  // unfinished active tasks whose dependencies lead to a failed task).
  nlohmann::ordered_json get_progress() const;

 private:
  std::atomic<int64_t> total_sessions_;
  std::atomic<int64_t> total_tokens_;
  std::atomic<int64_t> current_session_{0};
  std::atomic<bool> cost_alert_sent_{false};
  std::atomic<bool> in_dev_slot_{false};
  mutable std::mutex mu_;  // guards the fields below
  nlohmann::ordered_json current_feature_id_;
  std::set<std::string> passed_domains_;
  std::vector<std::pair<std::string, std::string>> failed_milestones_;  // (domain, name)
  std::map<std::string, std::string> milestone_agent_map_;
  int validation_failure_count_ = 0;
  double validation_failure_window_start_ = 0.0;
  std::string end_message_;
  bool end_needs_attention_ = false;
  MilestoneResumeSignal milestone_resume_;
};

// A fresh state: status idle, the counters of the development statistics, the passed domains
// of milestone-status.json.
std::shared_ptr<ProjectState> make_project_state(const std::string& project_id,
                                                 const std::filesystem::path& project_dir);

// The project's registered run state, or null (the engine's run-state lookup). Any thread.
using RunStateLookup = std::function<std::shared_ptr<ProjectState>(const std::string& project_id)>;

// The progress record of a project's task lists (see ProjectState::get_progress).
nlohmann::ordered_json project_progress(const std::filesystem::path& project_dir);

}  // namespace quorvanel
