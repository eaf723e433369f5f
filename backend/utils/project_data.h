// backend/utils/project_data.h: the project registry `projects.json` in the data folder,
// an object from 8-character project id to ProjectRecord; its key order is the registry
// order.
//
// Threads: any thread but the event loop (files); within the process the registry's reads and
// writes are serialised by one lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel::project_data {

// projects.json exists but is not a JSON object. Nothing may be written back then.
class RegistryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path projects_file();  // ~/.kelvory/projects.json

// The whole registry; an empty object when the file does not exist. Throws
// RegistryLoadError for a damaged file (and Utf8DecodeError for one that is not UTF-8).
nlohmann::ordered_json load_projects();

// Replaces the registry with `projects` (2-space JSON, atomic replace).
void save_projects(const nlohmann::ordered_json& projects);

// The record of a project id, or nullopt.
std::optional<nlohmann::ordered_json> get_project(std::string_view project_id);

// Merges `fields` into the record key by key and saves; an unknown id changes nothing.
void update_project(std::string_view project_id, const nlohmann::ordered_json& fields);

// Start-up clean-up: removes every record's transient `status`, and sets the tasks of each
// project's .kelvory/feature-list.json that are "in_progress" back to "pending" (rewriting
// that file as a plain array only when a task changed). A failure on one project is logged
// and the next goes on.
void cleanup_stale_status();

}  // namespace quorvanel::project_data
