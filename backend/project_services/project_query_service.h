// backend/project_services/project_query_service.h: what the front end shows of projects: the
// list with progress, one project's detail (pending and completed work, milestone state), the
// development snapshot the development page loads, and the runtime targets of the project
// metadata.
//
// A project the engine holds a run state for shows the engine's view (status and counts);
// otherwise it is "idle" with the counts of its files. Missing or unreadable side files give
// empty values. Engine state is read through the engine's thread-safe accessors.
//
// Threads: any thread but the event loop (everything reads files).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace quorvanel::project_query_service {

using nlohmann::ordered_json;

// The list entries, in registry order. A project whose files can't be read or are refused (a
// link out of it) is listed with its registry entry, `project_id` and `status` only.
ordered_json list_projects();
// The detail, or {error "项目不存在"}.
ordered_json get_project(const std::string& project_id);
// The snapshot, or {error "项目不存在"}.
ordered_json get_dev_snapshot(const std::string& project_id);

// done / total * 100, one decimal; 0 when total is 0.
double progress_percent(int64_t done, int64_t total);

// The milestone domains whose features (by `milestone_domain`, "unassigned" skipped) all pass,
// in first-appearance order; empty without features or project metadata. The answer is kept
// per project while its feature list and metadata files are unchanged (size and time).
ordered_json passed_milestone_domains(const std::filesystem::path& project_dir);

// Adds (`add`) or removes the runtime target of `kind` in the project's metadata and answers
// the whole metadata object. Throws http::HttpError: 400 for an unknown kind (before the
// project is looked up), 404 for an unknown project, 500 for a read or write failure.
ordered_json change_runtime_target(const std::string& project_id, const std::string& kind, bool add);

}  // namespace quorvanel::project_query_service
