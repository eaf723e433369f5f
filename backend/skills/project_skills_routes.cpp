#include "backend/skills/project_skills_routes.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/skills/skills_routes.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/workspace/agent_update_metadata.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/skills/detail/skill_route_parts.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/utf8.h"
#include "backend/workspace/skill_format.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr std::string_view kProjectSkillsSyncOff = "当前模式不支持项目级 skills 同步";
constexpr std::string_view kProjectSkillsEditOff = "当前模式不支持编辑项目级 skills";

const NamedLogger project_skills_log{"project_skills"};

struct ProjectSkills {
  fs::path project_dir;
  SystemPath skills_dir;
  SystemPath skill(const std::string& name) const { return skills_dir.child(name); }
};

// `change`: the route changes the project's skills, so the folder is migrated and made
// first; a reading route takes the folder as it is.
ProjectSkills resolve_project_skills(const http::Request& req, bool change = true) {
  const std::string id = req.path_param("project_id");
  const oj projects = project_data::load_projects();
  if (!projects.is_object() || !projects.contains(id) || !projects[id].is_object())
    throw http::HttpError(404, "项目不存在");
  const std::string path = text_field(projects[id], "path");
  if (path.empty()) throw http::HttpError(404, "项目不存在");
  return ProjectSkills{path, get_project_skills_dir(path, change, change)};
}

void require_project_skills_switch(std::string_view refusal) {
  const nlohmann::json switches = get_skills_config();
  if (!switches.is_object() || !json_truthy(switches.value("enable_project_skills", nlohmann::json(false))))
    throw http::HttpError(400, std::string(refusal));
}

bool project_skill_exists(const SystemPath& dir) { return system_files::exists(dir); }

// The skill's SKILL.md ("" when it has none); HttpError 400 when it is not UTF-8.
std::string project_skill_markdown(const SystemPath& dir) {
  const SystemPath file = dir.child("SKILL.md");
  if (!system_files::is_regular_file(file)) return "";
  int error = 0;
  auto text = system_files::read(file, &error);
  if (!text) throw std::system_error(error, std::generic_category(), "cannot read " + file.display());
  require_utf8(*text, file.display());
  return *text;
}

// ---- the change tail ----

void add_to_enabled_skills(const fs::path& project_dir, const std::vector<std::string>& names) {
  const std::vector<std::string> old = read_enabled_skills(project_dir);
  std::vector<std::string> next;
  for (const auto& n : old)
    if (std::find(next.begin(), next.end(), n) == next.end()) next.push_back(n);
  for (const auto& n : names)
    if (std::find(next.begin(), next.end(), n) == next.end()) next.push_back(n);
  if (next != old) write_enabled_skills(project_dir, next);
}

void remove_from_enabled_skills(const fs::path& project_dir, const std::vector<std::string>& names) {
  const std::vector<std::string> old = read_enabled_skills(project_dir);
  std::vector<std::string> next;
  for (const auto& n : old)
    if (std::find(names.begin(), names.end(), n) == names.end()) next.push_back(n);
  if (next != old) write_enabled_skills(project_dir, next);
}

// The commit of a change of these skills: their folders, the enabled list and the metadata.
void commit_project_skills(const ProjectSkills& p, const std::string& message, const std::vector<std::string>& names) {
  std::vector<fs::path> paths;
  for (const auto& n : names) paths.push_back(p.skill(n).relative());
  paths.push_back(enabled_skills_path(p.project_dir).relative());
  paths.push_back(skills_meta_path(p.project_dir).relative());
  _try_git_commit(p.project_dir, message, paths);
}

void render_project_skills(const fs::path& project_dir) {
  try {
    sync_project_artifacts(project_dir, "skills_update", {.instructions = false, .skills = true, .mcp = false});
  } catch (const std::exception& e) {
    project_skills_log()->warn("Skills 同步到平台失败: {}", e.what());
  }
}

std::string project_skills_joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A copy of a source folder swapped in as the project skill `name`, with its sync record.
void install_from_source(const ProjectSkills& p, const std::string& name, const oj& source) {
  const fs::path source_dir = text_field(source, "path");
  SkillStaging staging(p.skills_dir);
  staging.stage_copy(name, source_dir);
  staging.validate();
  staging.install();
  const std::string type = text_field(source, "source_type");
  const std::string id = text_field(source, "source_id");
  record_project_skill_sync(p.project_dir, name, source_dir, p.skill(name).resolved(), type.empty() ? "manual" : type,
                            id.empty() ? name : id);
}

oj project_source_index() {
  return build_project_skill_source_index(REPO_SKILLS_DIR(), GLOBAL_SKILLS_DIR(), scan_all_skills());
}

// ---- request bodies ----

struct SkillSyncBody {
  std::vector<std::string> skills;
  bool overwrite = false;
  void read(http::JsonReader& r) {
    r.required("skills", skills);
    r.optional("overwrite", overwrite);
  }
};

// The refusal of a refresh by the skill's update state.
void refuse_refresh(const std::string& status) {
  if (status == "available") return;
  if (status == "current") throw http::HttpError(400, "Skill 已是最新来源版本");
  if (status == "modified") throw http::HttpError(409, "Skill 本地已修改，不能直接覆盖更新");
  if (status == "manual") throw http::HttpError(400, "手动 Skill 没有可更新来源");
  if (status == "unknown" || status.empty()) throw http::HttpError(400, "Skill 来源不存在或无法确认");
  throw http::HttpError(400, "Skill 当前状态不允许更新: " + status);
}

// The listing, and syncing skills in from their sources.
void add_project_skill_list_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.get("", [](http::Request& req) {
    const ProjectSkills p = resolve_project_skills(req, false);
    const oj all = scan_all_skills();
    const oj index = build_project_skill_source_index(REPO_SKILLS_DIR(), GLOBAL_SKILLS_DIR(), all);
    std::set<std::string> builtin;
    const oj repo = _scan_skills_dir(REPO_SKILLS_DIR(), "repo");
    for (const auto& [name, entry] : repo.items())
      if (entry.value("has_content", false)) builtin.insert(name);
    oj project_skills = oj::array();
    const oj folders = _scan_skills_dir(p.skills_dir, "project");
    for (const auto& [name, entry] : folders.items()) {
      // A skill no change route recorded (a deployed built-in one, an older project's) gets its
      // entry here, so that it lists "available" once its source changes.
      const oj meta = annotate_project_skill(p.project_dir, name, p.skill(name).resolved(), index);
      const std::string type = text_field(meta, "source_type");
      oj item = oj::object();
      item["name"] = name;
      item["path"] = p.skill(name).display();
      item["has_content"] = entry.at("has_content");
      item["source"] = type == "repo" || (type == "manual" && builtin.count(name)) ? "repo" : "user";
      for (const auto& [key, value] : meta.items()) item[key] = value;
      project_skills.push_back(std::move(item));
    }
    return http::Response::ordered_json(oj{{"project_skills", std::move(project_skills)}, {"global_skills", all}});
  });

  r.post("/sync", [](http::Request& req) {
    const auto body = req.json_as<SkillSyncBody>();
    require_project_skills_switch(kProjectSkillsSyncOff);
    const ProjectSkills p = resolve_project_skills(req);
    const oj index = project_source_index();
    std::vector<std::string> synced, skipped, errors;
    for (const auto& raw : body.skills) {
      std::string name;
      try {
        name = _validate_skill_name(raw);
      } catch (const http::HttpError&) {
        errors.push_back(raw + ": 非法 Skill 名称");
        continue;
      }
      if (!index.contains(name) || !index[name].is_object()) {
        errors.push_back(name + ": skill 不存在（全局、仓库和 marketplace 均未找到）");
        continue;
      }
      if (project_skill_exists(p.skill(name)) && !body.overwrite) {
        skipped.push_back(name);
        continue;
      }
      try {
        install_from_source(p, name, index[name]);
      } catch (const http::HttpError&) {  // a source whose SKILL.md is not UTF-8
        errors.push_back(name + ": SKILL.md 不是有效的 UTF-8 文本");
        continue;
      }
      synced.push_back(name);
    }
    if (!synced.empty()) {
      add_to_enabled_skills(p.project_dir, synced);
      commit_project_skills(p, "Sync skills: " + project_skills_joined(synced), synced);
      render_project_skills(p.project_dir);
    }
    return http::Response::ordered_json(
        oj{{"success", true}, {"synced", synced}, {"skipped", skipped}, {"errors", errors}});
  }, operate);

  r.post("/{skill_name}/sync-source", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    require_project_skills_switch(kProjectSkillsSyncOff);
    const ProjectSkills p = resolve_project_skills(req);
    if (!project_skill_exists(p.skill(name))) throw http::HttpError(404, detail::skill_missing_text(name));
    const oj index = project_source_index();
    const oj meta = annotate_project_skill(p.project_dir, name, p.skill(name).resolved(), index);
    refuse_refresh(text_field(meta, "update_status"));
    oj source;
    try {
      source = latest_skill_source(p.project_dir, name, index);
    } catch (const UpdateSourceError& e) {
      throw http::HttpError(400, e.what());
    }
    install_from_source(p, name, source);
    add_to_enabled_skills(p.project_dir, {name});
    commit_project_skills(p, "Update skill from source: " + name, {name});
    render_project_skills(p.project_dir);
    return http::Response::ordered_json(oj{{"success", true}, {"message", "Skill " + name + " 已从来源更新"}});
  }, operate);
}

// Reading one skill, and starting an agent-written one.
void add_project_skill_read_create_routes(http::Router& r, const std::vector<http::Guard>& dangerous) {
  r.get("/{skill_name}", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    const ProjectSkills p = resolve_project_skills(req, false);
    if (!project_skill_exists(p.skill(name))) throw http::HttpError(404, detail::skill_missing_text(name));
    return http::Response::ordered_json(oj{{"name", name}, {"content", project_skill_markdown(p.skill(name))}});
  });

  r.post("/create", [](http::Request& req) {
    const auto body = req.json_as<detail::SkillCreateBody>();
    const std::string name = _validate_skill_name(body.name);
    const ProjectSkills p = resolve_project_skills(req);
    auto started = skill_creation_tasks().start(SkillCreationTasks::Table::project);
    if (!started) throw http::HttpError(503, "Skill 创建任务过多，请稍后再试");
    SkillCreationJob job;
    job.name = name;
    job.prompt = body.prompt;
    job.skill_dir = p.skill(name).resolved();
    job.project_skill_dir = p.skill(name);
    job.provider_instance = ProjectConfig(p.project_dir).get_effective_provider_instance_id();
    job.scope_text = "项目专属";
    job.log_label = "Project skill creator";
    job.finish = [p, name] {
      ensure_skill_dir_frontmatter(p.skill(name).resolved());
      record_project_skill_local_change(p.project_dir, name, p.skill(name).resolved());
      add_to_enabled_skills(p.project_dir, {name});
      commit_project_skills(p, "Create project skill: " + name, {name});
      render_project_skills(p.project_dir);
    };
    job.success_result = "项目 Skill " + name + " 创建成功";
    job.success_log = "项目 Skill 创建成功: " + name;
    job.failure_log_prefix = "项目 Skill 创建失败: ";
    start_skill_creation(std::move(job), started->second);
    return http::Response::ordered_json(
        oj{{"success", true}, {"task_id", started->first}, {"message", "项目 Skill 创建任务已启动"}});
  }, dangerous);
}

// Importing an archive or a folder upload.
void add_project_skill_import_routes(http::Router& r, const std::vector<http::Guard>& dangerous, size_t upload_limit) {
  r.post("/import", [](http::Request& req) {
    const SkillImportQuery query = read_skill_import_query(req, false);
    const http::Form form = http::parse_form(req);
    const http::UploadedFile* file = uploaded_files(form, "file").front();
    const ProjectSkills p = resolve_project_skills(req);
    SkillStaging staging(p.skills_dir);
    if (auto conflict = install_skill_archive(staging, file->data, query.force))
      return http::Response::ordered_json(*conflict);
    const std::vector<std::string> names = staging.names();
    for (const auto& n : names) record_project_skill_local_change(p.project_dir, n, p.skill(n).resolved());
    add_to_enabled_skills(p.project_dir, names);
    commit_project_skills(p, "Import skills: " + project_skills_joined(names), names);
    render_project_skills(p.project_dir);
    return http::Response::ordered_json(import_success_answer(names));
  }, dangerous).body_limit(upload_limit);

  r.post("/import-dir", [](http::Request& req) {
    const SkillFolderUpload upload(req);
    const std::string& name = upload.name;
    const ProjectSkills p = resolve_project_skills(req);
    if (project_skill_exists(p.skill(name)) && !upload.query.force)
      return http::Response::ordered_json(import_conflict_answer({name}));
    upload.install(p.skills_dir);
    record_project_skill_local_change(p.project_dir, name, p.skill(name).resolved());
    add_to_enabled_skills(p.project_dir, {name});
    commit_project_skills(p, "Import skill dir: " + name, {name});
    render_project_skills(p.project_dir);
    return http::Response::ordered_json(import_success_answer({name}));
  }, dangerous).body_limit(upload_limit);
}

// Editing, creation progress, deleting and exporting.
void add_project_skill_edit_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.post("/{skill_name}", [](http::Request& req) {
    const auto body = req.json_as<detail::SkillUpdateBody>();
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    require_project_skills_switch(kProjectSkillsEditOff);
    const ProjectSkills p = resolve_project_skills(req);
    const SystemPath dir = p.skill(name);
    const SystemPath file = dir.child("SKILL.md");
    system_files::create_directories(dir);
    const bool existed = project_skill_exists(file);
    system_files::write(file, body.content, {.keep_existing_mode = true});
    ensure_skill_dir_frontmatter(dir.resolved());
    record_project_skill_local_change(p.project_dir, name, dir.resolved());
    if (!existed) add_to_enabled_skills(p.project_dir, {name});
    commit_project_skills(p, std::string(existed ? "Update" : "Create") + " project skill: " + name, {name});
    render_project_skills(p.project_dir);
    return http::Response::ordered_json(
        oj{{"success", true}, {"message", "Skill " + name + (existed ? " updated" : " created")}});
  }, operate);

  r.get("/create/{task_id}", [](http::Request& req) {
    auto answer = skill_creation_tasks().answer(SkillCreationTasks::Table::project, req.path_param("task_id"));
    if (!answer) throw http::HttpError(404, "任务不存在");
    return http::Response::ordered_json(*answer);
  });

  r.del("/{skill_name}", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    const ProjectSkills p = resolve_project_skills(req);
    if (!project_skill_exists(p.skill(name))) throw http::HttpError(404, detail::skill_missing_text(name));
    system_files::remove_all(p.skill(name));
    remove_from_enabled_skills(p.project_dir, {name});
    remove_project_skill_meta(p.project_dir, name);
    commit_project_skills(p, "Delete skill: " + name, {name});
    render_project_skills(p.project_dir);
    return http::Response::ordered_json(oj{{"success", true}, {"message", "Skill " + name + " 已删除"}});
  }, operate);

  r.get("/{skill_name}/export", [](http::Request& req) {
    const std::string name = _validate_skill_name(req.path_param("skill_name"));
    const ProjectSkills p = resolve_project_skills(req, false);
    if (!project_skill_exists(p.skill(name))) throw http::HttpError(404, detail::skill_missing_text(name));
    return skill_export_response(name, p.skill(name).resolved());
  });
}

}  // namespace

http::Router project_skills_routes() {
  http::Router r("/api/projects/{project_id}/skills");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::vector<http::Guard> dangerous = {auth::RequireVideruTokenOrLocalOnly("dangerous")};
  const size_t upload_limit = kSkillUploadMaxBytes + kSkillUploadFormOverhead;

  add_project_skill_list_routes(r, operate);
  add_project_skill_read_create_routes(r, dangerous);
  add_project_skill_import_routes(r, dangerous, upload_limit);
  add_project_skill_edit_routes(r, operate);
  return r;
}

}  // namespace quorvanel
