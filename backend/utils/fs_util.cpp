/*
 * Reads files through descriptors and replaces files by filling a temporary file in the target's
 * folder and renaming it over the target. The usual order is fixed: settle the mode, create the
 * temporary file exclusively, write, sync, close, rename, then sync the folder. Writers that need
 * a new name first claim it with an empty file and then rename the filled temporary file over that
 * claim. Low-level helpers report through errno, which the writers turn into std::system_error.
 * The shared state is the process-wide counter in the temporary names.
 */
#include "backend/utils/fs_util.h"

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quorvanel {
namespace {

// Reads errno when called, so callers build the error before they call close or unlink, which may
// overwrite errno.
std::system_error sys_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Failures are not reported, as the rename has taken effect by then. An empty path stands for the
// current folder: parent_path() of a bare name like "a.txt" is empty.
void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this, a write that takes nothing would repeat forever, and errno would hold no value
    // for the failure.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

FdCopy copy_fd_contents(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FdCopy::read_failed;
    }
    if (n == 0) return FdCopy::done;
    if (!write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return FdCopy::write_failed;
  }
}

// With max_bytes 10 and 25 bytes left, the loop gathers 11, cuts the text back to 10 and sets
// truncated. With exactly 10 left, the last read asks for 1 byte, meets the end and truncated
// stays false. max_bytes must be below the largest size_t, or max_bytes + 1 wraps to 0.
std::optional<std::string> read_fd_prefix(int fd, size_t max_bytes, bool* truncated, int* error) {
  if (truncated) *truncated = false;
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit tells whether there is more.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      out.resize(max_bytes);
      if (truncated) *truncated = true;
      break;
    }
  }
  return out;
}

std::optional<std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes,
                                            bool* truncated, int* error) {
  if (truncated) *truncated = false;
  // Without blocking: a fifo opened for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is read.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    if (error) *error = err;
    return std::nullopt;
  }
  auto out = read_fd_prefix(fd, max_bytes, truncated, error);
  ::close(fd);
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, int* error) {
  // The largest limit that keeps the one-byte look-ahead of read_file_prefix from overflowing.
  return read_file_prefix(path, std::numeric_limits<size_t>::max() - 1, nullptr, error);
}

std::string atomic_temp_name(std::string_view target_name) {
  // Atomic, so threads writing the same target at once get different temporary names; the process
  // id keeps processes apart.
  static std::atomic<unsigned long> counter{0};
  constexpr size_t kNameBytes = 128;
  std::string name(target_name);
  if (name.size() > kNameBytes) {
    // name[keep] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back. A three-byte character at 127 to 129 gives
    // keep 127, and the whole character goes.
    size_t keep = kNameBytes;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter++);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  return target.parent_path() / atomic_temp_name(target.filename().string());
}

// `fill` must leave the descriptor open, as it is synced and closed here. Whatever `fill` throws
// passes on to the caller once the temporary file is removed.
void replace_file_at(int dirfd, const std::string& name, unsigned mode, bool fsync,
                     const std::function<void(int fd)>& fill, const std::string& shown) {
  const std::string tmp = atomic_temp_name(name);
  const int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw sys_error("create temporary file of " + shown);
  try {
    // The umask may have narrowed the mode; set it exactly.
    if (::fchmod(fd, mode) != 0) throw sys_error("chmod temporary file of " + shown);
    fill(fd);
    if (fsync && ::fsync(fd) != 0) throw sys_error("fsync " + shown);
  } catch (...) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
  // Stands outside the try block so that a failing close is not followed by a second close of the
  // same descriptor. A close can report a delayed write error, so the rename waits for its
  // success.
  if (::close(fd) != 0) {
    auto err = sys_error("close " + shown);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw err;
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    auto err = sys_error("rename temporary file over " + shown);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw err;
  }
  if (fsync) ::fsync(dirfd);
}

void write_file_atomic_at(int dirfd, const std::string& name, std::string_view data,
                          const AtomicWriteOptions& options, const std::string& shown) {
  unsigned mode = options.mode;
  struct stat st{};
  // A link standing at the name is not followed: the new file gets options.mode and the rename
  // replaces the link itself.
  if (options.keep_existing_mode && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  replace_file_at(dirfd, name, mode, options.fsync, [&](int fd) {
    if (!write_all(fd, data)) throw sys_error("write " + shown);
  }, shown);
}

namespace {

// Makes the target's folder when asked and answers the mode its new file gets.
unsigned prepare_atomic_target(const std::filesystem::path& target, const AtomicWriteOptions& options) {
  // Runs before the temporary file is made, since that needs the folder to exist. stat follows
  // links, and when it fails options.mode applies. The mask 07777 drops the file type bits:
  // 0100600 becomes 0600.
  const auto dir = target.parent_path();
  if (options.create_parents && !dir.empty()) std::filesystem::create_directories(dir);
  if (options.keep_existing_mode) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  }
  return options.mode;
}

}  // namespace

void write_file_atomic(const std::filesystem::path& given_path, std::string_view data,
                       const AtomicWriteOptions& options) {
  std::filesystem::path path = given_path;
  // Resolved before the folder and the temporary name are derived, so the temporary file lies
  // beside the real file and the rename leaves the link in place. When resolving fails, the path
  // stays as given and the rename replaces the link.
  if (options.follow_links) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
      auto resolved = std::filesystem::weakly_canonical(path, ec);
      if (!ec) path = resolved;
    }
  }
  auto dir = path.parent_path();
  const unsigned mode = prepare_atomic_target(path, options);
  auto tmp = atomic_temp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw sys_error("create " + tmp.string());
  // The umask may have narrowed the mode; set it exactly.
  ::fchmod(fd, mode);
  if (!write_all(fd, data)) {
    auto err = sys_error("write " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    throw err;
  }
  // The data has to reach the disk before the rename does; otherwise a crash could leave the
  // target's name on a file with missing content.
  if (options.fsync && ::fsync(fd) != 0) {
    auto err = sys_error("fsync " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::close(fd) != 0) {
    auto err = sys_error("close " + tmp.string());
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sys_error("rename " + tmp.string() + " -> " + path.string());
    ::unlink(tmp.c_str());
    throw err;
  }
  if (options.fsync) fsync_dir(dir);
}

std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  // The length check keeps the leading dot and the dot of the tail apart, so ".tmp" alone is
  // refused and the subtraction below cannot wrap.
  if (name.size() < 1 + tail.size() || name.front() != '.' || !name.ends_with(tail)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - tail.size());  // <name>.<pid>.<n>
  // Takes the last dot-separated number off the end of `rest`. Working from the right lets target
  // names contain dots: ".a.txt.123.7.tmp" leaves "a.txt.123.7", which gives 7, then 123, then the
  // target "a.txt".
  auto take_number = [&rest]() -> std::optional<std::string_view> {
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(0, dot);
    return digits;
  };
  if (!take_number()) return std::nullopt;
  auto pid_text = take_number();
  // At most nine digits, so the value fits both long and pid_t, and stol cannot go out of range.
  if (!pid_text || rest.empty() || pid_text->size() > 9) return std::nullopt;
  long pid = std::stol(std::string(*pid_text));
  if (pid <= 0) return std::nullopt;
  return AtomicTempName{std::string(rest), static_cast<pid_t>(pid)};
}

void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                      const AtomicWriteOptions& options) {
  // The source is opened first, so a missing one fails before a folder is created for the target.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw sys_error("open " + from.string());
  auto dir = to.parent_path();
  unsigned mode = options.mode;
  try {
    mode = prepare_atomic_target(to, options);
  } catch (...) {
    ::close(in);
    throw;
  }
  auto tmp = atomic_temp_path(to);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    auto err = sys_error("create " + tmp.string());
    ::close(in);
    throw err;
  }
  // For use only while both descriptors are open; the failures after they are closed do their own
  // cleanup.
  auto fail = [&](const std::string& what) {
    auto err = sys_error(what);
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return err;
  };
  ::fchmod(out, mode);
  switch (copy_fd_contents(in, out)) {
    case FdCopy::read_failed: throw fail("read " + from.string());
    case FdCopy::write_failed: throw fail("write " + tmp.string());
    case FdCopy::done: break;
  }
  if (options.fsync && ::fsync(out) != 0) throw fail("fsync " + tmp.string());
  ::close(in);
  if (::close(out) != 0) {
    auto err = sys_error("close " + tmp.string());
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    auto err = sys_error("rename " + tmp.string() + " -> " + to.string());
    ::unlink(tmp.c_str());
    throw err;
  }
  if (options.fsync) fsync_dir(dir);
}

void place_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                       const AtomicWriteOptions& options) {
  auto dir = to.parent_path();
  const unsigned mode = prepare_atomic_target(to, options);
  auto tmp = atomic_temp_path(to);
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    // Another filesystem (EXDEV) or one without hard links: the bytes are copied.
    AtomicWriteOptions copy = options;
    // The mode was settled above, so the copy takes it as given and does not look at the target's
    // mode again. Every failure of link leads here, so a missing source is reported by the open in
    // copy_file_atomic.
    copy.mode = mode;
    copy.keep_existing_mode = false;
    return copy_file_atomic(from, to, copy);
  }
  auto fail = [&](const std::string& what) {
    auto err = sys_error(what);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::chmod(tmp.c_str(), mode) != 0) throw fail("chmod " + tmp.string());
  if (options.fsync) {
    // link gives no descriptor, so the file is opened just for the sync; read access is enough for
    // that.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail("open " + tmp.string());
    int synced = ::fsync(fd);
    ::close(fd);
    if (synced != 0) throw fail("fsync " + tmp.string());
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) throw fail("rename " + tmp.string() + " -> " + to.string());
  if (options.fsync) fsync_dir(dir);
}

namespace {

// Claims the first free candidate name in `dir`; returns its path.
std::filesystem::path claim_new_name(const std::filesystem::path& dir, const NewFileName& name_for,
                                     size_t max_attempts) {
  for (size_t attempt = 0; attempt < max_attempts; ++attempt) {
    std::filesystem::path candidate = dir / name_for(attempt);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name moves on to the next candidate. Other errors, such as a missing folder,
    // end the search at once.
    if (errno != EEXIST) throw sys_error("create " + candidate.string());
  }
  // Set by hand because with max_attempts 0 no open has run, and sys_error reads errno.
  errno = EEXIST;
  throw sys_error("no free name in " + dir.string());
}

// Writes a temporary file beside `target` with `fill`, then renames it over `target`; removes
// the temporary file and `target` (the claim) on failure.
void fill_claimed(const std::filesystem::path& target, unsigned mode,
                  const std::function<void(int fd, const std::string& tmp)>& fill) {
  auto tmp = atomic_temp_path(target);
  auto give_up = [&target] { ::unlink(target.c_str()); };
  // Stays at 0600 while it is filled; the requested mode is applied once the content is complete.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = sys_error("create " + tmp.string());
    give_up();
    throw err;
  }
  try {
    fill(fd, tmp.string());
    if (::fchmod(fd, mode) != 0) throw sys_error("chmod " + tmp.string());
    if (::fsync(fd) != 0) throw sys_error("fsync " + tmp.string());
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    give_up();
    throw;
  }
  if (::close(fd) != 0) {
    auto err = sys_error("close " + tmp.string());
    ::unlink(tmp.c_str());
    give_up();
    throw err;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto err = sys_error("rename " + tmp.string() + " -> " + target.string());
    ::unlink(tmp.c_str());
    give_up();
    throw err;
  }
  fsync_dir(target.parent_path());
}

void write_all_fd(int fd, std::string_view data, const std::string& what) {
  if (!write_all(fd, data)) throw sys_error("write " + what);
}

}  // namespace

std::filesystem::path write_new_file(const std::filesystem::path& dir, const NewFileName& name_for,
                                     std::string_view data, unsigned mode, size_t max_attempts) {
  auto target = claim_new_name(dir, name_for, max_attempts);
  fill_claimed(target, mode, [&](int fd, const std::string& tmp) { write_all_fd(fd, data, tmp); });
  return target;
}

std::string write_new_file_at(int dirfd, const NewFileName& name_for, std::string_view data, unsigned mode,
                              const std::string& shown, size_t max_attempts) {
  for (size_t attempt = 0; attempt < max_attempts; ++attempt) {
    const std::string candidate = name_for(attempt);
    const int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) throw sys_error("create " + candidate + " in " + shown);
      continue;
    }
    ::close(fd);
    // replace_file_at renames over the empty claim and removes its own temporary file on failure,
    // so the claim is all that is left to remove here.
    try {
      replace_file_at(dirfd, candidate, mode, true, [&](int out) {
        if (!write_all(out, data)) throw sys_error("write " + candidate + " in " + shown);
      }, shown);
    } catch (...) {
      ::unlinkat(dirfd, candidate.c_str(), 0);  // the claim
      throw;
    }
    return candidate;
  }
  errno = EEXIST;
  throw sys_error("no free name in " + shown);
}

std::filesystem::path copy_to_new_file(const std::filesystem::path& dir, const NewFileName& name_for,
                                       const std::filesystem::path& from, size_t max_attempts) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw sys_error("open " + from.string());
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    auto err = sys_error("stat " + from.string());
    ::close(in);
    throw err;
  }
  std::filesystem::path target;
  try {
    target = claim_new_name(dir, name_for, max_attempts);
    fill_claimed(target, st.st_mode & 07777, [&](int fd, const std::string& tmp) {
      switch (copy_fd_contents(in, fd)) {
        case FdCopy::read_failed: throw sys_error("read " + from.string());
        case FdCopy::write_failed: throw sys_error("write " + tmp);
        case FdCopy::done: break;
      }
      // The times are set after the last write, which would otherwise change the modification
      // time. The fchmod that follows in fill_claimed alters neither of the two.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(fd, times) != 0) throw sys_error("set times " + tmp);
    });
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  return target;
}

}  // namespace quorvanel
