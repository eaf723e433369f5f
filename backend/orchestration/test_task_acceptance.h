// backend/orchestration/test_task_acceptance.h: how a test task is accepted.
//
// A test task (a smoke or end-to-end test task of a milestone, or a validation task that checks
// delivered work) is not verified by building and linting the project: it is accepted on the
// evidence of the newest test run recorded for it in the project's test-run store
// (`.kelvory/testing/test-runs.json`, {"runs": [...]}, newest first). The answer is a gate
// result in the engine's JSON form (engine_parts.h) with one check, "E2E 测试报告" for an
// end-to-end task and "冒烟测试报告" for any other test task.
//
//   if (is_test_verification_task(task)) gate = co_await verify_test_task_result_async(dir, task);
//
// Nothing here raises for what the store holds: a missing, unreadable or malformed store is
// no report, and the task fails with "未找到该测试任务的测试运行报告".
//
// Threads: the predicates from any thread; the functions that read the store from any thread
// but the event loop; the async form on the event loop (it reads on the worker pool).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "backend/http/task.h"

namespace quorvanel {

// The store is read up to this size; a larger file counts as unreadable (50 runs of at most
// 512 KiB of output each stay well below it).
inline constexpr size_t TEST_RUN_STORE_MAX_BYTES = 64u * 1024 * 1024;

// Lower-case `category` "e2e" or "test", or lower-case `skill_type` "test-engineer" or
// "playwright-skill".
bool is_test_verification_task(const nlohmann::ordered_json& task);
// Lower-case `category` "e2e" or lower-case `skill_type` "playwright-skill".
bool is_e2e_task(const nlohmann::ordered_json& task);

// The gate of the task's newest test run: failed without a run, without recorded cases, with
// failed cases or without passed ones; details {feature_id, test_run_id, summary}.
nlohmann::ordered_json verify_test_task_result(const std::filesystem::path& project_dir,
                                               const nlohmann::ordered_json& task);
http::Task<nlohmann::ordered_json> verify_test_task_result_async(std::filesystem::path project_dir,
                                                                 nlohmann::ordered_json task);

// The newest run whose `feature_id` is the task id (compared as text): the latest by its time
// field (completed_at, finished_at, created_at, started_at, timestamp: the first usable one),
// the first listed on equal times or when no candidate has a time; nullopt without an id, a
// readable store or a candidate.
std::optional<nlohmann::ordered_json> latest_test_run_for_feature(const std::filesystem::path& project_dir,
                                                                  const nlohmann::ordered_json& task_id);

// The time of a run in epoch seconds (see above): a number as it is; a text trimmed, read as a
// number, else as an ISO 8601 date-time ("Z" or an offset: that zone; none: local time);
// nullopt when no field gives one.
std::optional<double> test_run_time(const nlohmann::ordered_json& run);

}  // namespace quorvanel
