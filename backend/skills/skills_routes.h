// backend/skills/skills_routes.h: the user's skills under /api/skills, and what the project skills
// routes share with them.
//
// Three sources of skills are visible: the built-in skills (the resource folder
// "platform-skills", read only), the global skills (the skills folder of the global agent store,
// the only place these routes write to) and the skills of Claude Code plugins the user
// installed (found through ~/.claude/plugins/installed_plugins.json). A skill is a folder named
// by the skill that holds SKILL.md and any further files. One precedence holds for every read:
// a global skill before a built-in one of the same name, then a plugin skill, so the list, the
// read, the export and a save all meet the same copy.
//
//   GET    /api/skills                        the merged list
//   POST   /api/skills/import                 a zip archive (field "file", ?force)
//   POST   /api/skills/import-dir             the files of one folder (fields "files", ?skill_name, ?force)
//   POST   /api/skills/create                 an agent writes a new skill (a background task)
//   GET    /api/skills/{skill_name}           {name, content}
//   POST   /api/skills/{skill_name}           writes SKILL.md
//   DELETE /api/skills/{skill_name}
//   GET    /api/skills/{skill_name}/export    a zip download
//   GET    /api/skills/create/{task_id}       a creation task's record
//
// Mount the router with the read guard; the writing routes carry the operate guard, and those
// that can make this computer run a program (the imports, whose files an agent then runs, and
// the creation, which runs an agent without permission prompts) the dangerous one: a bridge
// token needs that scope, a local caller passes.
//
// Imports and replacements are staged: a new skill is unpacked (or copied) into a staging
// folder beside the skills folder, validated there, and swapped in only when every skill of the
// request passed; the folder it replaces is removed only then. Uploads are bounded: at most
// kSkillUploadMaxBytes of body (answered 413 before it is read), and an archive of at most
// kSkillArchiveMaxMembers members and kSkillArchiveMaxUnpackedBytes unpacked.
//
// Every change is committed with git where it lands, naming its paths (`git add -- <paths>`,
// `git commit -m <message> -- <paths>`), so other work in that repository is never swept in;
// each git call has a 10 s time-out and a failure is ignored.
//
// Threads: the main thread builds the router; the handlers run on the worker pool, and so do the
// functions below (files, git, agent runs). The creation task tables are guarded by their lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/multipart.h"
#include "backend/http/response.h"
#include "backend/http/router.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

// ---- Limits ----

inline constexpr size_t kSkillUploadMaxBytes = 50u << 20;
// Room for the multipart framing around the files (boundaries and part headers of many parts).
inline constexpr size_t kSkillUploadFormOverhead = 4u << 20;
inline constexpr size_t kSkillArchiveMaxMembers = 10000;
inline constexpr uint64_t kSkillArchiveMaxUnpackedBytes = uint64_t{200} << 20;
// The largest export archive's files, together.
inline constexpr uint64_t kSkillExportMaxBytes = uint64_t{200} << 20;
inline constexpr std::chrono::seconds kSkillGitTimeout{10};
// Creation tasks: at most this many agent runs at once, and this many records kept (the oldest
// finished ones are forgotten first).
inline constexpr size_t kMaxRunningSkillCreations = 4;
inline constexpr size_t kMaxSkillCreationRecords = 256;

// The file tools the skill-creating agent gets, and nothing else.
inline const std::vector<std::string> kSkillCreatorTools = {"Read", "Write", "Edit", "Glob", "Grep"};
// The built-in skill the creation prompt names.
inline constexpr std::string_view kSkillCreatorSkill = "skill-creator";

// ---- Folders (looked up on each call) ----

std::filesystem::path GLOBAL_SKILLS_DIR();       // the global store's skills folder
std::filesystem::path REPO_SKILLS_DIR();         // the built-in skills, "platform-skills"
std::filesystem::path INSTALLED_PLUGINS_FILE();  // ~/.claude/plugins/installed_plugins.json

// ---- Names ----

// The name trimmed, when it is one plain path component (no "/" or "\", not "." or "..", no
// drive such as "C:", not empty); else HttpError 400 "非法 Skill 名称". ":" passes.
std::string _validate_skill_name(std::string_view name);

// ---- The skill list ----

// One local skills folder: {folder name: entry} in name order, every sub-folder (with or
// without SKILL.md); entry {name, path, has_content, description, source}.
nlohmann::ordered_json _scan_skills_dir(const std::filesystem::path& dir, std::string_view source);
// The same for a project's skills folder, every entry reached through its file layer.
nlohmann::ordered_json _scan_skills_dir(const SystemPath& dir, std::string_view source);
// The plugin skills: [{name "<plugin>:<folder>", path, has_content true, description,
// source "marketplace", plugin}] in plugin record order, folders in name order.
nlohmann::ordered_json _scan_marketplace_skills();
std::optional<nlohmann::ordered_json> _find_marketplace_skill(const std::string& name);
// The merged list, sorted by name: built-in, then global (replacing a built-in of the same name,
// with source "quorvanel_global" and its projection_status), then plugin skills.
nlohmann::ordered_json scan_all_skills();

// The folder a read or export of a global skill name takes: the global folder, else the
// built-in one, else a plugin skill's; nullopt when none exists.
std::optional<std::filesystem::path> find_skill_folder(const std::string& name);

// SKILL.md of a folder as text ("" when the folder has none). Throws Utf8DecodeError for a
// file that is not UTF-8.
std::string read_skill_markdown(const std::filesystem::path& skill_dir);

// ---- Exports ----

// The regular files (no links) below `skill_dir` whose resolved path lies inside it, in walking
// order; others are skipped, those leading out with a warning.
std::vector<std::filesystem::path> _safe_skill_export_files(const std::filesystem::path& skill_dir);
// The zip download of a skill folder, each file as "<name>/<relative path>". HttpError 400
// "非法 Skill 名称" for a name holding a control character, 413 beyond kSkillExportMaxBytes.
http::Response skill_export_response(const std::string& name, const std::filesystem::path& skill_dir);

// ---- Commits ----

// In `repo_dir`: `git add -- <paths>` and `git commit -m <message> -- <paths>` for those of the
// paths (relative to `repo_dir`) that exist or that git knows (a deletion), each git call a child
// process with a 10 s time-out and no output kept. Exit statuses are not looked at; a git that
// can't run is logged at debug level ("Git commit 跳过（非 git 仓库或其他错误）: ...").
void _try_git_commit(const std::filesystem::path& repo_dir, const std::string& message,
                     const std::vector<std::filesystem::path>& paths);

// ---- Staged imports ----

// The skills of one request, staged beside `skills_dir` (in a hidden folder of its parent, on the
// same file system) until they are swapped in. The staging folder and the folders that were
// replaced are removed when the object goes.
class SkillStaging {
 public:
  explicit SkillStaging(std::filesystem::path skills_dir);
  // A project's skills folder: the staging folder is made beside it and every step that
  // touches the skills folder goes through the project's file layer.
  explicit SkillStaging(const SystemPath& skills_dir);
  ~SkillStaging();
  SkillStaging(const SkillStaging&) = delete;
  SkillStaging& operator=(const SkillStaging&) = delete;

  // An uploaded archive (a zip whose top-level folders are skills). Each SKILL.md at depth two
  // or more marks a skill named by its first path component; the shallowest one under that
  // component gives the skill's content. HttpError 400: "无效的 .skill 文件", "zip 中包含非法文件路径",
  // the limit text, "zip 中包含非法 skill 名称", "zip 中未找到有效的 skill。请确保 zip 内含 SKILL.md".
  void stage_archive(std::string_view archive_bytes);
  // The parts of a folder upload as the skill `name` (already validated): each part's file
  // name is a path relative to the chosen folder's parent; a first component equal to the name
  // is dropped. HttpError 400 "目录中包含非法文件路径", "目录中未找到 SKILL.md 文件" or the limit text.
  void stage_folder(const std::string& name, const std::vector<const http::UploadedFile*>& parts);
  // A copy of an existing skill folder as `name` (links copied as links).
  void stage_copy(const std::string& name, const std::filesystem::path& source_dir);

  // The staged names, in install order.
  const std::vector<std::string>& names() const { return names_; }
  // Those of them that `skills_dir` already holds.
  std::vector<std::string> existing_names() const;
  // Gives every staged SKILL.md its front matter. HttpError 400 "SKILL.md 不是有效的 UTF-8 文本"
  // for a file that is not UTF-8; nothing of the skills folder has changed then.
  void validate();
  // Swaps each staged skill into `skills_dir` (created when missing), in order.
  void install();

 private:
  std::filesystem::path staged_dir(const std::string& name) const;
  void add_name(const std::string& name);

  std::filesystem::path skills_dir_;
  std::filesystem::path root_;  // the staging folder
  // For a project's skills folder: it and the staging folder, as the file layer reaches them.
  std::optional<SystemPath> project_skills_;
  std::optional<SystemPath> project_root_;
  std::vector<std::string> names_;
  size_t replaced_ = 0;
};

// The conflict answer of an import without force: {"conflict": true, "skills": [{"name"}...]}.
nlohmann::ordered_json import_conflict_answer(const std::vector<std::string>& names);
// {"success": true, "installed": [{"name"}...]}.
nlohmann::ordered_json import_success_answer(const std::vector<std::string>& names);
// An archive import into `staging`: staged, then, unless `force` is off and some of its skills
// are there already (their conflict answer comes back, nothing installed), validated and
// installed. The installed names are `staging.names()`.
std::optional<nlohmann::ordered_json> install_skill_archive(SkillStaging& staging, std::string_view archive_bytes,
                                                            bool force);

// The query parameters of the import routes, refused as request validation does (422, loc
// "query"): the boolean `force` (default false) and, for folder imports, the required text
// `skill_name`.
struct SkillImportQuery {
  bool force = false;
  std::optional<std::string> skill_name;
};
SkillImportQuery read_skill_import_query(const http::Request& req, bool needs_skill_name);
// The uploaded files of a form field; 422 "missing" at ["body", field] when there is none, 413
// "上传内容超过 50 MB 上限" when they hold more than kSkillUploadMaxBytes together.
std::vector<const http::UploadedFile*> uploaded_files(const http::Form& form, const char* field);

// A folder upload of the "import-dir" routes, read (and refused) in this order: the query
// (force, skill_name), the form, its "files" parts (pointing into `form`), the checked name.
struct SkillFolderUpload {
  explicit SkillFolderUpload(const http::Request& req);
  SkillFolderUpload(const SkillFolderUpload&) = delete;
  SkillFolderUpload& operator=(const SkillFolderUpload&) = delete;

  // Stages the parts as the skill `name` in `skills_dir`, validates them and swaps it in.
  void install(const std::filesystem::path& skills_dir) const;
  void install(const SystemPath& skills_dir) const;

  const SkillImportQuery query;
  const http::Form form;
  const std::vector<const http::UploadedFile*> parts;
  const std::string name;
};

// ---- Creation tasks ----

// One creation task's record; the running task updates it under its lock.
struct SkillCreationRecord {
  std::mutex mu;
  std::string status = "running";  // "running", "completed", "failed"
  std::string result;
  std::string error;
};

// The two tables of creation tasks (global and project), a process-wide object
// (backend/utils/process_object.h). A running task holds its record, not the table.
class SkillCreationTasks {
 public:
  enum class Table { global, project };
  // A new record under a fresh task id (a UUID); nullopt when kMaxRunningSkillCreations tasks
  // already run.
  std::optional<std::pair<std::string, std::shared_ptr<SkillCreationRecord>>> start(Table table);
  // {task_id, status, result, error}; nullopt for an unknown id.
  std::optional<nlohmann::ordered_json> answer(Table table, const std::string& task_id) const;

 private:
  struct Entry {
    uint64_t order = 0;
    std::shared_ptr<SkillCreationRecord> record;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> tables_[2];  // guarded by mu_
  uint64_t counter_ = 0;                    // guarded by mu_
};
SkillCreationTasks& skill_creation_tasks();

// What a creation runs once the agent has written SKILL.md (front matter, saves, commit).
struct SkillCreationJob {
  std::string name;
  std::string prompt;
  std::filesystem::path skill_dir;               // where the agent works and writes SKILL.md
  std::optional<SystemPath> project_skill_dir;   // a project skill: the same, through the file layer
  std::optional<std::string> provider_instance;  // none: the globally selected one
  std::string scope_text;                        // "全局" or "项目专属", in the prompt
  std::string log_label;                         // "Skill creator" / "Project skill creator"
  std::function<void()> finish;                  // the tail after SKILL.md exists
  std::string success_result;                    // the record's result
  std::string success_log;                       // logged at info level
  std::string failure_log_prefix;                // "Skill 创建失败: " / "项目 Skill 创建失败: "
};
// The message the agent gets.
std::string skill_creation_message(const SkillCreationJob& job);
// Runs the job on the worker pool: the agent in the skill's own folder, with the file tools only
// and the built-in skill-creator put where it looks for skills (.claude/skills of its folder,
// taken away again after the run), at most 30 turns, permission prompts skipped. HttpError 503
// when the pool refused it (the record is then failed).
void start_skill_creation(SkillCreationJob job, std::shared_ptr<SkillCreationRecord> record);

// GET /api/skills, /api/skills/...: the router.
http::Router skills_routes();

}  // namespace quorvanel
