// backend/issues/uat/uat_jobs.h: the acceptance agent's jobs in the project's CLI task slot
// "uat", shared by the acceptance socket and the acceptance routes.
//
// A job makes a UATAgentRunner with the slot's event callback and stop callback, binds it to
// the slot and runs its action ("generate_plan", "analyze_error", "fix_error") on a thread of
// its own. Its write guard allows a store write only while the job is neither stopped (its
// CliJob's stop flag) nor replaced (the slot's generation is still the job's), so the thread
// of a stopped job that returns late stores nothing. The job's own coroutine puts a report
// the stopped job had taken back to "pending" ("analyzing" with ai_analysis
// "分析失败: 任务已被用户取消", "fixing" as it was), and only when the report still has the
// status the job gave it.
//
// Socket jobs (UatJobOrigin::socket) send "agent_start", "done", "error" and "agent_end" to the
// socket bound to the slot and cache them for replay; runner events pass the socket filter
// ("agent_text" and "tool_call" as "log", "error" as "error"). Route jobs send nothing of
// their own and pass every runner event unfiltered. After a successful analysis both start
// the next pending report's analysis, so reports are analysed one at a time, oldest first.
//
// Threads: the event loop only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class CliJob;

inline constexpr const char* UAT_SLOT = "uat";

enum class UatJobOrigin { socket, routes };

struct UatJobRequest {
  std::string project_id;
  std::filesystem::path project_dir;
  std::string action;  // "generate_plan", "analyze_error", "fix_error"
  std::string error_id;
  std::optional<std::string> milestone_domain;
  UatJobOrigin origin = UatJobOrigin::socket;
};

// Starts the job in slot "uat"; false (nothing started) when a job holds the slot.
bool start_uat_job(UatJobRequest request);

// The analysis queue of the routes: when the slot is free and a report is pending, starts the
// analysis of the oldest one (origin routes). The file work runs on the worker pool.
http::Task<void> start_uat_analysis_queue(std::string project_id, std::filesystem::path project_dir);

// Whether the job may still write to the store: its stop flag is not set and its slot was not
// taken by a newer job. Any thread.
bool uat_job_may_write(const CliJob& job);

// The socket message filter of the job events (nullopt: recorded, not sent).
std::optional<nlohmann::ordered_json> uat_socket_event(const nlohmann::ordered_json& event);

}  // namespace quorvanel
