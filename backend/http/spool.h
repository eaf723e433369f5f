// backend/http/spool.h: request bodies and uploaded files kept in temporary files on disk
// instead of memory (implemented in spool.cpp).
//
// A route registered with `.spool_body()` has its body written to a spool file as it arrives
// (Request::body_file()); parse_form() of such a request writes each uploaded file to a spool
// file of its own (UploadedFile::spooled). Spool files live in one folder
// (ServeOptions::spool_dir, else "quorvanel-spool-<uid>" in the system's temporary folder,
// made with mode 0700), are created with O_EXCL and mode 0600, and are removed when their last
// owner lets them go, whatever ended the request.
//
// Threads: a SpooledFile handed out is complete and read-only: any thread may read it. Whichever
// thread drops the last reference removes the file (one unlink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quorvanel::http {

namespace detail {
class SpoolWriter;
}  // namespace detail

class SpooledFile {
 public:
  ~SpooledFile();  // removes the file
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }  // bytes

 private:
  friend class detail::SpoolWriter;
  explicit SpooledFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  uint64_t size_ = 0;
};

// The spool folder for ServeOptions::spool_dir `given`: `given` itself, or the default one in
// the system's temporary folder when it is empty.
std::filesystem::path spool_folder(const std::filesystem::path& given = {});

// Removes the spool files in `folder` that a process no longer alive left behind (one killed
// while it held them); answers how many. A folder that is not this user's is left alone.
// Blocks (the worker pool): serve() runs it once at its start.
size_t sweep_spool_folder(const std::filesystem::path& folder);

}  // namespace quorvanel::http
