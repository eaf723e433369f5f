#include "backend/chat/runner_registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/chat/window_constants.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

const NamedLogger runner_registry_log{"runner_registry"};

// The refusal of a runner registered once the backend's shutdown began.
constexpr const char* kShuttingDownText = "后端正在关闭，不再启动新的 agent";

// Windows the shutdown stops at once, at most.
constexpr size_t kMaxParallelShutdownStops = 16;

// Entries a diagnostic walk of one folder tree looks at, at most.
constexpr size_t kSnapshotWalkLimit = 200000;

WindowRunnerFactory default_window_runner_factory() {
  return [](const fs::path& project_dir, const std::optional<std::string>& instance, RunnerEventCallback on_event,
            StopCallback should_stop, std::shared_ptr<RunState> state, const std::string& agent_type) {
    return quorvanel::get_runner(project_dir, instance, std::move(on_event), std::move(should_stop), std::move(state),
                                 agent_type, {});
  };
}

WindowManagerOptions with_defaults(WindowManagerOptions options) {
  if (!options.runner_factory) options.runner_factory = default_window_runner_factory();
  if (options.max_active_windows < 1) options.max_active_windows = 1;
  return options;
}

std::string registry_key_text(const RunnerKey& key) { return key.module + "/" + key.window_id; }

// The module's stage provider of the project settings (none for modules without a stage).
std::optional<std::string> registry_stage_provider(const fs::path& project_dir, std::string_view module) {
  auto stage = chat_module_stage(module);
  return ProjectConfig(project_dir)
      .get_effective_provider_instance_id(stage ? std::optional<std::string>(std::string(*stage)) : std::nullopt);
}

// Folders named ".kelvory" below `root` (links not followed, at most kSnapshotWalkLimit
// entries looked at): their parents. A folder that can't be read (or vanishes while it is
// listed, as temporary folders do) is skipped; the walk goes on with the others.
void collect_project_dirs(const fs::path& root, std::set<fs::path>& out) {
  std::vector<fs::path> pending{root};
  size_t seen = 0;
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++seen > kSnapshotWalkLimit) {
        runner_registry_log()->warn("诊断快照：{} 下的文件过多，只看了前 {} 项", root.string(), kSnapshotWalkLimit);
        return;
      }
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (it->path().filename() == kProjectSystemFolders[0])
        out.insert(dir);
      else
        pending.push_back(it->path());
    }
  }
}

}  // namespace

bool RegisteredRunner::live() const { return (holds && holds->load() > 0) || (runner && runner->is_live()); }

size_t RunnerKeyHash::operator()(const RunnerKey& key) const {
  std::hash<std::string> h;
  return h(key.project_id) ^ (h(key.module) * 31) ^ (h(key.window_id) * 1000003);
}

void WindowCallbackSlot::set(RunnerEventCallback on_event, StopCallback should_stop) {
  auto e = std::make_shared<const RunnerEventCallback>(std::move(on_event));
  auto s = std::make_shared<const StopCallback>(std::move(should_stop));
  std::lock_guard lock(mu_);
  on_event_ = std::move(e);
  should_stop_ = std::move(s);
}

void WindowCallbackSlot::set_on_event(RunnerEventCallback on_event) {
  auto e = std::make_shared<const RunnerEventCallback>(std::move(on_event));
  std::lock_guard lock(mu_);
  on_event_ = std::move(e);
}

void WindowCallbackSlot::set_should_stop(StopCallback should_stop) {
  auto s = std::make_shared<const StopCallback>(std::move(should_stop));
  std::lock_guard lock(mu_);
  should_stop_ = std::move(s);
}

void WindowCallbackSlot::emit(const RunnerEvent& event) const {
  std::shared_ptr<const RunnerEventCallback> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_event_;
  }
  if (fn && *fn) (*fn)(event);
}

bool WindowCallbackSlot::should_stop() const {
  std::shared_ptr<const StopCallback> fn;
  {
    std::lock_guard lock(mu_);
    fn = should_stop_;
  }
  return fn && *fn ? (*fn)() : false;
}

RunnerRegistry::RunnerRegistry(WindowStore& store, WindowManagerOptions options, RunnerSessionHooks hooks)
    : store_(store), options_(with_defaults(std::move(options))), hooks_(std::move(hooks)) {
  bg_thread_ = std::thread([this] { background_loop(); });
}

RunnerRegistry::~RunnerRegistry() {
  _stop_background();
  std::lock_guard lock(_lock);
  _idle_timers.clear();
  runner_index_.clear();
  _runners.clear();  // a runner's destructor ends its tool's process
}

SteadyTime RunnerRegistry::_now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

RunnerKey RunnerRegistry::_runner_key(std::string_view project_id, std::string_view module,
                                      std::string_view window_id) {
  return RunnerKey{std::string(project_id), std::string(module), std::string(window_id)};
}

std::optional<RegisteredRunner> RunnerRegistry::_registered(const RunnerKey& key) {
  std::lock_guard lock(_lock);
  auto it = runner_index_.find(key);
  if (it == runner_index_.end()) return std::nullopt;
  return it->second->value;
}

void RunnerRegistry::_put_runner(const RunnerKey& key, RegisteredRunner entry) {
  std::lock_guard lock(_lock);
  if (closing_) throw std::runtime_error(kShuttingDownText);
  auto it = runner_index_.find(key);
  if (it != runner_index_.end()) {
    it->second->value = std::move(entry);
    return;
  }
  _runners.push_back(Entry{key, std::move(entry)});
  runner_index_[key] = std::prev(_runners.end());
}

std::shared_ptr<std::atomic<int>> RunnerRegistry::_hold_runner(const RunnerKey& key, const AgentRunner* runner) {
  std::lock_guard lock(_lock);
  auto it = runner_index_.find(key);
  if (it == runner_index_.end() || it->second->value.runner.get() != runner) return nullptr;
  auto holds = it->second->value.holds;
  holds->fetch_add(1);
  return holds;
}

std::optional<RegisteredRunner> RunnerRegistry::_remove_runner(const RunnerKey& key, const AgentRunner* only) {
  std::lock_guard lock(_lock);
  auto it = runner_index_.find(key);
  if (it == runner_index_.end()) return std::nullopt;
  if (only && it->second->value.runner.get() != only) return std::nullopt;
  RegisteredRunner out = std::move(it->second->value);
  _runners.erase(it->second);
  runner_index_.erase(it);
  return out;
}

std::optional<std::string> RunnerRegistry::_stop_runner_quietly(const std::shared_ptr<AgentRunner>& runner,
                                                                      std::string_view what) {
  if (!runner) return std::nullopt;
  try {
    return runner->stop_interactive();
  } catch (const std::exception& e) {
    runner_registry_log()->debug("{}{}", what, e.what());
    return std::nullopt;
  }
}

std::shared_ptr<AgentRunner> RunnerRegistry::get_runner(std::string_view project_id, std::string_view module,
                                                        std::string_view window_id,
                                                        const std::optional<fs::path>& project_dir,
                                                        bool skip_provider_check) {
  const auto key = _runner_key(project_id, module, window_id);
  auto entry = _registered(key);
  if (!entry) return nullptr;
  auto runner = entry->runner;
  if (!entry->live()) {
    _remove_runner(key, runner.get());  // its idle timer stays armed
    return nullptr;
  }
  if (!project_dir || skip_provider_check) return runner;
  auto current = registry_stage_provider(*project_dir, module).value_or("");
  auto old = runner->provider_instance_id().value_or("");
  if (current == old) return runner;
  auto old_type = resolve_provider_type(old.empty() ? std::nullopt : std::optional<std::string>(old));
  auto new_type = resolve_provider_type(current.empty() ? std::nullopt : std::optional<std::string>(current));
  runner_registry_log()->info("Provider 已变更: {}({}) → {}({})，{}切换，kill runner: {}/{}", old, old_type, current,
                              new_type, old_type != new_type ? "跨类型" : "同类型", module, window_id);
  if (_remove_runner(key, runner.get())) _stop_runner_quietly(runner, "停止过期 runner 失败: ");
  return nullptr;
}

void RunnerRegistry::note_window_activity(std::string_view project_id, std::string_view module,
                                          std::string_view window_id) {
  const auto key = _runner_key(project_id, module, window_id);
  auto entry = _registered(key);
  if (!entry || !entry->live()) return;
  _reset_idle_timer(key, entry->runner->project_dir(), project_id, module, window_id);
}

std::vector<std::pair<RunnerKey, std::shared_ptr<AgentRunner>>> RunnerRegistry::iter_active_runners() {
  std::lock_guard lock(_lock);
  std::vector<std::pair<RunnerKey, std::shared_ptr<AgentRunner>>> out;
  for (const auto& e : _runners) out.emplace_back(e.key, e.value.runner);
  return out;
}

std::shared_ptr<AgentRunner> RunnerRegistry::get_runner_runtime(std::string_view project_id,
                                                                std::string_view module,
                                                                std::string_view window_id) {
  auto entry = _registered(_runner_key(project_id, module, window_id));
  return entry ? entry->runner : nullptr;
}

std::vector<LiveWindowRunner> RunnerRegistry::_live_window_runners(const fs::path& project_dir,
                                                                   std::string_view module) {
  std::vector<std::pair<RunnerKey, std::shared_ptr<AgentRunner>>> entries;
  {
    std::lock_guard lock(_lock);
    for (const auto& e : _runners)
      if (e.key.module == module) entries.emplace_back(e.key, e.value.runner);
  }
  std::vector<LiveWindowRunner> out;
  for (const auto& [key, runner] : entries) {
    if (runner->project_dir() != project_dir || !runner->is_process_alive()) continue;
    auto pid = runner->process_pid();
    out.push_back(LiveWindowRunner{key.window_id, pid ? std::optional<int64_t>(*pid) : std::nullopt});
  }
  return out;
}

void RunnerRegistry::_reset_idle_timer(const RunnerKey& key, const fs::path& project_dir,
                                       std::string_view project_id, std::string_view module,
                                       std::string_view window_id) {
  {
    std::lock_guard lock(_lock);
    _idle_timers[key] = IdleTimer{_now() + options_.idle_timeout, project_dir, std::string(project_id),
                                  std::string(module), std::string(window_id)};
  }
  std::lock_guard bg(bg_mu_);
  timers_changed_ = true;
  bg_cv_.notify_all();
}

void RunnerRegistry::_cancel_idle_timer(const RunnerKey& key) {
  std::lock_guard lock(_lock);
  _idle_timers.erase(key);
}

std::optional<SteadyTime> RunnerRegistry::_idle_deadline(const RunnerKey& key) {
  std::lock_guard lock(_lock);
  auto it = _idle_timers.find(key);
  if (it == _idle_timers.end()) return std::nullopt;
  return it->second.deadline;
}

int RunnerRegistry::_check_idle_timers() {
  std::vector<IdleTimer> due;
  {
    std::lock_guard lock(_lock);
    const auto now = _now();
    for (auto it = _idle_timers.begin(); it != _idle_timers.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second));
        it = _idle_timers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& t : due) {
    try {
      _on_idle_timeout(t.project_dir, t.project_id, t.module, t.window_id);
    } catch (const std::exception& e) {
      runner_registry_log()->error("空闲关闭失败: {}/{}: {}", t.module, t.window_id, e.what());
    }
  }
  return static_cast<int>(due.size());
}

void RunnerRegistry::_on_idle_timeout(const fs::path& project_dir, std::string_view project_id,
                                      std::string_view module, std::string_view window_id) {
  const auto key = _runner_key(project_id, module, window_id);
  auto entry = _registered(key);
  if (entry && entry->live() &&
      (entry->holds->load() > 0 || entry->runner->is_turn_in_progress() || entry->runner->is_waiting_for_user())) {
    runner_registry_log()->info("窗口仍在处理，跳过本次空闲关闭并续期: {}/{}", module, window_id);
    _reset_idle_timer(key, project_dir, project_id, module, window_id);
    return;
  }
  runner_registry_log()->info("窗口空闲超时，自动关闭: {}/{}", module, window_id);
  store_._transition_window_state(project_dir, project_id, module, window_id, "suspended", std::string("idle_timeout"));
  if (hooks_.deactivate) hooks_.deactivate(project_id, module, window_id, "suspended");
}

void RunnerRegistry::_enforce_active_limit(std::string_view project_id, std::string_view module,
                                           const fs::path&) {
  std::vector<std::pair<RunnerKey, RegisteredRunner>> mine;
  {
    std::lock_guard lock(_lock);
    for (const auto& e : _runners)
      if (e.key.project_id == project_id && e.key.module == module) mine.emplace_back(e.key, e.value);
  }
  std::vector<std::pair<RunnerKey, RegisteredRunner>> active;
  for (auto& p : mine)
    if (p.second.live()) active.push_back(p);
  if (static_cast<int>(active.size()) < options_.max_active_windows) return;
  for (const auto& [key, entry] : active) {
    const auto& runner = entry.runner;
    if (entry.holds->load() > 0 || runner->is_turn_in_progress() || runner->is_waiting_for_user()) continue;
    if (!_remove_runner(key, runner.get())) continue;  // another thread took it meanwhile
    _cancel_idle_timer(key);
    runner_registry_log()->info("活跃窗口超限，关闭最早的: {}", registry_key_text(key));
    auto stop = [this, key, runner] { _deactivate_runner(key, runner); };
    if (!post_background(stop)) stop();
    return;
  }
  runner_registry_log()->info("活跃窗口均在处理中，跳过窗口数量限制回收: {}/{}", project_id, module);
}

void RunnerRegistry::_deactivate_runner(const RunnerKey& key, const std::shared_ptr<AgentRunner>& runner) {
  try {
    auto permission_mode = runner->_permission_mode();
    auto session = runner->stop_interactive();
    if (session && !session->empty() && hooks_.save_session)
      hooks_.save_session(runner->project_dir(), key.module, key.window_id, *session,
                          runner->provider_instance_id().value_or(""), permission_mode);
  } catch (const std::exception& e) {
    runner_registry_log()->error("关闭 runner 失败: {}", e.what());
  }
}

void RunnerRegistry::begin_shutdown() {
  {
    // Before the windows are listed: a request still under way starts no agent after them.
    std::lock_guard lock(_lock);
    closing_ = true;
  }
  std::lock_guard lock(early_mu_);
  if (early_shutdown_.joinable()) return;
  try {
    early_shutdown_ = std::thread([this] { deactivate_all(); });
  } catch (const std::system_error& e) {
    runner_registry_log()->warn("提前关闭窗口的线程未启动: {}", e.what());
  }
}

void RunnerRegistry::shutdown() {
  join_early_shutdown();
  deactivate_all();
}

void RunnerRegistry::join_early_shutdown() {
  std::thread early;
  {
    std::lock_guard lock(early_mu_);
    early = std::move(early_shutdown_);
  }
  if (early.joinable()) early.join();
}

void RunnerRegistry::deactivate_all() {
  std::vector<RunnerKey> keys;
  {
    std::lock_guard lock(_lock);
    for (const auto& e : _runners) keys.push_back(e.key);
  }
  // Side by side: each stop waits for its tool's tree to end (a tool that ignores SIGTERM for
  // its whole grace), so one after the other a few such tools would outlast the desktop
  // host's wait for the backend.
  std::atomic<size_t> next{0};
  auto deactivate_rest = [&] {
    for (size_t i = next++; i < keys.size(); i = next++) {
      const RunnerKey& key = keys[i];
      try {
        if (hooks_.deactivate) hooks_.deactivate(key.project_id, key.module, key.window_id, "inactive");
      } catch (const std::exception& e) {
        runner_registry_log()->error("关闭窗口失败: {}: {}", registry_key_text(key), e.what());
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < std::min(keys.size(), kMaxParallelShutdownStops); ++i) {
    try {
      helpers.emplace_back(deactivate_rest);
    } catch (const std::system_error& e) {
      runner_registry_log()->warn("关闭窗口的辅助线程未启动: {}", e.what());
      break;
    }
  }
  deactivate_rest();
  for (auto& helper : helpers) helper.join();
}

ojson RunnerRegistry::snapshot_windows() {
  std::set<fs::path> projects;
  collect_project_dirs(home_dir(), projects);
  collect_project_dirs(fs::temp_directory_path(), projects);
  auto registered = iter_active_runners();
  ojson out = ojson::array();
  for (const auto& project : projects) {
    std::vector<system_files::DirEntry> subs;
    try {
      subs = system_files::list(SystemPath::data(project));
    } catch (const std::exception& e) {  // a data folder that leads out of its project
      runner_registry_log()->debug("诊断快照跳过: {}: {}", project.string(), e.what());
      continue;
    }
    for (const auto& sub : subs) {
      const std::string& module = sub.name;
      if (!is_chat_module(module)) continue;
      ojson data;
      try {
        if (!system_files::exists(sub.path.child("windows.json"))) continue;
        data = store_._load_windows_data(project, module);
      } catch (const std::exception& e) {
        runner_registry_log()->debug("诊断快照读取失败: {}: {}", sub.path.display(), e.what());
        continue;
      }
      for (const auto& raw : data["windows"]) {
        if (!raw.is_object()) continue;
        ojson w = WindowStore::_apply_window_defaults(raw);
        auto window_id = text_field(w, "id");
        std::shared_ptr<AgentRunner> match;
        for (const auto& [key, runner] : registered)
          if (key.module == module && key.window_id == window_id && runner->project_dir().string() == project.string())
            match = runner;
        ojson pid = w.contains("last_runner_pid") ? w["last_runner_pid"] : ojson(nullptr);
        if (match)
          if (auto p = match->process_pid()) pid = *p;
        auto state = text_field(w, "state");
        out.push_back(ojson{{"project_dir", project.string()},
                            {"module", module},
                            {"window_id", window_id},
                            {"title", text_field(w, "title")},
                            {"state", state.empty() ? std::string("inactive") : state},
                            {"is_active", w["is_active"]},
                            {"session_id", text_field(w, "session_id")},
                            {"last_runner_pid", pid},
                            {"last_active_at", w["last_active_at"]},
                            {"updated_at", w.contains("updated_at") ? w["updated_at"] : ojson(nullptr)},
                            {"suspend_reason", w["suspend_reason"]},
                            {"last_error", w["last_error"]}});
      }
    }
  }
  return out;
}

// ---- The background thread ----

bool RunnerRegistry::post_background(std::function<void()> job) {
  std::lock_guard bg(bg_mu_);
  if (bg_stop_ || bg_jobs_.size() >= options_.max_background_jobs) return false;
  bg_jobs_.push_back(std::move(job));
  bg_cv_.notify_all();
  return true;
}

void RunnerRegistry::_wait_for_background_jobs() {
  std::unique_lock bg(bg_mu_);
  bg_cv_.wait(bg, [this] { return (bg_jobs_.empty() && !bg_busy_) || !bg_thread_.joinable(); });
}

void RunnerRegistry::background_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock bg(bg_mu_);
      if (bg_jobs_.empty()) {
        if (bg_stop_) return;
        bg.unlock();
        // The wait until the next deadline, read without the queue's lock held.
        auto wait = std::chrono::steady_clock::duration(std::chrono::hours(1));
        if (options_.idle_timer_thread) {
          std::lock_guard lock(_lock);
          const auto now = _now();
          for (const auto& [key, t] : _idle_timers) wait = std::min(wait, t.deadline - now);
        }
        bg.lock();
        if (bg_jobs_.empty() && !bg_stop_ && !timers_changed_)
          bg_cv_.wait_for(bg, std::max(wait, std::chrono::steady_clock::duration::zero()),
                          [this] { return bg_stop_ || !bg_jobs_.empty() || timers_changed_; });
        timers_changed_ = false;
        if (bg_jobs_.empty()) {
          if (bg_stop_) return;
          bg.unlock();
          if (options_.idle_timer_thread) _check_idle_timers();
          continue;
        }
      }
      job = std::move(bg_jobs_.front());
      bg_jobs_.pop_front();
      bg_busy_ = true;
    }
    try {
      job();
    } catch (const std::exception& e) {
      runner_registry_log()->error("后台任务失败: {}", e.what());
    }
    std::lock_guard bg(bg_mu_);
    bg_busy_ = false;
    bg_cv_.notify_all();
  }
}

void RunnerRegistry::_stop_background() {
  join_early_shutdown();
  {
    std::lock_guard bg(bg_mu_);
    bg_stop_ = true;
    bg_cv_.notify_all();
  }
  if (!bg_thread_.joinable()) return;
  if (bg_thread_.get_id() == std::this_thread::get_id())
    bg_thread_.detach();  // the manager ends from its own background job: that job returns next
  else
    bg_thread_.join();
}

}  // namespace quorvanel
