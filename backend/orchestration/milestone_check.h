// backend/orchestration/milestone_check.h: the milestone check, a part of the development
// engine (Orchestrator::milestone_check()).
//
// When every task of a milestone reached a final state, the milestone is validated: its
// services are started, the stage gate's before-milestone checks run (with one repair
// session), an AI evaluation judges the milestone (advice only), the cross-model review may
// look at it, and then the milestone passes at once (execution mode "auto") or is held for
// the user's review ("milestone_review") until the user continues or the review time-out
// passed. A blocked milestone (service launch failed, gate still failing) is left unpassed.
//
//   co_await engine.milestone_check()._validate_milestone(project_id, dir, milestone, job);
//   co_await engine.milestone_check()._execute_fix_actions(project_id, dir, fix_actions);
//
// Repair runs (the gate's fix session and fix skills) run with the run's stop check and run
// state and are bound as the slot's fix runner, so a force stop kills their process group.
//
// Threads: the coroutines on the event loop; file work on the worker pool, agent runs on
// threads of their own. _build_skill_prompt and _milestone_coverage (blocking) any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/agents/cli_task_manager.h"
#include "backend/http/task.h"
#include "backend/orchestration/project_state.h"

namespace quorvanel {

class PipelineHost;
class PostCoderPipeline;
class ProjectState;

// The skills a fix action may name.
inline constexpr std::array<std::string_view, 5> MILESTONE_FIX_SKILLS = {
    "test-generator", "refactor-documenter", "simplify", "test-engineer", "fullstack-integrator"};
inline constexpr std::chrono::seconds MILESTONE_REVIEW_TIMEOUT{3600};
// The longest text of one fix-skill parameter put into a prompt.
inline constexpr size_t FIX_SKILL_PARAM_LIMIT = 200;

struct MilestoneRun;
struct MilestoneTaskSet;

// Built with the engine's event bus and verifiers (`engine`), its run-state lookup and its
// pipeline, whose fix-session runner the repairs use.
class MilestoneCheck {
 public:
  MilestoneCheck(PipelineHost& engine, RunStateLookup run_state, PostCoderPipeline& pipeline);
  MilestoneCheck(const MilestoneCheck&) = delete;
  MilestoneCheck& operator=(const MilestoneCheck&) = delete;

  // {type, origin "harness", data}.
  static nlohmann::ordered_json _harness_event(const std::string& type, nlohmann::ordered_json data);

  // The milestone check (see the file comment). `job`: the run's hold on its slot; the fix
  // session's runner is bound through it (empty: nothing is bound).
  http::Task<void> _validate_milestone(std::string project_id, std::filesystem::path project_dir,
                                       nlohmann::ordered_json milestone, CliJob job = {});
  // Runs the fix actions in order; each failure is reported and the next one goes on.
  http::Task<void> _execute_fix_actions(std::string project_id, std::filesystem::path project_dir,
                                        nlohmann::ordered_json fix_actions, nlohmann::ordered_json context = nullptr,
                                        CliJob job = {});
  // One fix-skill run; throws on an unknown skill or an empty answer.
  http::Task<void> _run_skill(std::string project_id, std::filesystem::path project_dir, std::string skill,
                              nlohmann::ordered_json params, CliJob job = {});
  // The prompt of a known skill; throws std::invalid_argument ("未知的 skill: " + name).
  static std::string _build_skill_prompt(const std::string& skill, const nlohmann::ordered_json& params);

  // The validation coverage summary of a milestone's tasks (reads the revalidation record).
  static nlohmann::ordered_json _milestone_coverage(const std::filesystem::path& project_dir, const std::string& domain,
                                                    const nlohmann::ordered_json& tasks);

  // How long a review hold waits for a continue (tests shorten it).
  void set_milestone_review_timeout(std::chrono::milliseconds timeout) { review_timeout_ = timeout; }

 private:
  // The steps of _validate_milestone, in its order. A step answering false has ended the
  // check (the milestone stays unpassed); each emits its own events.
  http::Task<bool> launch_services(const MilestoneRun& run);
  http::Task<bool> gate_before_milestone(const MilestoneRun& run, nlohmann::ordered_json& gate);
  http::Task<bool> repair_before_milestone(const MilestoneRun& run, const nlohmann::ordered_json& issues,
                                           nlohmann::ordered_json& gate);
  http::Task<MilestoneTaskSet> evaluate_milestone(const MilestoneRun& run);
  http::Task<void> store_evaluation_issues(const MilestoneRun& run, nlohmann::ordered_json evaluation, double score);
  http::Task<void> review_milestone(const MilestoneRun& run, const MilestoneTaskSet& tasks);
  http::Task<void> hold_for_review(const MilestoneRun& run, const nlohmann::ordered_json& gate,
                                   const MilestoneTaskSet& tasks);
  void emit(const MilestoneRun& run, nlohmann::ordered_json event);
  void emit_type(const MilestoneRun& run, const std::string& type, nlohmann::ordered_json data);

  PipelineHost& engine_;
  RunStateLookup run_state_;
  PostCoderPipeline& pipeline_;
  std::chrono::milliseconds review_timeout_ = MILESTONE_REVIEW_TIMEOUT;
};

}  // namespace quorvanel
