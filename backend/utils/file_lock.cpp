/*
 * Takes exclusive flocks in two layers. FileLock owns one locked descriptor, and its acquire polls
 * try_acquire until the lock is free, the deadline passes or the open fails for good.
 * ScopedFileLock finds the Entry shared by this process for the path, takes its mutex first, and
 * only the outermost holder then takes the flock; nested holders just raise the depth. Release
 * runs in reverse, flock before mutex.
 */
#include "backend/utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "backend/utils/project_folders.h"

namespace quorvanel {
namespace {

// The lock file at `path`, its folders made, never through a link at the file itself.
int open_lock_file_by_path(const std::filesystem::path& path) {
  // The error in ec is not examined: if the folders could not be made, the open fails too and its
  // errno tells the caller why.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

FileLock::~FileLock() { release(); }

// The source gives up its descriptor; otherwise its destructor would unlock and close the one now
// owned here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  int open_error = 0;
  return try_acquire(path, open_error);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, int& open_error) {
  return try_acquire([&path]() { return open_lock_file_by_path(path); }, open_error);
}

std::optional<FileLock> FileLock::try_acquire(const LockFileOpener& open, int& open_error) {
  open_error = 0;
  int fd = open();
  if (fd < 0) {
    open_error = errno;
    return std::nullopt;
  }
  // A refused flock leaves open_error at 0, which lets acquire tell a lock that is taken from a
  // file that would not open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

namespace {

// An errno of open() that no wait cures.
bool lock_open_error_lasts(int open_error) {
  // Other values, such as EMFILE or the 0 of a taken lock, count as passing, so acquire keeps
  // trying until its deadline.
  switch (open_error) {
    case ENAMETOOLONG: case ENOENT: case EACCES: case EPERM: case ENOTDIR: case EISDIR: case ELOOP: case EROFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout, int* open_error) {
  return acquire([&path]() { return open_lock_file_by_path(path); }, timeout, open_error);
}

std::optional<FileLock> FileLock::acquire(const LockFileOpener& open, std::chrono::milliseconds timeout,
                                          int* open_error) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The attempt comes before the deadline check, so a zero timeout still gets one try. With 50 ms
  // and quick attempts, tries fall at about 0, 20, 40 and 60 ms, so the wait can overrun slightly.
  for (;;) {
    int error = 0;
    if (auto lock = try_acquire(open, error)) return lock;
    if (open_error) *open_error = error;
    // Waiting cures a holder, never a name the file system refuses.
    if (lock_open_error_lasts(error)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One per lock path, shared by the threads of this process. file_lock is set while depth is above
// 0 and, like depth, is touched only under the mutex.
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
  // "x/../b.lock" and "b.lock" share one entry, as the key is absolute and normalised by text
  // alone; links in the path are not resolved. Entries are never erased, so the mutex for a path
  // stays the same for the life of the process.
  auto key = (ec ? lock_path : abs).lexically_normal().string();
  std::lock_guard lk(registry_mutex);
  auto& slot = registry[key];
  if (!slot) {
    slot = std::make_shared<ScopedFileLock::Entry>();
    slot->path = lock_path;
  }
  return slot;
}

// The lock file is a link (open with O_NOFOLLOW met ELOOP), to a file or to nothing: locking
// through it would make or lock whatever it points at, wherever that is.
[[noreturn]] void refuse_linked_lock_file(const std::filesystem::path& lock_path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(lock_path, ec);
  throw ProjectFolderOutsideError("锁文件 " + lock_path.string() + " 是链接，不会经由它读写 (指向 " +
                                  (ec ? std::string("无法读取的目标") : target.string()) + ")；请删除该链接");
}

}  // namespace

ScopedFileLock::ScopedFileLock(const std::filesystem::path& lock_path,
                               std::chrono::milliseconds timeout)
    : ScopedFileLock(lock_path, timeout, [&lock_path]() { return open_lock_file_by_path(lock_path); }) {}

ScopedFileLock::ScopedFileLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout,
                               LockFileOpener open)
    : entry_(entry_for(lock_path)) {
  // One deadline covers both waits: of 1000 ms, 300 spent on the mutex leave 700 for the flock.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!entry_->mutex.try_lock_until(deadline))
    throw LockTimeoutError("获取文件锁超时: " + lock_path.string());
  // A nested holder must not open the file again: flock belongs to the open file description, so a
  // second descriptor would conflict with the thread's own lock.
  if (entry_->depth == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int open_error = 0;
    try {
      entry_->file_lock = FileLock::acquire(open, std::max(left, std::chrono::milliseconds(0)), &open_error);
    } catch (...) {
      // The destructor does not run for a constructor that throws, so each failure path from here
      // on unlocks the mutex itself.
      entry_->mutex.unlock();
      throw;
    }
    if (!entry_->file_lock) {
      entry_->mutex.unlock();
      // ELOOP is also among the lasting errors, so it has to be tested first to get its own
      // exception.
      if (open_error == ELOOP) refuse_linked_lock_file(lock_path);
      if (lock_open_error_lasts(open_error))
        throw LockUnavailableError("无法创建锁文件: " + lock_path.string() + ": " + std::strerror(open_error));
      throw LockTimeoutError("获取文件锁超时: " + lock_path.string());
    }
  }
  ++entry_->depth;
}

ScopedFileLock::~ScopedFileLock() {
  // The flock goes while the mutex is still held, so the next thread to enter sees depth 0 and no
  // leftover file_lock.
  if (--entry_->depth == 0) entry_->file_lock.reset();
  entry_->mutex.unlock();
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  auto p = file;
  p += ".lock";
  return p;
}

}  // namespace quorvanel
