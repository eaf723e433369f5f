#include "backend/utils/project_folders.h"

#include <system_error>

#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"

namespace quorvanel {
namespace fs = std::filesystem;
namespace {

const NamedLogger project_folders_log{"project_folders"};

// `p` with every link followed, a dangling last link too (weakly_canonical alone would stop
// at a link whose target is missing and keep its name as if it were a folder).
fs::path project_folder_resolved(fs::path p, std::error_code& ec) {
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p.parent_path(), ec) / p.filename();
    if (ec) return {};
    std::error_code status_ec;
    if (!fs::is_symlink(fs::symlink_status(p, status_ec))) return fs::weakly_canonical(p, ec);
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return {};
    p = target.is_absolute() ? target : p.parent_path() / target;
    if (p.filename().empty() || p.filename() == "." || p.filename() == "..") p = fs::weakly_canonical(p, ec);
    if (ec) return {};
  }
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return {};
}

[[noreturn]] void project_folder_refused(const fs::path& root, const fs::path& dir, std::string_view folder,
                                         const std::string& target) {
  project_folders_log()->error("refused {}: it leads out of the project {} (to {})", dir.string(), root.string(),
                               target);
  throw ProjectFolderOutsideError("项目目录 " + std::string(folder) + " 指向项目之外 (" + target +
                                  ")，已拒绝读写；请删除该链接或改为项目内的普通目录");
}

// <project_dir>/<relative>, every component from the first down checked: one that does not
// exist ends the walk (what follows is made inside the project), a plain folder or file is
// inside because its parent is, a link must resolve inside the project.
fs::path project_folder_checked(const fs::path& project_dir, std::string_view relative) {
  const fs::path rel(relative);
  if (rel.empty() || rel.has_root_path()) throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
  for (const fs::path& part : rel)
    if (part.empty() || part == "." || part == "..")
      throw InvalidInputError("不是项目数据目录中的名称: " + std::string(relative));
  fs::path dir = project_dir;
  fs::path root;
  bool root_known = false;
  for (const fs::path& part : rel) {
    dir /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (!fs::exists(st)) return project_dir / rel;  // made inside the project when needed
    if (!fs::is_symlink(st)) continue;
    if (!root_known) {
      root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
      root_known = true;
    }
    std::error_code resolve_ec;
    const fs::path resolved = project_folder_resolved(fs::absolute(dir, ec), resolve_ec);
    if (ec || resolve_ec || !path_is_within(root, resolved))
      project_folder_refused(root, dir, relative, resolve_ec ? resolve_ec.message() : resolved.string());
  }
  return project_dir / rel;
}

}  // namespace

namespace detail {

fs::path project_relative_checked(const fs::path& project_dir, std::string_view relative) {
  return project_folder_checked(project_dir, relative);
}

void refuse_project_link(const fs::path& project_dir, const fs::path& entry, std::string_view relative) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  std::error_code link_ec;
  const fs::path target = fs::read_symlink(entry, link_ec);
  project_folder_refused(root, entry, relative, link_ec ? link_ec.message() : target.string());
}

}  // namespace detail

fs::path project_data_dir(const fs::path& project_dir) { return project_folder_checked(project_dir, kProjectDataFolder); }

fs::path project_data_subdir(const fs::path& project_dir, std::string_view folder) {
  if (folder.empty() || fs::path(folder).has_root_path())
    throw InvalidInputError("不是项目数据目录中的名称: " + std::string(folder));
  return project_folder_checked(project_dir, std::string(kProjectDataFolder) + "/" + std::string(folder));
}

fs::path project_tool_dir(const fs::path& project_dir, std::string_view folder) {
  return project_folder_checked(project_dir, folder);
}

}  // namespace quorvanel
