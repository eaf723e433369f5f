// backend/orchestration/feature_lock.h: the feature locks of a project, so that no two agents
// work on one task.
//
// A lock is a small JSON file `feature_<task id>.lock` in `.kelvory/locks` ({feature_id,
// agent_id, timestamp (epoch seconds), pid}, 2-space indentation). It is live while its file
// exists and its timestamp lies less than 120 s back (and, where an operation probes it, its
// pid names a running process); it is never renewed.
//
//   FeatureLock locks(project_dir);
//   if (auto held = locks.acquire(task["id"], "agent_0"); held) {
//     run_the_session();                 // released when `held` goes, also by an exception
//   }
//
// Taking a lock is one step for every agent: the check, the removal of an expired, dead or
// damaged file and the creation of the new one run under the folder's lock (one mutex per
// folder in this process and an flock between processes), and the file itself is created
// exclusively (linked into place from a complete temporary file), so two agents never both
// hold one task. A release by an agent that does not hold the lock leaves the file.
//
// Threads: any thread but the event loop (files); one FeatureLock may be shared by threads.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

inline constexpr double FEATURE_LOCK_TIMEOUT_SECONDS = 120.0;

class FeatureLock {
 public:
  // Holds a lock taken by acquire(); true when it was taken. Releases it when it goes.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class FeatureLock;
    Held(const FeatureLock* owner, nlohmann::ordered_json task_id, std::string agent_id);
    const FeatureLock* owner_ = nullptr;
    nlohmann::ordered_json task_id_;
    std::string agent_id_;
  };

  // Creates `.kelvory/locks` (with its parents); a link out of the project on the way is
  // ProjectFolderOutsideError.
  explicit FeatureLock(std::filesystem::path project_dir);

  const std::filesystem::path& project_dir() const { return project_dir_; }
  const SystemPath& locks_dir() const { return locks_dir_; }
  double lock_timeout() const { return FEATURE_LOCK_TIMEOUT_SECONDS; }

  Held acquire(const nlohmann::ordered_json& task_id, const std::string& agent_id) const;
  bool is_locked(const nlohmann::ordered_json& task_id) const;
  // The record, or nullopt (no file, expired (deleted), or unreadable (left)).
  std::optional<nlohmann::ordered_json> get_lock_info(const nlohmann::ordered_json& task_id) const;
  // The live records (expired, dead and damaged files deleted on the way).
  std::vector<nlohmann::ordered_json> get_all_locks() const;
  void cleanup_expired_locks() const;
  void cleanup_all_locks() const;
  // Takes the folder's own lock once and gives it back: throws its refusal (LockTimeoutError;
  // a lock file that is a link, dangling too: ProjectFolderOutsideError at once), as every
  // acquire would meet it.
  void check_usable() const;

  // Whether the process runs (the null signal; any failure counts as not running).
  static bool process_running(int pid);
  // The lock file of a task; nullopt for an id that cannot name a file of the folder.
  std::optional<SystemPath> lock_file(const nlohmann::ordered_json& task_id) const;

 private:
  bool try_take(const nlohmann::ordered_json& task_id, const std::string& agent_id) const;
  void release(const nlohmann::ordered_json& task_id, const std::string& agent_id) const;

  std::filesystem::path project_dir_;
  SystemPath locks_dir_;
};

}  // namespace quorvanel
