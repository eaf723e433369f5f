/*
 * Creates, fills and removes temporary files that hold data on disk. A SpoolWriter checks the
 * folder, opens a file under a fresh name, appends to it in write() and gives up its shared
 * SpooledFile in finish(). The file is unlinked by the SpooledFile destructor, so it outlasts its
 * owners only when the process ends without running that destructor. sweep_spool_folder() clears
 * such leftovers, finding the writer by the process id that the name carries.
 */
#include "backend/http/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/http/detail/spool_writer.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/random_id.h"

namespace quorvanel::http {
namespace {

std::system_error spool_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// Makes the spool folder when missing and checks that it is this user's own folder, so that a
// folder someone else prepared in a shared temporary folder is never written into.
void prepare_spool_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error is ignored here: if the parent is still absent, the mkdir below fails and reports
  // why.
  if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw spool_error(errno, "mkdir " + folder.string());
  struct stat st{};
  // lstat() does not follow links, so a symbolic link at this path fails the folder test even when
  // it points to a folder of this user.
  if (::lstat(folder.c_str(), &st) != 0) throw spool_error(errno, "stat " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw spool_error(EACCES, "spool folder " + folder.string() + " is not a folder of this user");
}

// The process id in a spool file's name ("spool-<pid>-..."), or 0.
pid_t spool_file_writer(const std::string& name) {
  constexpr std::string_view prefix = "spool-";
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t end = name.find('-', prefix.size());
  // At most nine digits are taken, so the sum below cannot overflow a 32-bit pid_t. In
  // "spool-412-0-ab", end is 9 and the digits at 6 to 8 give 412.
  if (end == std::string::npos || end == prefix.size() || end - prefix.size() > 9) return 0;
  pid_t pid = 0;
  for (size_t i = prefix.size(); i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

}  // namespace

size_t sweep_spool_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = spool_file_writer(name);
    // Zero must not reach kill(), where it means the caller's whole process group. This process's
    // own files may be in use.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only tests whether the process exists. EPERM also means that it
    // does, so ESRCH alone lets the file go.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still be alive
    struct stat file{};
    if (::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

SpooledFile::~SpooledFile() { ::unlink(path_.c_str()); }

std::filesystem::path spool_folder(const std::filesystem::path& given) {
  if (!given.empty()) return given;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("quorvanel-spool-" + std::to_string(::geteuid()));
}

namespace detail {

SpoolWriter::SpoolWriter(const std::filesystem::path& folder) {
  static std::atomic<unsigned long> spool_counter{0};
  prepare_spool_folder(folder);
  // A random part makes the name unguessable; O_EXCL makes it ours (a planted link fails it).
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path =
        folder / ("spool-" + std::to_string(::getpid()) + "-" + std::to_string(spool_counter++) + "-" + random_hex(8));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      file_ = std::shared_ptr<SpooledFile>(new SpooledFile(std::move(path)));
      return;
    }
    // Only a name clash is tried again, with a new counter value and random part; the ninth clash
    // in a row is thrown.
    if (errno != EEXIST || attempt == 8) throw spool_error(errno, "create " + path.string());
  }
}

SpoolWriter::~SpoolWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolWriter::write(std::string_view bytes) {
  if (!file_ || fd_ < 0) throw std::logic_error("write to a finished spool file");
  // EIO stands in when errno is 0, so the exception never carries the code for success.
  if (!write_all(fd_, bytes)) throw spool_error(errno ? errno : EIO, "write " + file_->path().string());
  file_->size_ += bytes.size();
}

std::shared_ptr<const SpooledFile> SpoolWriter::finish() {
  if (!file_ || fd_ < 0) throw std::logic_error("spool file finished twice");
  int fd = fd_;
  // Cleared before close(), so that the destructor does not close the same number again if this
  // throws; by then it could belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) throw spool_error(errno, "close " + file_->path().string());
  // The move leaves file_ null, which makes a later write() or finish() throw.
  return std::move(file_);
}

bool is_disk_full(const std::system_error& error) {
  return error.code().category() == std::generic_category() &&
         (error.code().value() == ENOSPC || error.code().value() == EDQUOT);
}

}  // namespace detail
}  // namespace quorvanel::http
