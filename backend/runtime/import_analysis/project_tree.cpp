/*
 * Walks a project folder once, in the constructor, and keeps the relative paths it found in
 * memory. Name and suffix queries answer from those lists, so they don't see later changes on
 * disk; only read opens files, drawing on a byte budget shared by all its calls. Paths use "/" and
 * the root is ".".
 */
#include "backend/runtime/import_analysis/project_tree.h"

#include <algorithm>
#include <system_error>

#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

auto project_tree_log() {
  static auto logger = get_logger("project_tree");
  return logger;
}

// Folders of dependencies, tools and build output: never part of what the project declares.
bool skipped_tree_folder(const std::string& name) {
  static const std::set<std::string> names = {"node_modules", ".git",  "venv", ".venv", "__pycache__",
                                              ".kelvory",     "build", "dist"};
  return names.count(name) > 0;
}

}  // namespace

ProjectTree::ProjectTree(fs::path root, ProjectTreeLimits limits) : root_(std::move(root)), limits_(limits) { walk(); }

std::string ProjectTree::parent_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}

// Entries of the root get no "./" prefix: "." and "a" give "a", "a" and "b" give "a/b". Each path
// thus has one spelling, which the set lookups depend on.
std::string ProjectTree::join(const std::string& rel_dir, const std::string& name) {
  return rel_dir == "." || rel_dir.empty() ? name : rel_dir + "/" + name;
}

void ProjectTree::walk() {
  std::error_code ec;
  // The second check follows links, so a root that is itself a link to a folder is walked.
  // Anything else leaves the tree empty.
  if (!fs::is_directory(fs::symlink_status(root_, ec)) && !fs::is_directory(root_, ec)) return;
  size_t entries = 0;
  // Depth first, a folder's files before its sub-folders, each group by name.
  struct Frame {
    std::string rel;
    size_t depth;
  };
  std::vector<Frame> stack{{".", 0}};
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const fs::path abs = frame.rel == "." ? root_ : root_ / frame.rel;
    std::vector<std::string> files, dirs, names;
    fs::directory_iterator it(abs, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The count runs over the whole tree and includes links and skipped folders. The folder in
      // which the limit is hit still keeps the entries seen so far.
      if (++entries > limits_.max_entries) {
        truncated_ = true;
        break;
      }
      const std::string name = it->path().filename().string();
      std::error_code sec;
      const fs::file_status st = it->symlink_status(sec);
      // Links are left out altogether, so the walk can't loop or leave the project through one.
      if (sec || fs::is_symlink(st)) continue;
      if (fs::is_regular_file(st)) {
        files.push_back(name);
      } else if (fs::is_directory(st)) {
        if (skipped_tree_folder(name)) continue;
        if (fs::exists(fs::symlink_status(it->path() / "pyvenv.cfg", sec))) continue;  // a virtual environment
        dirs.push_back(name);
      }
    }
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    names = files;
    names.insert(names.end(), dirs.begin(), dirs.end());
    // names_in answers files and folders mixed in one order by name, unlike `files_`, which
    // follows the walk.
    std::sort(names.begin(), names.end());
    children_[frame.rel] = std::move(names);
    for (const auto& f : files) {
      std::string rel = join(frame.rel, f);
      files_.push_back(rel);
      file_set_.insert(std::move(rel));
    }
    for (const auto& d : dirs) dir_set_.insert(join(frame.rel, d));
    if (truncated_) break;
    // With max_depth 2, folders at depths 0, 1 and 2 are listed; those found at depth 2 are
    // recorded in `dir_set_` but not entered.
    if (frame.depth + 1 > limits_.max_depth) continue;
    // Pushed in reverse because the stack pops the last one first: "a" and everything below it
    // come before "b".
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) stack.push_back({join(frame.rel, *d), frame.depth + 1});
  }
  if (truncated_)
    project_tree_log()->warn("项目目录条目超过 {} 个，只分析了前面的部分: {}", limits_.max_entries, root_.string());
}

std::vector<std::string> ProjectTree::names_in(const std::string& rel_dir) const {
  auto it = children_.find(rel_dir.empty() ? std::string(".") : rel_dir);
  return it == children_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> ProjectTree::find_named(std::string_view name, size_t limit) const {
  std::vector<std::string> out;
  for (const auto& rel : files_) {
    // `files_` is in walking order, so the limit keeps the earliest matches.
    if (out.size() >= limit) break;
    auto slash = rel.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    if (base == name) out.push_back(rel);
  }
  return out;
}

bool ProjectTree::any_with_suffix(const std::string& rel_dir, const std::vector<std::string>& suffixes) const {
  // The closing slash keeps "app" from matching "apple/main.c"; the root has an empty prefix and
  // matches every file.
  const std::string prefix = rel_dir == "." || rel_dir.empty() ? std::string() : rel_dir + "/";
  for (const auto& rel : files_) {
    if (!prefix.empty() && rel.compare(0, prefix.size(), prefix) != 0) continue;
    for (const auto& suffix : suffixes)
      if (rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

std::optional<std::string> ProjectTree::read(const std::string& rel, size_t max_bytes) {
  if (!has_file(rel)) return std::nullopt;
  const size_t budget = limits_.max_total_bytes > bytes_read_ ? limits_.max_total_bytes - bytes_read_ : 0;
  // The smallest limit wins: with 100 bytes allowed in total and 70 already read, at most 30 more
  // are returned. A longer file is cut, not refused.
  const size_t cap = std::min({max_bytes, limits_.max_file_bytes, budget});
  if (cap == 0) return std::nullopt;
  const fs::path path = root_ / rel;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;  // replaced since the walk
  auto text = read_file_prefix(path, cap);
  if (!text) return std::nullopt;
  bytes_read_ += text->size();
  // A cut can fall inside a multi-byte character, so the text is made valid UTF-8 before it is
  // handed out.
  return to_valid_utf8(*text);
}

}  // namespace quorvanel
