// backend/utils/project_system_files.h: the one way into a project's system folders: its data
// folder ".kelvory" and the folders the system writes for the agent tools (".claude",
// ".codex", ".gemini", ".agents", ".product-manager").
//
// A cloned repository may ship any entry of those folders, at any depth, as a symbolic link,
// and whatever we wrote or read there would land where the link points. So no code outside this
// layer builds a path into them: a place is a SystemPath, made from the project folder and a
// relative path of plain names, and every operation below resolves that whole relative path from
// the project folder at the moment it runs, every component (the entry itself included). A
// link that stays inside the project is followed; one that leads out (a dangling one too) is
// ProjectFolderOutsideError, a 409 with the stores' message, wherever it stands. A component
// that does not exist yet ends the walk: what follows is made inside the project.
//
// A SystemPath has no `/`: it is extended only with child(), which takes plain names. Where a
// path must be handed on (a child process's folder or argument, a library that opens the file
// itself), resolved() checks it now and gives it for that one use; it is never extended
// (scripts/check_project_paths.py refuses `resolved() /` and any path into these folders built
// outside this layer).
//
// Threads: any thread but the event loop (the operations read and write the file system).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/fs_util.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {

class ScopedFileLock;

// The folders of a project that the system reads and writes, in this order.
inline constexpr std::array<std::string_view, 6> kProjectSystemFolders = {
    ".kelvory", ".claude", ".codex", ".gemini", ".agents", ".product-manager"};

// One place in a project's system folders (it need not exist).
class SystemPath {
 public:
  // <project_dir>/.kelvory/<relative> ("" the data folder itself; "dev/stats.json").
  static SystemPath data(const std::filesystem::path& project_dir, std::string_view relative = {});
  // <project_dir>/<folder>/<relative>, `folder` one of kProjectSystemFolders.
  static SystemPath folder(const std::filesystem::path& project_dir, std::string_view folder,
                           std::string_view relative = {});

  // <project_dir>/<relative>: a file or folder of the project itself (a source file,
  // ".gitignore", "CLAUDE.md", ".env"), `relative` plain names, "" the project folder itself.
  // Held by the same walk: a link on the way is followed only while it stays inside.
  static SystemPath project_file(const std::filesystem::path& project_dir, std::string_view relative);

  // The place that a path into a project's data folder names ("<project>/.kelvory/a.json", as
  // resolved() gave it: the last ".kelvory" of the path), nullopt for any other path. For
  // stores handed such a path, so that they still go through the layer.
  static std::optional<SystemPath> of_data_path(const std::filesystem::path& path);

  // This place extended by one or more plain names ("a", "a/b.json"); a name with "..", "."
  // or a root, or an empty one, is InvalidInputError.
  SystemPath child(std::string_view relative) const;
  // The entry `name` in the same folder ("x.json" -> "x.json.lock").
  SystemPath sibling(std::string_view name) const;
  // The folder that holds this place; the system folder itself stays itself.
  SystemPath parent() const;
  // The last name ("stats.json"), or the system folder's own name.
  std::string name() const;
  // The project folder and the path below it (".kelvory/dev/stats.json").
  const std::filesystem::path& project_dir() const { return project_dir_; }
  const std::string& relative() const { return relative_; }
  // The path as text for messages, logs and comparisons; no check, never opened.
  std::string display() const;

  // The path, checked now as the operations check it: for one use at once.
  std::filesystem::path resolved() const;

  bool operator==(const SystemPath& other) const = default;

 private:
  SystemPath(std::filesystem::path project_dir, std::string relative)
      : project_dir_(std::move(project_dir)), relative_(std::move(relative)) {}

  std::filesystem::path project_dir_;
  std::string relative_;
};

namespace system_files {

// Every operation walks the place from a descriptor of the project folder and works relative to
// the folder it holds (detail::hold_project_entry): a link swapped in on the way after the walk
// is never followed, and temporary files are made in the held folder. Only regular files are
// opened, without blocking: a fifo, socket or device is ProjectEntryKindError (a 409 of its own
// text), never waited on.

// The whole file; nullopt when it does not exist or can't be read (`error` its errno).
std::optional<std::string> read(const SystemPath& file, int* error = nullptr);
// At most its first `max_bytes` bytes (`truncated` says whether it held more).
std::optional<std::string> read_prefix(const SystemPath& file, size_t max_bytes, bool* truncated = nullptr,
                                       int* error = nullptr);
// The file replaced whole (write_file_atomic), its folders made when missing. A link at the
// file is replaced by the file; with `follow_links` a link that stays inside the project is
// followed and the file it leads to replaced.
void write(const SystemPath& file, std::string_view data, const AtomicWriteOptions& options = {});
void write_json(const SystemPath& file, const nlohmann::json& value, int indent = 2);
void write_json(const SystemPath& file, const nlohmann::ordered_json& value, int indent = 2);
// `data` added at the end of the file (made 0644 when missing, its folders too); a file that
// is a link is never opened. Throws std::system_error.
void append(const SystemPath& file, std::string_view data);
// A copy of the file `from` (a path outside the system folders, links followed; a regular file)
// at `to`; with `keep_times` its permission bits and times too.
void copy_file_in(const std::filesystem::path& from, const SystemPath& to, const AtomicWriteOptions& options = {},
                  bool keep_times = false);
// The folder `from` copied into `to` (merged, each file replaced atomically, modes and times
// kept), every entry written checked as above. Links in `from` are left out, or with
// `follow_links` followed (one that leads nowhere, or to a folder being copied further up, left
// out); names `skip_name` answers true for are left out at any depth.
struct TreeCopyInOptions {
  bool follow_links = false;
  std::function<bool(std::string_view name)> skip_name;
};
void copy_tree_in(const std::filesystem::path& from, const SystemPath& to, const TreeCopyInOptions& options = {});
// A file under a new name in `dir` (write_new_file, at most `max_attempts` names tried); the
// place written.
SystemPath write_new(const SystemPath& dir, const NewFileName& name_for, std::string_view data, unsigned mode = 0644,
                     size_t max_attempts = 10000);

// A file that exists and holds no JSON object (damaged_file.h), and the same file set aside
// under its "broken" name beside it (the place it now has).
bool is_damaged_json_object(const SystemPath& file);
SystemPath set_damaged_aside(const SystemPath& file);

// What is there (links followed where they are allowed): false when nothing is.
bool exists(const SystemPath& place);
bool is_directory(const SystemPath& place);
bool is_regular_file(const SystemPath& place);
// The kind of the entry itself (a link is `symlink`, never followed; `not_found` when none).
std::filesystem::file_type entry_type(const SystemPath& place);
std::optional<std::uintmax_t> file_size(const SystemPath& file);
std::optional<std::filesystem::file_time_type> last_write_time(const SystemPath& place);

// The folder and its parents made (nothing when it exists).
void create_directories(const SystemPath& dir);
// The entry removed (a link inside the project itself, never what it points at); false when
// there was none.
bool remove(const SystemPath& place);
// The entry and everything below it removed (links below it removed, never followed); the
// count removed.
std::uintmax_t remove_all(const SystemPath& place);
// `from` renamed over `to` (both checked).
void rename(const SystemPath& from, const SystemPath& to);

// One entry of a folder.
struct DirEntry {
  SystemPath path;
  std::string name;
  std::filesystem::file_type type;  // of the entry itself (a link is `symlink`)
};
// The folder's entries in name order, at most `max_entries` (the rest left out, `truncated`
// set); empty when the folder does not exist.
std::vector<DirEntry> list(const SystemPath& dir, size_t max_entries = 100000, bool* truncated = nullptr);

// The record lock of `file` (its lock file "<name>.lock" beside it, see file_lock.h),
// waiting up to `timeout`. A lock file that is a link, of any kind, is ProjectFolderOutsideError.
// Throws LockTimeoutError / LockUnavailableError as ScopedFileLock does.
std::unique_ptr<ScopedFileLock> lock(const SystemPath& file, std::chrono::milliseconds timeout);
// The lock file that lock() takes for `file`.
SystemPath lock_file_of(const SystemPath& file);

}  // namespace system_files
}  // namespace quorvanel
