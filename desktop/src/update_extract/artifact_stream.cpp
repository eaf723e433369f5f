// desktop/src/update_extract/artifact_stream.cpp
#include "desktop/src/update_extract/artifact_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace quorvanel::desktop {

// Hashes and counts the bytes of one open file as read() hands them out. drain() sends the rest
// through the same path, so it must run before hex_digest() for a digest of the whole file.
ArtifactStream::ArtifactStream(platform::UniqueFd fd) : fd_(std::move(fd)) {}
ArtifactStream::ArtifactStream(ArtifactStream&&) noexcept = default;
ArtifactStream& ArtifactStream::operator=(ArtifactStream&&) noexcept = default;
ArtifactStream::~ArtifactStream() = default;

Result<ArtifactStream> ArtifactStream::open(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(platform::sys_error_text(errno));
  return ArtifactStream(std::move(fd));
}

Result<size_t> ArtifactStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(platform::sys_error_text(errno));
    }
    // After hex_digest() reads still return data, but the finished hash and the count stay as they
    // were.
    if (got > 0 && !finished_) {
      hash_.update(std::string_view(buf, static_cast<size_t>(got)));
      bytes_ += static_cast<std::uint64_t>(got);
    }
    return static_cast<size_t>(got);
  }
}

Result<void> ArtifactStream::drain() {
  char buf[8192];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return err(n.error());
    if (*n == 0) return success();
  }
}

// Covers only what read() has delivered, which may be less than the file.
std::string ArtifactStream::hex_digest() {
  finished_ = true;
  return hash_.finish_hex();
}

}  // namespace quorvanel::desktop
