// backend/utils/file_lock.h: advisory whole-file locks (flock) between processes, and the
// shared lock of a record file (ScopedFileLock) that threads and processes take alike.
//
// Read-modify-write of a shared record file holds its ScopedFileLock. That lock is re-entrant
// for the thread that holds it (a locked operation may call another one that locks again),
// excludes other threads of this process through a per-path mutex, and other processes through
// an flock on the lock file (a FileLock), held while the outermost holder keeps it. A lock file
// that is a symbolic link (a dangling one too) is never opened: whatever it points at is neither
// made nor locked, and ScopedFileLock refuses it as ProjectFolderOutsideError (a ConflictError,
// 409 with its message), wherever the lock is taken.
//
// Threads: any thread but the event loop (acquiring sleeps between tries); one thread at a
// time per FileLock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvanel {

// Opens the lock file (making it when missing, never through a link, close-on-exec): its
// descriptor, or -1 with errno set. For a lock file reached through a held folder.
using LockFileOpener = std::function<int()>;

// An exclusive flock on a lock file, released when the object is destroyed.
// The descriptor is close-on-exec, so child processes never hold it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Non-blocking attempt; nullopt when another holder has it (or the file can't be opened,
  // `open_error` then the errno of the open, else 0).
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path, int& open_error);
  // Retries until `timeout` has passed; nullopt on time-out, and at once when the lock file can
  // never be made (a name too long, a missing or refused folder: ENAMETOOLONG, ENOENT, EACCES,
  // ...), with that errno in *open_error.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout, int* open_error = nullptr);
  // The same with the lock file opened by `open` (each try opens it again).
  static std::optional<FileLock> try_acquire(const LockFileOpener& open, int& open_error);
  static std::optional<FileLock> acquire(const LockFileOpener& open, std::chrono::milliseconds timeout,
                                         int* open_error = nullptr);

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock was not obtained in time; nothing was changed.
class LockTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock file cannot be made at all (its name too long, its folder missing or refused):
// thrown at once, without waiting out the time-out. A LockTimeoutError, so that callers that
// answer a lock they did not get answer this one the same way.
class LockUnavailableError : public LockTimeoutError {
 public:
  using LockTimeoutError::LockTimeoutError;
};

class ScopedFileLock {
 public:
  // Blocks up to `timeout`; throws LockTimeoutError when the lock stays taken,
  // LockUnavailableError at once when the lock file cannot be made, ProjectFolderOutsideError
  // at once when it is a link.
  ScopedFileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout);
  // The same with the lock file opened by `open` (`lock_path` names it: the lock of this
  // process's threads and the messages); what `open` throws is thrown, the lock left free.
  ScopedFileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout, LockFileOpener open);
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
