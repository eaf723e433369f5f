// backend/project_services/project_folders.h: the folder rules of the project services.
//
// A project name that becomes a folder name must be one plain path component: not empty, not
// "." or "..", no "/", "\" or NUL. The folder made from a name lies inside its parent (the
// projects folder, or the parent a parallel create names); that is checked on the resolved
// paths. A project folder is never removed when it is, or contains, the file-system root, the
// home folder, the projects folder or the data folder.
//
// Threads: any thread but the event loop (paths are resolved on disk).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

inline constexpr const char* PROJECT_NAME_INVALID_MESSAGE = "项目名称无效：名称不能为空，也不能包含 / 、\\ 或是 . 、..";
inline constexpr const char* PROJECT_FOLDER_OUTSIDE_MESSAGE = "项目目录不在项目根目录内";

// True when `name` can be one folder name of its own.
bool project_name_is_component(std::string_view name);

// `path` made absolute and resolved as far as it exists (weakly_canonical), "~" expanded.
std::filesystem::path resolved_folder(const std::filesystem::path& path);

// True when `child` is `parent` or lies below it, both resolved.
bool folder_is_within(const std::filesystem::path& child, const std::filesystem::path& parent);

// `parent` joined with `name` when the name is one component and the result lies inside the
// parent; nullopt otherwise.
std::optional<std::filesystem::path> child_project_folder(const std::filesystem::path& parent, std::string_view name);

// The reason a folder must not be removed as a project's folder, or nullopt when it may be.
std::optional<std::string> protected_folder_reason(const std::filesystem::path& folder);

}  // namespace quorvanel
