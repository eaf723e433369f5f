// backend/utils/file_lock.h: advisory whole-file locks (flock) between processes.
//
// Threads: one thread at a time per FileLock; acquire() sleeps between its tries, so not on the
// event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace quorvanel {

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

  // Non-blocking attempt; nullopt when another holder has it (or the file can't be opened).
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  // Retries until `timeout` has passed; nullopt on time-out.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout);

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvanel
