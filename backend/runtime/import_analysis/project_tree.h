// backend/runtime/import_analysis/project_tree.h: one bounded walk over an imported project's
// folder, the index the import analysis asks its questions of (which files of a name exist,
// which folders, which suffixes), and bounded reads of the files it found.
//
// The walk never leaves the folder: symbolic links are neither followed nor listed (a linked
// `package.json` is not read, a linked folder not entered). It skips the folders of
// dependencies, tools and build output (`node_modules`, `.git`, `venv`, `.venv`, any folder
// holding `pyvenv.cfg`, `__pycache__`, `.kelvory`, `build`, `dist`), goes at most
// `max_depth` folders down and stops listing after `max_entries` entries. Reads take at most
// `max_file_bytes` of one file and `max_total_bytes` over the whole tree; text is made valid
// UTF-8 (bytes that start no valid sequence become U+FFFD).
//
// Threads: any thread but the event loop (it walks and reads the file system); one thread at a
// time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

struct ProjectTreeLimits {
  size_t max_entries = 50000;
  size_t max_depth = 24;
  size_t max_file_bytes = 512 * 1024;
  size_t max_total_bytes = 32 * 1024 * 1024;
};

class ProjectTree {
 public:
  // Walks `root` at once. A root that is no folder gives an empty tree.
  explicit ProjectTree(std::filesystem::path root, ProjectTreeLimits limits = {});

  const std::filesystem::path& root() const { return root_; }
  // Regular files, as paths relative to the root with "/" separators, in walking order: a
  // folder's files by name, then its sub-folders by name, each walked the same way.
  const std::vector<std::string>& files() const { return files_; }
  // Whether the walk stopped early (entry limit reached).
  bool truncated() const { return truncated_; }

  // Whether a regular file or a folder of that relative path was listed ("." is the root).
  bool has_file(const std::string& rel) const { return file_set_.count(rel) > 0; }
  bool has_dir(const std::string& rel) const { return rel == "." || dir_set_.count(rel) > 0; }
  // Entries (files and folders) directly in the folder `rel_dir`, by name.
  std::vector<std::string> names_in(const std::string& rel_dir) const;

  // Every listed file called `name`, in walking order, at most `limit`.
  std::vector<std::string> find_named(std::string_view name, size_t limit) const;
  // Whether any listed file under `rel_dir` ("." for all) ends with one of `suffixes`.
  bool any_with_suffix(const std::string& rel_dir, const std::vector<std::string>& suffixes) const;

  // The file's first `max_bytes` (capped by the limits) as valid UTF-8; nullopt when it was
  // not listed, can't be read, or the tree's read budget is spent.
  std::optional<std::string> read(const std::string& rel, size_t max_bytes = SIZE_MAX);

  // "a/b" for the parent folder of "a/b/c.txt", "." for a file of the root.
  static std::string parent_of(const std::string& rel);
  // "a/b/c.txt" for ("a/b", "c.txt"); "c.txt" for (".", "c.txt").
  static std::string join(const std::string& rel_dir, const std::string& name);

 private:
  void walk();

  std::filesystem::path root_;
  ProjectTreeLimits limits_;
  std::vector<std::string> files_;
  std::set<std::string> file_set_;
  std::set<std::string> dir_set_;
  std::map<std::string, std::vector<std::string>> children_;  // folder -> its entries, by name
  size_t bytes_read_ = 0;
  bool truncated_ = false;
};

}  // namespace quorvanel
