// backend/foundation/stores/project_data.h: the project registry `projects.json` in the data folder,
// an object from 8-character project id to ProjectRecord; its key order is the registry
// order.
//
// Every change holds the registry lock `projects.json.lock` across its read-modify-write: a
// per-file lock shared by the threads of this process and, through flock, by other
// processes (file_lock.h), as the port index does. A lock not obtained within
// REGISTRY_LOCK_TIMEOUT throws LockTimeoutError and changes nothing. Reads take no lock
// (the file is only ever replaced whole). Any thread.
//
// Threads: any thread but the event loop (files and the lock wait).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/utils/file_lock.h"

namespace quorvanel::project_data {

inline constexpr std::chrono::milliseconds REGISTRY_LOCK_TIMEOUT{10000};

// projects.json exists but is not a JSON object. Nothing may be written back then.
class RegistryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path projects_file();  // ~/.kelvory/projects.json

// The registry lock, for a caller whose own load_projects() ... save_projects() must not
// lose another writer's change; re-entrant, so the functions below may run under it.
std::unique_ptr<ScopedFileLock> lock_registry();

// The whole registry; an empty object when the file does not exist. Throws
// RegistryLoadError for a damaged file (and Utf8DecodeError for one that is not UTF-8).
nlohmann::ordered_json load_projects();

// Replaces the registry with `projects` (2-space JSON, atomic replace), under the lock.
void save_projects(const nlohmann::ordered_json& projects);

// The record of a project id, or nullopt.
std::optional<nlohmann::ordered_json> get_project(std::string_view project_id);

// The `path` of a project id's record ("" when the record has none); NotFoundError "项目不存在"
// for an unknown id (routes answer it 404).
std::string project_path_or_not_found(std::string_view project_id);

// The id of the first project in registry order whose resolved `path` is the resolved
// `project_dir`; nullopt when none is. Throws like load_projects.
std::optional<std::string> find_project_id(const std::filesystem::path& project_dir);

// Merges `fields` into the record key by key and saves, all under the lock; an unknown id
// changes nothing.
void update_project(std::string_view project_id, const nlohmann::ordered_json& fields);

// One read-modify-write of the whole registry under the lock: `change` gets the registry and
// answers whether to write it back. Answers what `change` answered. A damaged registry throws
// RegistryLoadError before `change` runs (nothing is written back); whatever `change` throws
// leaves the file as it was.
bool modify_projects(const std::function<bool(nlohmann::ordered_json& projects)>& change);

// Start-up clean-up: removes every record's transient `status`, and sets the tasks of each
// project's .kelvory/feature-list.json that are "in_progress" back to "pending" (rewriting
// that file as a plain array only when a task changed). A failure on one project is logged
// and the next goes on.
void cleanup_stale_status();

}  // namespace quorvanel::project_data
