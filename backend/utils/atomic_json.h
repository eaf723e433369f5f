// backend/utils/atomic_json.h: JSON files that readers always see whole.
//
// Threads: any thread but the event loop (the write blocks until the data is on disk).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace quorvanel {

// Writes `value` as JSON (UTF-8, non-ASCII kept, `indent` spaces, no line end after the last
// bracket) to a temporary file ".<name>.<pid>.<n>.tmp" in the target's folder (created with
// its parents when missing), owner-only (0600), forced to disk, then renamed over `path`.
// On failure the temporary file is removed, the target is unchanged and the error
// (std::system_error or std::filesystem::filesystem_error) propagates. No lock is taken:
// callers doing read-modify-write hold the file's lock; concurrent writers each replace
// the file whole and the last rename wins.
void atomic_write_json(const std::filesystem::path& path, const nlohmann::json& value, int indent = 2);
void atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value, int indent = 2);

}  // namespace quorvanel
