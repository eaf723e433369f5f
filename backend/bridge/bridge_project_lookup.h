// backend/bridge/bridge_project_lookup.h: the project folder of a bridge route's project id.
//
// Threads: any thread but the event loop (reads projects.json).
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvanel::bridge {

// The `path` of the registered project; HttpError 404 "Project <project_id> not found" when
// the id is not registered.
std::filesystem::path bridge_project_dir(std::string_view project_id);

}  // namespace quorvanel::bridge
