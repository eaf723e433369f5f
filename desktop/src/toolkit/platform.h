// desktop/src/toolkit/platform.h: small operating-system helpers the host's modules share.
//
// Threads: any thread (no shared state); a UniqueFd is one thread's at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/src/toolkit/result.h"

namespace quorvanel::platform {

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string sys_error_text(int errnum);
std::string sys_error_text(const std::error_code& ec);

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir();

// Creates `dir` with every missing parent (mode 0777 before the umask).
std::error_code create_dirs(const std::filesystem::path& dir);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Clears the download quarantine marks of `folder` and everything below it on systems that set
// them (macOS, through `xattr -cr`). Linux has no such mark: the step is skipped with a log line.
void clear_download_quarantine(const std::filesystem::path& folder);

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvanel::platform
