/*
 * Keeps one JSON lock file per task so that a single agent works on it at a time. Taking a lock
 * runs under the folder's own lock: read the old record, drop it if it is damaged, expired or of a
 * dead process, then link a complete new file into place. The result is a Held that gives the lock
 * back through the private release, which checks the agent first. The queries and cleanups take no
 * folder lock; apart from cleanup_all_locks, they judge each file by the same record helpers and
 * may delete stale ones as they go.
 */
#include "backend/orchestration/feature_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Upper bound on waiting for the folder's lock. In acquire a wait that fails is logged and counts
// as not taken; check_usable lets the error through to its caller.
constexpr std::chrono::seconds kFeatureLockFolderWait{30};

const NamedLogger feature_lock_log{"feature_lock"};

// The record of a lock file; nullopt when it is missing; throws when it does not read (a link
// out of the project: ProjectFolderOutsideError).
std::optional<ordered_json> read_lock_record(const SystemPath& file) {
  // Absence is an answer, not an error: callers treat nullopt as unlocked, while an exception
  // means a file that is there but damaged, which most of them delete.
  if (!system_files::exists(file)) return std::nullopt;
  std::optional<std::string> text = system_files::read(file);
  if (!text) {
    // Another agent may have released the lock between the first check and the read, so a failed
    // read counts as damage only if the file is still there.
    if (!system_files::exists(file)) return std::nullopt;
    throw std::runtime_error("cannot read " + file.display());
  }
  ordered_json record = parse_ordered_json_or_throw(*text);
  if (!record.is_object()) throw std::runtime_error("not a JSON object");
  return record;
}

// A record without a numeric timestamp answers 0.0, the epoch, so lock_expired treats it as long
// expired and it cannot block a task for good.
double lock_timestamp(const ordered_json& record) {
  auto it = record.find("timestamp");
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Without an integer pid there is nothing to probe, and the callers then let the lock live until
// its timestamp expires.
std::optional<int> lock_pid(const ordered_json& record) {
  auto it = record.find("pid");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

bool lock_expired(const ordered_json& record) {
  // The limit itself counts as expired: with a timestamp of 1000.0 the lock is live at 1119.9 and
  // expired at 1120.0.
  return epoch_seconds() - lock_timestamp(record) >= FEATURE_LOCK_TIMEOUT_SECONDS;
}

// Gives text for log lines and for the owner check in release. A missing key becomes "None" and a
// non-string value its JSON form, so a number 5 compares as "5".
std::string lock_label(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The entry removed (a link itself, never what it points at).
void remove_lock_file(const SystemPath& file) {
  // A failed removal is logged and swallowed, so callers go on. In try_take the leftover file then
  // makes create_exclusive answer false, so the task is not taken twice.
  try {
    system_files::remove(file);
  } catch (const std::exception& e) {
    feature_lock_log()->error("删除锁文件失败: {}: {}", file.display(), e.what());
  }
}

bool is_feature_lock_name(const std::string& name) {
  // The prefix has 8 characters and the suffix 5, so the size test of 13 keeps them from
  // overlapping and `size() - 5` from wrapping. The folder's own `.feature_locks` and the
  // temporary files start with a dot, so listings and cleanups pass over them.
  return name.size() >= 13 && name.rfind("feature_", 0) == 0 && name.compare(name.size() - 5, 5, ".lock") == 0;
}

// Creates `place` with `text` only when it does not exist: a complete temporary file linked
// into place (link fails on an existing name, also for another process). Both names are
// checked as they are used; neither is ever opened through a link.
bool create_exclusive(const SystemPath& place, const std::string& text) {
  // The pid separates processes and the counter separates threads and calls within one, so two
  // writers do not share a temporary name.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = place
                            .sibling("." + place.name() + "." + std::to_string(::getpid()) + "." +
                                     std::to_string(counter.fetch_add(1)) + ".tmp")
                            .resolved();
  const fs::path file = place.resolved();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temp.string());
  bool written = write_all(fd, text);
  // Saved before close and unlink, which may overwrite errno; the same is done for link below.
  int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    throw std::system_error(write_error, std::generic_category(), "write " + temp.string());
  }
  // The lock appears under its final name only with its full content, so a reader never meets a
  // half-written record. Removing the temporary name afterwards leaves the linked file intact.
  int rc = ::link(temp.c_str(), file.c_str());
  int link_error = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return true;
  // Someone else holds the name: an ordinary "not taken", unlike the other errors, which throw.
  if (link_error == EEXIST) return false;
  throw std::system_error(link_error, std::generic_category(), "link " + file.string());
}

}  // namespace

// ---- Held ----

FeatureLock::Held::Held(const FeatureLock* owner, ordered_json task_id, std::string agent_id)
    : owner_(owner), task_id_(std::move(task_id)), agent_id_(std::move(agent_id)) {}

// The source's owner is cleared, so only the new object releases. A plain pointer copy would leave
// two holders releasing the same lock.
FeatureLock::Held::Held(Held&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      task_id_(std::move(other.task_id_)),
      agent_id_(std::move(other.agent_id_)) {}

FeatureLock::Held& FeatureLock::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given back before the other one is taken over; the self-assignment
    // test keeps an object from releasing its own lock here.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    task_id_ = std::move(other.task_id_);
    agent_id_ = std::move(other.agent_id_);
  }
  return *this;
}

FeatureLock::Held::~Held() { release(); }

void FeatureLock::Held::release() {
  if (!owner_) return;
  // The owner is cleared first, so a second call, or the destructor after an explicit release,
  // does nothing. The pointer is not owning: the FeatureLock must outlive its Held objects.
  const FeatureLock* owner = std::exchange(owner_, nullptr);
  try {
    owner->release(task_id_, agent_id_);
  } catch (const std::exception& e) {
    feature_lock_log()->error("释放锁失败: {}", e.what());
  }
}

// ---- FeatureLock ----

FeatureLock::FeatureLock(fs::path project_dir)
    : project_dir_(std::move(project_dir)), locks_dir_(SystemPath::data(project_dir_, "locks")) {
  system_files::create_directories(locks_dir_);
}

// Pids of zero or below are refused because kill gives them another meaning: 0 addresses the
// caller's own process group and would look like a running process.
bool FeatureLock::process_running(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

std::optional<SystemPath> FeatureLock::lock_file(const ordered_json& task_id) const {
  std::string text = task_lists::task_id_text(task_id);
  // The id becomes part of a file name: a slash would lead into another folder and a NUL would cut
  // the path short. An id text of "7" gives `feature_7.lock`.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos)
    return std::nullopt;
  return locks_dir_.child("feature_" + text + ".lock");
}

FeatureLock::Held FeatureLock::acquire(const ordered_json& task_id, const std::string& agent_id) const {
  if (!try_take(task_id, agent_id)) return Held();
  return Held(this, task_id, agent_id);
}

// Answers true only when this call created the file. A live lock refuses everyone, also the agent
// already named in it, as the record's agent is not compared. Errors are logged and answered with
// false.
bool FeatureLock::try_take(const ordered_json& task_id, const std::string& agent_id) const {
  std::optional<SystemPath> file = lock_file(task_id);
  if (!file) {
    feature_lock_log()->error("创建锁失败: the task id {} names no lock file", task_id.dump());
    return false;
  }
  const std::string id_text = task_lists::task_id_text(task_id);
  try {
    // Held until the function returns, so no other acquire can come between the check, the removal
    // and the creation. Released earlier, one agent could delete the fresh lock another had just
    // put in place of a stale one.
    std::unique_ptr<ScopedFileLock> folder = system_files::lock(locks_dir_.child(".feature_locks"), kFeatureLockFolderWait);
    std::optional<ordered_json> record;
    try {
      record = read_lock_record(*file);
    } catch (const std::exception&) {
      feature_lock_log()->warn("删除损坏的锁文件: {}", file->display());
      // `record` stays empty after a damaged file, so the code skips the liveness checks and goes
      // straight to creating a new lock.
      remove_lock_file(*file);
    }
    if (record) {
      if (lock_expired(*record)) {
        feature_lock_log()->info("清理过期锁: feature #{} (agent: {})", id_text, lock_label(*record, "agent_id"));
        remove_lock_file(*file);
      } else if (std::optional<int> pid = lock_pid(*record); pid && !process_running(*pid)) {
        feature_lock_log()->info("清理无效锁（进程 {} 已不存在）: feature #{}", *pid, id_text);
        remove_lock_file(*file);
      } else {
        return false;
      }
    }
    ordered_json lock;
    lock["feature_id"] = task_id;
    lock["agent_id"] = agent_id;
    lock["timestamp"] = epoch_seconds();
    lock["pid"] = static_cast<int>(::getpid());
    return create_exclusive(*file, dump_pretty(lock));
  } catch (const std::exception& e) {
    feature_lock_log()->error("创建锁失败: {}", e.what());
    return false;
  }
}

void FeatureLock::release(const ordered_json& task_id, const std::string& agent_id) const {
  std::optional<SystemPath> file = lock_file(task_id);
  if (!file) return;
  try {
    std::unique_ptr<ScopedFileLock> folder = system_files::lock(locks_dir_.child(".feature_locks"), kFeatureLockFolderWait);
    // Expiry is not looked at here: a holder that outlived its lock may find another agent's
    // record, and the comparison below then leaves that file alone. A damaged file throws and is
    // only logged.
    std::optional<ordered_json> record = read_lock_record(*file);
    if (!record) return;
    if (lock_label(*record, "agent_id") != agent_id) {
      feature_lock_log()->warn("Agent {} 尝试释放不属于自己的锁", agent_id);
      return;
    }
    remove_lock_file(*file);
  } catch (const std::exception& e) {
    feature_lock_log()->error("释放锁失败: {}", e.what());
  }
}

// Judges by timestamp alone, without probing the pid, so a dead process's lock still counts until
// it expires. A damaged file is deleted and counts as unlocked.
bool FeatureLock::is_locked(const ordered_json& task_id) const {
  std::optional<SystemPath> file = lock_file(task_id);
  if (!file) return false;
  try {
    std::optional<ordered_json> record = read_lock_record(*file);
    if (!record) return false;
    if (lock_expired(*record)) {
      remove_lock_file(*file);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    remove_lock_file(*file);
    return false;
  }
}

std::optional<ordered_json> FeatureLock::get_lock_info(const ordered_json& task_id) const {
  std::optional<SystemPath> file = lock_file(task_id);
  if (!file) return std::nullopt;
  try {
    std::optional<ordered_json> record = read_lock_record(*file);
    if (!record) return std::nullopt;
    if (lock_expired(*record)) {
      remove_lock_file(*file);
      return std::nullopt;
    }
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ordered_json> FeatureLock::get_all_locks() const {
  std::vector<ordered_json> out;
  for (const system_files::DirEntry& entry : system_files::list(locks_dir_)) {
    if (!is_feature_lock_name(entry.name)) continue;
    try {
      std::optional<ordered_json> record = read_lock_record(entry.path);
      if (!record) continue;
      if (lock_expired(*record)) {
        feature_lock_log()->info("清理过期锁: {}", entry.name);
        remove_lock_file(entry.path);
        continue;
      }
      // Unlike is_locked and get_lock_info, this listing also probes the pid, so it can drop a
      // lock that those two still report.
      if (std::optional<int> pid = lock_pid(*record); pid && !process_running(*pid)) {
        feature_lock_log()->info("清理无效锁（进程 {} 已不存在）: {}", *pid, entry.name);
        remove_lock_file(entry.path);
        continue;
      }
      out.push_back(std::move(*record));
    } catch (const std::exception&) {
      feature_lock_log()->warn("删除损坏的锁文件: {}", entry.path.display());
      remove_lock_file(entry.path);
    }
  }
  return out;
}

void FeatureLock::cleanup_expired_locks() const {
  int removed = 0;
  for (const system_files::DirEntry& entry : system_files::list(locks_dir_)) {
    if (!is_feature_lock_name(entry.name)) continue;
    bool remove = false;
    try {
      std::optional<ordered_json> record = read_lock_record(entry.path);
      // A file that vanished since the listing gives no record and is not counted. Locks of dead
      // processes stay until their time is up.
      remove = record && lock_expired(*record);
    } catch (const std::exception&) {
      remove = true;
    }
    if (remove) {
      remove_lock_file(entry.path);
      ++removed;
    }
  }
  if (removed > 0) feature_lock_log()->info("清理了 {} 个过期锁", removed);
}

// Removes locks by name without reading them, live ones included, so agents still running lose
// their claim.
void FeatureLock::cleanup_all_locks() const {
  for (const system_files::DirEntry& entry : system_files::list(locks_dir_))
    if (is_feature_lock_name(entry.name)) remove_lock_file(entry.path);
  feature_lock_log()->info("已清理所有锁");
}

void FeatureLock::check_usable() const {
  std::unique_ptr<ScopedFileLock> folder = system_files::lock(locks_dir_.child(".feature_locks"), kFeatureLockFolderWait);
}

}  // namespace quorvanel
