// backend/utils/file_digest_cache.h: SHA-256 digests of files, kept while the file is
// unchanged, so that comparing the same trees again (skill folders before every agent start)
// costs one stat per file instead of reading it.
//
// A digest is kept with the file's device, inode, size, modification and change times; a
// file whose stamp differs is read again. The change time moves with every write (and every
// change of the times), so an edited file is never taken for the old one. Files changed
// within the last kRacySeconds are never kept, so a file system with coarse time stamps
// cannot hide a quick second write. At most kMaxEntries digests are kept; when full the
// table starts over.
//
// One process-wide cache (backend/utils/process_object.h), made on first use.
//
// Threads: any thread but the event loop (files); one lock guards the table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvanel {

class FileDigestCache {
 public:
  static constexpr size_t kMaxEntries = 50000;
  static constexpr int kRacySeconds = 2;

  FileDigestCache();
  ~FileDigestCache();
  FileDigestCache(const FileDigestCache&) = delete;
  FileDigestCache& operator=(const FileDigestCache&) = delete;

  // The digest `compute` gives for `file` (links followed), under the name `variant` (one file
  // may have digests of several readings, such as its bytes and a normalised text). `compute`
  // runs when nothing unchanged is kept; what it throws passes through.
  std::string digest(const std::filesystem::path& file, std::string_view variant,
                     const std::function<std::string()>& compute);

  // sha256_file_hex of the file, kept as above.
  std::string sha256_file(const std::filesystem::path& file);

  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

FileDigestCache& file_digest_cache();

}  // namespace quorvanel
