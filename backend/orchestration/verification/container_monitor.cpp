#include "backend/orchestration/verification/container_monitor.h"

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <system_error>

#include "backend/http/task.h"
#include "backend/runtime/docker_guard.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/utils/child_process.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

auto monitor_log() { return get_logger("container_monitor"); }

constexpr size_t kMonitorOutputBytes = 256 * 1024;

void add_container_state(const ordered_json& record, ContainerReading& out) {
  if (!record.is_object()) return;
  auto text_of = [&](const char* key) -> std::string {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string name = text_of("Service");
  if (name.empty()) name = text_of("Name");
  if (name.empty()) return;
  std::string state = text_of("State");
  out[name] = state.empty() ? "unknown" : state;
}

ordered_json reading_json(const ContainerReading& reading) {
  ordered_json out = ordered_json::object();
  for (const auto& [service, state] : reading) out[service] = state;
  return out;
}

}  // namespace

ContainerReading parse_compose_states(const std::string& output) {
  ContainerReading out;
  std::stringstream lines(trim(output));
  for (std::string line; std::getline(lines, line);) {
    if (trim(line).empty()) continue;
    ordered_json parsed = ordered_json::parse(line, nullptr, false);
    if (parsed.is_array())
      for (const auto& item : parsed) add_container_state(item, out);
    else
      add_container_state(parsed, out);
  }
  return out;
}

bool reading_healthy(const ContainerReading& reading) {
  if (reading.empty()) return false;
  for (const auto& [service, state] : reading)
    if (to_lower(state) != "running") return false;
  return true;
}

struct ContainerHealthMonitor::Watch {
  std::string project_id;
  fs::path project_dir;
  std::function<void(const ordered_json&)> on_event;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  // Set by the watch's thread as its last step: joining it then cannot wait.
  std::atomic<bool> finished{false};
  std::jthread thread;

  // Sleeps `delay`; false when the watch was stopped meanwhile.
  bool sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, delay, [&] { return stopped; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

ContainerHealthMonitor::ContainerHealthMonitor() : ContainerHealthMonitor(ContainerMonitorOptions{}) {}

ContainerHealthMonitor::ContainerHealthMonitor(ContainerMonitorOptions options) : options_(std::move(options)) {
  docker_ = options_.docker ? *options_.docker : _find_docker_executable().value_or("docker");
  if (!options_.post) options_.post = [](std::function<void()> job) { http::post_to_loop(std::move(job)); };
}

ContainerHealthMonitor::~ContainerHealthMonitor() {
  stop_all();
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mutex_);
    watches.swap(retired_);
  }
  for (auto& watch : watches)
    if (watch->thread.joinable()) watch->thread.join();
}

bool ContainerHealthMonitor::start_monitoring(const std::string& project_id, const fs::path& project_dir,
                                              std::function<void(const ordered_json& event)> on_event) {
  std::lock_guard lock(mutex_);
  if (watches_.count(project_id)) return true;
  auto watch = std::make_shared<Watch>();
  watch->project_id = project_id;
  watch->project_dir = project_dir;
  watch->on_event = std::move(on_event);
  watches_[project_id] = watch;
  watch->thread = std::jthread([this, watch] {
    run_watch(watch);
    watch->finished = true;
  });
  monitor_log()->info("容器健康监控已启动: {}", project_id);
  return true;
}

void ContainerHealthMonitor::retire_locked(const std::shared_ptr<Watch>& watch) {
  auto it = watches_.find(watch->project_id);
  if (it == watches_.end() || it->second != watch) return;
  watches_.erase(it);
  last_states_.erase(watch->project_id);
  watch->stop();
  // Ended watches whose threads have finished are joined here, so start and stop cycles keep
  // only the watches still winding down.
  std::erase_if(retired_, [](const std::shared_ptr<Watch>& old) {
    if (!old->finished) return false;
    if (old->thread.joinable()) old->thread.join();
    return true;
  });
  retired_.push_back(watch);
}

size_t ContainerHealthMonitor::retired_count_for_tests() const {
  std::lock_guard lock(mutex_);
  return retired_.size();
}

void ContainerHealthMonitor::stop_monitoring(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(project_id);
  if (it == watches_.end()) return;
  retire_locked(std::shared_ptr<Watch>(it->second));
  monitor_log()->info("容器健康监控已停止: {}", project_id);
}

void ContainerHealthMonitor::stop_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, watch] : watches_) ids.push_back(id);
  }
  for (const auto& id : ids) stop_monitoring(id);
}

bool ContainerHealthMonitor::watching(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  return watches_.count(project_id) > 0;
}

ContainerReading ContainerHealthMonitor::read_states(const fs::path& project_dir) const {
  try {
    ensure_docker_daemon_sync(docker_, 60);
  } catch (const DockerDaemonNotAvailableError&) {
    return {};
  } catch (const std::exception& e) {
    monitor_log()->debug("获取容器状态失败: {}", e.what());
    return {};
  }
  try {
    ChildOptions options = subprocess_options();
    options.cwd = project_dir;
    options.timeout = options_.command_timeout;
    options.kill_grace = std::chrono::milliseconds(1000);
    options.text = true;
    options.max_capture_bytes = kMonitorOutputBytes;
    CommandResult r = run_command({docker_, "compose", "ps", "--format", "json"}, options);
    if (r.timed_out) throw std::runtime_error("docker compose ps 超时");
    if (r.exit_code != 0) return {};
    return parse_compose_states(r.stdout_text);
  } catch (const std::exception& e) {
    monitor_log()->debug("获取容器状态失败: {}", e.what());
    return {};
  }
}

void ContainerHealthMonitor::run_watch(std::shared_ptr<Watch> watch) {
  while (watch->sleep(options_.interval)) {
    try {
      std::error_code ec;
      if (!fs::exists(watch->project_dir / "docker-compose.yml", ec)) {
        std::lock_guard lock(mutex_);
        if (watches_.count(watch->project_id) && watches_[watch->project_id] == watch) {
          retire_locked(watch);
          monitor_log()->info("容器健康监控已停止: {}", watch->project_id);
        }
        return;
      }
      ContainerReading reading = read_states(watch->project_dir);
      ContainerReading previous;
      {
        std::lock_guard lock(mutex_);
        auto current = watches_.find(watch->project_id);
        if (current == watches_.end() || current->second != watch) return;
        previous = last_states_[watch->project_id];
        if (previous == reading) continue;
        last_states_[watch->project_id] = reading;
      }
      ordered_json event = {{"type", "runtime_health"},
                            {"data",
                             {{"project_id", watch->project_id},
                              {"healthy", reading_healthy(reading)},
                              {"containers", reading_json(reading)},
                              {"changed_from", reading_json(previous)}}}};
      options_.post([watch, event = std::move(event)] {
        if (watch->is_stopped() || !watch->on_event) return;
        try {
          watch->on_event(event);
        } catch (const std::exception& e) {
          monitor_log()->debug("容器健康检查异常 ({}): {}", watch->project_id, e.what());
        }
      });
    } catch (const std::exception& e) {
      monitor_log()->debug("容器健康检查异常 ({}): {}", watch->project_id, e.what());
    }
  }
}

ContainerHealthMonitor& container_health_monitor() { return process_object<ContainerHealthMonitor>(); }

}  // namespace quorvanel
