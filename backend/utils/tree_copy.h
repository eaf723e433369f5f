// backend/utils/tree_copy.h: copies of files and folder trees that keep each file's permission
// bits and times (backups, skill folders copied into projects and stores).
//
// Every file is written atomically (copy_file_atomic: a temporary file beside the target,
// renamed over it), so a reader never sees half a file. Copying into an existing folder
// merges: files of the source replace same-named files, other files of the target stay.
//
// Threads: any thread but the event loop (file system).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvanel {

struct TreeCopyOptions {
  // false: a symbolic link is copied as a link with the same target. true: a link is
  // followed and what it leads to is copied (a folder whole); a link that leads nowhere, or
  // to a folder already being copied further up (a loop), is left out.
  bool follow_links = false;
  // fsync every copied file before its rename (false for throw-away copies).
  bool durable = true;
  // Entries whose name this answers true for are left out, at any depth (folders whole).
  std::function<bool(std::string_view name)> skip_name;
};

// Copies one file (links followed) to `to`, parent folders created, with the source's
// permission bits and access and modification times. Throws std::system_error.
void copy_file_preserving(const std::filesystem::path& from, const std::filesystem::path& to,
                          bool durable = true);

// Copies the folder `from` into `to` (created with its parents) as described above. Entries
// that are neither folders, regular files nor links (sockets, devices) are left out. Throws
// std::system_error / std::filesystem::filesystem_error on the first failure.
void copy_tree_preserving(const std::filesystem::path& from, const std::filesystem::path& to,
                          const TreeCopyOptions& options = {});

}  // namespace quorvanel
