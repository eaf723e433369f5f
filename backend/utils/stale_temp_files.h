// backend/utils/stale_temp_files.h: removal of the temporary files write_file_atomic leaves
// behind when its process dies mid-write (kill -9, a crash, a power loss).
//
// Such a leftover ".<name>.<pid>.<n>.tmp" may be partial and may hold secrets (those of
// config.yaml hold API keys). It is removed only when its writer is surely gone:
//   - the pid is not this process's (a write of ours may be in flight), and
//   - no process has that pid, or that process is a zombie, or it started after the file
//     was last written (the pid was reused: a writer dies after its last write), or the file
//     is older than `live_writer_age` (no atomic write takes that long).
// A pid that lives, started before the file's last write and is younger than that age is
// taken for the writer and its file is kept. Processes of another pid namespace sharing the
// folder are not visible here; the desktop host and the backend share one.
//
// The walk never follows symbolic links, goes at most `max_depth` folders down, looks at no
// more than `max_entries` entries (files of the top folder first) and removes regular files
// only. Blocking: run it on the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace quorvanel {

struct StaleTempOptions {
  int max_depth = 4;
  size_t max_entries = 100000;
  std::chrono::seconds live_writer_age{std::chrono::hours(24)};
};

struct StaleTempResult {
  std::vector<std::filesystem::path> removed;
  size_t kept = 0;         // leftovers whose writer may still be at work
  bool truncated = false;  // the walk stopped at `max_entries`
};

// Whether the writer `pid` of the file at `path` is surely gone, by the rule above (false when
// the file cannot be read).
bool temp_writer_gone(int pid, const std::filesystem::path& path, const StaleTempOptions& options = {});

StaleTempResult remove_stale_temp_files(const std::filesystem::path& root, const StaleTempOptions& options = {});

}  // namespace quorvanel
