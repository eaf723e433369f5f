#include "backend/app/startup_sequence.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/app/readiness.h"
#include "backend/bridge/bridge_chat.h"
#include "backend/builds/build_routes.h"
#include "backend/chat/window_manager.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/issues/fixes/issue_scheduler.h"
#include "backend/memory/extraction_backends.h"
#include "backend/memory/extraction_queue.h"
#include "backend/projects/task_definition_service.h"
#include "backend/projects/task_queue_service.h"
#include "backend/providers/model_list_service.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime_routes/device_watcher.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/system/codex_tool_service.h"
#include "backend/system/log_cleanup_scheduler.h"
#include "backend/system/runtime_update_executor.h"
#include "backend/system/update_service.h"
#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/stale_temp_files.h"
#include "backend/utils/worker_pool.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/global_agent_store.h"

namespace quorvanel::startup_sequence {
namespace fs = std::filesystem;
namespace {

// The tools' folders the system writes in the home folder, and in each project (where the
// Codex skills go to .agents).
constexpr const char* kHomeToolFolders[] = {".claude", ".codex", ".gemini"};
constexpr const char* kToolFolders[] = {".claude", ".codex", ".gemini", ".agents"};
constexpr int kStaleTempDepth = StaleTempOptions{}.max_depth;

template <class F>
struct Named {
  std::string name;
  F fn;
};

struct Registry {
  std::mutex mu;
  std::vector<Named<Step>> startup;
  std::vector<Named<Step>> shutdown;
  std::vector<Named<SignalStep>> stop_signal;
};

Registry& registry() {
  static Registry r;
  return r;
}

template <class F>
std::vector<Named<F>> copy_of(std::vector<Named<F>>& v) {
  std::lock_guard lock(registry().mu);
  return v;
}

}  // namespace

void register_startup_step(std::string name, Step step) {
  std::lock_guard lock(registry().mu);
  registry().startup.push_back({std::move(name), std::move(step)});
}

void register_shutdown_step(std::string name, Step step) {
  std::lock_guard lock(registry().mu);
  registry().shutdown.push_back({std::move(name), std::move(step)});
}

void register_stop_signal_step(std::string name, SignalStep step) {
  std::lock_guard lock(registry().mu);
  registry().stop_signal.push_back({std::move(name), std::move(step)});
}

namespace {

// Agent children that a backend which died without stopping them (SIGKILL, a crash) left
// running: their process groups end before anything starts new work. Only when some are left
// does this wait, at most the grace before SIGKILL and as long again.
http::Task<void> startup_agent_leftovers() {
  auto end = [] { return cli_pid_registry::end_leftover_agents(); };
  std::vector<cli_pid_registry::LeftoverAgent> ended = co_await http::run_blocking(end);
  auto log = get_logger("main");
  for (const auto& agent : ended)
    log->warn("[agent-leftovers] ended the {} process group of an earlier backend (pid={}, pgid={})", agent.tool,
              agent.pid, agent.pgid);
}

// Temporary files of atomic writes that a killed process left behind (partial, and those of
// config.yaml and of the MCP files hold secrets), swept on the pool while the server already
// answers: nothing needs them gone to answer, and the tools' home folders can be large. A
// sweep never touches this process's own temporaries.
void run_stale_temp_sweep() { (void)sweep_stale_temp_files(); }

http::Task<void> startup_stale_temp_files() {
  if (!worker_pool().post(run_stale_temp_sweep)) get_logger("main")->warn("[temp-files] sweep not started: pool busy");
  co_return;
}

// The desktop log folder's clean-up: old trace day folders go and the host and front-end logs
// rotate, once now and then every six hours until the server stops, each round on the pool.
// Nobody waits for it.
http::Task<void> startup_log_cleanup() {
  start_cleanup_scheduler();
  co_return;
}

// The update check loop (only under the desktop host), then the discarding of a runtime
// download an earlier process left unfinished (it may wait for the host's update.lock, so on
// the pool).
http::Task<void> startup_update_service() {
  update_service().start();
  co_return;
}
void run_update_recovery() { runtime_update_executor().recover_incomplete(); }
http::Task<void> startup_update_recovery() { co_await http::run_blocking(run_update_recovery); }
// Joins the check loop (a running check ends within its time-out), on the pool.
void run_update_service_stop() { update_service().stop(); }
http::Task<void> shutdown_update_service() { co_await http::run_blocking(run_update_service_stop); }

// The one-time imports of the agent tools' own files: the user's Claude Code servers and
// skills into the global store, and each registered project's .claude files into its neutral
// store. They run here (and before a change of a store), never for a reading route.
http::Task<void> startup_agent_store_migrations() { co_await http::run_blocking(run_agent_store_migrations); }

// The task box: thread-side callers reach it through this loop from now on; its task
// definitions are read here, on the pool, so that no request waits for the file.
http::Task<void> startup_task_box() {
  task_queue().set_loop(http::post_to_loop);
  auto load = [] { task_definition_registry().load(); };
  co_await http::run_blocking(load);
}

// Runtime tasks of a previous backend process.
http::Task<void> startup_stale_runtime_tasks() {
  int marked = task_queue().mark_stale_runtime_tasks_after_restart();
  if (marked > 0) get_logger("main")->info("marked {} stale runtime task(s) after backend restart", marked);
  co_return;
}

// The global port index, rebuilt from every registered project's allocated ports.
http::Task<void> startup_port_index() {
  auto rebuild = [] { return rebuild_global_port_index(); };
  PortIndexRebuild result = co_await http::run_blocking(rebuild);
  auto log = get_logger("main");
  for (const auto& w : result.warnings) log->warn("[port-index] {}", w);
  log->info("[port-index] rebuilt {} records", result.count);
}

// The deferred-issue scheduler: its first scan one interval from now.
http::Task<void> startup_issue_scheduler() {
  issue_scheduler().start();
  app_shell::set_boot_check("issue_scheduler", "running");
  co_return;
}
// Its loop ends at its next wake; no new trigger starts from here on.
http::Task<void> shutdown_issue_scheduler() {
  if (auto* scheduler = find_process_object<IssueScheduler>()) scheduler->stop();
  co_return;
}

// The nine runtime kinds, registered in their fixed order before anything looks a kind up.
http::Task<void> startup_runtime_providers() {
  ensure_runtime_providers_registered();
  co_return;
}

// The child-process environment, computed once with the Claude Code tool looked up (the
// lookup may start npm): a warm-up whose result is dropped, so it runs on the pool and
// readiness does not wait for it.
void run_cli_env_probe() { (void)enrich_env_for_cli(); }

http::Task<void> startup_cli_env() {
  if (!worker_pool().post(run_cli_env_probe)) get_logger("main")->warn("[cli-env] probe not started: pool busy");
  co_return;
}

// The build pipelines of the start-up, by instance, before anything builds.
http::Task<void> startup_build_pipelines() {
  register_startup_pipelines();
  co_return;
}

// The model catalogue outside standalone mode: the service is made on the pool (it reads its
// cache file), then its daily sync task starts on the loop.
http::Task<void> startup_model_catalogue() {
  if (deployment_mode() == DeploymentMode::Standalone) co_return;
  auto make = [] { (void)model_list_service(); };
  co_await http::run_blocking(make);
  model_list_service().start_sync_loop();
}

http::Task<void> shutdown_model_catalogue() {
  if (deployment_mode() == DeploymentMode::Standalone) co_return;
  if (auto* service = find_process_object<ModelListService>()) service->stop_sync_loop();
}

// Builds of the run route still running are cancelled and their threads joined (each
// cancel ends the tool's process group), on the pool.
// The import runs and route executions still running are stopped, their groups killed.
http::Task<void> shutdown_runtime_flow_sessions() { co_await stop_runtime_flow_sessions(); }

// The device watcher's poll loops end (a cycle in flight ends within its discovery bound).
http::Task<void> shutdown_device_watcher() {
  if (auto* watcher = find_process_object<DeviceWatcherService>()) co_await watcher->stop_all();
}

http::Task<void> shutdown_builds() {
  auto stop = [] { running_builds().stop_all(); };
  co_await http::run_blocking(stop);
}

// The traffic-capture switch from the settings (false when absent); when on, the proxy starts
// with the stored ports. A failed start is only logged: the backend comes up without it.
http::Task<void> startup_tap() {
  nlohmann::json tap = config().tap();
  bool enabled = false;
  int proxy_port = TAP_DEFAULT_PROXY_PORT, viewer_port = TAP_DEFAULT_VIEWER_PORT;
  if (tap.is_object()) {
    if (auto it = tap.find("enabled"); it != tap.end()) enabled = json_truthy(*it);
    if (auto it = tap.find("proxy_port"); it != tap.end() && it->is_number_integer()) proxy_port = it->get<int>();
    if (auto it = tap.find("viewer_port"); it != tap.end() && it->is_number_integer()) viewer_port = it->get<int>();
  }
  tap_service().set_enabled(enabled);
  if (!enabled) co_return;
  try {
    co_await tap_service().start(proxy_port, viewer_port);
  } catch (const std::exception& e) {
    get_logger("main")->warn("Tap 自动启动失败: {}", e.what());
  }
}

// The capture proxy ends last: SIGTERM to its group, SIGKILL after 5 s.
http::Task<void> shutdown_tap() { co_await tap_service().stop(); }

// Agent child processes of the CLI task slots: killed when a stop signal arrives (on the
// loop thread, never in the signal handler; sending SIGKILL does not block) and again by the
// shutdown, on a worker thread.
void stop_signal_cli_tasks(int) { cli_task_manager().kill_all_tasks_sync(); }

// The memory extractions end first: the tools they started are killed with their groups and
// what waits is dropped (nothing of a model call outlives the backend).
http::Task<void> shutdown_memory_extractions() {
  auto stop = [] {
    if (auto* backends = find_process_object<memory_extraction::ExtractionBackends>()) backends->stop_children();
    if (auto* queue = find_process_object<memory_extraction::ExtractionQueue>()) queue->stop(std::chrono::seconds(5));
  };
  co_await http::run_blocking(stop);
}

http::Task<void> shutdown_cli_tasks() {
  auto kill = [] { cli_task_manager().kill_all_tasks_sync(); };
  co_await http::run_blocking(kill);
}

// The bridge's background chat work ends: the windows it runs in are deactivated (their
// agent processes end) and its threads joined, on the pool.
http::Task<void> shutdown_bridge_chat() {
  auto stop = [] {
    if (auto* chat = find_process_object<bridge::BridgeChatService>()) chat->shutdown();
  };
  co_await http::run_blocking(stop);
}

// The chat windows' agents end as soon as a stop signal arrives, all of them side by side on
// a thread of the window manager's (the graceful stop goes on meanwhile): the desktop host
// kills the backend 5 s after its SIGTERM, and an agent must neither outlive that nor stream
// on while requests drain.
void stop_signal_window_runners(int) { window_manager().runners().begin_shutdown(); }

// The project's own commands (its checks' build, lint and test commands, its browser tests, its
// test runs) end as soon as a stop signal arrives, SIGKILL after a short grace, and those started
// later end at once: a check waits for its command on a pool job, and the graceful stop waits
// for the pool no longer than the desktop host waits for the backend.
void stop_signal_project_commands(int) { end_every_descendant_run(std::chrono::milliseconds(1000)); }

// Every chat window's runner is stopped and its native session saved into its window, on the
// pool (each stop kills and reaps the tool's process group; the stops a signal began are
// waited for).
http::Task<void> shutdown_window_runners() {
  auto stop = [] { window_manager().runners().shutdown(); };
  co_await http::run_blocking(stop);
}

// The Codex tool tasks still running: their process groups ended (SIGTERM, 5 s, SIGKILL) and
// their threads joined, on the pool.
http::Task<void> shutdown_codex_tasks() {
  auto stop = [] {
    if (auto* service = find_process_object<CodexToolService>()) service->shutdown();
  };
  co_await http::run_blocking(stop);
}

// The agent trees still being ended (their grace, then SIGKILL) are over before the backend
// goes, on the pool; what is left then is listed for the watcher.
http::Task<void> shutdown_agent_trees() {
  auto wait = [] {
    if (!wait_agent_tree_ends(AGENT_TREE_GRACE + std::chrono::milliseconds(500)))
      get_logger("main")->warn("关闭时仍有 agent 进程树未结束");
  };
  co_await http::run_blocking(wait);
}

// The deliberation sessions' unsaved changes reach their files, after the window runners
// stopped (their last events are in the records by then).
http::Task<void> shutdown_deliberation_sessions() {
  auto flush = [] {
    if (auto* service = find_process_object<DeliberationService>()) service->flush();
  };
  co_await http::run_blocking(flush);
}

// The trace writer's queue reaches its files: last, after every step that may still record
// events.
http::Task<void> shutdown_trace_writer() {
  auto stop = [] { (void)stop_trace_writer(); };
  co_await http::run_blocking(stop);
}

}  // namespace

namespace {

// The folders of a registered project the system writes; one whose data or tool folder leads
// out of the project is left out (the refusal is logged).
void add_project_sweep_roots(const fs::path& project, std::vector<StaleTempRoot>& roots) {
  roots.push_back({project, 0});  // .gitignore and the tools' instruction files at the top
  try {
    // Each root is checked now and walked without following links below it.
    roots.push_back({SystemPath::data(project).resolved(), kStaleTempDepth});
    for (const char* folder : kToolFolders)
      roots.push_back({SystemPath::folder(project, folder).resolved(), kStaleTempDepth});
  } catch (const ProjectFolderOutsideError&) {
  }
}

}  // namespace

std::vector<StaleTempRoot> stale_temp_roots() {
  std::vector<StaleTempRoot> roots{{data_dir(), kStaleTempDepth}};
  for (const char* folder : kHomeToolFolders) roots.push_back({home_dir() / folder, kStaleTempDepth});
  nlohmann::ordered_json projects;
  try {
    projects = project_data::load_projects();
  } catch (const std::exception& e) {
    get_logger("main")->warn("[temp-files] project registry not read: {}", e.what());
  }
  std::set<fs::path> seen;
  for (const auto& [id, record] : projects.items()) {
    if (!record.is_object()) continue;
    auto path = record.find("path");
    if (path == record.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    const fs::path project(path->get<std::string>());
    std::error_code ec;
    if (!fs::is_directory(project, ec) || !seen.insert(fs::weakly_canonical(project, ec)).second) continue;
    add_project_sweep_roots(project, roots);
  }
  return roots;
}

StaleTempResult sweep_stale_temp_files() {
  StaleTempResult all;
  auto log = get_logger("main");
  // The Claude Code session files (settings with the key, MCP servers) of a backend that died.
  for (const auto& path : remove_stale_cli_session_files()) {
    log->info("[temp-files] removed leftover {}", path.string());
    all.removed.push_back(path);
  }
  for (const auto& root : stale_temp_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root.folder, ec)) continue;
    StaleTempResult result = remove_stale_temp_files(root.folder, {.max_depth = root.max_depth});
    for (const auto& path : result.removed) log->info("[temp-files] removed leftover {}", path.string());
    if (result.truncated) log->warn("[temp-files] {} too large; the sweep stopped early there", root.folder.string());
    all.removed.insert(all.removed.end(), result.removed.begin(), result.removed.end());
    all.kept += result.kept;
    all.truncated = all.truncated || result.truncated;
  }
  return all;
}

void run_agent_store_migrations() {
  auto log = get_logger("main");
  // The projects first: the global import re-renders every project, which would otherwise
  // write a project's mcp.json before its own servers were taken from .claude.
  const nlohmann::ordered_json projects = project_data::load_projects();
  if (projects.is_object()) {
    for (const auto& [id, record] : projects.items()) {
      const std::string path = text_field(record, "path");
      std::error_code ec;
      if (path.empty() || !std::filesystem::is_directory(path, ec)) continue;
      try {
        migrate_legacy_agent_files(path);
      } catch (const std::exception& e) {
        log->warn("[migrations] project {}: {}", id, e.what());
      }
    }
  }
  try {
    global_agent_store::ensure_legacy_migrated();
  } catch (const std::exception& e) {
    log->warn("[migrations] global agent store: {}", e.what());
  }
}

void register_builtin_steps() {
  // The fixed order of each table; a subsystem puts its steps in their place here.
  const std::vector<Named<Step>> startup = {
      {"agent_leftovers", startup_agent_leftovers},
      {"stale_temp_files", startup_stale_temp_files},
      {"agent_store_migrations", startup_agent_store_migrations},
      {"task_box", startup_task_box},
      {"stale_runtime_tasks", startup_stale_runtime_tasks},
      {"port_index", startup_port_index},
      {"issue_scheduler", startup_issue_scheduler},
      {"log_cleanup", startup_log_cleanup},
      {"update_service", startup_update_service},
      {"update_recovery", startup_update_recovery},
      {"runtime_providers", startup_runtime_providers},
      {"cli_env", startup_cli_env},
      {"build_pipelines", startup_build_pipelines},
      {"model_catalogue", startup_model_catalogue},
      {"tap", startup_tap},
  };
  const std::vector<Named<Step>> shutdown = {
      {"issue_scheduler", shutdown_issue_scheduler},
      {"update_service", shutdown_update_service},
      {"memory_extractions", shutdown_memory_extractions},
      {"model_catalogue", shutdown_model_catalogue},
      {"cli_tasks", shutdown_cli_tasks},
      {"builds", shutdown_builds},
      {"runtime_flow_sessions", shutdown_runtime_flow_sessions},
      {"device_watcher", shutdown_device_watcher},
      {"bridge_chat", shutdown_bridge_chat},
      {"window_runners", shutdown_window_runners},
      {"codex_tasks", shutdown_codex_tasks},
      {"agent_trees", shutdown_agent_trees},
      {"deliberation_sessions", shutdown_deliberation_sessions},
      {"trace_writer", shutdown_trace_writer},
      {"tap", shutdown_tap},
  };
  const std::vector<Named<SignalStep>> stop_signal = {
      {"cli_tasks", stop_signal_cli_tasks},
      {"window_runners", stop_signal_window_runners},
      {"project_commands", stop_signal_project_commands},
  };
  for (const auto& step : startup) register_startup_step(step.name, step.fn);
  for (const auto& step : shutdown) register_shutdown_step(step.name, step.fn);
  for (const auto& step : stop_signal) register_stop_signal_step(step.name, step.fn);
}

void clear_registered_steps() {
  std::lock_guard lock(registry().mu);
  registry().startup.clear();
  registry().shutdown.clear();
  registry().stop_signal.clear();
}

std::vector<std::string> startup_step_names() {
  std::vector<std::string> out;
  for (const auto& s : copy_of(registry().startup)) out.push_back(s.name);
  return out;
}

std::vector<std::string> shutdown_step_names() {
  std::vector<std::string> out;
  for (const auto& s : copy_of(registry().shutdown)) out.push_back(s.name);
  return out;
}

http::Task<void> run_startup_steps() {
  auto steps = copy_of(registry().startup);
  for (const auto& step : steps) {
    get_logger("main")->debug("start-up step: {}", step.name);
    const auto started = std::chrono::steady_clock::now();
    co_await step.fn();
    get_logger("main")->debug("start-up step {} done in {:.2f} ms", step.name,
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
}

http::Task<void> run_shutdown_steps() {
  auto steps = copy_of(registry().shutdown);
  for (const auto& step : steps) {
    try {
      co_await step.fn();
    } catch (const std::exception& e) {
      get_logger("main")->error("关闭步骤 {} 失败: {}", step.name, e.what());
    }
  }
}

void run_stop_signal_steps(int signal_number) {
  for (const auto& step : copy_of(registry().stop_signal)) {
    try {
      step.fn(signal_number);
    } catch (const std::exception& e) {
      get_logger("main")->error("信号处理步骤 {} 失败: {}", step.name, e.what());
    }
  }
}

}  // namespace quorvanel::startup_sequence
