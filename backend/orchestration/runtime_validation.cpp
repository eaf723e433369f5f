/*
 * Decides whether a project's services are up, starts them through Docker when that is allowed,
 * and turns the outcome into gate JSON. verify_feature_runtime first takes the service gate from
 * verify_after_runtime_check, which runs the preflight and may launch through
 * ensure_service_ready; only after a pass does it run the task's own steps and convert their
 * results. Failures of a launch or of the steps come back as results or failed gates rather than
 * exceptions. Readiness probes and gate checks block, so they run on the pool while the coroutines
 * wait. The one state shared between calls is the pause between readiness probes.
 */
#include "backend/orchestration/runtime_validation.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/verification/check_result.h"
#include "backend/orchestration/verification/container_monitor.h"
#include "backend/orchestration/verification/stage_gate.h"
#include "backend/runtime/preflight/runtime_preflight.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_step_executor.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger runtime_validation_log{"runtime_validation"};

// Kept as a plain millisecond count so that it can be atomic. A launch reads it once, before its
// first probe, so a change applies from the next launch on.
std::atomic<int64_t> g_rv_ready_pause_ms{SERVICE_READY_PAUSE.count()};

constexpr const char* kRvDockerNoTarget = "Docker 未安装或未启动，无法发现运行目标";
constexpr const char* kRvDockerStartFailed = "Docker 启动失败: ";
// The 90s is fixed text, not computed from SERVICE_READY_CHECKS and the pause, so it has to be
// changed by hand together with them.
constexpr const char* kRvDockerNotReady = "Docker 容器已启动但服务未就绪（超时 90s）";
constexpr const char* kRvLaunchFailed = "服务启动失败: ";
constexpr const char* kRvStartNotAllowed =
    "执行后 E2E 需要运行中的应用服务。请先到运行时管理启动服务，确认服务运行后再执行。";

// `launched` tells that the launch path was taken, not that a container runs: it is also true when
// no Docker target was found. Only services that were already up give false.
LaunchResult rv_launch_failed(std::string error) { return LaunchResult{.launched = true, .success = false, .error = std::move(error)}; }

std::string rv_lower_text(const ordered_json& task, const char* key) { return to_lower(text_field(task, key)); }

// Only a JSON true counts; the string "true" or the number 1 does not.
bool rv_runtime_validation_asked(const ordered_json& task) {
  if (!task.is_object()) return false;
  auto it = task.find("runtime_validation");
  return it != task.end() && it->is_boolean() && it->get<bool>();
}

// The gate result in the engine's form.
ordered_json rv_gate_json(const GateResult& gate) {
  ordered_json out = gate.to_json();
  out["failed_diagnostics"] = gate.failed_diagnostics();
  return out;
}

ordered_json rv_failed_gate(std::string name, std::vector<std::string> issues,
                                 std::optional<ordered_json> details = std::nullopt) {
  // A check built with no issues is how runtime_results_to_gate expresses a pass, so an empty list
  // gets the check's name as its issue and the gate still fails.
  if (issues.empty()) issues.push_back(name);
  return rv_gate_json(gate_of({CheckResult::of(std::move(name), std::move(issues), std::move(details))}));
}

// A throwing listener is only logged. Let through, its exception would reach the catch in
// ensure_service_ready and turn a launch that worked into a failed one.
void rv_emit_launch_event(const std::function<void(const ordered_json&)>& on_event, const char* type) {
  if (!on_event) return;
  try {
    on_event(ordered_json{{"type", type}, {"data", {{"mode", "docker"}}}});
  } catch (const std::exception& e) {
    runtime_validation_log()->warn("launcher event {} failed: {}", type, e.what());
  }
}

// Needs both a project id and a listener, else nothing is monitored. Without a `monitor` of its
// own the call goes to the shared container_health_monitor(). A failure to start monitoring is
// logged and leaves the readiness result as it is.
void rv_start_health_monitor(const std::shared_ptr<ContainerMonitorApi>& monitor, const std::optional<std::string>& project_id,
                          const fs::path& project_dir, const std::function<void(const ordered_json&)>& on_event) {
  if (!project_id || !on_event) return;
  try {
    if (monitor) monitor->start_monitoring(*project_id, project_dir, on_event);
    else container_health_monitor().start_monitoring(*project_id, project_dir, on_event);
  } catch (const std::exception& e) {
    runtime_validation_log()->warn("[{}] starting the container health monitor failed: {}", *project_id, e.what());
  }
}

http::Task<bool> rv_services_ready(std::shared_ptr<const StageGate> gate, fs::path project_dir) {
  // Captures copies, so the pool thread holds its own share of the gate and its own path.
  auto probe = [gate, project_dir] { return gate->_is_service_ready(project_dir); };
  co_return co_await http::run_blocking(probe);
}

// The Docker session's start message: it already carries the prefix when docker refused.
std::string rv_docker_start_error(const std::optional<std::string>& message) {
  const std::string text = message && !message->empty() ? *message : std::string("未知错误");
  // rfind from position 0 is a starts-with test, which keeps the prefix from appearing twice.
  // "Docker 启动失败: x" stays as it is, "x" becomes "Docker 启动失败: x", and a null or empty message
  // gives "Docker 启动失败: 未知错误".
  if (text.rfind(kRvDockerStartFailed, 0) == 0) return text;
  return kRvDockerStartFailed + text;
}

// Steps 4 to 7 of a launch; throws on unexpected errors.
http::Task<LaunchResult> rv_launch_docker_services(std::shared_ptr<const StageGate> gate, fs::path project_dir,
                                                std::function<void(const ordered_json&)> on_event,
                                                std::optional<std::string> project_id,
                                                std::shared_ptr<ContainerMonitorApi> monitor) {
  std::shared_ptr<RuntimeProvider> provider = runtime_provider_registry().get_provider("docker");
  std::vector<RuntimeTarget> targets = co_await provider->discover_targets(RuntimeOptions::object());
  if (targets.empty()) co_return rv_launch_failed(kRvDockerNoTarget);

  RuntimeSpec spec;
  spec.project_path = project_dir.string();
  RuntimeEventCallback session_events;
  if (on_event) {
    // The session reports nlohmann::json while the listener takes ordered_json, so each event is
    // converted through its text. dump() throws on invalid UTF-8; that and a listener's exception
    // cost only the one event, not the start.
    session_events = [on_event](const nlohmann::json& event) {
      try {
        on_event(ordered_json::parse(event.dump()));
      } catch (const std::exception& e) {
        runtime_validation_log()->warn("runtime session event failed: {}", e.what());
      }
    };
  }
  // Only the first discovered target is used; the emptiness check above makes front() valid.
  RuntimeTarget target = targets.front();
  std::unique_ptr<RuntimeSession> session = co_await provider->create_session(target, spec, session_events);
  HealthResult health = co_await session->start();
  if (!health.healthy) co_return rv_launch_failed(rv_docker_start_error(health.message));

  const auto pause = std::chrono::milliseconds(g_rv_ready_pause_ms.load());
  // A healthy start does not yet mean that the services answer, so they are probed. The probe
  // comes before the pause: services that are already up cost no wait, and each failed probe, the
  // last included, is followed by one pause. An exception from a probe ends the polling and
  // becomes a launch failure in ensure_service_ready.
  for (int check = 0; check < SERVICE_READY_CHECKS; ++check) {
    if (co_await rv_services_ready(gate, project_dir)) {
      // Sent before the monitor starts, so the listener hears of the launch ahead of the monitor's
      // events.
      rv_emit_launch_event(on_event, "service_launched");
      rv_start_health_monitor(monitor, project_id, project_dir, on_event);
      co_return LaunchResult{.launched = true, .success = true, .error = std::nullopt};
    }
    co_await http::sleep_for(pause);
  }
  co_return rv_launch_failed(kRvDockerNotReady);
}

}  // namespace

// nullopt restores SERVICE_READY_PAUSE.
void set_service_ready_pause_for_tests(std::optional<std::chrono::milliseconds> pause) {
  g_rv_ready_pause_ms = pause.value_or(SERVICE_READY_PAUSE).count();
}

http::Task<LaunchResult> ensure_service_ready(fs::path project_dir, std::function<void(const ordered_json&)> on_event,
                                              std::optional<std::string> project_id) {
  // The null monitor selects the shared one.
  co_return co_await ensure_service_ready(std::move(project_dir), std::move(on_event), std::move(project_id), nullptr);
}

// Probes first and launches only when the services are not known to be up. A std::exception from
// either phase is logged: one from the probe leads on to the launch, one from the launch becomes
// an unsuccessful LaunchResult, so callers check `success` instead of catching.
http::Task<LaunchResult> ensure_service_ready(fs::path project_dir, std::function<void(const ordered_json&)> on_event,
                                              std::optional<std::string> project_id,
                                              std::shared_ptr<ContainerMonitorApi> monitor) {
  std::shared_ptr<const StageGate> gate;
  try {
    // The gate looks the docker program up (files): on the pool, as every probe.
    auto make_gate = [] { return std::make_shared<const StageGate>(); };
    gate = co_await http::run_blocking(make_gate);
    // Services already up end here without any launch event, but their monitoring is still
    // started.
    if (co_await rv_services_ready(gate, project_dir)) {
      rv_start_health_monitor(monitor, project_id, project_dir, on_event);
      co_return LaunchResult{.launched = false, .success = true, .error = std::nullopt};
    }
  } catch (const std::exception& e) {
    // Not known to be ready: a start is the way to find out.
    runtime_validation_log()->warn("service readiness probe failed: {}", e.what());
  }
  rv_emit_launch_event(on_event, "service_launch_start");
  std::optional<std::string> unexpected;
  try {
    // Still null only when making the gate threw above. It is tried once more, and a second
    // failure ends as a launch failure.
    if (!gate) {
      auto make_gate = [] { return std::make_shared<const StageGate>(); };
      gate = co_await http::run_blocking(make_gate);
    }
    co_return co_await rv_launch_docker_services(gate, project_dir, on_event, project_id, monitor);
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  runtime_validation_log()->error("service launch for {} failed: {}", project_dir.string(), *unexpected);
  co_return rv_launch_failed(kRvLaunchFailed + *unexpected);
}

// A boolean option decides outright and "auto" leaves it to the task; anything else, null and the
// string "true" included, means no. With "auto", a task of category "E2E" is lowered to "e2e" and
// gives true.
bool should_run_runtime_validation(const ordered_json& task, const ordered_json& option) {
  if (option.is_boolean()) return option.get<bool>();
  if (!option.is_string() || option.get<std::string>() != "auto") return false;
  return allow_runtime_autostart(task);
}

bool allow_runtime_autostart(const ordered_json& task) {
  // Any one of the three marks is enough, so runtime_validation false does not veto: a task with
  // it and category "e2e" still gives true.
  return rv_runtime_validation_asked(task) || rv_lower_text(task, "category") == "e2e" ||
         rv_lower_text(task, "skill_type") == "playwright-skill";
}

// Answers false when the gate points at the environment, which changing the project's code would
// not mend. A gate without a readable list of checks gives true.
bool runtime_gate_allows_fix_loop(const ordered_json& gate) {
  if (!gate.is_object() || !gate.contains("checks") || !gate["checks"].is_array()) return true;
  for (const auto& check : gate["checks"]) {
    if (!check.is_object()) continue;
    // This name must stay the same as the one runtime_results_to_gate gives its blocked check. A
    // check without "passed" counts as passed here.
    if (check.value("passed", true) == false && check.value("name", "") == "运行时环境") return false;
    auto details = check.find("details");
    if (details == check.end() || !details->is_object()) continue;
    auto status = details->find("status");
    if (status == details->end() || !status->is_string()) continue;
    const std::string s = status->get<std::string>();
    // Reached whether or not the check passed: a passed check whose details carry the status
    // "not_configured" also gives false.
    if (s == "missing_assets" || s == "not_configured" || s == "missing_runtime") return false;
  }
  return true;
}

// Goes from the cheapest answer to the costliest: running services go straight to the gate, a
// preflight that rules E2E out fails, a start that is needed but not allowed fails, and only then
// is a launch tried. Every failure on the way emits service_launch_failed before its gate is
// returned.
http::Task<ordered_json> verify_after_runtime_check(RuntimeCheckContext ctx, bool start_allowed) {
  // May hold `ctx` by reference because the parameter lives in the coroutine's frame and this
  // lambda is used only inside it. Listener errors are logged, so they cannot change the verdict.
  auto emit = [&ctx](const std::string& type, ordered_json data) {
    if (!ctx.emit_harness) return;
    try {
      ctx.emit_harness(type, std::move(data));
    } catch (const std::exception& e) {
      runtime_validation_log()->warn("[{}] harness event {} failed: {}", ctx.project_id, type, e.what());
    }
  };
  // The gate's checks run docker and read files: on the pool (a default gate is made there too).
  auto runtime_gate = [stage_gate = ctx.stage_gate, dir = ctx.project_dir] {
    std::shared_ptr<StageGateApi> gate = stage_gate ? stage_gate : std::make_shared<StageGatePart>();
    return gate->verify_after_runtime(dir);
  };

  RuntimePreflightService preflight_service;
  RuntimePreflightResult preflight = co_await preflight_service.check(ctx.project_dir);
  const ordered_json preflight_object = preflight.to_dict();
  const std::string message = preflight.user_message();
  emit("runtime_preflight", ordered_json{{"preflight", preflight_object}, {"message", message}});

  if (preflight.is_running()) co_return co_await http::run_blocking(runtime_gate);
  if (!preflight.can_run_e2e()) {
    emit("service_launch_failed", ordered_json{{"error", message}, {"preflight", preflight_object}});
    co_return rv_failed_gate("运行时预检", {message}, preflight_object);
  }
  // start_allowed matters only here: services that already run are checked without it.
  if (!start_allowed) {
    emit("service_launch_failed", ordered_json{{"error", kRvStartNotAllowed}, {"preflight", preflight_object}});
    co_return rv_failed_gate("运行时服务就绪", {kRvStartNotAllowed}, preflight_object);
  }

  // Every launcher event goes on as a harness event of its type, with object data.
  auto emit_harness = ctx.emit_harness;
  std::function<void(const ordered_json&)> relay = [emit_harness](const ordered_json& event) {
    if (!emit_harness) return;
    std::string type = "service_event";
    ordered_json data = ordered_json::object();
    if (event.is_object()) {
      if (auto t = event.find("type"); t != event.end() && t->is_string() && !t->get<std::string>().empty())
        type = t->get<std::string>();
      auto d = event.find("data");
      const ordered_json raw = d != event.end() ? *d : ordered_json(nullptr);
      // Data that is not an object is wrapped: {"type":"x","data":5} goes on as type "x" with
      // {"value":5}, and missing data as {"value":null}. An event that is no object at all goes on
      // as "service_event" with itself under "value".
      data = raw.is_object() ? raw : ordered_json{{"value", raw}};
    } else {
      data = ordered_json{{"value", event}};
    }
    emit_harness(type, std::move(data));
  };
  LaunchResult launch = co_await ensure_service_ready(ctx.project_dir, relay, ctx.project_id, ctx.container_monitor);
  if (!launch.success) {
    // value_or covers a missing and an empty error alike, so the dereference is reached only when
    // there is text.
    const std::string error = launch.error.value_or("").empty() ? std::string("运行时服务启动失败") : *launch.error;
    emit("service_launch_failed", ordered_json{{"error", error}});
    co_return rv_failed_gate("运行时服务启动", {error});
  }
  // A successful launch only means that the services answer; the verdict is still the gate's.
  co_return co_await http::run_blocking(runtime_gate);
}

// Folds the step results into a gate with one check, where failed outranks blocked and blocked
// outranks passed. A "failed" step with reason "a" beside a "pending-env" step with reason "b"
// gives a failed "运行时验证" whose only issue is "a". No results give nullopt, which leaves the
// verdict to the caller.
std::optional<ordered_json> runtime_results_to_gate(const ordered_json& results) {
  if (!results.is_array() || results.empty()) return std::nullopt;
  std::vector<std::string> failed, blocked;
  bool any_failed = false, any_blocked = false;
  for (const auto& r : results) {
    const std::string status = r.is_object() && r.contains("status") && r["status"].is_string() ? r["status"].get<std::string>() : "";
    const std::string reason = r.is_object() && r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>() : "";
    if (status == "failed") {
      any_failed = true;
      failed.push_back(reason.empty() ? "验证失败" : reason);
    } else if (status == "pending-env" || status == "missing-deps" || status == "needs-user-action" ||
               status == "unsupported-platform") {
      any_blocked = true;
      blocked.push_back(reason.empty() ? "环境未就绪" : reason);
    }
  }
  if (any_failed) return rv_gate_json(gate_of({CheckResult::of("运行时验证", failed)}));
  // Named apart from a real failure so that runtime_gate_allows_fix_loop can tell a missing
  // environment from broken code.
  if (any_blocked) return rv_gate_json(gate_of({CheckResult::of("运行时环境", blocked)}));
  return rv_gate_json(gate_of({CheckResult::of("运行时验证", {})}));
}

http::Task<ordered_json> verify_feature_runtime(RuntimeCheckContext ctx, ordered_json task, bool start_allowed) {
  // Copied before `ctx` is moved into the service check, since the steps below need both.
  const std::string project_id = ctx.project_id;
  const fs::path project_dir = ctx.project_dir;
  ordered_json service_gate = co_await verify_after_runtime_check(std::move(ctx), start_allowed);
  if (!service_gate.value("passed", false)) co_return service_gate;
  // A task without an id or a verification matrix has no steps to run, so the service gate is its
  // whole verdict.
  if (!task.is_object() || !task.contains("id") || task["id"].is_null() || !task.contains("verification_matrix"))
    co_return service_gate;
  std::optional<std::string> error;
  ordered_json out;
  try {
    out = co_await execute_runtime_steps(project_dir.string(), project_id, task_lists::task_id_text(task["id"]), {}, false);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    // A run that could not be planned or recorded verified nothing.
    runtime_validation_log()->error("[{}] runtime steps of {} failed: {}", project_id, task_lists::task_id_text(task["id"]), *error);
    // Fails outright: falling back to the service gate, which has passed by now, would report
    // success for steps that never gave a result.
    co_return rv_failed_gate("运行时验证", {"运行时验证步骤执行失败: " + *error});
  }
  const ordered_json results = out.is_object() && out.contains("run") && out["run"].is_object() && out["run"].contains("results")
                                   ? out["run"]["results"]
                                   : ordered_json::array();
  // The step gate replaces the service gate and is not merged with it. An answer without results
  // becomes an empty array above, gives no gate here, and leaves the passed service gate as the
  // verdict.
  if (auto gate = runtime_results_to_gate(results)) co_return *gate;
  co_return service_gate;
}

}  // namespace quorvanel
