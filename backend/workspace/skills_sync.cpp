#include "backend/workspace/skills_sync.h"

#include <sys/stat.h>

#include <algorithm>

#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/paths.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"

namespace quorvanel::skills_sync {
namespace {

namespace fs = std::filesystem;

bool skills_sync_ignored(std::string_view name) {
  return name == ".git" || name == ".DS_Store" || name == "__pycache__" || name == "node_modules";
}

std::string skills_sync_read_version(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  auto text = read_text_file(file);
  return text ? trim(*text) : "";
}

}  // namespace

fs::path platform_skills_dir() { return resolve_resource_dir({"platform-skills"}); }

std::string builtin_skills_version() {
  const fs::path dir = platform_skills_dir();
  const fs::path version_file = dir / VERSION_FILE;
  std::error_code ec;
  if (fs::is_regular_file(version_file, ec)) return skills_sync_read_version(version_file);
  long long newest = -1;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    newest = std::max<long long>(newest, static_cast<long long>(st.st_mtim.tv_sec));
  }
  return newest < 0 ? "0" : std::to_string(newest);
}

std::string project_skills_version(const fs::path& project_dir) {
  const SystemPath file = SystemPath::folder(project_dir, ".claude", "skills").child(VERSION_FILE);
  if (!system_files::is_regular_file(file)) return "";
  auto text = system_files::read(file);
  return text ? trim(*text) : "";
}

bool sync_skills_to_project(const fs::path& project_dir) {
  const fs::path source = platform_skills_dir();
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return false;
  const std::string version = builtin_skills_version();
  if (!version.empty() && version == project_skills_version(project_dir)) return false;

  // The lock file ".claude/.skills_sync.lock", as lock() names it for ".claude/.skills_sync".
  const auto lock = system_files::lock(SystemPath::folder(project_dir, ".claude", ".skills_sync"), kSkillsSyncLockTimeout);
  if (!version.empty() && project_skills_version(project_dir) == version) return false;

  const SystemPath target = SystemPath::folder(project_dir, ".claude", "skills");
  system_files::create_directories(target);
  system_files::copy_tree_in(source, target, {.follow_links = true, .skip_name = skills_sync_ignored});
  system_files::write(target.child(VERSION_FILE), version);
  return true;
}

}  // namespace quorvanel::skills_sync
