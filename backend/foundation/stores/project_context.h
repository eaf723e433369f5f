// backend/foundation/stores/project_context.h: a text tree of a project folder, and the project structure
// block built from it (handed to the skill agents with their prompt).
//
// Threads: any thread but the event loop (it lists folders).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace quorvanel {

// The names left out of a tree by default (besides every name starting with ".").
const std::set<std::string>& default_tree_ignored_names();

// The tree of `folder`: its own name and "/", then one line per entry, folders first and then
// by name, "├── " or "└── " (the last entry) after the prefix of its depth, "/" after a
// folder's name; entries of a folder follow its line. Folders are listed down to `max_depth`
// levels (the root's entries are level 0). Names in `ignored` (nullopt: the default set) and
// names starting with "." are left out. A folder that can't be read gives no lines. Lines are
// joined by line feeds.
std::string generate_project_tree(const std::filesystem::path& folder, int max_depth = 3,
                                  const std::optional<std::set<std::string>>& ignored = std::nullopt);

// The Markdown block "## 项目结构" with the tree at depth 3, the notes on file paths and the
// common folders, trimmed.
std::string get_project_context(const std::filesystem::path& project_dir);

}  // namespace quorvanel
