/*
 * Serves the skills that are not tied to a project and holds the helpers for listing, finding,
 * exporting, committing and creating skills. Names from a request pass _validate_skill_name before
 * they become part of a path. Reads look in the global folder, then the built-in one, then
 * installed plugins, while writes go to the global folder and are followed by a sync and a
 * best-effort git commit. Creation is asynchronous: a handler reserves a record in
 * SkillCreationTasks, a worker runs the agent and fills in the record, and the client polls it by
 * task id.
 */
#include "backend/skills/skills_routes.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/agents/cli_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/yaml_json.h"
#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/skills/detail/skill_route_parts.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/safe_path.h"
#include "backend/workspace/skill_format.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/utf8.h"
#include "backend/utils/worker_pool.h"
#include "backend/utils/zip_writer.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr std::string_view kInvalidSkillName = "非法 Skill 名称";

const NamedLogger skills_routes_log{"skills"};

// The description of a SKILL.md: the first line of its front matter's description, trimmed.
// Throws when the file can't be read or its front matter does not parse.
std::string skill_md_text_description(const std::string* text) {
  if (!text->starts_with("---")) return "";
  const size_t end = text->find("---", 3);
  if (end == std::string::npos) return "";
  // For "---\nname: a\ndescription: B\n---" this parses the text between the two markers, without
  // the dashes themselves.
  const nlohmann::json front = parse_yaml(std::string_view(*text).substr(3, end - 3));
  if (!front.is_object()) return "";
  auto it = front.find("description");
  if (it == front.end() || !it->is_string()) return "";
  // Trimmed before the cut, so that leading blank lines do not count as the first line, and again
  // after it: " Makes PDFs \nMore" is cut to "Makes PDFs " and returned as "Makes PDFs".
  std::string description = trim(it->get<std::string>());
  if (size_t br = description.find_first_of("\r\n"); br != std::string::npos) description.resize(br);
  return trim(description);
}

// An unreadable file and text that is not UTF-8 both leave as exceptions, so an empty result means
// that the file has no usable description. The listings catch these through skills_described.
std::string skill_md_description(const fs::path& skill_md) {
  int error = 0;
  auto text = read_text_file(skill_md, &error);
  if (!text) throw std::system_error(error, std::generic_category(), "cannot read " + skill_md.string());
  require_utf8(*text, skill_md);
  return skill_md_text_description(&*text);
}

// The same for a SKILL.md in a project's skills folder (read through its file layer).
std::string skill_md_description(const SystemPath& skill_md) {
  int error = 0;
  auto text = system_files::read(skill_md, &error);
  if (!text) throw std::system_error(error, std::generic_category(), "cannot read " + skill_md.display());
  require_utf8(*text, skill_md.display());
  return skill_md_text_description(&*text);
}

// A sub-folder's description, "" (logged) when it can't be had.
template <class SkillFile>
std::string skills_described(const SkillFile& skill_md, const std::string& log_prefix, const std::string& label) {
  // Catching here keeps one broken SKILL.md from failing the whole listing: its skill still
  // appears, with an empty description.
  try {
    return skill_md_description(skill_md);
  } catch (const std::exception& e) {
    skills_routes_log()->debug("{} {}: {}", log_prefix, label, e.what());
    return "";
  }
}

// A missing folder gives an empty list. Links to folders are followed and count as folders, and
// the sort by name makes the listings independent of the order the file system returns.
std::vector<fs::path> skills_sub_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return folders;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code sec;
    if (fs::is_directory(entry.path(), sec)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return folders;
}

bool skills_has_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// ---- git ----

// Runs one git command in `dir`, output discarded; its exit status, or -1 when it timed out.
int skills_git(const fs::path& dir, const std::vector<std::string>& argv) {
  ChildOptions options;
  options.cwd = dir;
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  options.timeout = kSkillGitTimeout;
  CommandResult r = run_command(argv, subprocess_options(std::move(options)));
  // A timeout leaves as an exception, not as a status, so it ends the remaining git steps of
  // _try_git_commit, which logs it and returns.
  if (r.timed_out) throw std::runtime_error("git " + (argv.size() > 1 ? argv[1] : std::string()) + " 超时");
  return r.exit_code;
}

// git ls-files --error-unmatch exits with 0 only when the path matches something tracked. With
// with_head the paths in HEAD count too, which finds a skill whose deletion is already staged and
// which is therefore gone from the index.
bool skills_git_knows(const fs::path& dir, const std::string& rel, bool with_head) {
  std::vector<std::string> argv{"git", "ls-files", "--error-unmatch"};
  if (with_head) argv.push_back("--with-tree=HEAD");
  argv.insert(argv.end(), {"--", rel});
  return skills_git(dir, argv) == 0;
}

// ---- the creation run ----

// Puts the built-in skill-creator into .claude/skills of the folder the agent works in, where
// the tool looks for skills, and takes that .claude away again when it goes. Does nothing when
// the folder already has a .claude of its own or there is no skill-creator.
class SkillCreatorLoan {
 public:
  // A global skill's folder (in the program's own data folder).
  explicit SkillCreatorLoan(const fs::path& skill_dir) : claude_dir_(skill_dir / ".claude") {
    const fs::path source = REPO_SKILLS_DIR() / std::string(kSkillCreatorSkill);
    std::error_code ec;
    // The link status is used so that even a dangling .claude link counts as the folder's own and
    // is left alone.
    if (fs::exists(fs::symlink_status(claude_dir_, ec)) || !skills_has_file(source / "SKILL.md")) return;
    copy_tree_preserving(source, claude_dir_ / "skills" / std::string(kSkillCreatorSkill), {.durable = false});
    // Set only when the copy was made here; it is what entitles the destructor to delete .claude,
    // so a folder that was there before survives.
    made_ = true;
  }
  // A project skill's folder: every step through the project's file layer.
  explicit SkillCreatorLoan(const SystemPath& skill_dir) : project_claude_(skill_dir.child(".claude")) {
    const fs::path source = REPO_SKILLS_DIR() / std::string(kSkillCreatorSkill);
    if (system_files::exists(*project_claude_) || !skills_has_file(source / "SKILL.md")) return;
    system_files::copy_tree_in(source, project_claude_->child("skills").child(std::string(kSkillCreatorSkill)));
    made_ = true;
  }
  // Failures are swallowed or logged, because an exception leaving a destructor would end the
  // process.
  ~SkillCreatorLoan() {
    if (!made_) return;
    std::error_code ec;
    if (!project_claude_) {
      fs::remove_all(claude_dir_, ec);
      return;
    }
    try {
      system_files::remove_all(*project_claude_);
    } catch (const std::exception& e) {
      skills_routes_log()->warn("skill-creator 未能移除: {}", e.what());
    }
  }
  SkillCreatorLoan(const SkillCreatorLoan&) = delete;
  SkillCreatorLoan& operator=(const SkillCreatorLoan&) = delete;

 private:
  fs::path claude_dir_;
  // Set only by the project constructor; its presence tells the destructor which file layer to
  // remove the folder through.
  std::optional<SystemPath> project_claude_;
  bool made_ = false;
};

// The three fields change under one lock, so a client polling through SkillCreationTasks::answer
// does not see a new status with an old result or error.
void skills_set_record(SkillCreationRecord& record, std::string status, std::string result, std::string error) {
  std::lock_guard lock(record.mu);
  record.status = std::move(status);
  record.result = std::move(result);
  record.error = std::move(error);
}

// The worker's side of a creation: make the folder, lend the skill-creator, run the agent, check
// for SKILL.md, finish and record the outcome. Standard exceptions from any of these steps end in
// a "failed" record with the exception's text, since no request is waiting to receive them.
void run_skill_creation(const SkillCreationJob& job, SkillCreationRecord& record) {
  try {
    if (job.project_skill_dir) system_files::create_directories(*job.project_skill_dir);
    else fs::create_directories(job.skill_dir);
    // A project skill's folder is checked again now, as the agent's folder.
    const fs::path folder = job.project_skill_dir ? job.project_skill_dir->resolved() : job.skill_dir;
    auto runner = cli_manager().get_folder_cli(folder, job.provider_instance);
    std::string reply;
    {
      // The inner block ends the loan as soon as the agent returns. The lent .claude has to be
      // gone before job.finish(), which syncs and commits the skill's folder and would otherwise
      // take it along.
      std::optional<SkillCreatorLoan> loan;
      if (job.project_skill_dir) loan.emplace(*job.project_skill_dir);
      else loan.emplace(job.skill_dir);
      reply = cli_manager().run_cli(runner, skill_creation_message(job), std::nullopt, kSkillCreatorTools, true, 30);
    }
    reply = trim(reply);
    skills_routes_log()->debug("{} CLI output for {}: {}", job.log_label, job.name, utf8_prefix(reply, 1000));
    // Success is judged by the file on disk, not by what the agent says; its reply only goes to
    // the log and into the error text.
    const bool written = job.project_skill_dir ? system_files::is_regular_file(job.project_skill_dir->child("SKILL.md"))
                                               : skills_has_file(job.skill_dir / "SKILL.md");
    if (!written) {
      throw std::runtime_error("SKILL.md 文件未生成；CLI 输出: " +
                               (reply.empty() ? std::string("无 CLI 输出") : std::string(utf8_suffix(reply, 1000))));
    }
    // Runs before the record is set to "completed", so a client that sees that status can rely on
    // the finishing steps having returned, and an exception from them makes the task "failed".
    job.finish();
    skills_set_record(record, "completed", job.success_result, "");
    skills_routes_log()->info("{}", job.success_log);
  } catch (const std::exception& e) {
    skills_routes_log()->error("{}{}", job.failure_log_prefix, e.what());
    skills_set_record(record, "failed", "", e.what());
  }
}

// ---- request bodies ----

std::string skills_joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The names serve as paths relative to the repository folder, which is how _try_git_commit expects
// them.
std::vector<fs::path> skills_paths_of(const std::vector<std::string>& names) {
  return std::vector<fs::path>(names.begin(), names.end());
}

void save_global_skills(const std::vector<std::string>& names) {
  for (const auto& n : names) global_agent_store::sync_global_skill_dir(n);
}

}  // namespace

// ---- folders and names ----

fs::path GLOBAL_SKILLS_DIR() { return global_agent_store::global_skills_dir(); }
fs::path REPO_SKILLS_DIR() { return platform_skills_dir(); }
fs::path INSTALLED_PLUGINS_FILE() { return home_dir() / ".claude" / "plugins" / "installed_plugins.json"; }

// Returns the cleaned name, which may differ from the input, so callers have to go on with the
// result. A component that safe_path_component rejects leaves the text empty, and the name check
// below then has to refuse it; both cases share one 400 answer.
std::string _validate_skill_name(std::string_view name) {
  std::string trimmed;
  try {
    trimmed = safe_path_component(name, "skill name");
  } catch (const UnsafePathError&) {
  }
  if (!is_valid_agent_item_name(trimmed)) throw http::HttpError(400, std::string(kInvalidSkillName));
  return trimmed;
}

// ---- the skill list ----

oj _scan_skills_dir(const fs::path& dir, std::string_view source) {
  // The result is an object keyed by folder name, which lets scan_all_skills lay one source over
  // another. A folder without SKILL.md is still listed, with has_content false and an empty
  // description.
  oj out = oj::object();
  for (const auto& folder : skills_sub_folders(dir)) {
    const std::string name = folder.filename().string();
    const bool has_content = skills_has_file(folder / "SKILL.md");
    oj entry = oj::object();
    entry["name"] = name;
    entry["path"] = folder.string();
    entry["has_content"] = has_content;
    entry["description"] = has_content ? skills_described(folder / "SKILL.md", "解析 skill 元数据失败", name) : "";
    entry["source"] = source;
    out[name] = std::move(entry);
  }
  return out;
}

// Gives the same entries for a project's folder, read through system_files; the order is the one
// system_files::list returns.
oj _scan_skills_dir(const SystemPath& dir, std::string_view source) {
  oj out = oj::object();
  for (const auto& listed : system_files::list(dir)) {
    if (!system_files::is_directory(listed.path)) continue;
    const SystemPath skill_md = listed.path.child("SKILL.md");
    const bool has_content = system_files::is_regular_file(skill_md);
    oj entry = oj::object();
    entry["name"] = listed.name;
    entry["path"] = listed.path.display();
    entry["has_content"] = has_content;
    entry["description"] = has_content ? skills_described(skill_md, "解析 skill 元数据失败", listed.name) : "";
    entry["source"] = source;
    out[listed.name] = std::move(entry);
  }
  return out;
}

// Reads entries of the form {"plugins": {"tool@market": [{"installPath": "/p"}]}}. A folder
// /p/skills/fmt with a SKILL.md is then listed as "tool:fmt". A record file that is missing,
// unreadable or of another shape gives an empty list, not an error.
oj _scan_marketplace_skills() {
  oj out = oj::array();
  const fs::path record_file = INSTALLED_PLUGINS_FILE();
  if (!skills_has_file(record_file)) return out;
  auto text = read_text_file(record_file);
  auto record = text ? parse_ordered_json(*text) : std::nullopt;
  if (!record || !record->is_object() || !record->contains("plugins") || !(*record)["plugins"].is_object()) return out;
  for (const auto& [key, installs] : (*record)["plugins"].items()) {
    // A key without "@" is taken whole, because substr up to npos keeps the full text.
    const std::string plugin = key.substr(0, key.find('@'));
    // Of several installs of one plugin only the last in the array is used.
    if (!installs.is_array() || installs.empty() || !installs.back().is_object()) continue;
    const std::string install_path = text_field(installs.back(), "installPath");
    if (install_path.empty()) continue;
    for (const auto& folder : skills_sub_folders(fs::path(install_path) / "skills")) {
      if (!skills_has_file(folder / "SKILL.md")) continue;
      const std::string name = plugin + ":" + folder.filename().string();
      oj entry = oj::object();
      entry["name"] = name;
      entry["path"] = folder.string();
      entry["has_content"] = true;
      entry["description"] = skills_described(folder / "SKILL.md", "解析 plugin skill 元数据失败", name);
      entry["source"] = "marketplace";
      entry["plugin"] = plugin;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Scans the installed plugins anew on each call and compares the full "plugin:folder" name, so a
// bare folder name does not match.
std::optional<oj> _find_marketplace_skill(const std::string& name) {
  for (const auto& entry : _scan_marketplace_skills())
    if (text_field(entry, "name") == name) return entry;
  return std::nullopt;
}

// With built-in skills a and b and a global b, the list shows the built-in a and the global b.
// Plugin entries are appended, not merged, so they replace nothing.
oj scan_all_skills() {
  oj merged = _scan_skills_dir(REPO_SKILLS_DIR(), "repo");
  const oj global = _scan_skills_dir(GLOBAL_SKILLS_DIR(), "global");
  for (const auto& [name, entry] : global.items()) merged[name] = entry;
  std::vector<oj> entries;
  for (auto& [name, entry] : merged.items()) entries.push_back(entry);
  for (auto& entry : _scan_marketplace_skills()) entries.push_back(entry);
  // Needed because a global skill with a new name is added after the built-in ones and the plugin
  // skills after both. Being stable, the sort leaves entries of equal name in that order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const oj& a, const oj& b) { return text_field(a, "name") < text_field(b, "name"); });
  oj out = oj::array();
  for (auto& entry : entries) {
    if (text_field(entry, "source") == "global") {
      // Clients get a different source label from the one used inside, and only these entries
      // carry a projection status, so the test has to come before the label is overwritten.
      entry["source"] = "quorvanel_global";
      entry["projection_status"] = global_agent_store::projection_status("skill", text_field(entry, "name"));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Searches in the same precedence as the listing, so a global skill hides a built-in one of the
// same name. The name is joined to the folders as it is and must have been validated. A global or
// built-in folder is found even without a SKILL.md.
std::optional<fs::path> find_skill_folder(const std::string& name) {
  std::error_code ec;
  for (const fs::path& root : {GLOBAL_SKILLS_DIR(), REPO_SKILLS_DIR()})
    if (fs::is_directory(root / name, ec)) return root / name;
  if (auto entry = _find_marketplace_skill(name)) return fs::path(text_field(*entry, "path"));
  return std::nullopt;
}

// A missing SKILL.md reads as empty text, while one that exists but can't be read or is not UTF-8
// throws, so a caller can't mistake a failed read for an empty skill.
std::string read_skill_markdown(const fs::path& skill_dir) {
  const fs::path file = skill_dir / "SKILL.md";
  if (!skills_has_file(file)) return "";
  int error = 0;
  auto text = read_text_file(file, &error);
  if (!text) throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
  require_utf8(*text, file);
  return *text;
}

// ---- exports ----

std::vector<fs::path> _safe_skill_export_files(const fs::path& skill_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(skill_dir, ec);
  if (ec || !fs::is_directory(root, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(skill_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    // Links are skipped, and the walk does not descend into linked folders by default. The
    // comparison of canonical paths below then checks each remaining file against the skill's real
    // folder.
    if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), sec);
    if (sec || !path_is_within(root, resolved)) {
      skills_routes_log()->warn("跳过越界 skill 导出文件: {}", it->path().string());
      continue;
    }
    // Keeps the path as walked, not the resolved one: skill_export_response computes member names
    // relative to skill_dir, and a resolved path would not match when skill_dir goes through a
    // link.
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

http::Response skill_export_response(const std::string& name, const fs::path& skill_dir) {
  // The name becomes part of a response header and of the member paths in the zip, so control
  // characters are refused before either is built.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) throw http::HttpError(400, std::string(kInvalidSkillName));
  std::vector<ZipMember> members;
  uint64_t total = 0;
  for (const auto& file : _safe_skill_export_files(skill_dir)) {
    std::error_code ec;
    total += fs::file_size(file, ec);
    // Tested before the file is read, so the file that would cross the limit is not loaded into
    // memory. The archive is built in memory from the collected contents.
    if (total > kSkillExportMaxBytes) throw http::HttpError(413, "Skill 导出内容超过 200 MB 上限");
    int error = 0;
    auto data = read_text_file(file, &error);
    if (!data) throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
    // For the skill "fmt" the file ref/a.md is stored as "fmt/ref/a.md", so the download unpacks
    // into one folder and has the layout that the archive import looks for.
    members.push_back({name + "/" + file.lexically_relative(skill_dir).generic_string(), std::move(*data)});
  }
  http::Response res = http::Response::text(make_zip_archive(members), 200, "application/zip");
  res.headers.set("Content-Disposition", http::attachment_disposition(name + ".zip"));
  return res;
}

// ---- commits ----

void _try_git_commit(const fs::path& repo_dir, const std::string& message, const std::vector<fs::path>& paths) {
  // The commit is an extra: exceptions are logged at debug level and dropped, and the exit
  // statuses of add and commit are not looked at, so a folder without a repository or a commit
  // with no changes does not fail the request.
  try {
    std::vector<std::string> named;
    for (const auto& p : paths) {
      const std::string rel = p.generic_string();
      std::error_code ec;
      // A deleted skill is no longer on disk but is still in the index, so it has to be named for
      // its deletion to be staged. A path that is neither on disk nor tracked would make git add
      // refuse the whole list.
      if (fs::exists(fs::symlink_status(repo_dir / p, ec)) || skills_git_knows(repo_dir, rel, false))
        named.push_back(rel);
    }
    if (named.empty()) return;
    std::vector<std::string> add{"git", "add", "--"};
    add.insert(add.end(), named.begin(), named.end());
    skills_git(repo_dir, add);
    // Only paths git now knows (in the index or, for a deletion, in HEAD): any other makes the
    // whole commit refuse.
    std::vector<std::string> commit{"git", "commit", "-m", message, "--"};
    size_t known = 0;
    for (const auto& rel : named) {
      if (skills_git_knows(repo_dir, rel, false) || skills_git_knows(repo_dir, rel, true)) {
        commit.push_back(rel);
        ++known;
      }
    }
    // Without any path after "--", git commit would take everything that happens to be staged,
    // including changes that do not belong to this skill.
    if (known > 0) skills_git(repo_dir, commit);
  } catch (const std::exception& e) {
    skills_routes_log()->debug("Git commit 跳过（非 git 仓库或其他错误）: {}", e.what());
  }
}

// ---- creation tasks ----

std::optional<std::pair<std::string, std::shared_ptr<SkillCreationRecord>>> SkillCreationTasks::start(Table table) {
  // Reserves a record and its task id, or returns nothing when too many creations are running. The
  // running ones are counted over both tables, so global and project creations share one limit,
  // while the number of kept records is limited per table. Locks are taken in the order mu_, then
  // a record's own.
  std::lock_guard lock(mu_);
  size_t running = 0;
  for (const auto& t : tables_)
    for (const auto& [id, entry] : t) {
      std::lock_guard record_lock(entry.record->mu);
      if (entry.record->status == "running") ++running;
    }
  if (running >= kMaxRunningSkillCreations) return std::nullopt;
  auto& entries = tables_[table == Table::global ? 0 : 1];
  while (entries.size() >= kMaxSkillCreationRecords) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      std::lock_guard record_lock(it->second.record->mu);
      // Only finished records may be dropped, the one with the lowest order number first; a
      // running task has to stay available to the client that polls it.
      if (it->second.record->status != "running" && (oldest == entries.end() || it->second.order < oldest->second.order))
        oldest = it;
    }
    // When all the records in this table are running there is nothing to drop, and the table grows
    // past its limit instead of refusing the task.
    if (oldest == entries.end()) break;
    entries.erase(oldest);
  }
  std::string id = uuid4();
  auto record = std::make_shared<SkillCreationRecord>();
  // The counter gives the order of creation, which the random ids do not. The record is shared, so
  // the worker can still write to it after its entry has been dropped.
  entries[id] = Entry{++counter_, record};
  return std::make_pair(std::move(id), std::move(record));
}

// An id from the other table is reported as not found. Both locks are taken in the same order as
// in start(), which rules out a deadlock between the two.
std::optional<oj> SkillCreationTasks::answer(Table table, const std::string& task_id) const {
  std::lock_guard lock(mu_);
  const auto& entries = tables_[table == Table::global ? 0 : 1];
  auto it = entries.find(task_id);
  if (it == entries.end()) return std::nullopt;
  std::lock_guard record_lock(it->second.record->mu);
  oj out = oj::object();
  out["task_id"] = task_id;
  out["status"] = it->second.record->status;
  out["result"] = it->second.record->result;
  out["error"] = it->second.record->error;
  return out;
}

SkillCreationTasks& skill_creation_tasks() { return process_object<SkillCreationTasks>(); }

// The path given to the agent comes from job.skill_dir even when project_skill_dir is set, so a
// project job has to fill in both, and both must mean the same folder: the check after the run
// looks in project_skill_dir.
std::string skill_creation_message(const SkillCreationJob& job) {
  const std::vector<std::string> lines{
      "请使用 skill-creator skill 创建一个新的" + job.scope_text + " skill。",
      "",
      "要求：",
      "1. skill 名称：" + job.name,
      "2. 用户需求：" + job.prompt,
      "3. 最终必须生成文件：" + (job.skill_dir / "SKILL.md").string(),
      "4. 如果目录不存在请先创建目录",
      "5. 生成完成后不要修改其他无关文件",
      "",
      "请直接完成创建。",
  };
  std::string message;
  for (size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
  return message;
}

void start_skill_creation(SkillCreationJob job, std::shared_ptr<SkillCreationRecord> record) {
  // The job outlives the request, so it moves to shared ownership; the posted task keeps it and
  // the record alive until it is done.
  auto shared_job = std::make_shared<SkillCreationJob>(std::move(job));
  auto run = [shared_job, record] { run_skill_creation(*shared_job, *record); };
  auto dropped = [record] { skills_set_record(*record, "failed", "", "任务未能启动"); };
  // A refused task is also marked "failed" in its record. Otherwise the record would stay among
  // the running ones and keep a place under the limit in SkillCreationTasks::start.
  if (!worker_pool().post(run, dropped)) {
    skills_set_record(*record, "failed", "", "任务未能启动");
    throw http::HttpError(503);
  }
}

// ---- the router ----

namespace {

// The listing, and importing an archive or a folder upload.
void add_global_skill_list_import_routes(http::Router& r, const std::vector<http::Guard>& dangerous,
                                         size_t upload_limit) {
  r.get("", [](http::Request&) { return http::Response::ordered_json(oj{{"skills", scan_all_skills()}}); });

  r.post("/import", [](http::Request& req) {
    const SkillImportQuery query = read_skill_import_query(req, false);
    const http::Form form = http::parse_form(req);
    // The size check covers all the files sent in this field, but only the first is imported.
    const http::UploadedFile* file = uploaded_files(form, "file").front();
    fs::create_directories(GLOBAL_SKILLS_DIR());
    SkillStaging staging(GLOBAL_SKILLS_DIR());
    // Returning here lets the staging object go out of scope, so a conflict leaves the skills
    // folder as it was and the client can send the archive again with force.
    if (auto conflict = install_skill_archive(staging, file->data, query.force))
      return http::Response::ordered_json(*conflict);
    const std::vector<std::string> names = staging.names();
    // Only after the install: the sync works by skill name, and the commit takes the folders as
    // they stand at that moment.
    save_global_skills(names);
    _try_git_commit(GLOBAL_SKILLS_DIR(), "Import skills: " + skills_joined(names), skills_paths_of(names));
    return http::Response::ordered_json(import_success_answer(names));
  }, dangerous).body_limit(upload_limit);

  r.post("/import-dir", [](http::Request& req) {
    const SkillFolderUpload upload(req);
    const std::string& name = upload.name;
    std::error_code ec;
    // The conflict is settled before anything is staged, because upload.install() replaces an
    // existing skill without asking.
    if (fs::exists(GLOBAL_SKILLS_DIR() / name, ec) && !upload.query.force)
      return http::Response::ordered_json(import_conflict_answer({name}));
    fs::create_directories(GLOBAL_SKILLS_DIR());
    upload.install(GLOBAL_SKILLS_DIR());
    save_global_skills({name});
    _try_git_commit(GLOBAL_SKILLS_DIR(), "Import skill dir: " + name, {fs::path(name)});
    return http::Response::ordered_json(import_success_answer({name}));
  }, dangerous).body_limit(upload_limit);
}

// Starting an agent-written skill; reading, writing, deleting and exporting one.
void add_global_skill_create_edit_routes(http::Router& r, const std::vector<http::Guard>& operate,
                                         const std::vector<http::Guard>& dangerous) {
  r.post("/create", [](http::Request& req) {
    const auto body = req.json_as<detail::SkillCreateBody>();
    const std::string name = _validate_skill_name(body.name);
    // Taken after the name is validated, so a refused name does not use up a place. From here on
    // the record exists, and start_skill_creation has to bring it to an end.
    auto started = skill_creation_tasks().start(SkillCreationTasks::Table::global);
    if (!started) throw http::HttpError(503, "Skill 创建任务过多，请稍后再试");
    const fs::path skill_dir = GLOBAL_SKILLS_DIR() / name;
    SkillCreationJob job;
    job.name = name;
    job.prompt = body.prompt;
    job.skill_dir = skill_dir;
    job.scope_text = "全局";
    job.log_label = "Skill creator";
    // Runs on a worker after this handler has returned, hence the captures by value. The front
    // matter is handled first, so that the sync and the commit both see the final file.
    job.finish = [name, skill_dir] {
      ensure_skill_dir_frontmatter(skill_dir);
      global_agent_store::sync_global_skill_dir(name);
      _try_git_commit(GLOBAL_SKILLS_DIR(), "Create skill: " + name, {fs::path(name)});
    };
    job.success_result = "Skill " + name + " 创建成功";
    job.success_log = "Skill 创建成功: " + name;
    job.failure_log_prefix = "Skill 创建失败: ";
    start_skill_creation(std::move(job), started->second);
    return http::Response::ordered_json(
        oj{{"success", true}, {"task_id", started->first}, {"message", "Skill 创建任务已启动"}});
  }, dangerous);

  r.get("/{skill_name}", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    auto folder = find_skill_folder(name);
    if (!folder) throw http::HttpError(404, detail::skill_missing_text(name));
    return http::Response::ordered_json(oj{{"name", name}, {"content", read_skill_markdown(*folder)}});
  });

  r.post("/{skill_name}", [](http::Request& req) {
    const auto body = req.json_as<detail::SkillUpdateBody>();
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    // Writing goes to the global folder even when the name belongs to a built-in skill. The
    // built-in files stay as they are, and the new global copy is the one that reads find from
    // then on.
    const fs::path dir = GLOBAL_SKILLS_DIR() / name;
    fs::create_directories(dir);
    // Has to be read before the write, after which the file is there in either case; it only
    // chooses between "Update" and "Create" in the commit and the answer.
    const bool existed = skills_has_file(dir / "SKILL.md");
    write_file_atomic(dir / "SKILL.md", body.content, {.keep_existing_mode = true});
    ensure_skill_dir_frontmatter(dir);
    global_agent_store::sync_global_skill_dir(name);
    _try_git_commit(GLOBAL_SKILLS_DIR(), std::string(existed ? "Update" : "Create") + " skill: " + name,
                    {fs::path(name)});
    return http::Response::ordered_json(
        oj{{"success", true}, {"message", "Skill " + name + (existed ? " updated" : " created")}});
  }, operate);

  r.del("/{skill_name}", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    std::error_code ec;
    const bool builtin = fs::exists(REPO_SKILLS_DIR() / name, ec);
    const bool global = fs::exists(GLOBAL_SKILLS_DIR() / name, ec);
    // A built-in skill with a global copy can be deleted, but only the copy goes; the built-in one
    // then shows again in the listing.
    if (builtin && !global) throw http::HttpError(403, "内置 Skill 不可删除");
    if (global) {
      oj result = global_agent_store::remove_global_skill(name);
      // The folder is expected to be gone by now; the commit still records the deletion because
      // git knows the path from its index.
      _try_git_commit(GLOBAL_SKILLS_DIR(), "Delete skill: " + name, {fs::path(name)});
      return http::Response::ordered_json(result);
    }
    // Reached only when neither the global nor the built-in folder has the name. The skill's
    // folder is removed from the plugin's install folder, with no commit and no change to the
    // record of installed plugins.
    if (auto entry = _find_marketplace_skill(name)) {
      const fs::path folder = text_field(*entry, "path");
      if (fs::exists(folder, ec)) fs::remove_all(folder);
      return http::Response::ordered_json(oj{{"success", true}, {"message", "Skill " + name + " 已删除"}});
    }
    throw http::HttpError(404, detail::skill_missing_text(name));
  }, operate);

  r.get("/{skill_name}/export", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    auto folder = find_skill_folder(name);
    if (!folder) throw http::HttpError(404, detail::skill_missing_text(name));
    return skill_export_response(name, *folder);
  });
}

// Creation progress, registered last: "/{skill_name}/export" keeps answering "/create/export".
void add_global_skill_progress_routes(http::Router& r) {
  r.get("/create/{task_id}", [](http::Request& req) {
    auto answer = skill_creation_tasks().answer(SkillCreationTasks::Table::global, req.path_param("task_id"));
    if (!answer) throw http::HttpError(404, "任务不存在");
    return http::Response::ordered_json(*answer);
  });
}

}  // namespace

http::Router skills_routes() {
  http::Router r("/api/skills");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::vector<http::Guard> dangerous = {auth::RequireVideruTokenOrLocalOnly("dangerous")};
  // The request body may be larger than the files by the allowance for the form's own framing, so
  // that files just within the limit are not turned away by the body limit; uploaded_files then
  // checks the files alone.
  const size_t upload_limit = kSkillUploadMaxBytes + kSkillUploadFormOverhead;

  add_global_skill_list_import_routes(r, dangerous, upload_limit);
  add_global_skill_create_edit_routes(r, operate, dangerous);
  add_global_skill_progress_routes(r);
  return r;
}

}  // namespace quorvanel
