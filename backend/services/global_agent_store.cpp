/*
 * Keeps a global set of MCP servers and skills, with a manifest about them, under global_root(),
 * and fills it once from the user's .claude folder. read_global_mcp, read_global_mcp_local and
 * migration_status first go through ensure_legacy_migrated, which runs the import under a file
 * lock until the manifest marks it done. The import itself reads with _read_json and
 * read_manifest, which don't start it again. A second, local file holds env values that
 * effective_global_mcp_servers can lay over the servers. After an import that copied something,
 * sync_all_known_projects calls the render hook for the known projects.
 */
#include "backend/services/global_agent_store.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/config/settings_io.h"
#include "backend/tools/project_data.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/skill_format.h"
#include "backend/utils/time_format.h"
#include "backend/utils/tree_copy.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// How long a first render waits for another thread or process that is importing.
constexpr std::chrono::seconds kGlobalStoreImportLockTimeout{30};

std::shared_ptr<spdlog::logger> global_store_log() {
  static auto instance = get_logger("global_agent_store");
  return instance;
}

bool global_store_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

ojson global_store_empty_servers() { return ojson{{"servers", ojson::object()}}; }

std::string global_store_stamp() { return format_local(std::chrono::system_clock::now(), "%Y%m%d%H%M%S"); }

void global_store_write(const fs::path& path, const ojson& value, bool secret) {
  fs::create_directories(global_root());
  // A file that failed to load is kept aside, never overwritten.
  if (is_damaged_json_object_file(path)) {
    const fs::path aside = set_damaged_file_aside(path);
    global_store_log()->warn("全局配置文件无法解析，已另存为 {}", aside.string());
  }
  // The secret file is written with 0600 even if it exists with a wider mode, while a plain file
  // that exists keeps its mode.
  if (secret) {
    write_file_atomic(path, dump_pretty_newline(value), {.mode = 0600, .keep_existing_mode = false});
  } else {
    write_file_atomic(path, dump_pretty_newline(value), {.mode = 0644, .keep_existing_mode = true});
  }
}

// Adds `servers` only when the key is missing; a value of another type stays, and readers get past
// it with global_store_object_at.
ojson global_store_with_servers(const ojson& data) {
  ojson out = data.is_object() ? data : ojson::object();
  if (!out.contains("servers")) out["servers"] = ojson::object();
  return out;
}

// Returns a reference into `data`, or to a shared empty object when the key is missing or holds no
// object. `data` must therefore outlive the use of the result and not be a temporary.
const ojson& global_store_object_at(const ojson& data, const char* key) {
  static const ojson empty = ojson::object();
  if (!data.is_object()) return empty;
  auto it = data.find(key);
  return it != data.end() && it->is_object() ? *it : empty;
}

bool global_store_has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "SKILL.md", ec);
}

// The folders of `dir` that hold SKILL.md, by name.
std::vector<fs::path> global_store_skill_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  // An unreadable folder ends the loop with what was found so far, without an exception. Sorting
  // makes the import and its records come out in the same order each time.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (global_store_has_skill_md(it->path())) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool global_store_same_bytes(const fs::path& a, const fs::path& b) {
  auto ta = read_text_file(a);
  auto tb = read_text_file(b);
  return ta && tb && *ta == *tb;
}

// Here `migrated` is false because this call imported nothing, unlike legacy.migrated in the
// manifest, which says that the import is over.
ojson global_store_done_result() {
  return ojson{{"migrated", false}, {"already_migrated", true}, {"conflicts", ojson::array()}};
}

bool global_store_migrated(const ojson& manifest) {
  const ojson& legacy = global_store_object_at(manifest, "legacy");
  auto it = legacy.find("migrated");
  return it != legacy.end() && json_truthy(*it);
}

// Steps 2 to 8 of the import, under the lock; `manifest` is the record read under it.
ojson global_store_import(ojson manifest) {
  // Read with _read_json, as read_global_mcp would come back to ensure_legacy_migrated and ask for
  // the lock already held.
  ojson mcp = _read_json(global_mcp_path(), global_store_empty_servers());
  ojson local = _read_json(global_mcp_local_path(), global_store_empty_servers());
  // Servers that are no object count as none, unless they hold something (then nothing is
  // imported over them).
  if (!mcp.contains("servers") || (!mcp["servers"].is_object() && !json_truthy(mcp["servers"])))
    mcp["servers"] = ojson::object();
  if (!local.contains("servers") || !local["servers"].is_object()) local["servers"] = ojson::object();
  const bool neutral_mcp_empty = !json_truthy(mcp["servers"]);
  std::error_code ec;
  const fs::path skills_dir = global_skills_dir();
  // If is_empty fails it returns false, so a folder that can't be read counts as filled and
  // nothing is copied into it.
  const bool neutral_skills_empty = !fs::is_directory(skills_dir, ec) || fs::is_empty(skills_dir, ec);

  const ojson claude_settings = settings_io::read_settings(claude_settings_path());
  const ojson claude_local = settings_io::read_settings(claude_local_settings_path());
  const ojson& claude_servers = global_store_object_at(claude_settings, "mcpServers");
  const ojson& claude_local_servers = global_store_object_at(claude_local, "mcpServers");

  ojson imported_mcp = ojson::array();
  ojson imported_skills = ojson::array();
  ojson conflicts = ojson::array();
  ojson backups = ojson::array();
  // A failed backup gives nullopt and doesn't stop the import; the `backups` list then just lacks
  // it.
  auto record_backup = [&](const std::optional<fs::path>& made) {
    if (made) backups.push_back(made->string());
  };

  // The .claude settings files are only read and backed up. The store must hold no servers, so
  // none of its own can be overwritten.
  if (neutral_mcp_empty && !claude_servers.empty()) {
    record_backup(_backup_file(claude_settings_path()));
    record_backup(_backup_file(claude_local_settings_path()));
    ojson& servers = mcp["servers"];
    ojson& local_servers = local["servers"];
    for (auto it = claude_servers.begin(); it != claude_servers.end(); ++it) {
      const std::string& name = it.key();
      if (is_system_mcp_server(name)) continue;
      servers[name] = it.value();
      imported_mcp.push_back(name);
      const ojson& local_entry = global_store_object_at(claude_local_servers, name.c_str());
      auto env = local_entry.find("env");
      // The env from settings.local.json goes to mcp.local.json, the file written with 0600, and
      // not into mcp.json. The loop runs over settings.json, so a server named only in
      // settings.local.json isn't imported.
      if (env != local_entry.end() && json_truthy(*env)) {
        if (!local_servers.contains(name) || !local_servers[name].is_object()) local_servers[name] = ojson::object();
        local_servers[name]["env"] = *env;
      }
      _set_manifest_entry(manifest, "mcp", name, "legacy_claude");
    }
    write_global_mcp(mcp);
    write_global_mcp_local(local);
  } else if (!claude_servers.empty() && mcp["servers"].is_object()) {
    // The store has its own servers, so nothing is copied. Same name and equal value marks the
    // entry as coming from .claude; same name and another value is a conflict, and the store's
    // version stays; a name the store lacks is passed over.
    const ojson& servers = mcp["servers"];
    for (auto it = claude_servers.begin(); it != claude_servers.end(); ++it) {
      const std::string& name = it.key();
      if (is_system_mcp_server(name)) continue;
      auto neutral = servers.find(name);
      if (neutral == servers.end()) continue;
      if (json_equal_unordered(*neutral, it.value())) {
        _set_manifest_entry(manifest, "mcp", name, "legacy_claude");
      } else {
        conflicts.push_back(ojson{{"kind", "mcp"}, {"name", name}, {"source", "legacy_claude"}});
      }
    }
  }

  const fs::path claude_skills = claude_global_skills_dir();
  if (fs::is_directory(claude_skills, ec)) {
    if (neutral_skills_empty) {
      record_backup(_backup_tree(claude_skills));
      fs::create_directories(skills_dir);
      for (const auto& folder : global_store_skill_folders(claude_skills)) {
        const std::string name = folder.filename().string();
        const fs::path target = skills_dir / name;
        fs::remove_all(target);
        copy_tree_preserving(folder, target, {.follow_links = true});
        // Applied to the copy, once it is complete, so the source folder isn't changed.
        ensure_skill_dir_frontmatter(target);
        imported_skills.push_back(name);
        _set_manifest_entry(manifest, "skills", name, "legacy_claude");
      }
    } else {
      for (const auto& folder : global_store_skill_folders(claude_skills)) {
        const std::string name = folder.filename().string();
        if (!global_store_has_skill_md(skills_dir / name)) continue;
        // Only SKILL.md is compared; other files that differ don't make a conflict. If either file
        // can't be read, that counts as different.
        if (global_store_same_bytes(folder / "SKILL.md", skills_dir / name / "SKILL.md")) {
          _set_manifest_entry(manifest, "skills", name, "legacy_claude");
        } else {
          conflicts.push_back(ojson{{"kind", "skill"}, {"name", name}, {"source", "legacy_claude"}});
        }
      }
    }
  }

  // Set even when nothing was found, so the import isn't tried again on each read. Written last:
  // if something above throws, the mark is missing and the next call starts over; servers already
  // stored then take the comparing branch and are marked there if equal.
  manifest["legacy"] = ojson{{"migrated", true},
                             {"imported_mcp", imported_mcp},
                             {"imported_skills", imported_skills},
                             {"conflicts", conflicts},
                             {"backups", backups},
                             {"timestamp", global_store_stamp()}};
  write_manifest(manifest);
  // True only if something was copied; ensure_legacy_migrated uses it to decide on the sync.
  return ojson{{"migrated", !imported_mcp.empty() || !imported_skills.empty()},
               {"imported_mcp", imported_mcp},
               {"imported_skills", imported_skills},
               {"conflicts", conflicts},
               {"backups", backups}};
}

}  // namespace

bool is_system_mcp_server(std::string_view name) { return name == kSystemMcpServer; }

fs::path global_root() { return data_dir() / "agent" / "global"; }
fs::path global_mcp_path() { return global_root() / "mcp.json"; }
fs::path global_mcp_local_path() { return global_root() / "mcp.local.json"; }
fs::path global_skills_dir() { return global_root() / "skills"; }
fs::path manifest_path() { return global_root() / "projections.json"; }
fs::path backups_dir() { return global_root() / "backups"; }
fs::path claude_settings_path() { return home_dir() / ".claude" / "settings.json"; }
fs::path claude_local_settings_path() { return home_dir() / ".claude" / "settings.local.json"; }
fs::path claude_global_skills_dir() { return home_dir() / ".claude" / "skills"; }

// Missing, unreadable, unparsable and non-object files give `fallback`; a missing file and a
// non-object do so without a log line. The file itself isn't touched: setting a damaged one aside
// is left to global_store_write.
ojson _read_json(const fs::path& path, const ojson& fallback) {
  if (!global_store_exists(path)) return fallback;
  auto text = read_text_file(path);
  std::optional<ojson> parsed;
  if (text) parsed = parse_ordered_json(*text);
  if (!parsed) {
    global_store_log()->warn("读取 JSON 失败: {}", path.string());
    return fallback;
  }
  return parsed->is_object() ? std::move(*parsed) : fallback;
}

ojson read_global_mcp() {
  ensure_legacy_migrated();
  return global_store_with_servers(_read_json(global_mcp_path(), global_store_empty_servers()));
}

ojson read_global_mcp_local() {
  ensure_legacy_migrated();
  return global_store_with_servers(_read_json(global_mcp_local_path(), global_store_empty_servers()));
}

void write_global_mcp(const ojson& data) { global_store_write(global_mcp_path(), global_store_with_servers(data), false); }

void write_global_mcp_local(const ojson& data) {
  global_store_write(global_mcp_local_path(), global_store_with_servers(data), true);
}

// Fills in `version` and the three sections, so callers can index them without tests. It doesn't
// start the import, because ensure_legacy_migrated itself calls it.
ojson read_manifest() {
  ojson manifest = _read_json(manifest_path(), ojson::object());
  if (!manifest.contains("version")) manifest["version"] = 1;
  for (const char* key : {"mcp", "skills", "legacy"}) {
    if (!manifest.contains(key) || !manifest[key].is_object()) manifest[key] = ojson::object();
  }
  return manifest;
}

void write_manifest(const ojson& manifest) { global_store_write(manifest_path(), manifest, false); }

// An entry's `projections` and its other fields are kept; source, managed and the time are
// overwritten. A section or entry that is no object is first replaced by an empty one.
void _set_manifest_entry(ojson& manifest, std::string_view kind, const std::string& name, std::string_view source) {
  ojson& section = manifest[std::string(kind)];
  if (!section.is_object()) section = ojson::object();
  ojson& entry = section[name];
  if (!entry.is_object()) entry = ojson::object();
  entry["source"] = std::string(source);
  entry["managed"] = true;
  if (!entry.contains("projections") || entry["projections"].is_null()) entry["projections"] = ojson::object();
  entry["updated_at"] = global_store_stamp();
}

// The local env wins key by key: {A: 1, B: 2} with local {B: 3} gives {A: 1, B: 3}. With no local
// env, or a config that is no object, the config comes back unchanged.
ojson _mcp_with_local_env(const std::string& name, const ojson& config, const ojson& local) {
  ojson merged = config;
  const ojson& entry = global_store_object_at(global_store_object_at(local, "servers"), name.c_str());
  auto env = entry.find("env");
  if (env == entry.end() || !env->is_object() || env->empty() || !merged.is_object()) return merged;
  if (!merged.contains("env") || !merged["env"].is_object()) merged["env"] = ojson::object();
  for (auto it = env->begin(); it != env->end(); ++it) merged["env"][it.key()] = it.value();
  return merged;
}

// Entries found only in the local file are not added: it supplies env for servers of the main
// file, not servers.
ojson effective_global_mcp_servers(bool include_local_env) {
  const ojson data = read_global_mcp();
  const ojson& servers = global_store_object_at(data, "servers");
  if (!include_local_env) return servers;
  const ojson local = read_global_mcp_local();
  ojson out = ojson::object();
  for (auto it = servers.begin(); it != servers.end(); ++it) out[it.key()] = _mcp_with_local_env(it.key(), it.value(), local);
  return out;
}

std::optional<fs::path> _backup_file(const fs::path& path) {
  if (!global_store_exists(path)) return std::nullopt;
  try {
    const fs::path dest = backups_dir() / global_store_stamp() / path.filename();
    fs::create_directories(dest.parent_path());
    copy_file_preserving(path, dest);
    return dest;
  } catch (const std::exception& e) {
    global_store_log()->warn("备份文件失败: {} ({})", path.string(), e.what());
    return std::nullopt;
  }
}

std::optional<fs::path> _backup_tree(const fs::path& path) {
  if (!global_store_exists(path)) return std::nullopt;
  try {
    const fs::path dest = backups_dir() / global_store_stamp() / path.filename();
    fs::create_directories(dest.parent_path());
    // Two copies of one folder within a second get the same target, as the stamp counts seconds;
    // clearing it keeps files of the earlier copy from mixing in.
    if (global_store_exists(dest)) fs::remove_all(dest);
    copy_tree_preserving(path, dest, {.follow_links = true});
    return dest;
  } catch (const std::exception& e) {
    global_store_log()->warn("备份目录失败: {} ({})", path.string(), e.what());
    return std::nullopt;
  }
}

// Looks at the manifest twice: first without the lock, which keeps the usual call cheap, then
// under it. A plain read of the store can thus create global_root() and run the import.
ojson ensure_legacy_migrated() {
  fs::create_directories(global_root());
  if (global_store_migrated(read_manifest())) return global_store_done_result();
  ojson result;
  {
    ScopedFileLock lock(lock_path_for(manifest_path()), kGlobalStoreImportLockTimeout);
    ojson manifest = read_manifest();  // another import may have finished meanwhile
    if (global_store_migrated(manifest)) return global_store_done_result();
    result = global_store_import(std::move(manifest));
  }
  // The lock is released by now, so other importers aren't kept waiting while the projects render.
  // The manifest already says migrated, so a hook that reads the store returns early instead of
  // importing again.
  if (result["migrated"].get<bool>()) {
    // The imported items reach the tools' user files with the projections of the store.
    sync_all_known_projects("global_legacy_migration");
  }
  return result;
}

ojson migration_status() {
  ensure_legacy_migrated();
  return read_manifest()["legacy"];
}

// One project's failure doesn't stop the rest: its message goes to `errors`. A project whose
// folder is gone is listed there even without a hook; with no hook the others appear in neither
// list.
ojson sync_all_known_projects(std::string_view reason) {
  ojson synced = ojson::array();
  ojson errors = ojson::object();
  const auto* hooks = find_process_object<ProjectRenderHooks>();
  const ojson projects = project_data::load_projects();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    const std::string path = text_field(it.value(), "path");
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
      errors[it.key()] = "project_path_missing";
      continue;
    }
    if (!hooks || !hooks->sync_project) continue;
    try {
      hooks->sync_project(path, std::string(reason));
      synced.push_back(it.key());
    } catch (const std::exception& e) {
      global_store_log()->warn("全局配置同步项目失败: {}: {}", path, e.what());
      errors[it.key()] = e.what();
    }
  }
  return ojson{{"synced", synced}, {"errors", errors}};
}

}  // namespace quorvanel::global_agent_store
