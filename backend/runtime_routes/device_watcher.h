// backend/runtime_routes/device_watcher.h: the device watcher, which polls device discovery for every
// project with an open device socket and pushes a `device_change` message to the project's
// sockets whenever the attached devices changed.
//
// One DeviceWatcherSession per watched project: its change callbacks, the last snapshot
// (provider kind -> device records {id, name, kind, connected}, empty at creation) and a poll
// loop that runs one cycle, then waits `poll_interval` after its end. A cycle polls the kinds
// the project targets (run plan routes, metadata `runtime_targets`, `preferred_targets` and
// `platforms`; never "docker"), each discovery bounded to `discovery_timeout` (a time-out or
// a failure is an empty list for that cycle), and sends only when the snapshot changed:
//
//   {"type": "device_change", "project_id", "timestamp", "matches": [{route_id, route_title,
//    provider, status, matched_devices}], "added_devices", "removed_devices"}
//
//   auto watch = device_watcher().start_watching(project_id, dir, on_change);
//   co_await watch.session->poll_cycle();
//   device_watcher().stop_watching(project_id, watch.callback_id);
//
// Threads: the event loop only (the one owner of every session's state); the run plan and
// the metadata are read on the worker pool, discovery runs in the providers' own flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"

namespace quorvanel {

struct DeviceWatcherOptions {
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds discovery_timeout{8000};
};

// Receives one change message; an exception is logged and the other callbacks still run.
using DeviceChangeCallback = std::function<http::Task<void>(const nlohmann::ordered_json& message)>;
// Provider kind -> device records in discovery order.
using DeviceSnapshot = std::map<std::string, std::vector<nlohmann::ordered_json>>;

// The provider kinds a cycle polls for these run plan routes and this metadata object, in a
// stable order, without "docker" and the empty text.
std::vector<std::string> device_watch_kinds(const nlohmann::ordered_json& routes, const nlohmann::ordered_json& meta);
// The `chip_family` for "embedded-board" discovery: the first "embedded-board" runtime target
// with one (`machine`, else `family`, else `chip` of its `embedded_profile`); nullopt when none.
std::optional<std::string> device_watch_chip_family(const nlohmann::ordered_json& meta);

class DeviceWatcherSession : public std::enable_shared_from_this<DeviceWatcherSession> {
 public:
  DeviceWatcherSession(std::string project_id, std::filesystem::path project_path, DeviceWatcherOptions options);

  const std::string& project_id() const { return project_id_; }
  const std::filesystem::path& project_path() const { return project_path_; }

  // The id to remove it by.
  uint64_t add_callback(DeviceChangeCallback callback);
  // Removing an absent id is harmless.
  void remove_callback(uint64_t id);
  bool has_callbacks() const { return !callbacks_.empty(); }

  // Starts the poll loop; nothing when it runs already.
  void start();
  // Ends the poll loop: it runs no further cycle, a sleeping loop wakes at once, and a cycle
  // in flight sends nothing. The session may be started again.
  void stop();
  // Waits until the loop started last has ended (at once when none runs).
  http::Task<void> wait_stopped();
  bool running() const;

  // One poll cycle. Throws when the run plan cannot be read (a damaged plan).
  http::Task<void> poll_cycle();
  const DeviceSnapshot& last_snapshot() const { return last_; }

 private:
  struct LoopRun;
  static http::Task<void> poll_loop(std::shared_ptr<DeviceWatcherSession> self, std::shared_ptr<LoopRun> run);
  static http::Task<void> wake_after(std::weak_ptr<LoopRun> run, std::chrono::milliseconds delay);

  std::string project_id_;
  std::filesystem::path project_path_;
  DeviceWatcherOptions options_;
  std::map<uint64_t, DeviceChangeCallback> callbacks_;
  uint64_t next_callback_id_ = 1;
  DeviceSnapshot last_;
  std::shared_ptr<LoopRun> run_;
  bool stopped_ = true;
};

struct DeviceWatch {
  std::shared_ptr<DeviceWatcherSession> session;
  uint64_t callback_id = 0;
};

class DeviceWatcherService {
 public:
  DeviceWatcherService() = default;
  explicit DeviceWatcherService(DeviceWatcherOptions options) : options_(options) {}

  // Adds the callback to the project's session (which keeps the folder it was made with), or
  // makes the session with it; either way the session is started.
  DeviceWatch start_watching(const std::string& project_id, const std::filesystem::path& project_path,
                             DeviceChangeCallback callback);
  // Removes the callback; the session is removed and stopped when none is left, or at once
  // when no callback id is given. Nothing for a project without a session.
  void stop_watching(const std::string& project_id, std::optional<uint64_t> callback_id = std::nullopt);
  std::shared_ptr<DeviceWatcherSession> session(const std::string& project_id) const;
  // Stops and removes every session and waits for their loops to end (shutdown).
  http::Task<void> stop_all();

 private:
  DeviceWatcherOptions options_;
  std::map<std::string, std::shared_ptr<DeviceWatcherSession>> sessions_;
};

// The process-wide instance.
DeviceWatcherService& device_watcher();

}  // namespace quorvanel
