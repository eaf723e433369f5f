// backend/files/project_files.h: the files of a project folder as the file browser and editor
// see them: the tree (with the excluded names and its limits), the editor language of a file
// name, and the confinement of the paths a client names (implemented in project_files.cpp).
//
// A client path is joined to the resolved project folder (an absolute path stands alone) and
// resolved with links followed; it must stay inside the folder. Removing and renaming act on
// the entry itself (`entry_path`): its folder resolved, its last name kept, so a link is
// removed or renamed, never the file it leads to.
//
// Threads: any thread but the event loop (every function but the name checks reads the disk).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::project_files {

inline constexpr int MAX_DEPTH = 10;
inline constexpr size_t MAX_ENTRIES = 5000;
inline constexpr uintmax_t MAX_FILE_SIZE = 1048576;

// True for a name the tree leaves out: EXCLUDED_DIRS, every name starting with "." but
// ".env", and the suffixes .so, .dll, .exe, .pyc, .pyo, .dylib (any case).
bool is_excluded_name(std::string_view name);

// The editor language id of a file name ("dockerfile", "python", ...; "plaintext" when unknown).
std::string get_language(std::string_view file_name);

// The tree below `root` (already resolved): entries {name, type "directory", path, children}
// and {name, type "file", path}, folders first, each level sorted by name without regard to
// case; a linked folder is listed with empty children and never entered. At most
// MAX_ENTRIES entries, down to MAX_DEPTH + 1 levels. Answers {tree, total, project_path}.
nlohmann::ordered_json build_tree_answer(const std::filesystem::path& root);

// A client path inside the resolved project folder `root`: its fully resolved target and the
// entry the client named (resolved folder plus last name, not followed).
struct ResolvedPath {
  std::filesystem::path target;
  std::filesystem::path entry;
};
// nullopt when the target lies outside `root` (or the path holds a NUL byte).
std::optional<ResolvedPath> resolve_inside(const std::filesystem::path& root, std::string_view client_path);

}  // namespace quorvanel::project_files
