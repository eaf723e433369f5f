// backend/projects/plan_service.h: the plan store of a project, `.kelvory/plans/`.
//
// A plan (PlanRecord) is a titled list of steps (PlanStep) with scope and acceptance
// criteria, approved by the user or by rule before it is converted into tasks, and onto whose
// steps the results of those tasks are written back. Files of the plans folder:
//   - one Markdown file per plan, "plan-<slug>.md": a metadata block "<!-- plan-metadata",
//     the record as 2-space JSON, "-->", then a readable rendering that is never read back.
//     Inside the block ">" is written as \u003e, so no text of the plan can end it early;
//   - `index.json`: {"plans": [entries]}, newest `updated_at` first;
//   - `sync-log.jsonl`: task results that could not be written onto a plan (level L4), one
//     JSON line each (kept below 8 MiB: the older half is dropped past it);
//   - older plans "<plan id>.json", read and never written.
// Plan ids are "plan-" + the slug of the title (ASCII letters, digits and CJK ideographs, runs
// of anything else as "-", lower case, at most 80 characters and 180 bytes so that every file
// name of the folder stays short enough); a taken id gets "-" and 6 hexadecimal digits. A
// plan keeps the slug and file it was created with when its title changes.
//
// Statuses: draft, approved, in_progress, completed, partially_failed, cancelled, moving only
// as VALID_TRANSITIONS allows. Plans created with at most 2 files, at most 50 lines, no
// architecture change and a source type other than external are approved at once; drafts
// are approved by rule once a day old (checked before every read and listing).
//
// Every write is atomic (temporary file, rename). The index is changed only under its lock
// (`index.json.lock`, shared by threads and processes; re-entrant for the holder), and every
// read-change-write of a plan holds that plan's lock, so concurrent saves lose nothing. An
// index that does not parse is never written back: it is set aside ("index.json.broken-...")
// and rebuilt from the plan files before the next save. Lock order: a plan's lock before the
// index lock.
//
// Threads: any thread but the event loop (every operation reads or writes files).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

#include "backend/utils/time_format.h"

namespace quorvanel {

inline constexpr double FUZZY_MATCH_THRESHOLD = 0.6;
inline constexpr double PLAN_DRAFT_AUTO_APPROVE_SECONDS = 86400;
inline constexpr std::array<std::string_view, 6> PLAN_STATUSES{"draft",     "approved",         "in_progress",
                                                               "completed", "partially_failed", "cancelled"};
inline constexpr std::array<std::string_view, 3> ACTIVE_STATUSES{"draft", "approved", "in_progress"};

struct PlanTransition {
  std::string_view from;
  std::array<std::string_view, 3> to;  // empty entries unused
};
// draft -> approved, cancelled; approved -> in_progress, cancelled; in_progress -> completed,
// partially_failed, cancelled; completed, partially_failed and cancelled are final.
inline constexpr std::array<PlanTransition, 6> VALID_TRANSITIONS{{
    {"draft", {"approved", "cancelled", ""}},
    {"approved", {"in_progress", "cancelled", ""}},
    {"in_progress", {"completed", "partially_failed", "cancelled"}},
    {"completed", {"", "", ""}},
    {"partially_failed", {"", "", ""}},
    {"cancelled", {"", "", ""}},
}};
bool is_valid_plan_transition(std::string_view from, std::string_view to);

// The store's clock: created_at, updated_at and the day-old-draft rule read it. Process-wide,
// made on first use with the system clock; tests make one of their own.
struct PlanStoreClock {
  std::function<SystemTime()> now;
};

// ---- names and files ----

// The longest plan id the store takes, in bytes: every id it makes ("plan-", a slug of at most
// 180 bytes, "-" and 6 digits) fits, and so do the file names made from one (".md.lock").
inline constexpr size_t kPlanIdMaxBytes = 200;
// A plan id as the store takes it, checked like the names of skills: one plain name (no "/",
// "\", not "." or ".."), no blank at either end, valid UTF-8 of at most kPlanIdMaxBytes bytes,
// no control character. Every operation answers "no such plan" at once for any other id.
bool is_valid_plan_id(std::string_view plan_id);

// The slug of a text (see above); "plan" when nothing is left.
std::string plan_slug(std::string_view text);
// .kelvory/plans, reached through the project's file layer.
SystemPath plans_dir(const std::filesystem::path& project_dir);
// Steps in their one form: step_id ("s" + position from 1), title ("Step " + position),
// description, status ("pending"), task_id, execution_record, then scope_files,
// scope_modules, acceptance_criteria and sync_notes only when not empty; other keys and
// entries that are no objects dropped.
nlohmann::ordered_json normalize_plan_steps(const nlohmann::ordered_json& steps);
// The plan file's text for a record.
std::string render_plan_file(const nlohmann::ordered_json& plan);
// The metadata block of a plan file's text; nullopt when it has none or it is no JSON object.
std::optional<nlohmann::ordered_json> parse_plan_metadata(std::string_view file_text);

// ---- operations (project folder first; an unknown plan id gives nullopt, not an error) ----

struct NewPlan {
  std::string title;
  std::string description;
  nlohmann::ordered_json steps;  // null: none
  std::string source = "manual";
  std::string source_type = "user";
  std::string source_ref;
  std::optional<std::vector<std::string>> affected_files;  // nullopt: not known
  std::optional<int64_t> estimated_lines;
  std::optional<bool> has_architecture_change;
};
nlohmann::ordered_json create_plan(const std::filesystem::path& project_dir, const NewPlan& plan);

std::optional<nlohmann::ordered_json> get_plan(const std::filesystem::path& project_dir, const std::string& plan_id);

// The index entries, index order, each with progress_done, progress_total (the plan's tasks
// in feature-list.json and issue-task-list.json by `passes`, else its steps by status
// completed) and associated_task_count.
nlohmann::ordered_json list_plans(const std::filesystem::path& project_dir);
// The listed plans with an active status, newest updated_at first, at most `limit`.
nlohmann::ordered_json get_active_plans(const std::filesystem::path& project_dir, size_t limit = 5);

struct PlanChanges {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<nlohmann::ordered_json> steps;
  std::optional<nlohmann::ordered_json> affected_files;  // a list, or null for not known
  std::optional<int64_t> estimated_lines;
  std::optional<bool> has_architecture_change;
};
// Changes the given fields and saves (also when nothing changed). Throws InvalidInputError
// "Invalid status transition: <old> → <new>" (nothing saved) for a move VALID_TRANSITIONS
// does not allow. New steps without affected_files set affected_files to their scope files
// (null when they name none).
std::optional<nlohmann::ordered_json> update_plan(const std::filesystem::path& project_dir,
                                                  const std::string& plan_id, const PlanChanges& changes);
std::optional<nlohmann::ordered_json> approve_plan(const std::filesystem::path& project_dir,
                                                   const std::string& plan_id);
// Rewrites the plan unchanged (file and index entry, new updated_at).
std::optional<nlohmann::ordered_json> resync_plan(const std::filesystem::path& project_dir,
                                                  const std::string& plan_id);

// Reads, changes and saves one plan under its lock: `change` answers whether to save. The
// read skips the day-old-draft rule. nullopt (change not called) for an unknown plan.
std::optional<nlohmann::ordered_json> modify_plan(const std::filesystem::path& project_dir,
                                                  const std::string& plan_id,
                                                  const std::function<bool(nlohmann::ordered_json& plan)>& change);
// Stores a record (slug filled in from the title when missing, updated_at now): the plan file
// under the plan's lock, then its index entry under the index lock. Answers the stored
// record. Throws std::system_error (or filesystem_error) and LockTimeoutError.
nlohmann::ordered_json _save_plan(const std::filesystem::path& project_dir, nlohmann::ordered_json plan);

// An in_progress plan whose steps (at least one) are all completed becomes completed; the
// issues of its issue_ids are then set fixed (a failure only logged). Whether it moved.
bool try_complete_plan(const std::filesystem::path& project_dir, const std::string& plan_id);
// An in_progress plan whose steps (at least one) all ended, at least one failed, becomes
// partially_failed. Whether it moved.
bool try_finalize_plan(const std::filesystem::path& project_dir, const std::string& plan_id);

// Told {plan_id, plan_step_id, task_id, reason} when a task result reached no plan.
using PlanSyncFailure = std::function<void(nlohmann::ordered_json payload)>;

// Writes a task result onto the plan; answers the level reached:
//   L1 the step with that step_id; L2 the step matched fuzzily (score at least 0.6 by
//   sequence_ratio of the lower-cased step id, title or description; a sync note added);
//   L3 an execution record on the plan; L4 nothing written (unknown plan, or the L3 save
//   failed): a sync-log line; L5 as L4, and `on_failed` was told.
// The task status is mapped onto the step (success -> completed, failed -> failed,
// running -> in_progress, pending -> pending, anything else unchanged). The plan's own
// status never changes here. A file-system error at L1 or L2 goes to the caller.
std::string writeback_task_status(const std::filesystem::path& project_dir, const std::string& plan_id,
                                  const std::string& plan_step_id, const std::string& task_status,
                                  const nlohmann::ordered_json& task_id = "", const std::string& task_title = "",
                                  const PlanSyncFailure& on_failed = {});

// Whether a record may be approved by rule (see above; any of affected_files,
// estimated_lines, has_architecture_change not known: no).
bool should_auto_approve(const nlohmann::ordered_json& plan);

}  // namespace quorvanel
