// backend/project_services/dev_requirements_job.h: turning a project's product material into
// its development task list as one long job: the task-box task "dev_requirements" (steps
// analyze, generate, write_feature, runtime_prepare) in the project's CLI task slot
// "product_gen".
//
//   oj started = co_await generate_dev_requirements("p1", "overwrite");
//   // {ok: true, task_id, task, existing: false}; the converter runs on in the slot
//   get_dev_requirements_result("p1");  // {status: "running", progress, phase} ... then once
//                                        // {status: "done", success, features_count, ...}
//   co_await cancel_dev_requirements("p1");  // true only while a job runs
//
// A runtime profile that is not empty is written whole to .kelvory/product/runtime-profile.json
// (every strategy, "auto" included) and appended to the hint. The converter is the JSON-schema
// one when the project's "product_gen" provider has a Claude model, else the tool loop.
// Strategy "auto" only probes (no task, no slot, no stored result); any other strategy starts
// the job, refused with DEV_RUN_LIVE_MESSAGE while a development run of the project is live
// (running, initializing, or the "dev" slot taken) and with "已有生成任务正在运行" while the
// slot is busy. After a successful conversion the job triggers the runtime preparation
// through ProjectServiceHooks::prepare_runtime; without the hook, or when it fails, the step
// "runtime_prepare" ends "warning" or "failed" (never success) and the task still succeeds.
//
// The job's own state per project (progress, phase, the runner or tool-loop cancel token in
// use, the result kept until one poll read it) lives in memory under one lock; events may
// arrive on any thread and reach the task box only through its thread-safe entry points, the
// usage database on the worker pool. A cancel sets the slot's stop flag, cancels the bound
// runner's process tree or the tool loop's token (whichever the converter handed out) and
// cancels the task-box task; the poll then answers {success: false, error: "已取消"}.
//
// Threads: generate_dev_requirements and cancel_dev_requirements on the event loop (blocking
// work on the pool); get_dev_requirements_result from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/http/task.h"
#include "backend/orchestration/conversion/conversion_inputs.h"

namespace quorvanel {

inline constexpr const char* DEV_REQUIREMENTS_SLOT = "product_gen";
inline constexpr const char* DEV_REQUIREMENTS_TASK_TYPE = "dev_requirements";
inline constexpr const char* DEV_REQUIREMENTS_BUSY_MESSAGE = "已有生成任务正在运行";
inline constexpr const char* DEV_RUN_LIVE_MESSAGE = "项目正在开发中，请先暂停或停止开发，再生成开发需求";
inline constexpr const char* RUNTIME_PREPARE_UNAVAILABLE_MESSAGE = "运行时准备不可用，未触发运行时准备";

struct DevRequirementsRequest {
  std::string strategy = "auto";
  std::optional<std::string> window_id;
  std::optional<std::string> hint;
  std::optional<nlohmann::ordered_json> runtime_profile;
  // The converters' call tuning (tests shorten the waits).
  ConversionCallTuning tuning;
};

// The answers of the file comment; {success: false, error: "项目不存在"} for an unregistered id.
http::Task<nlohmann::ordered_json> generate_dev_requirements(std::string project_id, DevRequirementsRequest request);
// {status: "running", progress ({} before any), phase ("analyzing" before any)}; {status:
// "done"} merged with the result, once; else {status: "idle"}.
nlohmann::ordered_json get_dev_requirements_result(const std::string& project_id);
// Cancels the project's running job; false (nothing done) when none runs.
http::Task<bool> cancel_dev_requirements(std::string project_id);

// The event mapping of a project's running job, given to its converter: every event to the
// task's log and the usage database; "gen_progress" and "phase_change" to the job's progress
// and phase and to the task and its steps (the step "generate" from a progress of 0.25 on,
// else "analyze"; "write_feature" for a phase that names writing). Any thread.
ConversionEventCallback dev_requirements_event_handler(const std::string& project_id, const std::string& task_id);

// The hint with the runtime section of a confirmed profile appended.
std::string hint_with_runtime_profile(const std::string& hint, const nlohmann::ordered_json& profile);

// The per-project state of the jobs (process-wide; reset between tests). Any thread.
class DevRequirementsJobs {
 public:
  struct State;
  // The project's state, made on first use.
  std::shared_ptr<State> state(const std::string& project_id);
  // The project's state, or null when no job or poll ever used it.
  std::shared_ptr<State> find(const std::string& project_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<State>> states_;
};
DevRequirementsJobs& dev_requirements_jobs();

}  // namespace quorvanel
