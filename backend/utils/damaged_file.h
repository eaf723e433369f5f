// backend/utils/damaged_file.h: keeping a record file that failed to load.
//
// Threads: any thread but the event loop (file system); callers hold the file's lock.
#pragma once

#include <filesystem>

namespace quorvanel {

// True when `path` exists and does not hold a JSON object.
bool is_damaged_json_object_file(const std::filesystem::path& path);

// Renames `path` to "<name>.broken-YYYYMMDD_HHMMSS" (UTC) beside it ("-2", "-3", ... after it
// when that name is taken: nothing set aside earlier is replaced), so a store that read it as
// empty never overwrites it; returns the new path. Throws std::runtime_error when the
// rename fails (the caller must not write then).
std::filesystem::path set_damaged_file_aside(const std::filesystem::path& path);

}  // namespace quorvanel
