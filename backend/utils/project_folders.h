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

// A project's folder that leads out of the project (answered 409 by the routes): the layer's
// refusal of an entry it will not read or write through.
class ProjectFolderOutsideError : public ConflictError {
 public:
  using ConflictError::ConflictError;
};

// An entry of the project that is not what the layer opens (a fifo, a socket or a device
// where a file is asked for, a file where a folder is): refused as a link out is, by every
// caller alike, with a text of its own; it is never opened for reading or writing.
class ProjectEntryKindError : public ProjectFolderOutsideError {
 public:
  using ProjectFolderOutsideError::ProjectFolderOutsideError;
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

// A descriptor, closed with the object.
class HeldFd {
 public:
  HeldFd() = default;
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd();
  HeldFd(HeldFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFd& operator=(HeldFd&& other) noexcept;
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int get() const { return fd_; }
  // The descriptor handed on (no longer closed here).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How the walk treats the last name of the place.
enum class HoldLast {
  entry,   // the entry itself, a link too (a write replaces it, a remove removes it)
  follow,  // a link followed while it stays inside the project (a read, a stat)
  folder,  // the place is a folder, held open itself (name ".")
};

// A place of the project held by the folder that holds it: every operation on it goes
// relative to `folder` (never by the path again), so a link swapped in on the way since the
// walk is never followed. `error` is the errno of a folder on the way that is missing (ENOENT)
// or no folder (ENOTDIR), or of an open that failed; `folder` is then empty.
struct HeldEntry {
  HeldFd folder;
  std::string name;
  int error = 0;
};

// The walk of `relative` (plain names) from a descriptor of the project folder, one name at a
// time with O_NOFOLLOW | O_DIRECTORY: a link on the way is read and its target walked in its
// place (relative ones from the folder that holds it, absolute ones from the project folder
// when they name a place in it), bounded; one that leads out of the project (a dangling one
// too) is ProjectFolderOutsideError; a name on the way that is no folder is the `error` ENOTDIR.
// With `make_folders` the missing folders are made on the way, each inside the folder held, and
// a name on the way that is no folder is ProjectEntryKindError.
// The project folder itself is opened by its path (links in it followed: it is the user's).
HeldEntry hold_project_entry(const std::filesystem::path& project_dir, std::string_view relative, HoldLast last,
                             bool make_folders);
// The refusal of an entry that is not the kind asked for (`what`: "普通文件", "目录").
[[noreturn]] void refuse_project_entry_kind(std::string_view relative, std::string_view what);
// The refusal of the link `name` of the held folder `dirfd` (the target as it reads now).
[[noreturn]] void refuse_held_link(const std::filesystem::path& project_dir, int dirfd, const std::string& name,
                                   std::string_view relative);
}  // namespace detail

}  // namespace quorvanel
