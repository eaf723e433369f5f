// desktop/src/update_extract/tar_reader.h: a strict reader of gzip-compressed tar archives.
//
// Yields the entries in archive order with GNU long names and PAX "path" records already applied
// to the entry's path (bytes kept as they are, NUL bytes included, so the caller can refuse
// them). Checks every header's checksum. The archive ends at the first all-zero block.
//
// Threads: one thread at a time per reader; reads block, so not on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/toolkit/result.h"
#include "desktop/src/update_extract/artifact_stream.h"

namespace quorvanel::desktop {

struct TarEntry {
  std::string path;  // raw bytes
  char typeflag = '0';
  std::uint64_t size = 0;
  bool is_regular() const { return typeflag == '0' || typeflag == '\0'; }
  bool is_directory() const { return typeflag == '5'; }
  // "Regular", "Directory", "Symlink", "Link", "Fifo", "GNUSparse", ... or "Other(<byte>)".
  std::string type_name() const;
};

class TarReader {
 public:
  explicit TarReader(ArtifactStream& source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or nullopt at the end of the archive.
  Result<std::optional<TarEntry>> next();
  // Data of the current entry: up to `n` bytes, 0 once it is all read.
  Result<size_t> read_data(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanel::desktop
