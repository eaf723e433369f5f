// backend/utils/project_folders.h: the folders the system keeps inside a project: its data
// folder ".kelvory" and the agent tools' folders (".claude", ".codex", ".gemini", ".agents").
//
// A cloned repository may ship one of them as a symbolic link, and whatever the stores wrote
// there would land where the link points. So every store takes the folder from here: when it
// exists (a link included, a dangling one too) its resolved path must lie inside the resolved
// project folder, else ProjectFolderOutsideError (logged at ERROR). A folder that does not
// exist yet passes: it is made inside the project.
//
// Threads: any thread but the event loop (the checks read the file system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/utils/error_kinds.h"

namespace quorvanel {

inline constexpr std::string_view kProjectDataFolder = ".kelvory";

// A project's folder that leads out of the project (answered 409 by the routes).
class ProjectFolderOutsideError : public ConflictError {
 public:
  using ConflictError::ConflictError;
};

// <project_dir>/.kelvory, checked as above.
std::filesystem::path project_data_dir(const std::filesystem::path& project_dir);
// <project_dir>/.kelvory/<folder> for one plain folder name ("uploads", "runtime"), the data
// folder and that folder both checked as above (a writer that keeps its files in a folder of its
// own takes it from here).
std::filesystem::path project_data_subdir(const std::filesystem::path& project_dir, std::string_view folder);
// <project_dir>/<folder> for one plain folder name (".claude", ".codex", ...), checked as above.
std::filesystem::path project_tool_dir(const std::filesystem::path& project_dir, std::string_view folder);

}  // namespace quorvanel
