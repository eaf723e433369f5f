// backend/project_services/project_run_start.h: what the creation and control services share
// when they hand a project to the development engine, and their registry look-ups.
//
//   bool ready = co_await start_run_and_wait(id, [=](auto signal) {
//     return orchestrator().resume_coding(id, dir, signal);
//   });
//
// The start runs as a task of its own on the event loop (it outlives the request); the caller
// waits for its ready signal at most RUN_READY_WAIT. A refused start is logged.
//
// Threads: start_run_and_wait on the event loop; the rest any thread but the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class RunReadySignal;
struct StartOutcome;

inline constexpr std::chrono::milliseconds RUN_READY_WAIT{2000};
inline constexpr const char* PROVIDER_NOT_CONFIGURED_MESSAGE = "请先在设置中配置 API Key";
inline constexpr const char* PROJECT_UNKNOWN_MESSAGE = "项目不存在";
inline constexpr const char* PROJECT_PATH_MISSING_MESSAGE = "项目路径不存在";
// The reason of a refused start whose refusal gave none.
inline constexpr const char* RUN_NOT_STARTED_MESSAGE = "开发任务未启动";

using RunStart = std::function<http::Task<StartOutcome>(std::shared_ptr<RunReadySignal> ready)>;

// What the ready signal told within RUN_READY_WAIT: not set (the start goes on, not ready
// yet), or set with whether the run started and the refusal.
struct RunStartReport {
  bool ready = false;
  bool started = false;
  std::string error;
};
// Starts `start` detached and waits for its signal; answers what it told. A store the run
// must write that refuses it throws first (check_run_stores: a ConflictError), nothing started.
http::Task<RunStartReport> start_run_and_report(std::string project_id, RunStart start);
// Starts `start` detached without waiting (its ready signal unused).
void start_run_detached(std::string project_id, RunStart start);

// Whether a development run of the project is live: the engine says running or initializing,
// or the "dev" slot holds a job. With `paused_counts`, a paused run (which resumes on the same
// list) counts too.
bool dev_run_live(const std::string& project_id, bool paused_counts = false);

// The registry record of a project id, or nullopt.
std::optional<nlohmann::ordered_json> registry_record(const std::string& project_id);
// The first 8 characters of a random UUID.
std::string new_project_id();
// The JSON of a file (read_json_file of the verification's project files); throws
// std::runtime_error when it is missing or can't be read or parsed.
nlohmann::ordered_json read_json_file_or_throw(const std::filesystem::path& path);
// The project's feature list file exists.
bool has_feature_list(const std::filesystem::path& project_dir);

}  // namespace quorvanel
