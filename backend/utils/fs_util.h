// backend/utils/fs_util.h: whole-file reads and crash-safe whole-file writes.
//
// Threads: any thread but the event loop (blocking file I/O).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// The whole file, or nullopt when it does not exist or can't be read; then `error`, when given,
// receives the errno value of the failure.
std::optional<std::string> read_text_file(const std::filesystem::path& path, int* error = nullptr);

// At most the first `max_bytes` bytes of the file (all of it when it is shorter); `truncated`,
// when given, says whether the file held more. nullopt, with `error`, as read_text_file.
// Writes all of `data` to `fd`, again after EINTR and short writes. false, with errno set,
// when a write fails (EIO when the descriptor takes no more bytes).
bool write_all(int fd, std::string_view data);

// What copy_fd_contents met: the end of `in`, or the side whose call failed (errno set).
enum class FdCopy { done, read_failed, write_failed };
// Copies the rest of `in` to `out` in blocks, again after EINTR and short writes.
FdCopy copy_fd_contents(int in, int out);

std::optional<std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes,
                                            bool* truncated = nullptr, int* error = nullptr);

// Both open without blocking and read only a regular file: a folder is EISDIR, anything else
// (a fifo, a socket, a device) EINVAL, never waited on.

// The same from an open descriptor (read from where it stands, left open).
std::optional<std::string> read_fd_prefix(int fd, size_t max_bytes, bool* truncated = nullptr, int* error = nullptr);

struct AtomicWriteOptions {
  // Mode of a new file. Credentials use 0600; the temporary file is created with it,
  // so the content is never readable by others, not even for a moment.
  unsigned mode = 0644;
  // Keep the mode of the file being replaced (when it exists) instead of `mode`.
  bool keep_existing_mode = false;
  // fsync the file before the rename and the folder after it.
  bool fsync = true;
  // Create missing parent folders.
  bool create_parents = true;
  // When `path` is a symbolic link, replace the file it leads to and keep the link (files a
  // user may keep elsewhere and link in, such as the agent tools' user settings).
  bool follow_links = false;
};

// Writes `data` to a temporary file ".<name>.<pid>.<n>.tmp" in the same folder (the target's
// name, this process's id and a counter of the process's calls), then renames it over `path`.
// On any failure the old file is left untouched and the temporary file is removed. Throws
// std::system_error on failure. A process killed meanwhile leaves the temporary file behind
// (see stale_temp_files.h).
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// The temporary file beside `target` that an atomic write renames over it:
// ".<name>.<pid>.<n>.tmp", the target's name cut to its first 128 bytes (on a UTF-8 character
// boundary) so that a target name of up to 255 bytes still leaves room in the folder's name
// limit, this process's id, and a counter of the process's temporary names.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// The same name for the entry `name` of a folder held open (no folder part).
std::string atomic_temp_name(std::string_view name);

// The atomic replace of the entry `name` of the folder open as `dirfd`: a temporary file in
// that folder made with `mode` (O_EXCL, never through a link), filled by `fill` (throws on
// failure), synced when `fsync`, renamed over `name` and the folder synced; on failure the
// temporary file is removed and `name` left as it was. `shown` names the file in errors.
// Throws std::system_error.
void replace_file_at(int dirfd, const std::string& name, unsigned mode, bool fsync,
                     const std::function<void(int fd)>& fill, const std::string& shown);
// write_file_atomic at the entry of a held folder (create_parents and follow_links do not
// apply: the folder is there, the entry is never followed; keep_existing_mode takes the mode
// of a regular file standing there).
void write_file_atomic_at(int dirfd, const std::string& name, std::string_view data,
                          const AtomicWriteOptions& options, const std::string& shown);
// The parts of a temporary file name of write_file_atomic.
struct AtomicTempName {
  std::string target;  // the name of the file being written (its first 128 bytes)
  pid_t pid = 0;       // the writing process
};
// ".<name>.<pid>.<n>.tmp" with a non-empty name and decimal pid and n; nullopt otherwise.
std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view file_name);

// The same for a copy of the file `from` (its bytes streamed in blocks, links followed):
// written to a temporary file beside `to` with `options`, then renamed over `to`; `to` is
// never seen half-written and is left as it was on failure. Throws std::system_error.
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                      const AtomicWriteOptions& options = {});

// The bytes of the file `from` at `to` without copying them where the filesystem allows: a hard
// link to `from` under a temporary name beside `to`, its mode set to `options.mode` (the
// inode's, so `from` gets it too), synced, then renamed over `to`. Across filesystems, or where
// links are refused, it is copy_file_atomic(from, to, options). `from` stays in place; `to` is
// never seen half-written and is left as it was on failure. For a file nothing writes any more
// (a finished upload). Throws std::system_error.
void place_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                       const AtomicWriteOptions& options = {});

// Files under a name of their own, for writers that must never replace a file (uploads,
// imports, generated images): the candidates `name_for(0)`, `name_for(1)`, ... are tried in
// order inside `dir`, each claimed with O_CREAT | O_EXCL (an entry of any kind, a dangling
// link included, counts as taken), so two writers at once never get the same name. The bytes
// go to a temporary file beside it that is then renamed over the claimed (empty) name, so
// the file is never seen half-written; on failure the claim is removed again. At most
// `max_attempts` candidates are tried (then EEXIST). `name_for` must give plain names.
// Returns the path written. Throws std::system_error.
using NewFileName = std::function<std::string(size_t attempt)>;
std::filesystem::path write_new_file(const std::filesystem::path& dir, const NewFileName& name_for,
                                     std::string_view data, unsigned mode = 0644,
                                     size_t max_attempts = 10000);
// The same with a copy of the file `from` (links followed), its permission bits and its
// access and modification times.
std::filesystem::path copy_to_new_file(const std::filesystem::path& dir, const NewFileName& name_for,
                                       const std::filesystem::path& from, size_t max_attempts = 10000);
// write_new_file in a held folder: the name written.
std::string write_new_file_at(int dirfd, const NewFileName& name_for, std::string_view data, unsigned mode,
                              const std::string& shown, size_t max_attempts = 10000);

}  // namespace quorvanel
