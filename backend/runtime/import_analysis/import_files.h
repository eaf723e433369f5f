// backend/runtime/import_analysis/import_files.h: reading and writing the two files of an
// imported project's runtime set-up, `.kelvory/import-runtime-analysis.json` and
// `.kelvory/runtime/import-run-plan.json`.
//
// Both are guarded by one lock per project (`import-runtime-analysis.json.lock` in the data
// folder, re-entrant for the holding thread, shared by threads and processes): every write and
// every read-modify-write holds it, and so does a whole confirmation. Writes are atomic; a
// stored file that does not hold a JSON object is renamed aside before it is replaced.
//
// Threads: any thread but the event loop (file system, lock waits).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/utils/file_lock.h"

namespace quorvanel {

class SystemPath;

// The project's lock over both files; throws LockTimeoutError after 30 s.
std::unique_ptr<ScopedFileLock> lock_import_files(const std::filesystem::path& project_dir);

// The file's JSON, or nullopt when it does not exist. A file that can't be read, is larger than
// 4 MiB or is not valid JSON throws std::runtime_error "<what>...: <path>".
std::optional<nlohmann::ordered_json> load_import_json(const SystemPath& file, const std::string& what);

// A link out of the project at either file, its lock or the folders on the way is
// ProjectFolderOutsideError.

// Writes `value` (2-space indentation, non-ASCII kept) atomically under the project's lock,
// creating the folders.
void write_import_json(const std::filesystem::path& project_dir, const SystemPath& file,
                       const nlohmann::ordered_json& value);

}  // namespace quorvanel
