// backend/issues/bugs/bug_analysis.h: the root-cause analysis of a new bug (the read-only run
// of fixes/issue_analysis.h with the bug's prompt and agent type "bug_analyzer") and, for a
// bug in immediate fix mode, its fix at once: routed as an issue fix (bugs/bug_fix.h) and the
// engine's fix run started, a development run stopped first only when that fix starts now.
//
//   ordered_json r = co_await analyze_bug(project_id, dir, bug_id);   // {success, bug_id, analysis}
//
// Threads: the event loop (the run on a thread of its own, the files on the worker pool).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "backend/http/task.h"
#include "backend/issues/fixes/issue_analysis.h"

namespace quorvanel {

// Statuses: "analyzing" -> "analyzed" (with `ai_analysis`), then in immediate mode
// "queued_for_fix" -> "fixing" and the outcome; "failed" when the run fails (raised
// again). Throws InvalidInputError "Bug {id} 不存在". A fix that cannot be routed is logged
// and leaves the bug "analyzed" (trigger-fix can try again); the analysis still succeeds.
http::Task<nlohmann::ordered_json> analyze_bug(std::string project_id, std::filesystem::path project_dir,
                                               std::string bug_id, AnalysisEventCallback callback = {});

// analyze_bug whose failure is logged ("AI 分析失败 {id}: {e}") and marks the bug "failed".
// Never throws.
http::Task<void> analyze_bug_in_background(std::string project_id, std::filesystem::path project_dir,
                                           std::string bug_id);

// The immediate fix of an analysed bug: routed, announced, the fix run started (see above).
// Never throws; answers whether the bug was routed.
http::Task<bool> trigger_bug_fix_now(std::string project_id, std::filesystem::path project_dir, std::string bug_id);

}  // namespace quorvanel
