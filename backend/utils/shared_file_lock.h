// backend/utils/shared_file_lock.h: one lock per lock file, shared by threads and processes.
//
// Read-modify-write of a shared record file holds its lock. The lock is re-entrant for the
// thread that holds it (a locked operation may call another one that locks again), excludes
// other threads of this process through a per-path mutex, and other processes through an
// flock on the lock file, held while the outermost holder keeps it.
//
// Threads: any thread; a ScopedFileLock is released on the thread that took it. Taking one blocks
// up to its time-out, so not on the event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvanel {

// The lock was not obtained in time; nothing was changed.
class LockTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScopedFileLock {
 public:
  // Blocks up to `timeout`; throws LockTimeoutError when the lock stays taken.
  ScopedFileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// The lock file that guards `file`: the same path with ".lock" appended.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

}  // namespace quorvanel
