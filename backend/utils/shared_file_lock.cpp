/*
 * Takes two locks in a fixed order: a recursive mutex shared by the threads that use one path,
 * then a FileLock against other processes. The registry maps each path to one Entry, and `depth`
 * counts the nested holds on it. The hold that finds depth 0 acquires the file lock, and the
 * destructor that brings depth back to 0 drops it.
 */
#include "backend/utils/shared_file_lock.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "backend/utils/file_lock.h"

namespace quorvanel {

struct ScopedFileLock::Entry {
  std::filesystem::path path;
  std::recursive_timed_mutex mutex;
  int depth = 0;  // guarded by `mutex`
  std::optional<FileLock> file_lock;
};

namespace {

std::shared_ptr<ScopedFileLock::Entry> entry_for(const std::filesystem::path& lock_path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<ScopedFileLock::Entry>> registry;
  std::error_code ec;
  auto abs = std::filesystem::absolute(lock_path, ec);
  // Lexical only: "a/../b.lock" and "b.lock" share an entry, but symbolic links are not resolved.
  auto key = (ec ? lock_path : abs).lexically_normal().string();
  std::lock_guard lk(registry_mutex);
  auto& slot = registry[key];
  if (!slot) {
    slot = std::make_shared<ScopedFileLock::Entry>();
    slot->path = lock_path;
  }
  return slot;
}

}  // namespace

ScopedFileLock::ScopedFileLock(const std::filesystem::path& lock_path,
                               std::chrono::milliseconds timeout)
    : entry_(entry_for(lock_path)) {
  // One deadline covers both waits: of 500 ms, 200 spent on the mutex leave 300 for the file lock.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!entry_->mutex.try_lock_until(deadline))
    throw LockTimeoutError("获取文件锁超时: " + lock_path.string());
  if (entry_->depth == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    entry_->file_lock = FileLock::acquire(lock_path, std::max(left, std::chrono::milliseconds(0)));
    if (!entry_->file_lock) {
      // A throwing constructor runs no destructor, so the mutex is released here.
      entry_->mutex.unlock();
      throw LockTimeoutError("获取文件锁超时: " + lock_path.string());
    }
  }
  ++entry_->depth;
}

ScopedFileLock::~ScopedFileLock() {
  if (--entry_->depth == 0) entry_->file_lock.reset();
  entry_->mutex.unlock();
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  auto p = file;
  p += ".lock";
  return p;
}

}  // namespace quorvanel
