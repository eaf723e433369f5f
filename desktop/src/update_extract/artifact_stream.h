// desktop/src/update_extract/artifact_stream.h: one open descriptor of artifact.tar.gz whose
// bytes are hashed (SHA-256) as they are read, so what is extracted is exactly what is hashed.
//
// Threads: one thread at a time per stream; reads block, so not on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "backend/utils/hash.h"
#include "desktop/src/toolkit/platform.h"
#include "desktop/src/toolkit/result.h"

namespace quorvanel::desktop {

class ArtifactStream {
 public:
  // Opens the file for reading; the error is the system's text.
  static Result<ArtifactStream> open(const std::filesystem::path& path);

  ArtifactStream(ArtifactStream&&) noexcept;
  ArtifactStream& operator=(ArtifactStream&&) noexcept;
  ~ArtifactStream();

  int fd() const { return fd_.get(); }
  // Up to `n` bytes (0 at the end); reads interrupted by a signal are repeated.
  Result<size_t> read(char* buf, size_t n);
  // Reads what is left, in 8192-byte blocks, into the digest.
  Result<void> drain();
  std::uint64_t bytes_read() const { return bytes_; }
  // Lower-case hex SHA-256 of every byte read so far (ends the hashing).
  std::string hex_digest();

 private:
  explicit ArtifactStream(platform::UniqueFd fd);
  platform::UniqueFd fd_;
  Sha256 hash_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace quorvanel::desktop
