// backend/utils/fs_util.h: whole-file reads and crash-safe whole-file writes.
//
// Threads: any thread but the event loop (blocking file I/O).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// The whole file, or nullopt when it does not exist or can't be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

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
};

// Writes `data` to a temporary file in the same folder (a name unique to this process and
// call), then renames it over `path`. On any failure the old file is left untouched and
// the temporary file is removed. Throws std::system_error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

}  // namespace quorvanel
