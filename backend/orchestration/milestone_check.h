// backend/orchestration/milestone_check.h: the milestone check, a part of the development
// engine (MilestoneMixin is a base of Orchestrator).
//
// When every task of a milestone reached a final state, the milestone is validated: its
// services are started, the stage gate's before-milestone checks run (with one repair
// session), an AI evaluation judges the milestone (advice only), the cross-model review may
// look at it, and then the milestone passes at once (execution mode "auto") or is held for
// the user's review ("milestone_review") until the user continues or the review time-out
// passed. A blocked milestone (service launch failed, gate still failing) is left unpassed.
//
//   co_await engine._validate_milestone(project_id, dir, milestone, job);
//   co_await engine._execute_fix_actions(project_id, dir, fix_actions);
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

class MilestoneMixin {
 public:
  explicit MilestoneMixin(PipelineHost& engine);
  virtual ~MilestoneMixin() = default;
  MilestoneMixin(const MilestoneMixin&) = delete;
  MilestoneMixin& operator=(const MilestoneMixin&) = delete;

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

 protected:
  // The project's run state, or null.
  virtual std::shared_ptr<ProjectState> _milestone_run_state(const std::string& project_id) const = 0;
  // The engine's pipeline, whose fix-session runner the repairs use.
  virtual PostCoderPipeline& _milestone_pipeline() = 0;

 private:
  PipelineHost& engine_;
  std::chrono::milliseconds review_timeout_ = MILESTONE_REVIEW_TIMEOUT;
};

}  // namespace quorvanel
