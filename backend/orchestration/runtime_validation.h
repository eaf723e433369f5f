// backend/orchestration/runtime_validation.h: the runtime checks of a coded task: when one is
// due, making sure the project's services run (starting them through the Docker runtime
// provider when they do not), the stage gate's runtime checks and the task's own runtime
// verification steps, each turned into a gate result.
//
//   LaunchResult launch = co_await ensure_service_ready(dir, on_event, project_id);
//   if (!launch.success) report(*launch.error);          // one of four fixed messages
//   ordered_json gate = co_await verify_feature_runtime(ctx, task, start_allowed);
//
// The launcher never raises: every failure is a LaunchResult with `success` false. The
// checks turn every preflight or launch problem into a failed gate whose checks are named
// "运行时预检", "运行时服务就绪", "运行时服务启动", "运行时验证" or "运行时环境"; problems of the
// environment (no runtime, missing assets, nothing configured, steps waiting for
// dependencies, devices or the user) are not the coding agent's to repair, so
// runtime_gate_allows_fix_loop answers false for them.
//
// The Docker session a launch starts keeps running afterwards (later checks, milestones and
// the user use the services); so does the container health monitor it starts.
//
// Threads: the coroutines on the event loop; the readiness probes and the stage gate run on
// the worker pool, the waits are timers. `on_event` may be called on worker threads (the
// Docker session reports its progress from there). The predicates: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/http/task.h"
#include "backend/orchestration/engine_parts.h"

namespace quorvanel {

struct LaunchResult {
  // A start was attempted (false: the services were already ready).
  bool launched = false;
  bool success = false;
  // None on success.
  std::optional<std::string> error;
};

// Readiness checks after a start, and the pause that follows each one that finds the
// services not ready (45 x 2 s).
inline constexpr int SERVICE_READY_CHECKS = 45;
inline constexpr std::chrono::milliseconds SERVICE_READY_PAUSE{2000};

// The launcher. `on_event` receives {type, data} events (service_launch_start, the Docker
// session's progress, service_launched); with `project_id` and `on_event` both given, the
// container health monitor is started for the project once the services are ready.
http::Task<LaunchResult> ensure_service_ready(std::filesystem::path project_dir,
                                              std::function<void(const nlohmann::ordered_json& event)> on_event = {},
                                              std::optional<std::string> project_id = std::nullopt);
// The same with the given monitor (null: the process-wide one).
http::Task<LaunchResult> ensure_service_ready(std::filesystem::path project_dir,
                                              std::function<void(const nlohmann::ordered_json& event)> on_event,
                                              std::optional<std::string> project_id,
                                              std::shared_ptr<ContainerMonitorApi> monitor);

// Tests: the pause between readiness checks (nullopt: SERVICE_READY_PAUSE again).
void set_service_ready_pause_for_tests(std::optional<std::chrono::milliseconds> pause);

// What a runtime check needs of its caller: the gate, and the emit of one harness event
// (type, data) that the caller wraps ({type, origin "harness", data}) and scopes to its slot.
struct RuntimeCheckContext {
  std::string project_id;
  std::filesystem::path project_dir;
  // Null: the stage gate with its defaults.
  std::shared_ptr<StageGateApi> stage_gate;
  std::function<void(const std::string& type, nlohmann::ordered_json data)> emit_harness;
  // Null: the process-wide one.
  std::shared_ptr<ContainerMonitorApi> container_monitor;
};

// Whether a runtime check is due: the option true or false decides; any value other than
// "auto" means no; with "auto" the task's `runtime_validation` must be exactly true, its
// `category` "e2e" or its `skill_type` "playwright-skill" (both compared in lower case).
bool should_run_runtime_validation(const nlohmann::ordered_json& task, const nlohmann::ordered_json& option);
// Whether the task itself lets the check start the services (the same three task facts).
bool allow_runtime_autostart(const nlohmann::ordered_json& task);
// False when a failed check of the gate is an environment problem: a preflight status
// missing_assets, not_configured or missing_runtime in its `details`, or the check
// "运行时环境" (steps waiting for dependencies, devices or the user).
bool runtime_gate_allows_fix_loop(const nlohmann::ordered_json& gate);

// The runtime service check: preflight, the launch when allowed and needed, then the stage
// gate's verify_after_runtime. Answers a gate result {passed, checks, all_issues, not_run,
// failed_diagnostics}.
http::Task<nlohmann::ordered_json> verify_after_runtime_check(RuntimeCheckContext ctx, bool start_allowed);
// The task's runtime check: the service check, then the task's runtime verification steps
// (not persisted) when it has an `id` and a `verification_matrix`.
http::Task<nlohmann::ordered_json> verify_feature_runtime(RuntimeCheckContext ctx, nlohmann::ordered_json task,
                                                          bool start_allowed);
// The step results of one run (`run.results`) as a gate result; nullopt when there are none.
std::optional<nlohmann::ordered_json> runtime_results_to_gate(const nlohmann::ordered_json& results);

}  // namespace quorvanel
