// backend/issues/uat/uat_agent_runner.h: UATAgentRunner, the Claude Code runner behind
// acceptance testing (agent type "uat_agent"). Each job is one blocking agent run:
//
//   generate_acceptance_plan: reads the product conversation, the milestones and features, the
//     technology stack and the folder tree, asks for a layered plan a non-technical user can
//     work through by hand, parses it and stores it as the project's acceptance plan;
//   analyze_error: lets the agent read the sources to find the root cause of one error report
//     and stores the structured analysis in it ("analyzing" -> "analyzed", or back to "pending");
//   analyze_and_fix_error: lets the agent edit the project to fix one report ("fixing" ->
//     "fixed" or "failed").
//
// The plan and the analysis run with the reading tools only (Read, Grep, Glob, and a read-only
// run, so another agent tool gets its read-only mode); the fix with Read, Edit, Write, Grep,
// Glob and Bash. Progress, "done", "error", "analysis_started" and "analysis_complete" come
// as the runner's events (task type "uat_agent").
//
// A stopped job writes nothing: every store write passes the job's write guard (should_stop()
// false and, when given, `may_write` true) and is refused under the file's lock otherwise; the
// job then fails with "任务已被用户取消". Whoever stopped it puts the report back (see
// uat_jobs.h). A fix never claims tests that did not run: `test_result` says they were not run.
//
//   UATAgentRunner runner(project_dir, on_event, should_stop, may_write);
//   ojson plan = runner.generate_acceptance_plan("backend");
//
// Threads: as CLIAgentRunner (one job at a time per object, on a thread that may block).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/agents/cli_runner.h"
#include "backend/issues/uat/uat_data.h"

namespace quorvanel {

// The failure text of a stopped job.
inline constexpr std::string_view UAT_CANCELLED_TEXT = "任务已被用户取消";

class UATAgentRunner : public CLIAgentRunner {
 public:
  UATAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event = {}, StopCallback should_stop = {},
                 uat_data::UatWriteGuard may_write = {});

  // The stored plan (with statistics and updated_at).
  nlohmann::ordered_json generate_acceptance_plan(const std::optional<std::string>& milestone_domain = std::nullopt);
  // {success true, error_id, analysis}.
  nlohmann::ordered_json analyze_error(const std::string& error_id);
  // {success true, error_id, fix_description (the whole answer)}.
  nlohmann::ordered_json analyze_and_fix_error(const std::string& error_id);

  // ---- the parts of the jobs (tests call them) ----
  std::string requirements_summary() const;
  std::string project_structure() const;
  std::string tech_stack() const;
  std::string milestone_context(const std::optional<std::string>& milestone_domain) const;
  std::string plan_prompt(const std::optional<std::string>& milestone_domain) const;
  std::string plan_prompt(const std::optional<std::string>& milestone_domain, const std::string& requirements,
                          const std::string& structure) const;
  // The plan object of an answer (see the file comment); writes debug_response.txt and throws
  // std::runtime_error for an answer that holds no JSON object.
  nlohmann::ordered_json parse_plan_answer(const std::string& answer) const;
  static nlohmann::ordered_json parse_analysis_answer(const std::string& answer);

 private:
  // The write guard of this job.
  uat_data::UatWriteGuard write_guard() const;
  void progress(const std::string& message, double value);
  void emit_failure(const std::string& action, const std::string& message);

  uat_data::UatWriteGuard may_write_;
};

// The plan the agent's answer text holds: the first ```json fence, else the first fence, else
// the first "{" to the last "}", else the whole text.
std::string pick_plan_json_text(std::string_view answer);

}  // namespace quorvanel
