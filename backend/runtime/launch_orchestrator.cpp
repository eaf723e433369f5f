/*
 * Drives one launch from environment check to registered session, as a chain of coroutine steps in
 * which each needs the result of the one before. The provider's capability decides what is
 * installed, its discovery yields the target, and the target and spec make the session. A step
 * that cannot go on ends the launch with a failed result naming its phase, while exceptions from
 * the provider or the session's start pass to the caller. The options are shared by all steps: the
 * callback carries progress, and the cancel event is checked between installs and between looks
 * for a device.
 */
#include "backend/runtime/launch_orchestrator.h"

#include <cstdio>
#include <utility>

#include <spdlog/spdlog.h>

#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/session_registry.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace ri = runtime_install;

const NamedLogger launch_log{"launch_orchestrator"};

constexpr int kWaitAttempts = 6;
constexpr std::chrono::milliseconds kWaitInterval{5000};

std::optional<LaunchWait>& launch_wait_override() {
  static std::optional<LaunchWait> wait;
  return wait;
}

// Takes the place of a direct sleep so that an override can stand in for it; without one, the
// delay is a real timer on the loop.
http::Task<void> launch_sleep(std::chrono::milliseconds delay) {
  if (auto& wait = launch_wait_override()) {
    co_await (*wait)(delay);
    co_return;
  }
  co_await http::sleep_for(delay);
}

// Leaves success at its default of false and sets no session id, so a failed result never names a
// session.
RuntimeLaunchResult launch_failed(std::string message, std::string phase, std::optional<std::string> target = std::nullopt) {
  RuntimeLaunchResult r;
  r.message = std::move(message);
  r.phase = std::move(phase);
  r.target_id = std::move(target);
  return r;
}

}  // namespace

ojson RuntimeLaunchResult::to_json() const {
  return {{"success", success},
          {"session_id", session_id ? ojson(*session_id) : ojson()},
          {"message", message},
          {"phase", phase},
          {"target_id", target_id ? ojson(*target_id) : ojson()}};
}

void set_launch_wait_for_tests(std::optional<LaunchWait> wait) { launch_wait_override() = std::move(wait); }

LaunchOrchestrator::LaunchOrchestrator(std::string provider_kind, std::string project_path, LaunchOptions options)
    : kind_(std::move(provider_kind)), project_path_(std::move(project_path)), options_(std::move(options)) {
  // Later steps read the event without a null check, so one is made when the caller gave none.
  if (!options_.cancel) options_.cancel = std::make_shared<ri::InstallCancelEvent>();
}

void LaunchOrchestrator::report(const std::string& phase, const std::string& message, double progress,
                                const std::string& detail, const std::optional<std::string>& error) const {
  if (!options_.on_event) return;
  nlohmann::json event = {{"type", "runtime_event"},
                          {"data",
                           {{"kind", "launch_progress"},
                            {"phase", phase},
                            {"friendly_message", message},
                            {"detail", detail},
                            {"progress", progress},
                            {"error", error ? nlohmann::json(*error) : nlohmann::json()}}}};
  // A std::exception from the callback is logged and dropped, so a failing listener does not end
  // the launch.
  try {
    options_.on_event(event);
  } catch (const std::exception& e) {
    launch_log()->warn("launch event callback failed: {}", e.what());
  }
}

// Installs one dependency after another and stops at the first failure or when the cancel event is
// set. A dependency without a plan is skipped with a warning, so true means that no attempted
// install failed, not that each dependency is now present.
http::Task<bool> LaunchOrchestrator::install_dependencies(const std::vector<RuntimeDependency>& missing) {
  const auto& plans = ri::plans_of_kind(ri::active_install_plans(), kind_);
  ri::RuntimeInstallerOptions installer_options = options_.installer;
  // These settings replace whatever the caller put in the installer options: the launch's own
  // cancel event, no sudo, and the ids of all plans of this kind.
  installer_options.cancel = options_.cancel;
  installer_options.allow_sudo = false;
  installer_options.env_dependency_ids.clear();
  for (const auto& plan : plans) installer_options.env_dependency_ids.push_back(plan.dependency_id);
  // The installer's events reach the callback on the loop, in order.
  RuntimeEventCallback on_event = options_.on_event;
  // The callback is captured by value here and in the posted job, because the job may run after
  // this coroutine has gone on or ended.
  installer_options.on_event = [on_event](ojson event) {
    if (!on_event) return;
    http::post_to_loop([on_event, event = nlohmann::json(event)] { on_event(event); });
  };
  auto installer = std::make_shared<ri::RuntimeInstaller>(std::move(installer_options));
  const size_t n = missing.size();
  for (size_t i = 0; i < n; ++i) {
    if (options_.cancel->is_set()) co_return false;
    const RuntimeDependency& dep = missing[i];
    const ri::InstallPlan* plan = ri::find_install_plan(ri::active_install_plans(), kind_, dep.id);
    const std::string label = plan ? plan->label : (dep.label.empty() ? dep.id : dep.label);
    // The install phase fills the range from 0.15 up to, but not including, 0.3, where device
    // detection begins: three dependencies report 0.15, 0.20 and 0.25.
    report("install_deps", "正在准备开发环境 (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")",
           0.15 + 0.15 * static_cast<double>(i) / static_cast<double>(n), label);
    if (!plan) {
      launch_log()->warn("No install plan for {}", dep.id);
      continue;
    }
    // The job owns a copy of the plan, so the installing thread does not read the shared plan
    // list.
    const ri::InstallPlan plan_copy = *plan;
    auto job = [installer, plan_copy] { return installer->install(plan_copy); };
    ri::InstallResult result = co_await http::run_on_own_thread(job);
    if (!result.success) {
      report("install_deps", "安装 " + plan->label + " 失败", 0, result.message, result.message);
      co_return false;
    }
  }
  co_return true;
}

// A requested id gets a single look: if that target is absent or not connected, the answer is
// nullopt at once, with no waiting and no other target in its place. Without an id, the first
// connected target in discovery order wins.
http::Task<std::optional<RuntimeTarget>> LaunchOrchestrator::choose_target(RuntimeProvider& provider,
                                                                          const std::optional<std::string>& target_id) {
  std::vector<RuntimeTarget> targets = co_await provider.discover_targets(RuntimeOptions::object());
  if (target_id) {
    for (auto& t : targets)
      if (t.id == *target_id && t.connected) co_return t;
    co_return std::nullopt;
  }
  // Seven looks with six waits between them: attempts 0 to 5 sleep and discover again, and attempt
  // 6 only looks. Breaking before the sleep avoids a last wait that no look would follow. A cancel
  // also ends in nullopt, so the caller gives the same answer as for no device.
  for (int attempt = 0; attempt <= kWaitAttempts; ++attempt) {
    for (auto& t : targets)
      if (t.connected) co_return t;
    if (attempt == kWaitAttempts || options_.cancel->is_set()) break;
    report("device_detect", "等待设备连接...", 0.3, "请连接设备或点击手动扫描");
    co_await launch_sleep(kWaitInterval);
    targets = co_await provider.discover_targets(RuntimeOptions::object());
  }
  co_return std::nullopt;
}

http::Task<RuntimeLaunchResult> LaunchOrchestrator::launch(std::optional<std::string> target_id,
                                                    std::optional<std::string> artifact_path,
                                                    nlohmann::json build_config) {
  RuntimeProviderRegistry& providers = options_.providers ? *options_.providers : runtime_provider_registry();
  std::shared_ptr<RuntimeProvider> provider;
  try {
    provider = providers.get_provider(kind_);
  } catch (const RuntimeProviderNotFound&) {
    co_return launch_failed("未知的运行时类型: " + kind_, "error");
  }
  report("env_check", "正在检查 " + kind_ + " 开发环境...", 0.1);
  RuntimeCapability capability = co_await provider->check_capability(RuntimeOptions::object());
  std::vector<RuntimeDependency> missing;
  // Optional dependencies are left out, so their absence does not hold up a launch.
  for (const auto& dep : capability.missing)
    if (dep.required && !dep.installed) missing.push_back(dep);
  if (!missing.empty()) {
    report("install_deps", "正在准备开发环境 (0/" + std::to_string(missing.size()) + ")", 0.15);
    if (!co_await install_dependencies(missing)) co_return launch_failed("依赖安装未完成，无法启动", "install_deps");
  }

  report("device_detect", "正在检测设备连接...", 0.3);
  std::optional<RuntimeTarget> target = co_await choose_target(*provider, target_id);
  if (!target) co_return launch_failed("未检测到可用设备，请连接设备后重试", "device_detect");

  if (!artifact_path) report("build", "正在编译项目...", 0.4);
  report("deploy", "正在部署到设备...", 0.6);
  RuntimeSpec spec;
  spec.project_path = project_path_;
  spec.artifact_path = artifact_path;
  // Anything but a JSON object, null included, becomes an empty object, so providers can look up
  // keys in it.
  spec.build_config = build_config.is_object() ? build_config : nlohmann::json::object();
  RuntimeTarget chosen = *target;
  std::unique_ptr<RuntimeSession> created = co_await provider->create_session(chosen, spec, options_.on_event);
  // Ownership becomes shared because the registry takes the session as a shared pointer. Until it
  // is registered, this function holds it and must stop it on failure.
  std::shared_ptr<RuntimeSession> session(std::move(created));

  HealthResult health;
  // The exception is kept for later because C++ does not allow co_await inside a catch block, and
  // the session has to be stopped with one.
  std::exception_ptr start_error;
  try {
    health = co_await session->start();
  } catch (...) {
    start_error = std::current_exception();
  }
  if (start_error || !health.healthy) {
    // Whatever the start took (lease, monitor, serial lock) is given back before we answer.
    try {
      co_await session->stop();
    } catch (const std::exception& e) {
      launch_log()->warn("stopping the failed {} session on {} failed: {}", kind_, target->id, e.what());
    }
    // A start that threw leaves as that same exception, after the stop; only an unhealthy start
    // gives an error event and a failed result.
    if (start_error) std::rethrow_exception(start_error);
    const std::string error = health.message && !health.message->empty() ? *health.message : "启动失败";
    report("error", "启动失败: " + error, 0, "", error);
    co_return launch_failed("启动失败: " + error, "error", target->id);
  }

  SessionRegistry& sessions = options_.sessions ? *options_.sessions : get_session_registry();
  // Registration comes after the health check, so a failed start has no entry to remove. The
  // entry's id is the session id the caller gets back.
  SessionEntry entry = sessions.register_session(session, kind_, target->id, options_.project_id);
  sessions.update_state(entry.id, SessionState::kRunning);
  report("monitor", "已启动，正在连接监控...", 0.9);
  report("done", "启动完成", 1.0);
  RuntimeLaunchResult ok;
  ok.success = true;
  ok.session_id = entry.id;
  ok.message = "启动成功";
  ok.phase = "done";
  ok.target_id = target->id;
  co_return ok;
}

}  // namespace quorvanel
