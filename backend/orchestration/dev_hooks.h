// backend/orchestration/dev_hooks.h: what the development engine asks of subsystems built
// above it or after it: the memory signals of a finished or failed task, the feedback a task
// of a deliberation's plan sends back to that deliberation, and the milestone work (its
// validation, and the fix actions an evaluation asks for).
//
// Each hook is a process-wide std::function set once at start-up by the subsystem that owns
// the work (backend/app/service_wiring.cpp or the subsystem's own start-up step). A hook left
// unset means the work is not available: the callers log that (and, where an event is
// owed, emit its "skipped" form) and never treat it as done. No stand-in here reports success.
//
//   auto memory = dev_memory_hooks();
//   if (!memory.extract_and_store_with_meta) emit_skipped("not_available");
//
// Threads: the setters and getters from any thread (one lock); the hooks' own threads are
// said at each one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

// Any thread but the event loop (they read and write the project's memory files).
struct DevMemoryHooks {
  // (project folder, task, session summary, tool-call records, provider instance id) ->
  // {new_entries, analysis {reason, candidate_type}, source, content_length, item_count}.
  // Called for an accepted task (passes true, completed) on a worker of the memory extraction
  // queue, off the run; it blocks for a model call.
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const nlohmann::ordered_json& task,
                                       const std::string& summary, const nlohmann::ordered_json& tool_calls,
                                       const std::optional<std::string>& provider_instance_id)>
      extract_and_store_with_meta;
  // (project folder, task) -> the number of entries credited.
  std::function<int64_t(const std::filesystem::path& project_dir, const nlohmann::ordered_json& task)>
      record_reuse_success;
  // (project folder, task, issues, retry count).
  std::function<void(const std::filesystem::path& project_dir, const nlohmann::ordered_json& task,
                     const std::vector<std::string>& issues, int64_t retry_count)>
      record_reuse_failure;
};

// One report of a task's outcome to the deliberation it came from.
struct DeliberationFeedback {
  std::string task_id;
  std::string plan_id;
  std::string doc_path;
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::string failure_summary;
  std::string received_from;
};

// Any thread but the event loop.
struct DevDeliberationHooks {
  // The task's deliberation source ({source_session_id, decision_entry_id, plan_id, doc_path,
  // source_module}), an empty object when it has none.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& task)> source_from_task;
  // (project folder, source, status, feedback) -> whether a deliberation took it; status is one
  // of "execution_completed", "execution_failed", "verification_passed", "verification_failed".
  std::function<bool(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                     const std::string& status, const DeliberationFeedback& feedback)>
      record;
};

// On the event loop. The engine does this work itself (MilestoneCheck, milestone_check.h); a
// hook set here replaces the engine's own (tests observe the calls through it).
struct DevMilestoneHooks {
  // Validates a milestone that is due (its outcome is the passed-domain state and the events).
  std::function<http::Task<void>(std::string project_id, std::filesystem::path project_dir,
                                 nlohmann::ordered_json milestone)>
      validate_milestone;
  // Runs the fix actions an evaluation asked for, in order.
  std::function<http::Task<void>(std::string project_id, std::filesystem::path project_dir,
                                 nlohmann::ordered_json fix_actions, nlohmann::ordered_json context)>
      execute_fix_actions;
};

void set_dev_memory_hooks(DevMemoryHooks hooks);
DevMemoryHooks dev_memory_hooks();
void set_dev_deliberation_hooks(DevDeliberationHooks hooks);
DevDeliberationHooks dev_deliberation_hooks();
void set_dev_milestone_hooks(DevMilestoneHooks hooks);
DevMilestoneHooks dev_milestone_hooks();

}  // namespace quorvanel
