// backend/http/detail/spool_writer.h: writing a new spool file (implemented in spool.cpp).
//
// Threads: one thread at a time (the worker pool: every call touches the disk).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace quorvanel::http {

class SpooledFile;

namespace detail {

class SpoolWriter {
 public:
  // Creates a new file in `folder` (O_EXCL, mode 0600; the folder is made with mode 0700 when
  // missing and must be a folder of this user, not a link). Throws std::system_error.
  explicit SpoolWriter(const std::filesystem::path& folder);
  // An unfinished file is removed.
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Appends `bytes`; std::system_error when they cannot all be written (ENOSPC, EDQUOT, EIO).
  void write(std::string_view bytes);
  // Closes the file and hands it out (once; std::logic_error after). std::system_error when the
  // close reports a failed write.
  std::shared_ptr<const SpooledFile> finish();

 private:
  int fd_ = -1;
  std::shared_ptr<SpooledFile> file_;
};

// True for the errors of a full disk or quota (answered 507 rather than 500).
bool is_disk_full(const std::system_error& error);

}  // namespace detail
}  // namespace quorvanel::http
