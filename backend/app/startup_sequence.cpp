#include "backend/app/startup_sequence.h"

#include <filesystem>
#include <mutex>

#include "backend/foundation/settings/config.h"
#include "backend/utils/logger_config.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/projects/task_definition_service.h"
#include "backend/projects/task_queue_service.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/stale_temp_files.h"

namespace quorvanel::startup_sequence {
namespace {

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

// Temporary files of atomic writes that a killed process left in the data folder (partial,
// and those of config.yaml hold API keys).
http::Task<void> startup_stale_temp_files() {
  auto sweep = [] { return remove_stale_temp_files(data_dir()); };
  StaleTempResult result = co_await http::run_blocking(sweep);
  auto log = get_logger("main");
  for (const auto& path : result.removed) log->info("[temp-files] removed leftover {}", path.string());
  if (result.truncated) log->warn("[temp-files] data folder too large; the sweep stopped early");
}

// The one-time imports of the agent tools' own files: the user's Claude Code servers and
// skills into the global store, and each registered project's .claude files into its neutral
// store. They run here (and before a change of a store), never for a reading route.
http::Task<void> startup_agent_store_migrations() {
  auto migrate = [] {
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
  };
  co_await http::run_blocking(migrate);
}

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

// The child-process environment, computed once with the Claude Code tool looked up.
http::Task<void> startup_cli_env() {
  auto probe = [] { (void)enrich_env_for_cli(); };
  co_await http::run_blocking(probe);
}

// The traffic-capture switch from the settings (false when absent).
http::Task<void> startup_tap() {
  nlohmann::json tap = config().tap();
  bool enabled = false;
  if (tap.is_object()) {
    if (auto it = tap.find("enabled"); it != tap.end()) enabled = json_truthy(*it);
  }
  tap_service().set_enabled(enabled);
  co_return;
}

// Agent child processes of the CLI task slots: killed when a stop signal arrives (on the
// loop thread, never in the signal handler; sending SIGKILL does not block) and again by the
// shutdown, on a worker thread.
void stop_signal_cli_tasks(int) { cli_task_manager().kill_all_tasks_sync(); }

http::Task<void> shutdown_cli_tasks() {
  auto kill = [] { cli_task_manager().kill_all_tasks_sync(); };
  co_await http::run_blocking(kill);
}

// Every chat window's runner is stopped and its native session saved into its window, on the
// pool (each stop kills and reaps the tool's process group).
http::Task<void> shutdown_window_runners() {
  auto stop = [] { window_manager().shutdown(); };
  co_await http::run_blocking(stop);
}

// The trace writer's queue reaches its files: last, after every step that may still record
// events.
http::Task<void> shutdown_trace_writer() {
  auto stop = [] { (void)stop_trace_writer(); };
  co_await http::run_blocking(stop);
}

}  // namespace

void register_builtin_steps() {
  // The fixed order of each table; a subsystem puts its steps in their place here.
  const std::vector<Named<Step>> startup = {
      {"stale_temp_files", startup_stale_temp_files},
      {"agent_store_migrations", startup_agent_store_migrations},
      {"task_box", startup_task_box},
      {"stale_runtime_tasks", startup_stale_runtime_tasks},
      {"port_index", startup_port_index},
      {"cli_env", startup_cli_env},
      {"tap", startup_tap},
  };
  const std::vector<Named<Step>> shutdown = {
      {"cli_tasks", shutdown_cli_tasks},
      {"window_runners", shutdown_window_runners},
      {"trace_writer", shutdown_trace_writer},
  };
  const std::vector<Named<SignalStep>> stop_signal = {
      {"cli_tasks", stop_signal_cli_tasks},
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
    co_await step.fn();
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
