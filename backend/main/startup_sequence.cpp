#include "backend/main/startup_sequence.h"

#include <mutex>

#include "backend/utils/logger_config.h"
#include "backend/port_manager/port_manager.h"
#include "backend/services/cli_task_manager.h"
#include "backend/services/task_definition_service.h"
#include "backend/services/task_queue_service.h"
#include "backend/services/trace_service.h"
#include "backend/services/window_manager.h"
#include "backend/utils/cli_path_finder.h"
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

void register_builtin_steps() {
  // Temporary files of atomic writes that a killed process left in the data folder (partial,
  // and those of config.yaml hold API keys).
  register_startup_step("stale_temp_files", []() -> http::Task<void> {
    auto sweep = [] { return remove_stale_temp_files(data_dir()); };
    StaleTempResult result = co_await http::run_blocking(sweep);
    auto log = get_logger("main");
    for (const auto& path : result.removed) log->info("[temp-files] removed leftover {}", path.string());
    if (result.truncated) log->warn("[temp-files] data folder too large; the sweep stopped early");
  });
  // The task box: thread-side callers reach it through this loop from now on; its task
  // definitions are read here, on the pool, so that no request waits for the file.
  register_startup_step("task_box", []() -> http::Task<void> {
    task_queue().set_loop(http::post_to_loop);
    auto load = [] { task_definition_registry().load(); };
    co_await http::run_blocking(load);
  });
  // Runtime tasks of a previous backend process (none: the box is not persisted).
  register_startup_step("stale_runtime_tasks", []() -> http::Task<void> {
    int marked = task_queue().mark_stale_runtime_tasks_after_restart();
    if (marked > 0) get_logger("main")->warn("[task-box] {} runtime tasks marked stale", marked);
    co_return;
  });
  // The global port index, rebuilt from every registered project's allocated ports.
  register_startup_step("port_index", []() -> http::Task<void> {
    auto rebuild = [] { return rebuild_global_port_index(); };
    PortIndexRebuild result = co_await http::run_blocking(rebuild);
    auto log = get_logger("main");
    for (const auto& w : result.warnings) log->warn("[port-index] {}", w);
    log->info("[port-index] rebuilt {} records", result.count);
  });
  // The child-process environment, computed once with the Claude Code tool looked up.
  register_startup_step("cli_env", []() -> http::Task<void> {
    auto probe = [] { (void)enrich_env_for_cli(); };
    co_await http::run_blocking(probe);
  });
  // Agent child processes of the CLI task slots: killed when a stop signal arrives (on the
  // loop thread, never in the signal handler; sending SIGKILL does not block) and again by
  // the shutdown, on a worker thread.
  register_stop_signal_step("cli_tasks", [](int) { cli_task_manager().kill_all_tasks_sync(); });
  register_shutdown_step("cli_tasks", []() -> http::Task<void> {
    auto kill = [] { cli_task_manager().kill_all_tasks_sync(); };
    co_await http::run_blocking(kill);
  });
  // Every chat window's runner is stopped and its native session saved into its window, on
  // the pool (each stop kills and reaps the tool's process group).
  register_shutdown_step("window_runners", []() -> http::Task<void> {
    auto stop = [] { window_manager().shutdown(); };
    co_await http::run_blocking(stop);
  });
  // The trace writer's queue reaches its files; the last shutdown step, after every step
  // that may still record events.
  register_shutdown_step("trace_writer", []() -> http::Task<void> {
    auto stop = [] { (void)stop_trace_writer(); };
    co_await http::run_blocking(stop);
  });

  // Start-up, in this order: remove leftover temporary files of atomic writes; hand the loop
  // to the task box and the dependency installer; mark stale runtime tasks; rebuild the
  // global port index; start the deferred-issue scheduler (boot check "issue_scheduler" ->
  // "running"); start the log clean-up scheduler; start the update checker; clean up an
  // interrupted update download; register the runtime providers; probe the child-process
  // environment; register the build pipelines; start the model catalogue sync outside
  // standalone mode; start the traffic-capture proxy when enabled. Shutdown: stop the update
  // checker, the catalogue sync, kill agent child processes, shut chat window runners down,
  // stop the capture proxy, then (last) the trace writer. Stop signal: kill agent child
  // processes. Each subsystem registers its step here once it exists; shutdown steps go
  // before "trace_writer".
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
