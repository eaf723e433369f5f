/*
 * Keeps leases in memory under one mutex and, when a store is configured, mirrors each change to
 * SQLite. leases_ holds the records by id, order_ their sequence, and active_by_device_ points
 * from a device key to the lease holding it. Lapsed leases are not timed out in the background:
 * acquire, is_available and list_active_leases sweep them first, while the other calls work with
 * the statuses as they stand. Methods ending in _locked expect the caller to hold the mutex, which
 * is not recursive, so they must not call the public methods.
 */
#include "backend/runtime/device_pool.h"

#include <spdlog/spdlog.h>

#include "backend/foundation/stores/sqlite.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

namespace {

const NamedLogger device_pool_log{"device_pool"};

// Run at each load, so both statements have to tolerate a table and index that already exist.
constexpr const char* kDeviceLeaseSchema =
    "CREATE TABLE IF NOT EXISTS device_leases ("
    " id TEXT PRIMARY KEY, target_id TEXT NOT NULL, provider TEXT NOT NULL, project_id TEXT NOT NULL,"
    " session_id TEXT NOT NULL, status TEXT NOT NULL, acquired_at REAL NOT NULL, expires_at REAL NOT NULL,"
    " metadata TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_device_leases_target ON device_leases (provider, target_id, status);";

// One statement serves new leases, renewals, releases and expiries: a known id overwrites its row,
// so a lease keeps a single row through its life.
constexpr const char* kDeviceLeaseUpsert =
    "INSERT INTO device_leases (id, target_id, provider, project_id, session_id, status, acquired_at, expires_at,"
    " metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET target_id = excluded.target_id,"
    " provider = excluded.provider, project_id = excluded.project_id, session_id = excluded.session_id,"
    " status = excluded.status, acquired_at = excluded.acquired_at, expires_at = excluded.expires_at,"
    " metadata = excluded.metadata";

// The comparison is strict: a lease with expires_at 1000 still holds at 1000 and has lapsed at
// 1000.5. The value 0 means no expiry and must be tested first, or such leases would lapse at
// once.
bool device_lease_lapsed(const DeviceLease& lease, double now) { return lease.expires_at > 0 && lease.expires_at < now; }

}  // namespace

// The lease store: each write opens the file, runs, commits and closes.
struct DevicePool::Store {
  std::filesystem::path path;

  sqlite::Connection open() const { return sqlite::Connection::open(path, {.wal = false}); }

  void write(const DeviceLease& lease) const {
    auto db = open();
    sqlite::Transaction tx(db);
    // The bound values must stay in the column order of kDeviceLeaseUpsert. Metadata is stored as
    // compact JSON text with non-ASCII characters left unescaped.
    db.prepare(kDeviceLeaseUpsert)
        .bind_all(lease.id, lease.target_id, lease.provider, lease.project_id, lease.session_id, lease.status,
                  lease.acquired_at, lease.expires_at, lease.metadata.dump(-1, ' ', false))
        .run();
    tx.commit();
  }
};

nlohmann::ordered_json DeviceLease::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["target_id"] = target_id;
  out["provider"] = provider;
  out["project_id"] = project_id;
  out["session_id"] = session_id;
  out["status"] = status;
  out["acquired_at"] = acquired_at;
  out["expires_at"] = expires_at;
  out["metadata"] = nlohmann::ordered_json(metadata);
  return out;
}

// Without a store path the pool starts empty and store_ stays null, which persist_locked takes as
// nothing to write. With one, the sweep after loading catches a lease that ran out since the load
// read the clock.
DevicePool::DevicePool(DevicePoolOptions options) : options_(std::move(options)) {
  if (!options_.store_path) return;
  store_ = std::make_unique<Store>(Store{*options_.store_path});
  std::lock_guard lock(mutex_);
  load_store_locked();
  expire_stale_locked();
}

DevicePool::~DevicePool() = default;

double DevicePool::now() const { return options_.now ? options_.now() : epoch_seconds(); }

void DevicePool::load_store_locked() {
  // Lapsed rows are collected and written back only after the block has closed the reading
  // statement and its connection, because Store::write opens a connection of its own and could
  // meet a lock held by the open read.
  std::vector<DeviceLease> lapsed;
  {
    auto db = store_->open();
    db.exec(kDeviceLeaseSchema);
    // Sorting by acquired_at rebuilds the sequence order_ had before; rowid settles equal times by
    // insertion.
    auto st = db.prepare(
        "SELECT id, target_id, provider, project_id, session_id, status, acquired_at, expires_at, metadata"
        " FROM device_leases WHERE status = 'active' ORDER BY acquired_at, rowid");
    const double t = now();
    while (st.step()) {
      DeviceLease lease{.id = st.get_text(0),
                        .target_id = st.get_text(1),
                        .provider = st.get_text(2),
                        .project_id = st.get_text(3),
                        .session_id = st.get_text(4),
                        .status = st.get_text(5),
                        .acquired_at = st.get_double(6),
                        .expires_at = st.get_double(7)};
      // With exceptions turned off, unreadable text gives a discarded value, which is not an
      // object, so the lease loads with empty metadata instead of failing the whole load.
      auto metadata = nlohmann::json::parse(st.get_text(8), nullptr, false);
      lease.metadata = metadata.is_object() ? metadata : nlohmann::json::object();
      if (device_lease_lapsed(lease, t)) {
        lease.status = "expired";
        lapsed.push_back(std::move(lease));
        continue;
      }
      // The key and id are read here, before the lease is moved into the map.
      active_by_device_[lease.device_key()] = lease.id;
      order_.push_back(lease.id);
      leases_.emplace(lease.id, std::move(lease));
    }
  }
  for (const auto& lease : lapsed) store_->write(lease);
}

void DevicePool::persist_locked(const DeviceLease& lease) {
  if (store_) store_->write(lease);
}

// Marks lapsed leases "expired" and frees their devices. The records stay in leases_ and order_,
// which hold the same ids and are not trimmed, so the at() lookups here and below find their
// entry.
void DevicePool::expire_stale_locked() {
  const double t = now();
  for (const auto& id : order_) {
    auto& lease = leases_.at(id);
    if (lease.status != "active" || !device_lease_lapsed(lease, t)) continue;
    lease.status = "expired";
    const std::string key = lease.device_key();
    // The index entry goes only if it still names this lease; otherwise another lease's hold on
    // the device would be dropped.
    if (auto it = active_by_device_.find(key); it != active_by_device_.end() && it->second == id)
      active_by_device_.erase(it);
    persist_locked(lease);
    device_pool_log()->info("设备 {} lease 已过期: {}", key, lease.id);
  }
}

std::optional<DeviceLease> DevicePool::acquire(const std::string& target_id, const std::string& provider,
                                               const std::string& project_id, const std::string& session_id,
                                               std::optional<double> ttl) {
  std::lock_guard lock(mutex_);
  // Sweeping first lets a device whose holder has run out be leased again in this same call.
  expire_stale_locked();
  // Must be built the same way as DeviceLease::device_key(), since release and expiry look the
  // entry up by that.
  const std::string key = provider + ":" + target_id;
  if (auto it = active_by_device_.find(key); it != active_by_device_.end()) {
    auto held = leases_.find(it->second);
    if (held != leases_.end() && held->second.status == "active") {
      device_pool_log()->warn("设备 {} 已被 project={} 占用 (lease={})", target_id, held->second.project_id, it->second);
      return std::nullopt;
    }
  }
  // Only an absent ttl takes the default; an explicit 0 is kept. At time 1000 a ttl of 60 gives
  // expires_at 1060, and a ttl of 0 gives 0.0, no expiry.
  const double lease_ttl = ttl.value_or(options_.default_ttl);
  const double t = now();
  DeviceLease lease{.id = uuid4(),
                    .target_id = target_id,
                    .provider = provider,
                    .project_id = project_id,
                    .session_id = session_id,
                    .status = "active",
                    .acquired_at = t,
                    .expires_at = lease_ttl > 0 ? t + lease_ttl : 0.0};
  // The file is written before memory changes, so if the write throws, the device is not left held
  // by a lease the caller never received.
  persist_locked(lease);
  active_by_device_[key] = lease.id;
  order_.push_back(lease.id);
  leases_.emplace(lease.id, lease);
  device_pool_log()->info("设备 {} lease 已分配: {}", key, lease.id);
  return lease;
}

bool DevicePool::release_locked(const std::string& lease_id) {
  auto it = leases_.find(lease_id);
  if (it == leases_.end() || it->second.status != "active") return false;
  // Works on a copy, so a failed write leaves the lease active in memory and the release can be
  // tried again. A second release of the same id returns false at the status check above.
  DeviceLease released = it->second;
  released.status = "released";
  persist_locked(released);
  it->second = released;
  const std::string key = released.device_key();
  if (auto held = active_by_device_.find(key); held != active_by_device_.end() && held->second == lease_id)
    active_by_device_.erase(held);
  device_pool_log()->info("设备 {} lease 已释放: {}", key, lease_id);
  return true;
}

bool DevicePool::release(const std::string& lease_id) {
  std::lock_guard lock(mutex_);
  return release_locked(lease_id);
}

bool DevicePool::renew(const std::string& lease_id, std::optional<double> ttl) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end() || it->second.status != "active") return false;
  const double lease_ttl = ttl.value_or(options_.default_ttl);
  if (lease_ttl > 0) {
    DeviceLease renewed = it->second;
    // The new time counts from now, not from the old expiry: a lease ending at 1060 and renewed
    // for 60 at 1030 ends at 1090. As no sweep runs first, a lapsed lease still marked active can
    // be revived here.
    renewed.expires_at = now() + lease_ttl;
    persist_locked(renewed);
    it->second = renewed;
  }
  return true;
}

std::optional<DeviceLease> DevicePool::get_lease(const std::string& lease_id) const {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end()) return std::nullopt;
  // Returns a copy, so the caller's lease does not follow later renewals or releases.
  return it->second;
}

std::optional<DeviceLease> DevicePool::get_device_lease(const std::string& target_id,
                                                        const std::string& provider) const {
  std::lock_guard lock(mutex_);
  // With a provider the index answers directly; without one there is no full key, so the leases
  // are scanned in order.
  if (!provider.empty()) {
    auto it = active_by_device_.find(provider + ":" + target_id);
    if (it == active_by_device_.end()) return std::nullopt;
    const auto& lease = leases_.at(it->second);
    if (lease.status != "active") return std::nullopt;
    return lease;
  }
  for (const auto& id : order_) {
    const auto& lease = leases_.at(id);
    if (lease.status == "active" && lease.target_id == target_id) return lease;
  }
  return std::nullopt;
}

bool DevicePool::is_available(const std::string& target_id, const std::string& provider) {
  std::lock_guard lock(mutex_);
  expire_stale_locked();
  // After the sweep an index entry means an active lease, because release and expiry both remove
  // theirs. Without a provider, a lease on this target id under any provider makes it unavailable.
  if (!provider.empty()) return !active_by_device_.contains(provider + ":" + target_id);
  for (const auto& id : order_) {
    const auto& lease = leases_.at(id);
    if (lease.status == "active" && lease.target_id == target_id) return false;
  }
  return true;
}

std::vector<DeviceLease> DevicePool::list_active_leases(const std::optional<std::string>& provider) {
  std::lock_guard lock(mutex_);
  expire_stale_locked();
  std::vector<DeviceLease> out;
  for (const auto& id : order_) {
    const auto& lease = leases_.at(id);
    // An absent provider lists all; an empty string is a real filter here, unlike in is_available,
    // and matches only leases whose provider is empty.
    if (lease.status == "active" && (!provider || lease.provider == *provider)) out.push_back(lease);
  }
  return out;
}

int DevicePool::release_all(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> held;
  for (const auto& id : order_) {
    const auto& lease = leases_.at(id);
    if (lease.status == "active" && lease.project_id == project_id) held.push_back(id);
  }
  int released = 0;
  // Goes through release_locked because release() would lock the mutex already held here. No sweep
  // comes first, so a lapsed lease still marked active is released and counted. If a write throws,
  // the leases released before it stay released.
  for (const auto& id : held) released += release_locked(id) ? 1 : 0;
  return released;
}

DevicePool& get_device_pool() { return process_object<DevicePool>(); }

void reset_device_pool() { reset_process_object<DevicePool>(); }

}  // namespace quorvanel
