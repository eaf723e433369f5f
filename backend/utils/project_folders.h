// backend/utils/project_folders.h: the folders the system keeps inside a project: its data
// folder ".kelvory" and the agent tools' folders (".claude", ".codex", ".gemini", ".agents").
//
// A cloned repository may ship one of them as a symbolic link, and whatever the stores wrote
// there would land where the link points. So every store takes the folder from here: when it
// exists (a link included, a dangling one too) its resolved path must lie inside the resolved
// project folder, else ProjectFolderOutsideError (logged at ERROR). A folder that does not
// exist yet passes: it is made inside the project. A name with "..", "." or a root is no
// folder of the project (InvalidInputError).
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
// <project_dir>/.kelvory/<folder>, `folder` one or more plain names ("uploads", "dev",
// "product/windows"), the data folder and every folder on the way checked as above. Every
// writer of a project's data takes its folder from here (never project_data_dir() / name):
// a link anywhere on the way is followed only when it stays inside the project.
std::filesystem::path project_data_subdir(const std::filesystem::path& project_dir, std::string_view folder);
// <project_dir>/.kelvory/<file> (such as "agent.log", "testing/test-cases.json"), checked as
// project_data_subdir, the file itself included: a file that is a link out of the project is
// refused, so an append or a lock never lands where it points.
inline std::filesystem::path project_data_file(const std::filesystem::path& project_dir, std::string_view file) {
  return project_data_subdir(project_dir, file);
}
// <project_dir>/<folder> for one plain folder name (".claude", ".codex", ...), checked as above.
std::filesystem::path project_tool_dir(const std::filesystem::path& project_dir, std::string_view folder);

namespace detail {
// <project_dir>/<relative>, `relative` one or more plain names, every existing component
// checked as above (the last one included). The walk of project_system_files.h.
std::filesystem::path project_relative_checked(const std::filesystem::path& project_dir, std::string_view relative);
// The refusal of `entry` (below the project `project_dir`), which is a link: logged at ERROR,
// ProjectFolderOutsideError naming `relative` and where the link leads.
[[noreturn]] void refuse_project_link(const std::filesystem::path& project_dir, const std::filesystem::path& entry,
                                      std::string_view relative);
}  // namespace detail

}  // namespace quorvanel
