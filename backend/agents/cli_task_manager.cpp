#include "backend/agents/cli_task_manager.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/runner_event.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/time_format.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {

namespace {

using oj = nlohmann::ordered_json;

const NamedLogger cli_task_log{"cli_task_manager"};

bool cli_task_is_terminal(std::string_view state) {
  return std::find(CLI_TASK_TERMINAL_STATES.begin(), CLI_TASK_TERMINAL_STATES.end(), state) !=
         CLI_TASK_TERMINAL_STATES.end();
}

bool cli_task_is_cacheable(std::string_view type) {
  return std::find(CACHEABLE_EVENT_TYPES.begin(), CACHEABLE_EVENT_TYPES.end(), type) != CACHEABLE_EVENT_TYPES.end();
}

// A field of a RunnerEvent that counts as given ("-" and "" are the unset values).
bool cli_task_given(const std::string& value) { return !value.empty() && value != "-"; }

// Runs the job and marks its handle done however it ends.
http::Task<void> cli_task_run_background(http::Task<void> job, std::shared_ptr<BackgroundTask> handle, std::string key,
                                         std::string task_type) {
  try {
    co_await job;
  } catch (const std::exception& e) {
    cli_task_log()->error("后台任务异常结束: project={}, type={}: {}", key, task_type, e.what());
  } catch (...) {
    cli_task_log()->error("后台任务异常结束: project={}, type={}", key, task_type);
  }
  handle->_mark_done();
}

void cli_task_exit_hook() {
  if (CLITaskManager* manager = find_process_object<CLITaskManager>()) manager->kill_all_tasks_sync();
}

}  // namespace

struct CliJob::State {
  std::string key;
  std::string task_type;
  uint64_t generation = 0;
  std::atomic<bool> stop{false};
  // The job's own filter (the slot keeps the newest job's).
  std::mutex mu;
  CliEventFilter filter;  // guarded by mu
};

const std::string& CliJob::key() const { return state_->key; }
const std::string& CliJob::task_type() const { return state_->task_type; }
uint64_t CliJob::generation() const { return state_ ? state_->generation : 0; }
bool CliJob::should_stop() const { return state_ && state_->stop.load(); }

CLITaskManager::CLITaskManager() = default;
CLITaskManager::~CLITaskManager() = default;

CLITaskManager& cli_task_manager() {
  static std::once_flag exit_hook;
  // The hook's logger is made first, so that it outlives the hook at process exit.
  std::call_once(exit_hook, [] {
    (void)cli_task_log();
    std::atexit(cli_task_exit_hook);
  });
  return process_object<CLITaskManager>();
}

// ---- Slots ----

CliTaskSlot& CLITaskManager::slot_locked(const std::string& key, const std::string& task_type) {
  auto [it, added] = slots_.try_emplace({key, task_type});
  if (added) {
    it->second.project_id = key;
    it->second.task_type = task_type;
  }
  return it->second;
}

const CliTaskSlot* CLITaskManager::find_locked(const std::string& key, const std::string& task_type) const {
  auto it = slots_.find({key, task_type});
  return it == slots_.end() ? nullptr : &it->second;
}

bool CLITaskManager::running_locked(const CliTaskSlot& slot) const {
  if (slot.task.empty()) return false;
  if (slot.task == "running") return true;
  return slot.background && !slot.background->done();
}

bool CLITaskManager::holds_locked(const std::shared_ptr<CliJob::State>& job) const {
  if (!job) return false;
  auto it = jobs_.find({job->key, job->task_type});
  return it != jobs_.end() && it->second == job;
}

CliTaskSlot CLITaskManager::get_task_info(const std::string& key, const std::string& task_type) {
  std::lock_guard lock(mu_);
  return slot_locked(key, task_type);
}

void CLITaskManager::register_task(const std::string& key, const std::string& task_type,
                                   const std::optional<std::string>& trace_id, const std::string& runner_mode,
                                   const std::string& window_id, const std::string& state) {
  const std::string context_trace = trace_context::current().trace_id;
  std::lock_guard lock(mu_);
  CliTaskSlot& slot = slot_locked(key, task_type);
  slot.project_id = key;
  if (trace_id && !trace_id->empty()) slot.trace_id = *trace_id;
  else if (!cli_task_given(slot.trace_id)) slot.trace_id = cli_task_given(context_trace) ? context_trace : "-";
  slot.runner_mode = runner_mode.empty() ? "-" : runner_mode;
  slot.window_id = window_id.empty() ? "-" : window_id;
  if (slot.created_at.empty()) slot.created_at = local_iso_micros();
  slot.ended_at.clear();
  slot.last_error.clear();
  slot.state = state;
  slot.last_event_at = local_iso_micros();
}

std::optional<oj> CLITaskManager::transition_locked(CliTaskSlot& slot, const std::string& state,
                                                    const std::string& reason, bool emit) {
  const std::string from = slot.state;
  slot.state = state;
  slot.last_event_at = local_iso_micros();
  if ((state == "starting" || state == "running") && !slot.started_at) slot.started_at = epoch_seconds();
  if (cli_task_is_terminal(state)) slot.ended_at = local_iso_micros();
  if (state == "failed" && !reason.empty()) slot.last_error = reason;
  if (!emit || !cli_task_given(slot.trace_id)) return std::nullopt;
  oj payload = oj::object();
  payload["from"] = from;
  payload["to"] = state;
  payload["reason"] = reason;
  return payload;
}

void CLITaskManager::record_transition(const std::optional<oj>& payload, const CliTaskSlot& copy) {
  if (!payload) return;
  TraceFields fields;
  fields.source = "backend";
  fields.trace_id = copy.trace_id;
  fields.project_id = copy.project_id;
  fields.task_type = copy.task_type;
  fields.window_id = copy.window_id;
  fields.runner_mode = copy.runner_mode;
  (void)record_event("state_transition", *payload, fields);
}

void CLITaskManager::transition_state(const std::string& key, const std::string& task_type, const std::string& state,
                                      const std::string& reason, bool emit) {
  std::optional<oj> payload;
  CliTaskSlot copy;
  {
    std::lock_guard lock(mu_);
    CliTaskSlot& slot = slot_locked(key, task_type);
    payload = transition_locked(slot, state, reason, emit);
    if (payload) copy = slot;
  }
  record_transition(payload, copy);
}

void CLITaskManager::append_event(const std::string& key, const std::string& task_type, const oj& event) {
  std::lock_guard lock(mu_);
  CliTaskSlot& slot = slot_locked(key, task_type);
  slot.last_event_at = local_iso_micros();
  if (std::string trace = text_field(event, "trace_id"); cli_task_given(trace)) slot.trace_id = trace;
  if (text_field(event, "event_type") == "error") {
    auto payload = event.find("payload");
    if (payload != event.end()) {
      if (std::string message = text_field(*payload, "message"); !message.empty()) slot.last_error = message;
    }
  }
}

namespace {

oj cli_task_snapshot_of(const CliTaskSlot& slot) {
  oj out = oj::object();
  out["project_id"] = slot.project_id;
  out["task_type"] = slot.task_type;
  out["trace_id"] = slot.trace_id;
  out["state"] = slot.state;
  out["runner_mode"] = slot.runner_mode;
  out["window_id"] = slot.window_id;
  out["created_at"] = slot.created_at.empty() ? oj() : oj(slot.created_at);
  out["started_at"] = slot.started_at ? oj(*slot.started_at) : oj();
  out["ended_at"] = slot.ended_at.empty() ? oj() : oj(slot.ended_at);
  out["last_event_at"] = slot.last_event_at.empty() ? oj() : oj(slot.last_event_at);
  out["last_error"] = slot.last_error;
  return out;
}

}  // namespace

oj CLITaskManager::snapshot_task(const std::string& key, const std::string& task_type) {
  std::lock_guard lock(mu_);
  return cli_task_snapshot_of(slot_locked(key, task_type));
}

std::vector<oj> CLITaskManager::snapshot_all() {
  std::lock_guard lock(mu_);
  std::vector<oj> out;
  for (const auto& [id, slot] : slots_) out.push_back(cli_task_snapshot_of(slot));
  return out;
}

bool CLITaskManager::has_running_task(const std::string& key, const std::string& task_type) const {
  std::lock_guard lock(mu_);
  const CliTaskSlot* slot = find_locked(key, task_type);
  return slot && running_locked(*slot);
}

std::optional<double> CLITaskManager::get_started_at(const std::string& key, const std::string& task_type) const {
  std::lock_guard lock(mu_);
  const CliTaskSlot* slot = find_locked(key, task_type);
  return slot ? slot->started_at : std::nullopt;
}

void CLITaskManager::set_extra(const std::string& key, const std::string& task_type, const std::string& field,
                               oj value) {
  std::lock_guard lock(mu_);
  slot_locked(key, task_type).extra[field] = std::move(value);
}

// ---- Jobs ----

CliJob CLITaskManager::create_runner(const std::string& key, const std::string& task_type,
                                     std::shared_ptr<AgentRunner> runner) {
  const std::string context_trace = trace_context::current().trace_id;
  std::optional<oj> payload;
  CliTaskSlot copy;
  std::shared_ptr<CliJob::State> job;
  {
    std::lock_guard lock(mu_);
    CliTaskSlot& slot = slot_locked(key, task_type);
    if (running_locked(slot)) {
      cli_task_log()->warn("项目 {} 的 {} 任务已在运行", key, task_type);
      return CliJob();
    }
    // A new job: the slot registered as "starting" with the runner's identity.
    slot.trace_id = cli_task_given(context_trace) ? context_trace : "-";
    slot.runner_mode = runner ? runner->runner_mode() : "-";
    slot.window_id = runner ? runner->window_id() : "-";
    if (slot.created_at.empty()) slot.created_at = local_iso_micros();
    slot.ended_at.clear();
    slot.last_error.clear();
    slot.state = "starting";
    slot.last_event_at = local_iso_micros();
    slot.runner = std::move(runner);
    slot.runners.clear();
    slot.fix_runner.reset();
    slot.should_stop = false;
    slot.task = "running";
    slot.background.reset();
    slot.started_at = epoch_seconds();
    slot.generation = ++next_generation_;
    job = std::make_shared<CliJob::State>();
    job->key = key;
    job->task_type = task_type;
    job->generation = slot.generation;
    jobs_[{key, task_type}] = job;
    payload = transition_locked(slot, "running", "", true);
    copy = slot;
  }
  record_transition(payload, copy);
  cli_task_log()->info("创建 runner: project={}, type={}", key, task_type);
  return CliJob(job);
}

void CLITaskManager::bind_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner) {
  if (!job || !runner) return;
  {
    std::lock_guard lock(mu_);
    if (holds_locked(job.state_)) {
      CliTaskSlot& slot = slot_locked(job.key(), job.task_type());
      slot.runner = runner;
      slot.runner_mode = runner->runner_mode();
      if (std::string window = runner->window_id(); cli_task_given(window)) slot.window_id = window;
    }
  }
  // A runner that comes after the cancel of its job is stopped at once.
  if (job.should_stop()) {
    cli_task_log()->info("任务已取消，终止随后绑定的 runner: project={}, type={}", job.key(), job.task_type());
    try {
      runner->_kill_process_tree();
    } catch (const std::exception& e) {
      cli_task_log()->warn("终止进程失败: {}", e.what());
    }
  }
}

void CLITaskManager::add_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner) {
  if (!job || !runner) return;
  {
    std::lock_guard lock(mu_);
    if (holds_locked(job.state_)) {
      CliTaskSlot& slot = slot_locked(job.key(), job.task_type());
      if (std::find(slot.runners.begin(), slot.runners.end(), runner) == slot.runners.end())
        slot.runners.push_back(runner);
      slot.runner = runner;
      slot.runner_mode = runner->runner_mode();
    }
  }
  if (job.should_stop()) {
    cli_task_log()->info("任务已取消，终止随后加入的 runner: project={}, type={}", job.key(), job.task_type());
    try {
      runner->_kill_process_tree();
    } catch (const std::exception& e) {
      cli_task_log()->warn("终止进程失败: {}", e.what());
    }
  }
}

void CLITaskManager::remove_runner(const CliJob& job, const std::shared_ptr<AgentRunner>& runner) {
  if (!job || !runner) return;
  std::lock_guard lock(mu_);
  if (!holds_locked(job.state_)) return;
  CliTaskSlot& slot = slot_locked(job.key(), job.task_type());
  std::erase(slot.runners, runner);
  if (slot.runner == runner) slot.runner = slot.runners.empty() ? nullptr : slot.runners.back();
}

std::vector<std::shared_ptr<AgentRunner>> CliTaskSlot::live_runners() const {
  std::vector<std::shared_ptr<AgentRunner>> out = runners;
  if (runner && std::find(out.begin(), out.end(), runner) == out.end()) out.push_back(runner);
  return out;
}

void CLITaskManager::bind_fix_runner(const CliJob& job, std::shared_ptr<AgentRunner> runner) {
  if (!job) return;
  {
    std::lock_guard lock(mu_);
    if (holds_locked(job.state_)) slot_locked(job.key(), job.task_type()).fix_runner = runner;
  }
  if (runner && job.should_stop()) {
    try {
      runner->_kill_process_tree();
    } catch (const std::exception& e) {
      cli_task_log()->warn("终止验证修复进程失败: {}", e.what());
    }
  }
}

std::function<bool()> CLITaskManager::get_should_stop_callback(const CliJob& job) const {
  std::shared_ptr<CliJob::State> state = job.state_;
  return [state] { return state && state->stop.load(); };
}

std::function<void(const RunnerEvent&)> CLITaskManager::create_on_event(const CliJob& job, CliEventFilter filter) {
  std::shared_ptr<CliJob::State> state = job.state_;
  if (!state) return [](const RunnerEvent&) {};
  {
    std::lock_guard job_lock(state->mu);
    state->filter = filter;
  }
  {
    std::lock_guard lock(mu_);
    if (holds_locked(state)) slot_locked(state->key, state->task_type).event_filter = std::move(filter);
  }
  return [this, state](const RunnerEvent& event) { on_event(state, event); };
}

void CLITaskManager::free_slot_locked(CliTaskSlot& slot) {
  slot.task.clear();
  slot.background.reset();
  slot.runner.reset();
  slot.runners.clear();
  slot.fix_runner.reset();
  slot.started_at.reset();
  slot.should_stop = false;
  jobs_.erase({slot.project_id, slot.task_type});
}

void CLITaskManager::finish_task(const CliJob& job, const std::optional<std::string>& final_state) {
  if (!job) return;
  std::optional<oj> payload;
  CliTaskSlot copy;
  {
    std::lock_guard lock(mu_);
    if (!holds_locked(job.state_)) return;
    CliTaskSlot& slot = slot_locked(job.key(), job.task_type());
    std::string state = final_state.value_or(slot.state);
    if (!cli_task_is_terminal(state)) state = "completed";
    payload = transition_locked(slot, state, slot.last_error, true);
    copy = slot;
  }
  record_transition(payload, copy);
}

void CLITaskManager::cleanup_task(const CliJob& job, const std::optional<std::string>& final_state) {
  if (!job) return;
  std::optional<oj> payload;
  CliTaskSlot copy;
  {
    std::lock_guard lock(mu_);
    if (!holds_locked(job.state_)) {
      // The slot was cancelled, or is another job's by now: it is not this job's to free.
      cli_task_log()->debug("任务已不再占用槽位，跳过清理: project={}, type={}, generation={}", job.key(),
                            job.task_type(), job.generation());
      return;
    }
    CliTaskSlot& slot = slot_locked(job.key(), job.task_type());
    std::string state = final_state.value_or(slot.state);
    if (!cli_task_is_terminal(state)) state = "completed";
    payload = transition_locked(slot, state, slot.last_error, true);
    free_slot_locked(slot);
    slot.cached_events.clear();
    copy = slot;
  }
  record_transition(payload, copy);
}

bool CLITaskManager::run_background_task(const std::string& key, const std::string& task_type,
                                         std::function<http::Task<void>(CliJob)> job) {
  CliJob taken = create_runner(key, task_type, nullptr);
  if (!taken) return false;  // `job` never made its coroutine: nothing of it runs
  auto handle = std::make_shared<BackgroundTask>();
  {
    std::lock_guard lock(mu_);
    if (holds_locked(taken.state_)) {
      CliTaskSlot& slot = slot_locked(key, task_type);
      slot.cached_events.clear();
      slot.task = "background";
      slot.background = handle;
    }
  }
  http::Task<void> coroutine;
  try {
    coroutine = job(taken);
  } catch (const std::exception& e) {
    cli_task_log()->error("后台任务创建失败: project={}, type={}: {}", key, task_type, e.what());
    handle->_mark_done();
    return true;
  }
  http::spawn(cli_task_run_background(std::move(coroutine), handle, key, task_type));
  return true;
}

http::Task<bool> CLITaskManager::cancel_task(std::string key, std::string task_type) {
  std::optional<oj> payload;
  CliTaskSlot copy;
  std::vector<std::shared_ptr<AgentRunner>> runners;
  std::shared_ptr<AgentRunner> fix_runner;
  std::shared_ptr<BackgroundTask> background;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find({key, task_type});
    if (it == slots_.end()) {
      cli_task_log()->warn("未找到任务: project={}, type={}", key, task_type);
      co_return false;
    }
    CliTaskSlot& slot = it->second;
    cli_task_log()->info("取消任务: project={}, type={}", key, task_type);
    payload = transition_locked(slot, "interrupting", "cancel requested", true);
    slot.should_stop = true;
    // The job loses the slot now: whatever it does while it winds down (its events, its
    // clean-up) no longer changes the slot, which this cancel frees.
    if (auto job = jobs_.find({key, task_type}); job != jobs_.end()) {
      if (job->second) job->second->stop = true;
      jobs_.erase(job);
    }
    runners = slot.live_runners();
    fix_runner = slot.fix_runner;
    if (slot.task == "background") background = slot.background;
    generation = slot.generation;
    copy = slot;
  }
  record_transition(payload, copy);

  for (const auto& r : runners)
    if (auto* cli = dynamic_cast<CLIAgentRunner*>(r.get())) cli->_resume_event.set();
  if (auto* cli = dynamic_cast<CLIAgentRunner*>(fix_runner.get())) cli->_resume_event.set();
  if (runners.empty()) cli_task_log()->debug("没有 runner，跳过进程终止");
  for (const auto& runner : runners) {
    cli_task_log()->info("终止 CLI 进程 (通过 runner)");
    auto kill = [runner] { runner->_kill_process_tree(); };
    try {
      co_await http::run_blocking(kill);
    } catch (const std::exception& e) {
      cli_task_log()->warn("终止进程失败: {}", e.what());
    }
  }
  if (fix_runner) {
    cli_task_log()->info("终止验证修复 CLI 进程 (通过 fix_runner)");
    auto kill = [fix_runner] { fix_runner->_kill_process_tree(); };
    try {
      co_await http::run_blocking(kill);
    } catch (const std::exception& e) {
      cli_task_log()->warn("终止验证修复进程失败: {}", e.what());
    }
  }
  if (background && !background->done()) {
    cli_task_log()->info("正在取消后台任务: project={}, type={}", key, task_type);
    background->request_cancel();
    const auto deadline = std::chrono::steady_clock::now() + CLI_TASK_CANCEL_WAIT;
    try {
      while (!background->done() && std::chrono::steady_clock::now() < deadline)
        co_await http::sleep_for(std::chrono::milliseconds(20));
    } catch (...) {
      // The loop is stopping: the task finishes (or not) on its own.
    }
  }

  payload.reset();
  {
    std::lock_guard lock(mu_);
    CliTaskSlot& slot = slot_locked(key, task_type);
    // A job that took the slot while this cancel waited is left alone.
    if (slot.generation == generation) {
      free_slot_locked(slot);
      payload = transition_locked(slot, "cancelled", "cancelled by user", true);
      copy = slot;
    }
  }
  record_transition(payload, copy);
  cli_task_log()->info("任务已取消: project={}, type={}", key, task_type);
  co_return true;
}

// ---- Events ----

void CLITaskManager::on_event(const std::shared_ptr<CliJob::State>& job, const RunnerEvent& event) {
  const std::string& key = job->key;
  const std::string& task_type = job->task_type;
  try {
    oj enriched = event.to_json();
    std::string slot_trace = "-", slot_mode = "-", slot_window = "-";
    bool holds;
    {
      std::lock_guard lock(mu_);
      holds = holds_locked(job);
      if (const CliTaskSlot* slot = find_locked(key, task_type)) {
        slot_trace = slot->trace_id;
        slot_mode = slot->runner_mode;
        slot_window = slot->window_id;
      }
    }
    const std::string context_trace = trace_context::current().trace_id;
    const std::string trace_id = cli_task_given(event.trace_id) ? event.trace_id
                                 : cli_task_given(slot_trace)   ? slot_trace
                                 : cli_task_given(context_trace) ? context_trace
                                                                 : "-";
    const std::string runner_mode = cli_task_given(event.runner_mode) ? event.runner_mode : slot_mode;
    const std::string window_id = cli_task_given(event.window_id) ? event.window_id : slot_window;
    const std::string type = event.type.empty() ? "unknown" : event.type;
    const oj payload = event.data.is_object() ? event.data : oj{{"value", event.data}};

    TraceFields fields;
    fields.source = event.source.empty() ? "backend" : event.source;
    fields.trace_id = trace_id;
    fields.session_id = cli_task_given(event.session_id) ? event.session_id : "-";
    fields.project_id = key;
    fields.window_id = window_id;
    fields.task_type = event.task_type.empty() ? task_type : event.task_type;
    fields.runner_mode = runner_mode;
    const oj structured = record_event(type, payload, fields);
    for (const char* field : {"trace_id", "window_id", "task_type", "runner_mode", "source", "ts", "seq"})
      if (structured.contains(field)) enriched[field] = structured[field];

    if (holds) {
      std::optional<oj> transition;
      CliTaskSlot copy;
      {
        std::lock_guard lock(mu_);
        if (holds_locked(job)) {
          CliTaskSlot& slot = slot_locked(key, task_type);
          slot.last_event_at = local_iso_micros();
          if (std::string trace = text_field(structured, "trace_id"); cli_task_given(trace)) slot.trace_id = trace;
          if (type == "turn_start" || type == "agent_start" || type == "process_spawned") {
            transition = transition_locked(slot, "running", "", true);
          } else if (type == "error" && payload.value("will_retry", oj()) != oj(true)) {
            // (An attempt's failure that the run retries leaves the slot running.)
            if (std::string message = text_field(payload, "message"); !message.empty()) slot.last_error = message;
            transition = transition_locked(slot, "failed", text_field(payload, "message"), true);
          }
          if (transition) copy = slot;
        }
      }
      record_transition(transition, copy);
    }

    try {
      usage_db::record_event(key, enriched);
    } catch (const std::exception& e) {
      cli_task_log()->warn("[{} on_event] SQLite 写入失败: {}", task_type, e.what());
    }

    CliEventFilter filter;
    {
      std::lock_guard job_lock(job->mu);
      filter = job->filter;
    }
    std::optional<oj> message = filter ? filter(enriched) : std::optional<oj>(enriched);
    if (!message) return;
    {
      std::lock_guard lock(mu_);
      // An earlier job's events stay out of the slot a newer job holds.
      if (!holds_locked(job)) return;
      if (cli_task_is_cacheable(event.type)) {
        auto& cache = slot_locked(key, task_type).cached_events;
        cache.push_back(*message);
        while (cache.size() > CLI_TASK_MAX_CACHED_EVENTS) cache.pop_front();
      }
    }
    forward(key, task_type, *message);
  } catch (const std::exception& e) {
    cli_task_log()->error("[{} on_event] 事件处理异常: {}", task_type, e.what());
  } catch (...) {
    cli_task_log()->error("[{} on_event] 事件处理异常", task_type);
  }
}

void CLITaskManager::forward(const std::string& key, const std::string& task_type, const oj& message) {
  std::optional<http::WebSocket> socket;
  std::function<void(std::function<void()>)> loop;
  {
    std::lock_guard lock(mu_);
    if (const CliTaskSlot* slot = find_locked(key, task_type)) {
      socket = slot->websocket;
      loop = slot->loop;
    }
  }
  const std::string type = text_field(message, "type");
  if (!socket || !loop) {
    cli_task_log()->debug("[{} on_event] WS 未绑定, 跳过转发: {}", task_type, type);
    return;
  }
  if (!socket->accepted() || socket->closed()) {
    cli_task_log()->warn("[{} on_event] WS 状态非 CONNECTED ({}), 跳过: {}", task_type,
                         socket->closed() ? "DISCONNECTED" : "CONNECTING", type);
    return;
  }
  std::string text = dump_compact(message);
  http::WebSocket target = *socket;
  try {
    loop([this, key, task_type, target, text = std::move(text)]() mutable {
      if (target.send_text(std::move(text))) return;
      cli_task_log()->debug("[{} on_event] WS 发送失败，解除绑定", task_type);
      detach_websocket(key, task_type, target);
    });
  } catch (const std::exception& e) {
    cli_task_log()->debug("[{} on_event] WS 转发失败: {}", task_type, e.what());
    detach_websocket(key, task_type, target);
  }
}

// ---- Sockets and the replay cache ----

void CLITaskManager::attach_websocket(const std::string& key, const std::string& task_type, http::WebSocket socket,
                                      std::function<void(std::function<void()>)> post) {
  if (!post) post = [](std::function<void()> fn) { http::post_to_loop(std::move(fn)); };
  std::lock_guard lock(mu_);
  CliTaskSlot& slot = slot_locked(key, task_type);
  slot.websocket = std::move(socket);
  slot.loop = std::move(post);
}

void CLITaskManager::detach_websocket(const std::string& key, const std::string& task_type,
                                      const std::optional<http::WebSocket>& socket) {
  std::lock_guard lock(mu_);
  CliTaskSlot& slot = slot_locked(key, task_type);
  if (socket && !(slot.websocket && *slot.websocket == *socket)) return;
  slot.websocket.reset();
  slot.loop = nullptr;
}

std::vector<oj> CLITaskManager::get_cached_events(const std::string& key, const std::string& task_type) const {
  std::lock_guard lock(mu_);
  const CliTaskSlot* slot = find_locked(key, task_type);
  if (!slot) return {};
  return {slot->cached_events.begin(), slot->cached_events.end()};
}

void CLITaskManager::clear_cached_events(const std::string& key, const std::string& task_type) {
  std::lock_guard lock(mu_);
  slot_locked(key, task_type).cached_events.clear();
}

std::optional<http::WebSocket> CLITaskManager::attached_websocket(const std::string& key,
                                                                  const std::string& task_type) const {
  std::lock_guard lock(mu_);
  const CliTaskSlot* slot = find_locked(key, task_type);
  if (!slot) return std::nullopt;
  return slot->websocket;
}

void CLITaskManager::send_to_websocket(const std::string& key, const std::string& task_type, const oj& message) {
  forward(key, task_type, message);
}

void CLITaskManager::cache_event(const std::string& key, const std::string& task_type, oj message) {
  std::lock_guard lock(mu_);
  auto& cache = slot_locked(key, task_type).cached_events;
  cache.push_back(std::move(message));
  while (cache.size() > CLI_TASK_MAX_CACHED_EVENTS) cache.pop_front();
}

http::Task<void> CLITaskManager::run_conversation_loop(std::string key, std::string task_type, http::WebSocket socket,
                                                       std::function<http::Task<void>(nlohmann::json)> on_new_message,
                                                       ConversationLoopOptions options) {
  attach_websocket(key, task_type, socket);
  std::optional<std::string> failure;
  try {
    if (options.on_init) co_await options.on_init(socket);
    if (options.send_cached_events && has_running_task(key, task_type))
      for (const auto& message : get_cached_events(key, task_type)) socket.send_text(dump_compact(message));
    for (;;) {
      std::optional<nlohmann::json> message = co_await socket.receive_json();
      if (!message) {
        cli_task_log()->info("[{}] WebSocket 断开: project_id={}", task_type, key);
        break;
      }
      std::string action;
      if (message->is_object())
        if (auto it = message->find("action"); it != message->end() && it->is_string()) action = it->get<std::string>();
      if (options.cancel_actions.count(action)) {
        cli_task_log()->info("[{}] 收到取消命令({}): project_id={}", task_type, action, key);
        co_await cancel_task(key, task_type);
        if (options.on_cancel) co_await options.on_cancel(action);
        continue;
      }
      if (has_running_task(key, task_type)) {
        if (task_type != "product" && task_type != "assistant") {
          cli_task_log()->warn("[{}] 任务正在运行，忽略新消息: project_id={}", task_type, key);
          continue;
        }
        cli_task_log()->info("[{}] 任务正在运行，分发 interleaved 消息: project_id={}", task_type, key);
      }
      co_await on_new_message(std::move(*message));
    }
  } catch (const http::ClientDisconnected&) {
    cli_task_log()->info("[{}] WebSocket 断开: project_id={}", task_type, key);
  } catch (const std::exception& e) {
    cli_task_log()->error("[{}] WebSocket 错误: {}", task_type, e.what());
    failure = e.what();
  }
  if (failure && !socket.closed()) {
    oj error = oj::object();
    error["type"] = "error";
    error["data"] = *failure;
    socket.send_text(dump_compact(error));
  }
  detach_websocket(key, task_type, socket);
  try {
    co_await socket.close();
  } catch (...) {
  }
}

void CLITaskManager::kill_all_tasks_sync() {
  struct Bound {
    std::string key, task_type;
    std::vector<std::shared_ptr<AgentRunner>> runners;
    std::shared_ptr<BackgroundTask> background;
  };
  std::vector<Bound> bound;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : slots_) {
      std::vector<std::shared_ptr<AgentRunner>> runners = slot.live_runners();
      if (runners.empty() && !(slot.background && !slot.background->done())) continue;
      if (auto job = jobs_.find(id); job != jobs_.end() && job->second) job->second->stop = true;
      bound.push_back({id.first, id.second, std::move(runners),
                       slot.background && !slot.background->done() ? slot.background : nullptr});
    }
  }
  int killed = 0;
  for (const auto& b : bound) {
    for (const auto& runner : b.runners) {
      try {
        runner->_kill_process_tree();
        ++killed;
        cli_task_log()->info("shutdown: killed {}:{}", b.key, b.task_type);
      } catch (const std::exception& e) {
        cli_task_log()->warn("shutdown: kill failed {}:{}: {}", b.key, b.task_type, e.what());
      }
    }
    if (b.background) b.background->request_cancel();
  }
  if (killed > 0) cli_task_log()->info("shutdown: 共终止 {} 个 CLI 子进程", killed);
}

}  // namespace quorvanel
