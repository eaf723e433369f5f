/*
 * Lists a project's folder as nested JSON, picks the editor language for a file name and decides
 * whether a client's path stays inside a project. The listing is built by a TreeWalk that goes
 * down folder by folder, leaving out the names that is_excluded_name rejects. One counter runs
 * through the whole walk, so the entry limit holds for the tree and not for each folder.
 * resolve_inside stands apart from the listing and returns both the place a path leads to and the
 * entry it names.
 */
#include "backend/files/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/files/attachment_service.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/text_util.h"

namespace quorvanel::project_files {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger project_files_log{"project_files"};

// Compared with the whole name and with regard to case. is_excluded_name sees files too, so a file
// called "build" is hidden like a folder of that name.
constexpr std::array<std::string_view, 14> kExcludedDirs{
    ".git", ".tox", ".next", ".venv", "egg-info", ".DS_Store", ".mypy_cache", ".kelvory",
    ".pytest_cache", "dist", "venv", "build", "__pycache__", "node_modules"};
constexpr std::array<std::string_view, 6> kExcludedExtensions{".so", ".dll", ".exe", ".pyc", ".pyo", ".dylib"};

// One row of the table below; the suffix is in lower case and includes its dot.
struct LanguageSuffix {
  std::string_view suffix;
  std::string_view language;
};
// The array size must equal the number of rows. A leftover empty row would match every name
// without a suffix and give it an empty language.
constexpr std::array<LanguageSuffix, 44> kExtensionLanguage{{
    {".py", "python"},       {".js", "javascript"},  {".jsx", "javascript"}, {".ts", "typescript"},
    {".tsx", "typescript"},  {".json", "json"},      {".html", "html"},      {".htm", "html"},
    {".css", "css"},         {".scss", "scss"},      {".less", "less"},      {".md", "markdown"},
    {".markdown", "markdown"}, {".yaml", "yaml"},    {".yml", "yaml"},       {".xml", "xml"},
    {".svg", "xml"},         {".sql", "sql"},        {".sh", "shell"},       {".bash", "shell"},
    {".zsh", "shell"},       {".dockerfile", "dockerfile"}, {".go", "go"},   {".rs", "rust"},
    {".java", "java"},       {".kt", "kotlin"},      {".swift", "swift"},    {".c", "c"},
    {".h", "c"},             {".cpp", "cpp"},        {".hpp", "cpp"},        {".cs", "csharp"},
    {".rb", "ruby"},         {".php", "php"},        {".lua", "lua"},        {".r", "r"},
    {".toml", "toml"},       {".ini", "ini"},        {".cfg", "ini"},        {".conf", "ini"},
    {".env", "plaintext"},   {".txt", "plaintext"},  {".log", "plaintext"},  {".gitignore", "plaintext"},
}};

// The lower-cased suffix from the last dot, the dot included, as the excluded suffixes and
// the language table are written (".env" itself is a name without suffix).
std::string lower_suffix(std::string_view name) { return attachment_service::file_suffix(name); }

// sort_key is the lower-cased name, made once so that sorting needn't convert it at each
// comparison. linked_folder marks a folder reached through a link, which is listed but not
// entered.
struct TreeItem {
  std::string name;
  std::string sort_key;
  bool linked_folder = false;
};

// Made anew for each listing, because the counter is never reset.
class TreeWalk {
 public:
  explicit TreeWalk(const fs::path& root) : root_(root) {}

  // rel is the path from the project root as the client sees it, with "" for the root, which has
  // depth 0. Folders come before files.
  oj walk(const fs::path& folder, const std::string& rel, int depth) {
    oj entries = oj::array();
    // A folder at MAX_DEPTH is still listed with its contents, the next level comes out empty.
    // Every early return is an empty array, so children is always an array.
    if (depth > MAX_DEPTH || count_ >= MAX_ENTRIES) return entries;
    std::vector<TreeItem> folders, files;
    if (!list(folder, folders, files)) return entries;
    for (const TreeItem& item : folders) {
      if (count_ >= MAX_ENTRIES) break;
      // Counted before going down, so the limit is used up depth first. With a limit of 3, a root
      // holding folder a (files x and y) and file z lists a, x and y, and z is left out.
      ++count_;
      const std::string path = rel.empty() ? item.name : rel + "/" + item.name;
      oj entry = oj::object();
      entry["name"] = item.name;
      entry["type"] = "directory";
      entry["path"] = path;
      // Not entering a linked folder means that a link to a parent can't make the walk go round in
      // circles and that a link out of the project doesn't list what lies there.
      entry["children"] = item.linked_folder ? oj::array() : walk(folder / item.name, path, depth + 1);
      entries.push_back(std::move(entry));
    }
    for (const TreeItem& item : files) {
      if (count_ >= MAX_ENTRIES) break;
      ++count_;
      oj entry = oj::object();
      entry["name"] = item.name;
      entry["type"] = "file";
      entry["path"] = rel.empty() ? item.name : rel + "/" + item.name;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  size_t count() const { return count_; }

 private:
  // The folder's items that are listed, folders (linked ones included) and regular files,
  // each sorted by name without regard to case. False when the folder can't be read.
  bool list(const fs::path& folder, std::vector<TreeItem>& folders, std::vector<TreeItem>& files) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      project_files_log()->debug("无法读取目录 {}", folder.string());
      return false;
    }
    // Belongs to dir and is closed with it, so it must not be closed on its own. Looking names up
    // relative to it avoids building a full path each time.
    const int dir_fd = ::dirfd(dir);
    while (const dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == ".." || is_excluded_name(name)) continue;
      bool is_dir = d->d_type == DT_DIR;
      bool is_file = d->d_type == DT_REG;
      bool linked = false;
      // A link's own type doesn't say what it leads to, and some filesystems report no type at
      // all. Both need a stat that follows links.
      if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dir_fd, d->d_name, &st, 0) != 0) continue;  // a dangling link
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
        // With no type reported, a second look that doesn't follow links is needed to learn
        // whether the entry is a link.
        if (d->d_type == DT_UNKNOWN) {
          struct stat lst{};
          linked = ::fstatat(dir_fd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        } else {
          linked = true;
        }
      }
      // Fifos, sockets and devices are left out.
      if (!is_dir && !is_file) continue;
      TreeItem item{.name = name, .sort_key = to_lower(name), .linked_folder = is_dir && linked};
      (is_dir ? folders : files).push_back(std::move(item));
    }
    ::closedir(dir);
    auto by_key = [](const TreeItem& a, const TreeItem& b) {
      // "Readme" and "readme" share a key, so the name itself breaks the tie and the order stays
      // the same between listings.
      return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.name < b.name;
    };
    std::sort(folders.begin(), folders.end(), by_key);
    std::sort(files.begin(), files.end(), by_key);
    return true;
  }

  fs::path root_;
  size_t count_ = 0;
};

}  // namespace

bool is_excluded_name(std::string_view name) {
  if (std::find(kExcludedDirs.begin(), kExcludedDirs.end(), name) != kExcludedDirs.end()) return true;
  // Every name that starts with a dot is hidden except ".env": ".gitignore" is left out although
  // the language table knows it.
  if (!name.empty() && name[0] == '.' && name != ".env") return true;
  const std::string suffix = lower_suffix(name);
  return !suffix.empty() &&
         std::find(kExcludedExtensions.begin(), kExcludedExtensions.end(), suffix) != kExcludedExtensions.end();
}

// Whole names are tried before the suffix, because "Dockerfile" and "Makefile" have none. What
// matches nothing is plaintext, so the result is never empty.
std::string get_language(std::string_view file_name) {
  const std::string lower = to_lower(file_name);
  if (lower == "dockerfile") return "dockerfile";
  if (lower == "makefile" || lower == "gnumakefile") return "plaintext";
  const std::string suffix = lower_suffix(file_name);
  for (const auto& [ext, language] : kExtensionLanguage)
    if (ext == suffix) return std::string(language);
  return "plaintext";
}

oj build_tree_answer(const fs::path& root) {
  TreeWalk walk(root);
  oj out = oj::object();
  out["tree"] = walk.walk(root, "", 0);
  // Read after the walk has filled it: the number of entries listed, not the number on disk when
  // the limit was reached.
  out["total"] = walk.count();
  out["project_path"] = root.string();
  return out;
}

std::optional<ResolvedPath> resolve_inside(const fs::path& root, std::string_view client_path) {
  if (client_path.find('\0') != std::string_view::npos) return std::nullopt;
  // Joining an absolute path replaces root altogether, so such a path is judged by the check below
  // like any other.
  const fs::path joined = root / fs::path(std::string(client_path));
  std::error_code ec;
  // Follows links and ".." where the path exists and accepts a missing end, so a file yet to be
  // made can be resolved too.
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec || !path_is_within(root, target)) return std::nullopt;
  ResolvedPath out{.target = target, .entry = target};
  // entry resolves the folder but keeps the last name. With root /p and a link /p/a to /p/b/c.txt,
  // "a" gives target /p/b/c.txt and entry /p/a. A path ending in a slash, "." or ".." names no
  // entry of its own and keeps the target.
  const fs::path leaf = joined.filename();
  if (!leaf.empty() && leaf != "." && leaf != "..") {
    fs::path folder = fs::weakly_canonical(joined.parent_path(), ec);
    if (!ec) out.entry = folder / leaf;
  }
  // The target can lie inside while the entry doesn't: an absolute path to a link elsewhere that
  // points into the project is refused here.
  if (!path_is_within(root, out.entry)) return std::nullopt;
  return out;
}

}  // namespace quorvanel::project_files
