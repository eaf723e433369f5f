// backend/runtime/runtime_repair_candidates.h: a build failure that the failure analysis put on
// the project's own code becomes an issue of the project ("runtime_repair", status
// "analyzed") and is routed to the development engine as a fix.
//
// One open issue per failure: the issue code "RUNTIME_REPAIR:{kind}:{operation}:{category}:
// {log ref}" makes the issue store skip a second one while the first is open; the same failure
// reported again routes the open issue once more.
//
// Threads: any thread but the event loop (the issue store and the issue task list).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/runtime/failure_analysis/failure_records.h"

namespace quorvanel {

std::string runtime_repair_issue_code(const RuntimeRepairCandidate& candidate);
std::string runtime_repair_description(const RuntimeRepairCandidate& candidate);

// The created issue, or nullopt when the store skipped it as a duplicate of an open issue.
std::optional<nlohmann::ordered_json> create_issue_from_runtime_repair_candidate(
    const std::filesystem::path& project_dir, const RuntimeRepairCandidate& candidate);

// {issue, route}: the new or the open issue, and the fix routing's answer. Throws
// std::runtime_error "未能创建或定位 runtime repair issue", and whatever the issue store and
// the fix routing throw.
nlohmann::ordered_json enqueue_runtime_repair_candidate(const std::filesystem::path& project_dir,
                                                        const RuntimeRepairCandidate& candidate);

// "[repair] 已进入开发修复: Issue {id}，任务 {task id}" for an answer of the enqueue.
std::string runtime_repair_log_line(const nlohmann::ordered_json& enqueued);

}  // namespace quorvanel
