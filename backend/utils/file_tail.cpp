#include "backend/utils/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvanel {

std::optional<std::string> read_tail_window(const std::filesystem::path& path, size_t lines, int* error) {
  // Without blocking: a fifo opened for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    if (error) *error = errno;
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return std::nullopt;
  }
  // Only a regular file is read: a folder is EISDIR, anything else (a fifo, a socket, a
  // device) EINVAL.
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::nullopt;
  }
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  uint64_t want = size;
  if (size >= kTailWholeFileBelow) {
    const uint64_t asked = std::min<uint64_t>(lines, kTailMaxWindow / kTailBytesPerLine) * kTailBytesPerLine;
    want = std::min(size, asked);
  }
  const off_t start = static_cast<off_t>(size - want);
  std::string text(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (start > 0) {
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

}  // namespace quorvanel
