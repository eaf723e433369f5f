// The staged imports and the query and form readers of the skills routes (declared in
// skills_routes.h).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/skills/skills_routes.h"
#include "backend/http/query_reader.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/workspace/skill_format.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// These texts go to the client as the detail of an HTTP error: kUploadTooLarge with 413, the
// others with 400. The counts and sizes in them are typed out, so a change to the limit constants
// has to be repeated here by hand.
constexpr std::string_view kArchiveInvalid = "无效的 .skill 文件";
constexpr std::string_view kArchiveBadPath = "zip 中包含非法文件路径";
constexpr std::string_view kArchiveBadName = "zip 中包含非法 skill 名称";
constexpr std::string_view kArchiveNoSkill = "zip 中未找到有效的 skill。请确保 zip 内含 SKILL.md";
constexpr std::string_view kArchiveTooLarge = "zip 文件超出限制（最多 10000 个文件，解压后最多 200 MB）";
constexpr std::string_view kFolderBadPath = "目录中包含非法文件路径";
constexpr std::string_view kFolderNoSkill = "目录中未找到 SKILL.md 文件";
constexpr std::string_view kFolderTooMany = "目录文件数量超出限制（最多 10000 个）";
constexpr std::string_view kSkillNotUtf8 = "SKILL.md 不是有效的 UTF-8 文本";
constexpr std::string_view kUploadTooLarge = "上传内容超过 50 MB 上限";

[[noreturn]] void staging_refuse(std::string_view detail) { throw http::HttpError(400, std::string(detail)); }

// Splits at each slash and keeps empty parts: "a/b" gives two parts, "a/" gives "a" and "", and ""
// gives one empty part. The result therefore has at least one entry, which lets the callers use
// front() without a check.
std::vector<std::string> staging_components(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// The staging folder lies beside the skills folder, not in it: install() can then normally move
// folders by rename within one file system, and a listing of the skills folder does not show
// half-made skills. The random suffix keeps parallel imports apart.
SkillStaging::SkillStaging(fs::path skills_dir) : skills_dir_(std::move(skills_dir)) {
  root_ = skills_dir_.parent_path() / (".skill-staging-" + random_hex(8));
  fs::create_directories(root_ / "ready");
  fs::create_directories(root_ / "replaced");
}

// Sets project_skills_ and project_root_, which later switch existing_names(), install() and the
// destructor over to system_files.
SkillStaging::SkillStaging(const SystemPath& skills_dir) : project_skills_(skills_dir) {
  project_root_ = skills_dir.sibling(".skill-staging-" + random_hex(8));
  system_files::create_directories(project_root_->child("ready"));
  system_files::create_directories(project_root_->child("replaced"));
  // Made just now under a random name: the staging below works in it directly.
  root_ = project_root_->resolved();
  skills_dir_ = skills_dir.display();
}

// Removes what is left under the staging root, including the old skill folders that install()
// moved to "replaced". Errors are swallowed because a destructor must not throw.
SkillStaging::~SkillStaging() {
  if (project_root_) {
    try {
      system_files::remove_all(*project_root_);
    } catch (const std::exception&) {
    }
    return;
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path SkillStaging::staged_dir(const std::string& name) const { return root_ / "ready" / name; }

// Keeps first-seen order and drops repeats: install() moves a name's staged folder away, so a
// second entry would find nothing to move.
void SkillStaging::add_name(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

void SkillStaging::stage_archive(std::string_view archive_bytes) {
  const fs::path extracted = root_ / "archive";
  try {
    safe_extract_zip_data(archive_bytes, extracted,
                          ZipLimits{.max_members = kSkillArchiveMaxMembers, .max_total_bytes = kSkillArchiveMaxUnpackedBytes});
  } catch (const UnsafePathError&) {
    staging_refuse(kArchiveBadPath);
  } catch (const ZipArchiveError& e) {
    // The two cases are told apart by the exception's message alone, so this depends on the prefix
    // "Invalid zip archive"; any other ZipArchiveError is answered as too large.
    staging_refuse(std::string_view(e.what()).starts_with("Invalid zip archive") ? kArchiveInvalid : kArchiveTooLarge);
  }

  // The SKILL.md files two or more components deep; per first component the shallowest
  // (then the first in name order) gives the skill.
  struct Found {
    size_t depth;
    std::string rel;  // of the folder holding SKILL.md
  };
  std::map<std::string, Found> by_first;
  std::error_code ec;
  if (fs::is_directory(extracted, ec)) {
    for (auto it = fs::recursive_directory_iterator(extracted, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code sec;
      if (it->path().filename() != "SKILL.md" || !it->is_regular_file(sec)) continue;
      const std::string rel = it->path().lexically_relative(extracted).generic_string();
      const auto parts = staging_components(rel);
      // A SKILL.md at the top of the archive has no folder to take a name from and is passed over.
      if (parts.size() < 2) continue;
      const std::string folder = rel.substr(0, rel.size() - std::string("/SKILL.md").size());
      Found found{parts.size(), folder};
      // With "pack/x/SKILL.md" (depth 3) and "pack/SKILL.md" (depth 2) the entry "pack" ends with
      // the folder "pack", in whichever order the walk meets them. With the deeper file alone,
      // "pack/x" would be installed under the name "pack".
      auto [slot, inserted] = by_first.emplace(parts.front(), found);
      if (!inserted && (found.depth < slot->second.depth ||
                        (found.depth == slot->second.depth && found.rel < slot->second.rel)))
        slot->second = found;
    }
  }
  std::vector<std::pair<std::string, Found>> chosen(by_first.begin(), by_first.end());
  // The map is in name order and a stable sort keeps that order among equal depths, so the order
  // of the names does not depend on the directory walk.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return a.second.depth < b.second.depth; });
  for (const auto& [first, found] : chosen) {
    std::string name;
    try {
      name = safe_path_component(first, "skill name");
    } catch (const UnsafePathError&) {
      staging_refuse(kArchiveBadName);
    }
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) continue;
    fs::rename(extracted / found.rel, staged_dir(name));
    add_name(name);
  }
  if (names_.empty()) staging_refuse(kArchiveNoSkill);
}

void SkillStaging::stage_folder(const std::string& name, const std::vector<const http::UploadedFile*>& parts) {
  if (parts.size() > kSkillArchiveMaxMembers) staging_refuse(kFolderTooMany);
  const fs::path dir = staged_dir(name);
  fs::create_directories(dir);
  bool has_skill_md = false;
  for (const http::UploadedFile* part : parts) {
    fs::path target;
    std::string rel;
    try {
      rel = safe_relative_path(part->filename, "file path");
      auto components = staging_components(rel);
      // For the name "fmt", "fmt/ref/a.md" becomes "ref/a.md". Any other leading folder is kept,
      // so "other/SKILL.md" does not count as the skill's SKILL.md below.
      if (components.size() > 1 && components.front() == name) rel = rel.substr(name.size() + 1);
      target = safe_join_relative(dir, rel, "file path");
      const fs::path parent = fs::path(rel).parent_path();
      if (!parent.empty()) safe_make_dirs(dir, parent.generic_string(), "file path");
    } catch (const UnsafePathError&) {
      staging_refuse(kFolderBadPath);
    }
    std::error_code ec;
    // A part may name a folder that an earlier part made, as "a/b" followed by "a"; that is
    // refused as a bad path before the write is tried.
    if (fs::is_directory(target, ec)) staging_refuse(kFolderBadPath);
    write_file_atomic(target, part->data, {.fsync = false, .create_parents = false});
    if (rel == "SKILL.md") has_skill_md = true;
  }
  if (!has_skill_md) staging_refuse(kFolderNoSkill);
  add_name(name);
}

void SkillStaging::stage_copy(const std::string& name, const fs::path& source_dir) {
  copy_tree_preserving(source_dir, staged_dir(name));
  add_name(name);
}

std::vector<std::string> SkillStaging::existing_names() const {
  std::vector<std::string> out;
  for (const auto& name : names_) {
    std::error_code ec;
    // Outside a project the link itself is looked at, so a dangling symbolic link under the
    // skill's name also counts as existing.
    if (project_skills_ ? system_files::exists(project_skills_->child(name))
                        : fs::exists(fs::symlink_status(skills_dir_ / name, ec)))
      out.push_back(name);
  }
  return out;
}

// Has to run between staging and install(): the front matter is handled in the staged copy, so
// text that is not UTF-8 refuses the import while the installed skills are still untouched.
void SkillStaging::validate() {
  for (const auto& name : names_) {
    try {
      ensure_skill_dir_frontmatter(staged_dir(name), name);
    } catch (const Utf8DecodeError&) {
      staging_refuse(kSkillNotUtf8);
    }
  }
}

// Swaps each skill in with two renames: the present folder goes to "replaced", then the staged one
// takes its place. When the second rename fails, the old folder is moved back and the error passed
// on; names handled earlier in the loop keep their new version.
void SkillStaging::install() {
  if (project_skills_) {
    system_files::create_directories(*project_skills_);
    for (const auto& name : names_) {
      const SystemPath target = project_skills_->child(name);
      const SystemPath staged = project_root_->child("ready/" + name);
      std::optional<SystemPath> aside;
      if (system_files::exists(target)) {
        aside = project_root_->child("replaced/" + std::to_string(replaced_++));
        system_files::rename(target, *aside);
      }
      try {
        system_files::rename(staged, target);
      } catch (...) {
        if (aside) {
          try {
            system_files::rename(*aside, target);
          } catch (const std::exception&) {
          }
        }
        throw;
      }
    }
    return;
  }
  fs::create_directories(skills_dir_);
  for (const auto& name : names_) {
    const fs::path target = skills_dir_ / name;
    std::optional<fs::path> aside;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      aside = root_ / "replaced" / std::to_string(replaced_++);
      fs::rename(target, *aside);
    }
    try {
      fs::rename(staged_dir(name), target);
    } catch (...) {
      if (aside) fs::rename(*aside, target, ec);
      throw;
    }
  }
}

oj import_conflict_answer(const std::vector<std::string>& names) {
  oj skills = oj::array();
  for (const auto& n : names) skills.push_back(oj{{"name", n}});
  return oj{{"conflict", true}, {"skills", std::move(skills)}};
}

oj import_success_answer(const std::vector<std::string>& names) {
  oj installed = oj::array();
  for (const auto& n : names) installed.push_back(oj{{"name", n}});
  return oj{{"success", true}, {"installed", std::move(installed)}};
}

// Returns nothing when the skills were installed, or the conflict answer when some exist and force
// is off. In that case validate() and install() have not run, and the caller's staging object
// discards the unpacked files.
std::optional<oj> install_skill_archive(SkillStaging& staging, std::string_view archive_bytes, bool force) {
  staging.stage_archive(archive_bytes);
  if (!force)
    if (auto existing = staging.existing_names(); !existing.empty()) return import_conflict_answer(existing);
  staging.validate();
  staging.install();
  return std::nullopt;
}

SkillImportQuery read_skill_import_query(const http::Request& req, bool needs_skill_name) {
  http::QueryReader reader(req);
  SkillImportQuery query;
  if (needs_skill_name) {
    query.skill_name = req.query_param("skill_name");
    reader.required_text("skill_name");
  }
  query.force = reader.boolean("force", false);
  reader.check();
  return query;
}

std::vector<const http::UploadedFile*> uploaded_files(const http::Form& form, const char* field) {
  auto files = form.file_all(field);
  if (files.empty()) {
    oj fault = {{"type", "missing"}, {"loc", {"body", field}}, {"msg", "Field required"}, {"input", nullptr}};
    throw http::HttpError::with_ordered_json(422, oj::array({fault}));
  }
  // The limit covers the files of this field together, not each one; a total exactly at the limit
  // passes.
  size_t total = 0;
  for (const auto* file : files) total += file->data.size();
  if (total > kSkillUploadMaxBytes) throw http::HttpError(413, std::string(kUploadTooLarge));
  return files;
}

// Members initialise in declaration order, and these need query before name and form before parts.
// Reading skill_name without a test relies on the required-field check in read_skill_import_query.
SkillFolderUpload::SkillFolderUpload(const http::Request& req)
    : query(read_skill_import_query(req, true)),
      form(http::parse_form(req)),
      parts(uploaded_files(form, "files")),
      name(_validate_skill_name(*query.skill_name)) {}

// Replaces a skill of the same name without asking, so the caller settles the conflict and force
// question first.
void SkillFolderUpload::install(const SystemPath& skills_dir) const {
  SkillStaging staging(skills_dir);
  staging.stage_folder(name, parts);
  staging.validate();
  staging.install();
}

void SkillFolderUpload::install(const std::filesystem::path& skills_dir) const {
  SkillStaging staging(skills_dir);
  staging.stage_folder(name, parts);
  staging.validate();
  staging.install();
}

}  // namespace quorvanel
