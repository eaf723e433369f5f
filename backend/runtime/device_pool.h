// backend/runtime/device_pool.h: exclusive, time-limited leases on physical targets (phones,
// boards, FPGA boards, serial devices), so that two sessions of any projects never drive the
// same device.
//
// A device is named by its key "{provider}:{target_id}", so equal target ids of two kinds
// never collide. Leases stay readable by id after release or expiry. A pool built with a store
// path keeps its leases in a SQLite file (table `device_leases`) and gets its active leases
// back when built again over the same file; the process-wide pool has no store.
//
// Threads: any thread (one lock). A pool with a store writes the file inside its operations,
// so such a pool is used off the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel {

inline constexpr double kDefaultDeviceLeaseTtl = 3600.0;

struct DeviceLease {
  std::string id;
  std::string target_id;
  std::string provider;
  std::string project_id;
  std::string session_id;
  std::string status = "active";  // "active", "released", "expired"
  double acquired_at = 0.0;       // epoch seconds
  double expires_at = 0.0;        // 0.0: never
  nlohmann::json metadata = nlohmann::json::object();

  std::string device_key() const { return provider + ":" + target_id; }
  nlohmann::ordered_json to_json() const;
};

struct DevicePoolOptions {
  // 0 or less: leases never expire.
  double default_ttl = kDefaultDeviceLeaseTtl;
  std::optional<std::filesystem::path> store_path;
  // Epoch seconds now (tests move time); empty: the system clock.
  std::function<double()> now;
};

class DevicePool {
 public:
  // With a store: creates the table and index when missing and loads the active rows (rows
  // that lapsed meanwhile are written back "expired"). Store errors propagate.
  explicit DevicePool(DevicePoolOptions options = {});
  ~DevicePool();
  DevicePool(const DevicePool&) = delete;
  DevicePool& operator=(const DevicePool&) = delete;

  // A new active lease, or nullopt when an active lease holds the device. `ttl` nullopt: the
  // pool's default; 0 or less: never expires.
  std::optional<DeviceLease> acquire(const std::string& target_id, const std::string& provider,
                                     const std::string& project_id, const std::string& session_id = "",
                                     std::optional<double> ttl = std::nullopt);
  // True when an active lease was released.
  bool release(const std::string& lease_id);
  // True when an active lease was renewed (a ttl of 0 or less keeps its expiry). Does not
  // expire stale leases first.
  bool renew(const std::string& lease_id, std::optional<double> ttl = std::nullopt);
  // The lease in any status.
  std::optional<DeviceLease> get_lease(const std::string& lease_id) const;
  // The device's active lease; without a provider the first of any provider, in the order
  // leases were made. Does not expire stale leases first.
  std::optional<DeviceLease> get_device_lease(const std::string& target_id, const std::string& provider = "") const;
  bool is_available(const std::string& target_id, const std::string& provider = "");
  // The active leases (of one provider when given), in the order they were made.
  std::vector<DeviceLease> list_active_leases(const std::optional<std::string>& provider = std::nullopt);
  // Releases every active lease of the project; how many it released.
  int release_all(const std::string& project_id);

 private:
  struct Store;
  double now() const;
  void expire_stale_locked();
  bool release_locked(const std::string& lease_id);
  void persist_locked(const DeviceLease& lease);
  void load_store_locked();

  DevicePoolOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;  // lease ids in the order they were made (or loaded)
  std::map<std::string, DeviceLease> leases_;
  std::map<std::string, std::string> active_by_device_;  // device key -> lease id
  std::unique_ptr<Store> store_;
};

// The process-wide pool: default time to live, no store; reset_device_pool() discards it.
DevicePool& get_device_pool();
void reset_device_pool();

}  // namespace quorvanel
