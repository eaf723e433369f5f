// backend/utils/file_tail.h: the end of a log file, read with a bounded window.
//
// Logs are appended while they are read. A file under kTailWholeFileBelow bytes is read
// whole; a larger one only its last `lines` x kTailBytesPerLine bytes (never more than
// kTailMaxWindow), and the partial line the window starts in is dropped. Nothing is locked.
//
// Threads: any thread but the event loop (blocking file I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

inline constexpr uint64_t kTailWholeFileBelow = 524288;
inline constexpr uint64_t kTailBytesPerLine = 300;
// The most a window reads, whatever number of lines is asked for.
inline constexpr uint64_t kTailMaxWindow = 8u << 20;

// The bytes of the window for the last `lines` lines (see above): the empty text for a missing
// or empty file and for `lines` 0 on a large file; nullopt when the file can't be opened or
// read, with the errno value in `error` when given. Opened without blocking: a folder is
// EISDIR, a fifo, socket or device EINVAL, never read or waited on.
std::optional<std::string> read_tail_window(const std::filesystem::path& path, size_t lines, int* error = nullptr);

}  // namespace quorvanel
