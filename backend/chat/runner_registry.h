// backend/chat/runner_registry.h: the live agent runner of each chat window, and the idle
// time-out that stops it.
//
// The registry maps a runner key (project id, module, window id) to the window's runner. It
// keeps the order in which keys were added (putting a runner under a key still present keeps
// its place; a key removed and added again goes to the end), so "the oldest" is the earliest
// key. A window's runner is handed out by get_runner only while its process is alive and,
// with a project folder given, while it still uses the provider instance the project
// settings choose for the module. At most MAX_ACTIVE_WINDOWS live runners per project and
// module: making one more stops the oldest idle one (none when all are busy).
//
// Idle timers: one deadline per key, IDLE_TIMEOUT after the last activation, send or activity
// note. One background thread of the manager watches the deadlines and runs the stops handed
// to it (evicted runners); it is joined when the manager goes, so nothing of it outlives the
// manager. A timer fires once: a runner still busy then (a turn running, or waiting for the
// user) is left alone and the timer armed again; otherwise the window becomes "suspended"
// ("idle_timeout") and is deactivated, which stops its runner and saves its session. The
// clock is injectable, and the thread's deadline watch can be left off so that a test fires
// the due timers itself (_check_idle_timers).
//
// Locks: one re-entrant manager lock (`_lock`) guards the registry and the timers and is held
// only to read or change them. No runner operation is ever called under it (a runner that
// takes long to answer, or to stop, never holds up a look-up of another window); runners
// are stopped through their own stop_interactive (the tool's process group killed and
// reaped), outside the lock.
//
// RunnerRegistry is the window manager's runners (window_manager.h). It changes window states
// through the window store; stopping a window's runner with the save of its session (the idle
// handler, an eviction, shutdown) it asks of the hooks the manager gives it, the runner
// sessions' deactivate_window and session save.
//
// Threads: any thread. get_runner with a project folder reads the project settings, and the
// deactivating operations (shutdown, the idle handler) stop runners: any thread but the event
// loop for those (begin_shutdown only starts a thread: the event loop too).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/agents/agent_runner.h"
#include "backend/chat/window_store.h"

namespace quorvanel {

class RunState;

struct RunnerKey {
  std::string project_id;
  std::string module;
  std::string window_id;
  bool operator==(const RunnerKey&) const = default;
};

struct RunnerKeyHash {
  size_t operator()(const RunnerKey& key) const;
};

// The callbacks a window's runner reports to. The runner is given forwarding callbacks that
// read this slot, so a chat socket that reconnects rebinds them while the runner's threads
// run (the runner's own callbacks are never replaced while it runs).
class WindowCallbackSlot {
 public:
  void set(RunnerEventCallback on_event, StopCallback should_stop);
  void set_on_event(RunnerEventCallback on_event);
  void set_should_stop(StopCallback should_stop);
  void emit(const RunnerEvent& event) const;
  bool should_stop() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const RunnerEventCallback> on_event_;
  std::shared_ptr<const StopCallback> should_stop_;
};

// A registered runner and what the window manager keeps beside it.
struct RegisteredRunner {
  std::shared_ptr<AgentRunner> runner;
  std::shared_ptr<WindowCallbackSlot> callbacks;
  // Started for a compact or visible-history resume.
  bool compact_resume_active = false;
  bool visible_history_resume_active = false;
  // Held while the runner starts and while a message is being handed to it: the active limit
  // counts it as live and busy then, so it is never evicted between its activation and the
  // send it was activated for.
  std::shared_ptr<std::atomic<int>> holds = std::make_shared<std::atomic<int>>(0);

  // Whether the registry keeps handing the runner out: it is held, its child runs, or its turn
  // runs (starting, or between attempts). Between turns a runner without a child is not.
  bool live() const;
};

// The runner factory of the window manager: runner_factory.h's get_runner unless a test
// gives another.
using WindowRunnerFactory = std::function<std::unique_ptr<AgentRunner>(
    const std::filesystem::path& project_dir, const std::optional<std::string>& provider_instance_id,
    RunnerEventCallback on_event, StopCallback should_stop, std::shared_ptr<RunState> project_state,
    const std::string& agent_type)>;

// What the window manager is made with.
struct WindowManagerOptions {
  // The clock of the idle deadlines (steady_clock::now when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Whether the background thread fires due idle timers itself; off, only _check_idle_timers
  // fires them.
  bool idle_timer_thread = true;
  std::chrono::seconds idle_timeout{1800};
  int max_active_windows = 3;
  WindowRunnerFactory runner_factory;
  // Stops of evicted runners waiting for the background thread; beyond it an eviction stops
  // its runner on the activating thread.
  size_t max_background_jobs = 64;
  // Called with the window's key as deactivate_window begins, before anything changes; what
  // it throws reaches the caller as a failed stop would (tests). None: nothing.
  std::function<void(const RunnerKey& key)> before_deactivate;
};

// What the registry asks of the runner sessions. Unset hooks do nothing.
struct RunnerSessionHooks {
  // deactivate_window of the runner sessions.
  std::function<void(std::string_view project_id, std::string_view module, std::string_view window_id,
                     std::string_view final_state)>
      deactivate;
  // Saves a stopped runner's session into its window.
  std::function<void(const std::filesystem::path& project_dir, std::string_view module, std::string_view window_id,
                     std::string_view session_id, std::string_view provider_instance_id,
                     std::string_view permission_mode)>
      save_session;
};

class RunnerRegistry {
 public:
  // The hooks are called only once the registry holds runners, so they may lead to a part the
  // window manager builds after the registry.
  RunnerRegistry(WindowStore& store, WindowManagerOptions options, RunnerSessionHooks hooks);
  ~RunnerRegistry();
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;

  static RunnerKey _runner_key(std::string_view project_id, std::string_view module, std::string_view window_id);

  // The live runner of the window, or null. A registered runner whose process ended is
  // dropped (not stopped; its timer stays). With a project folder and the provider check on:
  // a runner on another provider instance than the module's stage now has is dropped and
  // stopped, and null answered.
  std::shared_ptr<AgentRunner> get_runner(std::string_view project_id, std::string_view module,
                                          std::string_view window_id,
                                          const std::optional<std::filesystem::path>& project_dir = std::nullopt,
                                          bool skip_provider_check = false);
  // Renews the idle timer of the window's live runner.
  void note_window_activity(std::string_view project_id, std::string_view module, std::string_view window_id);
  // Every registered runner, live or not, in registry order.
  std::vector<std::pair<RunnerKey, std::shared_ptr<AgentRunner>>> iter_active_runners();
  // The registered runner without liveness or provider check, or null.
  std::shared_ptr<AgentRunner> get_runner_runtime(std::string_view project_id, std::string_view module,
                                                  std::string_view window_id);
  // Deactivates every registered window (final state "inactive"), up to 16 side by side (each
  // stop waits for its tool's tree), so the whole takes about as long as the slowest stop.
  // Waits first for a shutdown that begin_shutdown began, then stops the windows registered
  // since.
  void shutdown();
  // Begins that deactivation on a thread of the registry's own and returns at once (a stop
  // signal, on the event loop: the agents end while the server stops); nothing when one was
  // begun already. shutdown() or the registry's end joins it. From then on no runner is
  // registered (_put_runner throws std::runtime_error): a request still under way starts no
  // agent behind the shutdown's back.
  void begin_shutdown();
  // One diagnostic record per window of every project folder found below the home folder and
  // the temporary folder (a ".kelvory" folder's parent): project_dir, module, window_id,
  // title, state, is_active, session_id, last_runner_pid, last_active_at, updated_at,
  // suspend_reason, last_error.
  nlohmann::ordered_json snapshot_windows();

  // ---- Used by the runner sessions ----
  void _reset_idle_timer(const RunnerKey& key, const std::filesystem::path& project_dir, std::string_view project_id,
                         std::string_view module, std::string_view window_id);
  void _cancel_idle_timer(const RunnerKey& key);
  // Stops the oldest idle live runner of the project and module when MAX_ACTIVE_WINDOWS are
  // live (a held runner counts as live and busy); the stop (and the save of its session)
  // runs on the background thread. The runner sessions call it under the module's
  // registration lock, so that two activations in one module never both see room.
  void _enforce_active_limit(std::string_view project_id, std::string_view module,
                             const std::filesystem::path& project_dir);
  void _on_idle_timeout(const std::filesystem::path& project_dir, std::string_view project_id,
                        std::string_view module, std::string_view window_id);
  // Fires the timers that are due by the clock (on the calling thread); how many fired.
  int _check_idle_timers();
  // Waits until the background thread has no job left (tests).
  void _wait_for_background_jobs();
  // Whether the key has a pending idle timer, and its deadline.
  std::optional<std::chrono::steady_clock::time_point> _idle_deadline(const RunnerKey& key);

  // The registered entry of a key, copied under the lock.
  std::optional<RegisteredRunner> _registered(const RunnerKey& key);
  // Registers (or replaces) the key's entry; throws std::runtime_error once begin_shutdown ran.
  void _put_runner(const RunnerKey& key, RegisteredRunner entry);
  // Takes a hold on the key's entry when it still holds `runner`; the entry's hold counter, or
  // null. The caller releases it (fetch_sub) once its message was handed over.
  std::shared_ptr<std::atomic<int>> _hold_runner(const RunnerKey& key, const AgentRunner* runner);
  // Removes the key's entry (only when it still holds `only` when given) and answers it.
  std::optional<RegisteredRunner> _remove_runner(const RunnerKey& key, const AgentRunner* only = nullptr);
  // Stops a runner, logging a failure at debug level with `what`.
  static std::optional<std::string> _stop_runner_quietly(const std::shared_ptr<AgentRunner>& runner,
                                                         std::string_view what);
  // The live runners of this module whose project folder is `project_dir` (the store's
  // live_runners hook).
  std::vector<LiveWindowRunner> _live_window_runners(const std::filesystem::path& project_dir,
                                                     std::string_view module);

  const WindowManagerOptions& _options() const { return options_; }
  std::chrono::steady_clock::time_point _now() const;

  // Joins the background thread after its queued jobs ran; idempotent. The window manager's
  // destructor calls it first, while every part is still whole (the jobs use the hooks).
  void _stop_background();

  // The re-entrant manager lock.
  std::recursive_mutex _lock;

 private:
  struct IdleTimer {
    std::chrono::steady_clock::time_point deadline;
    std::filesystem::path project_dir;
    std::string project_id, module, window_id;
  };
  struct Entry {
    RunnerKey key;
    RegisteredRunner value;
  };

  void background_loop();
  void deactivate_all();
  void join_early_shutdown();
  // Queues a job for the background thread; false when the queue is full or stopped.
  bool post_background(std::function<void()> job);
  void _deactivate_runner(const RunnerKey& key, const std::shared_ptr<AgentRunner>& runner);

  WindowStore& store_;
  const WindowManagerOptions options_;
  const RunnerSessionHooks hooks_;

  // Guarded by _lock.
  std::list<Entry> _runners;
  std::unordered_map<RunnerKey, std::list<Entry>::iterator, RunnerKeyHash> runner_index_;
  std::unordered_map<RunnerKey, IdleTimer, RunnerKeyHash> _idle_timers;
  bool closing_ = false;  // begin_shutdown ran

  // The background thread and its queue.
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  std::deque<std::function<void()>> bg_jobs_;
  bool bg_stop_ = false;
  bool bg_busy_ = false;
  bool timers_changed_ = false;
  std::thread bg_thread_;

  // The deactivation begun by begin_shutdown.
  std::mutex early_mu_;
  std::thread early_shutdown_;  // guarded by early_mu_
};

}  // namespace quorvanel
