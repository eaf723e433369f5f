/*
 * Appends lines to log files, cuts a file that has grown too large down to its tail, and reads
 * back the last entries. The write functions build their text first and pass it to
 * append_and_trim, which takes the lock for the path, appends, checks the size and trims when
 * needed, all under that one lock. The lock table is the state the writers share. tail_jsonl_file
 * takes no lock; a trim replaces the file by rename, so a reader that has it open keeps the old
 * contents.
 */
#include "backend/foundation/stores/agent_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/file_tail.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// Entries are created on first use and never removed, so the returned reference stays valid after
// the table's own lock is released. The table is allocated with new and never freed, which lets
// threads still logging during process exit use it after static objects are destroyed.
std::mutex& lock_for(const std::string& path_text) {
  static std::mutex registry_mu;
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& slot = (*locks)[path_text];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void append_line(const fs::path& path, const std::string& line) {
  // Without blocking, and only a regular file: a fifo would wait for a reader (ENXIO when none).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  // The type is checked on the open descriptor and not on the path, so the file that was checked
  // is the one written to, even if the path is replaced in between.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  }
  if (!write_all(fd, line)) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "write " + path.string());
  }
  ::close(fd);
}

// Up to `length` bytes of the open file from `start` (fewer at its end or on a read error).
std::string read_at(int fd, off_t start, size_t length) {
  std::string text(length, '\0');
  size_t got = 0;
  while (got < text.size()) {
    // pread takes an explicit offset and leaves the file position alone, so both loops of
    // trim_to_tail can read through one descriptor. It may return less than asked, hence the loop.
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// Keeps the last `keep` bytes, starting after the first line end in them: the tail is copied
// in blocks into a file beside it (named as write_file_atomic names its temporary files),
// which then replaces it; one block is in memory at a time.
void trim_to_tail(const fs::path& path, uint64_t size, uint64_t keep) {
  constexpr size_t kBlock = 65536;
  int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) throw std::system_error(errno, std::generic_category(), "open");
  struct stat st{};
  // The replacement is created with the old file's permission bits, which the umask may still
  // narrow; 0644 is the fallback when they cannot be read.
  unsigned mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // With size 100 and keep 40 the search begins at byte 60; a line end at byte 72 moves the start
  // to 73, and 27 bytes are kept. When keep is at least size, the search begins at 0. Without a
  // line end in the tail, start reaches size and the new file is empty.
  uint64_t start = size - std::min(keep, size);
  for (;;) {
    if (start >= size) break;
    std::string block = read_at(in, static_cast<off_t>(start), kBlock);
    if (block.empty()) {
      start = size;
      break;
    }
    size_t nl = block.find('\n');
    if (nl != std::string::npos) {
      start += nl + 1;
      break;
    }
    start += block.size();
  }
  fs::path tmp = atomic_temp_path(path);
  // O_EXCL makes the open fail when the temporary name already exists, so an existing file is not
  // overwritten.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw std::system_error(err, std::generic_category(), "create " + tmp.string());
  }
  bool ok = true;
  for (uint64_t at = start; ok && at < size;) {
    std::string block = read_at(in, static_cast<off_t>(at), static_cast<size_t>(std::min<uint64_t>(kBlock, size - at)));
    if (block.empty()) break;
    ok = write_all(out, block);
    at += block.size();
  }
  int err = ok ? 0 : errno;
  ::close(in);
  // close can report a write error that was delayed until then, so its result counts and is
  // checked before the rename.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The rename swaps the file in one step because both names are in the same folder. Until it
  // succeeds the old log is untouched, and a failure just removes the temporary file.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "trim " + path.string());
  }
}

void append_and_trim(const fs::path& path, const std::string& text, const AgentLogLimits& limits) {
  // The lock covers the trim as well as the append: a line added by another writer between the
  // copy and the rename would be lost with the old file.
  std::lock_guard lock(lock_for(path.string()));
  // A bare file name has no parent, and create_directories on an empty path would fail.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  append_line(path, text);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    get_logger("agent_log_writer")
        ->debug("Failed to check agent log size for trimming: {}", std::strerror(errno));
    return;
  }
  // With the default limits a trim leaves about 50 MiB, so roughly another 50 MiB must be appended
  // before the next one; the costly copy does not run on each append.
  if (static_cast<uint64_t>(st.st_size) <= limits.max_bytes) return;
  try {
    trim_to_tail(path, static_cast<uint64_t>(st.st_size), limits.keep_bytes);
  } catch (const std::exception& e) {
    get_logger("agent_log_writer")->debug("Failed to trim agent log {}: {}", path.string(), e.what());
  }
}

template <class J>
void write_log_entry(const fs::path& path, const J& entry, const AgentLogLimits& limits) {
  append_and_trim(path, dump_line(entry) + "\n", limits);
}

}  // namespace

std::unique_lock<std::mutex> hold_agent_log_for_tests(const fs::path& path) {
  return std::unique_lock<std::mutex>(lock_for(path.string()));
}

void write_agent_log_lines(const fs::path& path, const std::vector<std::string>& lines,
                           const AgentLogLimits& limits) {
  if (lines.empty()) return;
  size_t total = 0;
  for (const auto& line : lines) total += line.size() + 1;
  std::string text;
  text.reserve(total);
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  append_and_trim(path, text, limits);
}

std::vector<nlohmann::ordered_json> tail_jsonl_file(const fs::path& path, size_t count) {
  std::vector<nlohmann::ordered_json> out;
  if (count == 0) return out;
  std::optional<std::string> window = read_tail_window(path, count);
  if (!window) return out;
  // These views point into window, which must stay alive and unchanged until parsing is done.
  std::vector<std::string_view> lines;
  std::string_view rest(*window);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The window may hold more lines than asked for, so the surplus is dropped from the front. Lines
  // are counted before parsing: with count 3 and one broken line among the last three, two entries
  // come back and no older line fills the gap.
  size_t first = lines.size() > count ? lines.size() - count : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    // Nesting is checked on the text first, so an overly deep line is skipped without being built
    // as a value.
    if (json_depth_exceeded_at(lines[i], kMaxStoredJsonDepth)) continue;
    // The false argument turns off exceptions; a syntax error gives a discarded value, which is
    // tested next.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(lines[i], nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

void write_agent_log(const fs::path& path, const nlohmann::ordered_json& entry, const AgentLogLimits& limits) {
  write_log_entry(path, entry, limits);
}

void write_agent_log(const fs::path& path, const nlohmann::json& entry, const AgentLogLimits& limits) {
  write_log_entry(path, entry, limits);
}

}  // namespace quorvanel
