// backend/orchestration/git/detail/project_folder.h: the repository folder of a registered
// project for the git routes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel::git_routes_detail {

// The registry entry's `path`; nullopt for an unknown project id.
std::optional<std::filesystem::path> project_folder(const std::string& project_id);

}  // namespace quorvanel::git_routes_detail
