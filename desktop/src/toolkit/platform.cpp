// desktop/src/toolkit/platform.cpp
#include "desktop/src/toolkit/platform.h"

#include "backend/utils/fs_util.h"
#include "desktop/src/toolkit/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

namespace quorvanel::platform {

// Wraps small system services for the host: error texts, an owned descriptor, folders, whole-file
// reads and trimming of Unicode white space. Failures travel as a std::error_code or as the text
// that sys_error_text builds from an errno value. The trimming rests on a local UTF-8 decoder that
// checks a sequence before decoding it.
std::string sys_error_text(int errnum) {
  char buf[256];
  // This form of strerror_r returns the text, which may lie outside buf, so the returned pointer
  // is used and not the buffer.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string sys_error_text(const std::error_code& ec) {
  // Only these two categories carry errno values here; a code of another category keeps its own
  // message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return sys_error_text(ec.value());
  return ec.message();
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}


std::filesystem::path temp_dir() {
  const char* v = ::getenv("TMPDIR");
  if (v && *v) return v;
  return "/tmp";
}

std::error_code create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Even without an error the path has to be a directory in the end. An error set by is_directory
  // itself is kept rather than overwritten.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not valid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms: the bytes C0 80 decode to 0, which needs only one byte, so they don't
  // count as valid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Expects a length that utf8_seq_len returned for the same position; it checks no bounds or
// continuation bytes itself.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (len == 1) return b(i);
  uint32_t cp = b(i) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // Walk code points; invalid bytes count as non-space.
  size_t start = 0;
  while (start < text.size()) {
    size_t n = utf8_seq_len(text, start);
    if (n == 0 || !is_unicode_space(decode_at(text, start, n))) break;
    start += n;
  }
  // The end moves only past non-space characters, so inner spaces stay: " a b " gives start 1 and
  // end 4, hence "a b". Text of spaces alone leaves both at its size and yields an empty view. The
  // result points into the caller's buffer.
  size_t end = start;
  size_t i = start;
  while (i < text.size()) {
    size_t n = utf8_seq_len(text, i);
    if (n == 0) {
      ++i;
      end = i;
      continue;
    }
    if (!is_unicode_space(decode_at(text, i, n))) end = i + n;
    i += n;
  }
  return text.substr(start, end - start);
}

void clear_download_quarantine(const std::filesystem::path& folder) {
  hostlog::info("no download quarantine attributes on this system; skipping xattr -cr for {}",
                folder.string());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int error = 0;
  auto text = read_text_file(path, &error);
  if (!text) return err(sys_error_text(error));
  return std::move(*text);
}

}  // namespace quorvanel::platform
