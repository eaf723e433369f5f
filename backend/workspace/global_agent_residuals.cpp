/*
 * Finds where an MCP server or skill still stands in the tools' user files and in the registered
 * projects, tells whether a neutral source accounts for it, and removes the places a caller picks.
 * A scan turns one name into items with ids; a full scan first gathers the names from all those
 * places and scans each. Cleanup takes such ids back, splits them into their parts and works out
 * the path again from the store or the project registry. The id format is thus shared by the
 * scanning functions and residual_parse_id and must be changed in both.
 */
#include "backend/workspace/global_agent_residuals.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/settings_io.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/workspace/skills_sync.h"
#include "backend/utils/toml_check.h"
#include "backend/utils/toml_text.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::global_agent_residuals {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// These names are written into the item ids and compared with the ids sent to cleanup, so changing
// one makes ids from earlier scans unusable.
constexpr const char* kResidualPlatforms[] = {"claude", "codex", "gemini"};

const NamedLogger residual_log{"global_agent_residuals"};

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as present and can be reported and removed. An error counts as absent.
bool residual_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, unlike residual_exists: a linked skill folder counts as long as its SKILL.md can
// be reached.
bool residual_has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "SKILL.md", ec);
}

// A skill name is appended to directories that may then be deleted. A separator or a dot name
// would lead to another folder: ".." under the skills directory would be its parent.
bool residual_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool residual_is_mcp(std::string_view kind) { return kind == "mcp"; }

// The section under which the manifest lists the entry; it is plural for skills, while the item
// ids use "skill".
std::string_view residual_section(std::string_view kind) { return residual_is_mcp(kind) ? "mcp" : "skills"; }

// The result points into `data`. When `data` is a temporary, use the result within the same
// statement or copy it, as residual_servers_of does.
const ojson& residual_object_at(const ojson& data, const char* key) {
  static const ojson empty = ojson::object();
  if (!data.is_object()) return empty;
  auto it = data.find(key);
  return it != data.end() && it->is_object() ? *it : empty;
}

// The names under mcpServers of a settings file (none when it can't be read or mcpServers
// is not an object).
std::vector<std::string> residual_settings_servers(const fs::path& path) {
  std::vector<std::string> names;
  const ojson settings = settings_io::read_settings(path);
  const ojson& servers = residual_object_at(settings, "mcpServers");
  for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
  return names;
}

bool residual_settings_hold(const fs::path& path, const std::string& name) {
  return residual_object_at(settings_io::read_settings(path), "mcpServers").contains(name);
}

// A file that can't be read gives no names, the same as one without servers.
std::vector<std::string> residual_codex_file_servers(const fs::path& path) {
  auto text = read_text_file(path);
  return text ? codex_mcp_server_names(*text) : std::vector<std::string>{};
}

bool residual_codex_file_holds(const fs::path& path, const std::string& name) {
  const auto names = residual_codex_file_servers(path);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The project's places reached through its file layer; the helpers below that take a plain
// path get one resolved() at the call (checked then, never extended).
SystemPath residual_agent_dir(const fs::path& project) { return SystemPath::data(project, "agent"); }

// The skill folders of a project's tools, by platform.
SystemPath residual_project_skills(const fs::path& project, std::string_view platform) {
  if (platform == "claude") return SystemPath::folder(project, ".claude", "skills");
  if (platform == "codex") return SystemPath::folder(project, ".agents", "skills");
  return SystemPath::folder(project, ".gemini", "skills");
}

// Codex keeps its servers in TOML and the other two in JSON settings, so callers must choose the
// matching reader by platform.
SystemPath residual_project_mcp_file(const fs::path& project, std::string_view platform) {
  if (platform == "claude") return SystemPath::folder(project, ".claude", "settings.json");
  if (platform == "codex") return SystemPath::folder(project, ".codex", "config.toml");
  return SystemPath::folder(project, ".gemini", "settings.json");
}

// The enabled skills of a project (empty: all): a list, or {"skills": [...]}.
std::vector<std::string> residual_enabled_skills(const fs::path& project) {
  // A missing file, broken JSON or an unexpected shape leaves this empty, which the caller takes
  // as no restriction. Entries that are not strings are dropped, so a list made only of those also
  // enables all skills.
  std::vector<std::string> names;
  auto text = system_files::read(residual_agent_dir(project).child("enabled-skills.json"));
  if (!text) return names;
  auto parsed = parse_ordered_json(*text);
  if (!parsed) return names;
  const ojson* list = &*parsed;
  if (parsed->is_object()) {
    auto it = parsed->find("skills");
    if (it == parsed->end()) return names;
    list = &*it;
  }
  if (!list->is_array()) return names;
  for (const auto& v : *list)
    if (v.is_string()) names.push_back(v.get<std::string>());
  return names;
}

// The registered projects in registry order (id, path); none when the registry can't be read.
std::vector<std::pair<std::string, std::string>> residual_projects() {
  std::vector<std::pair<std::string, std::string>> out;
  ojson projects;
  // A registry that can't be read must not fail the scan: the user files can still be reported
  // without the projects.
  try {
    projects = project_data::load_projects();
  } catch (const std::exception& e) {
    residual_log()->warn("读取项目注册表失败，残留扫描跳过项目: {}", e.what());
    return out;
  }
  for (auto it = projects.begin(); it != projects.end(); ++it) out.emplace_back(it.key(), text_field(it.value(), "path"));
  return out;
}

// An error while looking, such as a folder that may not be entered, counts as not present.
bool residual_project_present(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Returns a copy, since the JSON it looks into is gone when the function returns. The empty
// servers object is passed as the default for the read.
ojson residual_servers_of(const StoreAccess& store, const fs::path& file) {
  return residual_object_at(store.read_json(file, ojson{{"servers", ojson::object()}}), "servers");
}

// Any platform other than the first two ends at Gemini, so an unchecked name would silently mean
// Gemini's folder.
fs::path residual_native_skills_dir(const StoreAccess& store, std::string_view platform) {
  if (platform == "claude") return store.paths.claude_global_skills_dir();
  if (platform == "codex") return store.paths.codex_global_skills_dir();
  return store.paths.gemini_global_skills_dir();
}

// The native place of a server on one platform: its path and whether the name is there.
std::pair<fs::path, bool> residual_native_mcp_place(const StoreAccess& store, std::string_view platform,
                                                    const std::string& name) {
  if (platform == "claude") {
    // Claude's entry may be in the main or the local settings. Either one counts, but the path
    // given is that of the main file, so one item stands for both.
    const fs::path settings = store.paths.claude_settings_path();
    return {settings, residual_settings_hold(settings, name) ||
                          residual_settings_hold(store.paths.claude_local_settings_path(), name)};
  }
  if (platform == "codex") {
    const fs::path config = store.paths.codex_global_config_path();
    return {config, residual_exists(config) && store.codex_mcp_exists(config, name)};
  }
  const fs::path settings = store.paths.gemini_global_settings_path();
  return {settings, residual_settings_hold(settings, name)};
}

// What every item found on disk holds; the caller adds where it stands and what it means.
ResidualItem residual_found_item(std::string id, std::string_view kind, const std::string& name, const char* scope,
                                 std::string path) {
  ResidualItem item;
  item.id = std::move(id);
  item.kind = std::string(kind);
  item.name = name;
  item.scope = scope;
  item.path = std::move(path);
  item.exists = true;
  return item;
}

// Adds one item for each platform where the name is found, and none where it is absent. Whether it
// is expected depends on the global store alone, so it is worked out once for the three platforms.
void residual_add_native(std::vector<ResidualItem>& items, std::string_view kind, const std::string& name,
                         const StoreAccess& store) {
  const bool mcp = residual_is_mcp(kind);
  const bool expected = mcp ? residual_object_at(store.read_global_mcp(), "servers").contains(name)
                            : residual_exists(store.paths.global_skills_dir() / name);
  // The manifest separates what the store put there from what the user added. A server "x" that is
  // gone from the store but still in Codex's config is stale either way; safe_to_cleanup is true
  // only if the manifest lists it.
  const bool managed = store.manifest_has_entry(residual_section(kind), name);
  for (const char* platform : kResidualPlatforms) {
    fs::path path;
    bool exists = false;
    if (mcp) {
      std::tie(path, exists) = residual_native_mcp_place(store, platform, name);
    } else {
      path = residual_native_skills_dir(store, platform) / name;
      exists = residual_exists(path);
    }
    if (!exists) continue;
    ResidualItem item =
        residual_found_item(std::string("native_global:") + platform + ":" + (mcp ? "mcp" : "skill") + ":" + name, kind,
                            name, "native_global", path.string());
    item.platform = platform;
    item.expected = expected;
    item.stale = !expected;
    item.safe_to_cleanup = !expected && managed;
    item.reason = expected ? "expected_global_projection"
                           : (managed ? "managed_global_projection_orphan" : "unmanaged_native_global");
    items.push_back(std::move(item));
  }
}

// Reports the project's own source, if any, and then each rendered copy. A copy is expected when
// the project or a shared source provides the name.
void residual_add_project(std::vector<ResidualItem>& items, std::string_view kind, const std::string& name,
                          const std::string& id, const std::string& path_text, const StoreAccess& store) {
  const bool mcp = residual_is_mcp(kind);
  const std::string kind_id = mcp ? "mcp" : "skill";
  const std::string prefix = "project:" + id + ":";
  // Without the folder nothing can be looked up, so one warning item replaces the others. It is
  // added for any name asked about: 3 names and 1 missing project give 3 such items in a full
  // scan.
  if (!residual_project_present(path_text)) {
    ResidualItem item = residual_found_item(prefix + "missing:" + kind_id + ":" + name, kind, name, "project", path_text);
    item.project_id = id;
    item.warning = "project_path_missing";
    items.push_back(std::move(item));
    return;
  }
  const fs::path project(path_text);
  const SystemPath agent = residual_agent_dir(project);
  bool neutral = false;
  bool expected = false;
  bool generated = false;  // the project's tool files are renderings of a neutral store
  fs::path neutral_path;
  if (mcp) {
    neutral_path = agent.child("mcp.json").resolved();
    neutral = residual_servers_of(store, neutral_path).contains(name) ||
              residual_servers_of(store, agent.child("mcp.local.json").resolved()).contains(name);
    // A project file may rightly hold a server from three origins: the project's own store, the
    // global store, or the name "quorvanel-platform", which is expected without being listed in
    // either.
    expected = neutral || residual_object_at(store.read_global_mcp(), "servers").contains(name) ||
               name == "quorvanel-platform";
    // Without mcp.json the tool files may be the user's own, so a stale entry in them is reported
    // but not marked for cleanup.
    generated = residual_exists(neutral_path);
  } else {
    neutral_path = agent.child("skills").child(name).resolved();
    neutral = residual_exists(neutral_path);
    bool shared = residual_has_skill_md(skills_sync::platform_skills_dir() / name) ||
                  residual_has_skill_md(store.paths.global_skills_dir() / name);
    // The project's list restricts only shared skills. If it holds just "a", a global skill "b" is
    // not expected in the project and its rendered copy is stale; a skill in the project's own
    // folder stays expected whatever the list says.
    if (shared) {
      const auto enabled = residual_enabled_skills(project);
      shared = enabled.empty() || std::find(enabled.begin(), enabled.end(), name) != enabled.end();
    }
    expected = neutral || shared;
    generated = true;  // a stale rendered skill folder has no neutral folder behind it
  }
  // The source item has no platform and its id carries "neutral" in that place, which
  // residual_cleanup_one refuses.
  if (neutral) {
    ResidualItem item =
        residual_found_item(prefix + "neutral:" + kind_id + ":" + name, kind, name, "project", neutral_path.string());
    item.project_id = id;
    item.expected = true;
    item.stale = false;
    item.reason = "project_neutral_source";
    item.source = "project";
    items.push_back(std::move(item));
  }
  for (const char* platform : kResidualPlatforms) {
    fs::path path;
    bool exists = false;
    if (mcp) {
      path = residual_project_mcp_file(project, platform).resolved();
      exists = std::string_view(platform) == "codex" ? residual_codex_file_holds(path, name)
                                                     : residual_settings_hold(path, name);
    } else {
      path = residual_project_skills(project, platform).child(name).resolved();
      exists = residual_exists(path);
    }
    if (!exists) continue;
    // The platform stands third in the id, for example "project:p1:codex:mcp:x", where
    // residual_parse_id expects it.
    ResidualItem item =
        residual_found_item(prefix + platform + ":" + kind_id + ":" + name, kind, name, "project_rendered", path.string());
    item.platform = platform;
    item.project_id = id;
    item.expected = expected;
    item.stale = !expected;
    item.safe_to_cleanup = !expected && generated;
    item.reason = expected ? "expected_project_projection" : "project_rendered_orphan";
    items.push_back(std::move(item));
  }
}

void residual_add_names(std::set<std::string>& names, const std::vector<std::string>& more) {
  names.insert(more.begin(), more.end());
}

// A directory that is missing or can't be opened sets `ec` and ends the loop at once, so callers
// need not check for it. An error on the way keeps the names found so far.
void residual_add_skill_folders(std::set<std::string>& names, const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (residual_has_skill_md(it->path())) names.insert(it->path().filename().string());
  }
}

// Collects names from the sources and from the copies, because a name that survives only in a copy
// is just what a stale scan looks for. The set merges duplicates and fixes the order of the full
// scan.
std::set<std::string> residual_all_names(std::string_view kind, const StoreAccess& store) {
  std::set<std::string> names;
  const auto projects = residual_projects();
  if (residual_is_mcp(kind)) {
    const ojson mcp = store.read_global_mcp();
    const ojson& servers = residual_object_at(mcp, "servers");
    for (auto it = servers.begin(); it != servers.end(); ++it) names.insert(it.key());
    residual_add_names(names, residual_settings_servers(store.paths.claude_settings_path()));
    residual_add_names(names, residual_settings_servers(store.paths.claude_local_settings_path()));
    residual_add_names(names, residual_settings_servers(store.paths.gemini_global_settings_path()));
    residual_add_names(names, residual_codex_file_servers(store.paths.codex_global_config_path()));
    for (const auto& [id, path] : projects) {
      if (!residual_project_present(path)) continue;
      const fs::path project(path);
      for (const char* file : {"mcp.json", "mcp.local.json"}) {
        const ojson servers_of = residual_servers_of(store, residual_agent_dir(project).child(file).resolved());
        for (auto it = servers_of.begin(); it != servers_of.end(); ++it) names.insert(it.key());
      }
      residual_add_names(names, residual_settings_servers(residual_project_mcp_file(project, "claude").resolved()));
      residual_add_names(names, residual_settings_servers(residual_project_mcp_file(project, "gemini").resolved()));
      residual_add_names(names, residual_codex_file_servers(residual_project_mcp_file(project, "codex").resolved()));
    }
    return names;
  }
  // Only folders with a SKILL.md give a name here, whereas a scan by name accepts any entry at the
  // path. A folder left without that file in every place is therefore found only when asked for by
  // name.
  residual_add_skill_folders(names, store.paths.global_skills_dir());
  for (const char* platform : kResidualPlatforms) residual_add_skill_folders(names, residual_native_skills_dir(store, platform));
  for (const auto& [id, path] : projects) {
    if (!residual_project_present(path)) continue;
    const fs::path project(path);
    residual_add_skill_folders(names, residual_agent_dir(project).child("skills").resolved());
    for (const char* platform : kResidualPlatforms)
      residual_add_skill_folders(names, residual_project_skills(project, platform).resolved());
  }
  return names;
}

// The parts of a target id: "native_global" ids have a platform, a kind and a name;
// "project" ids a project id before them.
struct ResidualTarget {
  std::string scope;
  std::string project_id;
  std::string platform;
  std::string kind;
  std::string name;
};

// Splits at a fixed number of colons, so the name may contain colons itself:
// "project:p1:codex:mcp:a:b" gives project p1, platform codex, kind mcp and name "a:b". Ids
// beginning with "source:" give nothing, so global sources can't be cleaned up through them.
std::optional<ResidualTarget> residual_parse_id(const std::string& id) {
  std::vector<std::string> fields;
  size_t start = 0;
  const size_t wanted = id.starts_with("project:") ? 4 : 3;  // colons before the name
  while (fields.size() < wanted) {
    const size_t colon = id.find(':', start);
    if (colon == std::string::npos) break;
    fields.push_back(id.substr(start, colon - start));
    start = colon + 1;
  }
  if (fields.size() < wanted) return std::nullopt;
  const std::string rest = id.substr(start);
  if (fields[0] == "native_global") return ResidualTarget{fields[0], "", fields[1], fields[2], rest};
  if (fields[0] == "project") return ResidualTarget{fields[0], fields[1], fields[2], fields[3], rest};
  return std::nullopt;
}

// Removes `name` from mcpServers of a settings file; answers whether the file held it. A file
// that can't be read is left alone. `backup` (when given) copies the file first.
bool residual_drop_setting(const fs::path& path, const std::string& name, const StoreAccess* backup, bool user_file) {
  auto settings = settings_io::try_read_settings(path);
  if (!settings) return false;
  auto it = settings->find("mcpServers");
  if (it == settings->end() || !it->is_object() || !it->contains(name)) return false;
  // The copy must be made before the file is replaced below, while it still holds the entry.
  if (backup) backup->backup_file(path);
  it->erase(name);
  if (user_file) {
    // The user's own file: replaced whole, its mode and a link to it kept.
    write_file_atomic(path, dump_pretty(*settings), {.mode = 0600, .keep_existing_mode = true, .follow_links = true});
  } else {
    settings_io::write_settings(path, *settings);
  }
  return true;
}

// Cuts the server out of the config text, so the rest need not be rendered anew. Answers false
// without writing when there is nothing to cut.
bool residual_drop_codex(const fs::path& path, const std::string& name, const StoreAccess& store, bool user_file) {
  if (!residual_exists(path)) return false;
  auto text = read_text_file(path);
  // The file is there but can't be read, so this is reported as an error; cleanup_residuals puts
  // the message next to the id.
  if (!text) throw std::runtime_error("读取失败: " + path.string());
  if (!residual_codex_file_holds(path, name)) return false;
  const std::string cleaned = store.remove_codex_mcp_blocks(*text, {name});
  // Unchanged text means no backup and no write, so the file is left as it was.
  if (cleaned == *text) return false;
  if (user_file) store.backup_file(path);
  // Only a user's own config is written through a link; a project's file is not, so that the write
  // stays at the resolved path.
  write_file_atomic(path, cleaned, {.mode = 0600, .keep_existing_mode = true, .follow_links = user_file});
  return true;
}

// A folder already gone is accepted silently. If `dir` is itself a link, remove_all deletes the
// link and leaves its target. Failures throw, and the caller records them for that id.
void residual_drop_folder(const fs::path& dir, const StoreAccess* backup) {
  if (!residual_exists(dir)) return;
  if (backup) backup->backup_tree(dir);
  fs::remove_all(dir);
}

// Answers false for an id it refuses and true once the place has been dealt with, even if nothing
// was left there to remove.
bool residual_cleanup_one(const std::string& id, const StoreAccess& store) {
  auto target = residual_parse_id(id);
  if (!target) return false;
  // Any kind but "mcp" is handled as a folder, so its name must be plain. Server names are only
  // keys in a file and may hold any characters.
  if (target->kind != "mcp" && !residual_plain_name(target->name)) return false;
  std::string project_path;
  if (target->scope == "project") {
    // A neutral item is a source, not a copy, and a missing project has no place to remove from.
    if (target->platform == "neutral" || target->platform == "missing") return false;
    const ojson projects = project_data::load_projects();  // an unreadable registry: the id is skipped with the error
    auto entry = projects.find(target->project_id);
    // The path comes from the registry and not from the id, so an id can only point into a project
    // that is still registered.
    if (entry == projects.end()) return false;
    project_path = text_field(*entry, "path");
    if (project_path.empty()) return false;
  }
  // The ids are the places the user confirmed from a scan: each is acted on as sent, whatever
  // the scan advised (a user's own entry is the user's to remove), and not judged again.
  const std::string kind = target->kind == "mcp" ? "mcp" : "skill";
  const std::string& platform = target->platform;
  // The path helpers treat an unknown platform as Gemini; without this check a misspelt id would
  // delete from Gemini's places.
  if (std::find(std::begin(kResidualPlatforms), std::end(kResidualPlatforms), platform) == std::end(kResidualPlatforms))
    return false;
  const std::string& name = target->name;
  if (target->scope == "native_global") {
    if (kind == "mcp") {
      // The scan reports one item for both Claude files, so the entry has to go from both, or the
      // next scan would find it again.
      if (platform == "claude") {
        residual_drop_setting(store.paths.claude_settings_path(), name, &store, true);
        residual_drop_setting(store.paths.claude_local_settings_path(), name, &store, true);
      } else if (platform == "codex") {
        residual_drop_codex(store.paths.codex_global_config_path(), name, store, true);
      } else {
        residual_drop_setting(store.paths.gemini_global_settings_path(), name, &store, true);
      }
      return true;
    }
    residual_drop_folder(residual_native_skills_dir(store, platform) / name, &store);
    return true;
  }
  const fs::path project(project_path);
  // The drop goes through the tool's folder of the project: a link out anywhere on the way is
  // refused (resolved() below).
  if (kind == "mcp") {
    if (platform == "codex") {
      residual_drop_codex(residual_project_mcp_file(project, platform).resolved(), name, store, false);
    } else {
      residual_drop_setting(residual_project_mcp_file(project, platform).resolved(), name, nullptr, false);
    }
    return true;
  }
  residual_drop_folder(residual_project_skills(project, platform).child(name).resolved(), nullptr);
  return true;
}

}  // namespace

// Optional fields that were never set are left out rather than written as null, so a reader must
// test for the key.
ojson ResidualItem::to_json() const {
  ojson out = ojson::object();
  out["id"] = id;
  out["kind"] = kind;
  out["name"] = name;
  out["scope"] = scope;
  if (platform) out["platform"] = *platform;
  if (project_id) out["project_id"] = *project_id;
  out["path"] = path;
  if (exists) out["exists"] = *exists;
  if (expected) out["expected"] = *expected;
  if (stale) out["stale"] = *stale;
  out["safe_to_cleanup"] = safe_to_cleanup;
  if (reason) out["reason"] = *reason;
  if (source) out["source"] = *source;
  if (warning) out["warning"] = *warning;
  return out;
}

ojson to_json(const std::vector<ResidualItem>& items) {
  ojson out = ojson::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

// Asks the whole-document reader first. If that gives nothing, it goes through the single
// statements, so names can still be found in text the first reader rejects. There, [mcp_servers.a]
// and [mcp_servers.a.env] both give "a", which is listed once, and a bare [mcp_servers] names no
// server.
std::vector<std::string> codex_mcp_server_names(std::string_view text) {
  if (auto keys = toml_table_keys(text, {"mcp_servers"})) return *keys;
  std::vector<std::string> names;
  auto statements = toml_statements(text);
  if (!statements) return names;
  for (const auto& s : *statements) {
    if (s.path.size() < 2 || s.path[0] != "mcp_servers") continue;
    if (std::find(names.begin(), names.end(), s.path[1]) == names.end()) names.push_back(s.path[1]);
  }
  return names;
}

// Puts the global source first, when asked for, then the user files, then the projects in registry
// order. A skill name that isn't plain gives an empty result before any path is built from it.
std::vector<ResidualItem> scan_residuals(std::string_view kind, const std::string& name, bool include_source,
                                         bool stale_only, const StoreAccess& store) {
  std::vector<ResidualItem> items;
  const bool mcp = residual_is_mcp(kind);
  if (!mcp && !residual_plain_name(name)) return items;
  if (include_source) {
    ResidualItem item;
    item.kind = std::string(kind);
    item.name = name;
    item.scope = "quorvanel_global";
    if (mcp && residual_object_at(store.read_global_mcp(), "servers").contains(name)) {
      item.id = "source:mcp:" + name;
      item.path = store.paths.global_mcp_path().string();
      items.push_back(std::move(item));
    } else if (!mcp && residual_exists(store.paths.global_skills_dir() / name)) {
      item.id = "source:skill:" + name;
      item.path = (store.paths.global_skills_dir() / name).string();
      items.push_back(std::move(item));
    }
  }
  residual_add_native(items, kind, name, store);
  for (const auto& [id, path] : residual_projects()) residual_add_project(items, kind, name, id, path, store);
  if (stale_only) {
    // A field that was not set counts as false, so neither global source items nor missing-project
    // warnings get through this filter.
    std::erase_if(items, [](const ResidualItem& i) { return !(i.exists.value_or(false) && i.stale.value_or(false)); });
  }
  return items;
}

// Scans each gathered name without its source item, so the result lists copies, project sources
// and warnings. An id is kept only the first time it appears.
std::vector<ResidualItem> scan_all_residuals(std::string_view kind, bool stale_only, const StoreAccess& store) {
  std::vector<ResidualItem> out;
  std::set<std::string> seen;
  for (const auto& name : residual_all_names(kind, store)) {
    for (auto& item : scan_residuals(kind, name, false, stale_only, store)) {
      if (seen.insert(item.id).second) out.push_back(std::move(item));
    }
  }
  return out;
}

// Handles each id by itself, so a failure does not stop the ones after it. A refused id is listed
// bare in skipped, a failed one as "id: message"; callers matching ids must allow for both. An id
// sent twice is normally listed twice in cleaned.
ojson cleanup_residuals(const std::vector<std::string>& target_ids, const StoreAccess& store) {
  ojson cleaned = ojson::array();
  ojson skipped = ojson::array();
  for (const auto& id : target_ids) {
    try {
      if (residual_cleanup_one(id, store)) {
        cleaned.push_back(id);
      } else {
        skipped.push_back(id);
      }
    } catch (const std::exception& e) {
      residual_log()->warn("清理残留失败: {}: {}", id, e.what());
      skipped.push_back(id + ": " + e.what());
    }
  }
  return ojson{{"success", true}, {"cleaned", cleaned}, {"skipped", skipped}};
}

}  // namespace quorvanel::global_agent_residuals
