// backend/orchestration/verification/container_monitor.h: the container health monitor, which
// reads the states of a project's compose services at an interval while they run and reports
// every change as a `runtime_health` event. It only observes: it never starts, restarts or
// stops a container.
//
// Each watched project has a thread of its own that sleeps the interval, reads the states
// (`docker compose ps --format json`, killed after 10 s; an unavailable daemon or any failure
// reads as no services) and, when the reading differs from the last one, hands the event
//   {type "runtime_health", data {project_id, healthy, containers, changed_from}}
// to the project's callback through `post` (default: the event loop). A project without
// docker-compose.yml ends its watch at the next check, without an event.
//
// Threads: any thread (one lock guards the watches and the last readings). stop_monitoring
// never waits for the watch thread; threads are joined when the monitor goes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/orchestration/engine_parts.h"

namespace quorvanel {

inline constexpr std::chrono::seconds CHECK_INTERVAL{30};

// A reading: compose service -> state text (empty: nothing could be read).
using ContainerReading = std::map<std::string, std::string>;

struct ContainerMonitorOptions {
  // The docker program; nullopt: the docker lookup, else "docker".
  std::optional<std::string> docker;
  std::chrono::milliseconds interval = CHECK_INTERVAL;
  std::chrono::milliseconds command_timeout{10000};
  // How a callback reaches its thread; nullopt: posted to the event loop.
  std::function<void(std::function<void()>)> post;
};

// The states `docker compose ps --format json` printed (one object a line, or one array):
// the service (`Service`, else `Name`) -> `State` ("unknown" when absent).
ContainerReading parse_compose_states(const std::string& output);
// Whether a reading is healthy: at least one service and every state "running" (any case).
bool reading_healthy(const ContainerReading& reading);

class ContainerHealthMonitor : public ContainerMonitorApi {
 public:
  ContainerHealthMonitor();
  explicit ContainerHealthMonitor(ContainerMonitorOptions options);
  ~ContainerHealthMonitor() override;
  ContainerHealthMonitor(const ContainerHealthMonitor&) = delete;
  ContainerHealthMonitor& operator=(const ContainerHealthMonitor&) = delete;

  // Starts the project's watch; a project watched already keeps its first callback. Answers
  // whether a watch runs for the project.
  bool start_monitoring(const std::string& project_id, const std::filesystem::path& project_dir,
                        std::function<void(const nlohmann::ordered_json& event)> on_event) override;
  // Ends the watch and forgets its last reading; nothing for a project that is not watched.
  void stop_monitoring(const std::string& project_id) override;
  void stop_all();

  bool watching(const std::string& project_id) const;
  const std::string& docker_path() const { return docker_; }
  // Tests: ended watches whose threads are not joined yet.
  size_t retired_count_for_tests() const;

  // One reading of the project's states (blocks up to the command time-out).
  ContainerReading read_states(const std::filesystem::path& project_dir) const;

 private:
  struct Watch;
  void run_watch(std::shared_ptr<Watch> watch);
  // Removes the watch (under the lock) when it is still the current one of its project.
  void retire_locked(const std::shared_ptr<Watch>& watch);

  ContainerMonitorOptions options_;
  std::string docker_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::map<std::string, ContainerReading> last_states_;
  // Ended watches until their threads are joined (at the next retirement or when the monitor goes).
  std::vector<std::shared_ptr<Watch>> retired_;
};

// The process-wide monitor.
ContainerHealthMonitor& container_health_monitor();

}  // namespace quorvanel
