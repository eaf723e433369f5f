/*
 * Keeps one neutral store of MCP servers and skills under the data folder and carries it into the
 * user files of Claude, Codex and Gemini and into the registered projects. Saving a server runs in
 * a fixed order: import old Claude settings once, take the store lock, write the server files and
 * the manifest, project to the tools, then release the lock and render the projects. The manifest
 * is the shared record of the names the system manages. Deleting keeps a name's manifest entry
 * until the leftovers have been scanned, since the scan judges them by it. One BackupSession per
 * operation gathers its copies in one folder.
 */
#include "backend/workspace/global_agent_store.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/settings_io.h"
#include "backend/workspace/mcp_process_cleanup.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/workspace/skill_format.h"
#include "backend/utils/time_format.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/zip_writer.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// How long a change waits for another thread or process changing the store (or importing).
constexpr std::chrono::seconds kGlobalStoreLockTimeout{60};
// At most this many bytes of files go into an export.
constexpr uintmax_t kGlobalStoreExportLimit = uintmax_t{256} << 20;
// Backup folders of one second: the plain stamp, then stamp-001 ... stamp-999.
constexpr int kGlobalStoreBackupSlots = 1000;

const NamedLogger global_store_log{"global_agent_store"};

// Looks at the path itself and not at a link's target, so a dangling link counts as existing. An
// error while asking reads as not existing.
bool global_store_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

ojson global_store_empty_servers() { return ojson{{"servers", ojson::object()}}; }

std::string global_store_stamp() { return format_local(std::chrono::system_clock::now(), "%Y%m%d%H%M%S"); }

// The one way the server files and the manifest reach disk. The root is created here because the
// path functions create nothing.
void global_store_write(const fs::path& path, const ojson& value, bool secret) {
  fs::create_directories(global_root());
  // A file that failed to load is kept aside, never overwritten.
  if (is_damaged_json_object_file(path)) {
    const fs::path aside = set_damaged_file_aside(path);
    global_store_log()->warn("全局配置文件无法解析，已另存为 {}", aside.string());
  }
  // With keep_existing_mode off, a file that had somehow become readable by others goes back to
  // 0600 on the next write. The other files get 0644 only when new and otherwise keep the mode the
  // user gave them.
  if (secret) {
    write_file_atomic(path, dump_pretty_newline(value), {.mode = 0600, .keep_existing_mode = false});
  } else {
    write_file_atomic(path, dump_pretty_newline(value), {.mode = 0644, .keep_existing_mode = true});
  }
}

// Adds "servers" only when the key is missing. A value of another type stays as it is, so that
// global_store_servers can refuse it instead of a write silently replacing it.
ojson global_store_with_servers(const ojson& data) {
  ojson out = data.is_object() ? data : ojson::object();
  if (!out.contains("servers")) out["servers"] = ojson::object();
  return out;
}

// Gives a reference into `data`, or to a shared empty object when the key is missing or holds
// another type, so callers can chain lookups without checks. The reference lives no longer than
// `data`: a temporary may be passed only when the result is used within the same expression.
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
  // A folder that is missing or can't be opened gives an empty list, not an error. Sorting makes
  // the order independent of the file system.
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (global_store_has_skill_md(it->path())) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// A file that can't be read counts as different, so the import reports a conflict rather than
// marking a skill as managed without having compared it.
bool global_store_same_bytes(const fs::path& a, const fs::path& b) {
  auto ta = read_text_file(a);
  auto tb = read_text_file(b);
  return ta && tb && *ta == *tb;
}

ojson global_store_done_result() {
  return ojson{{"migrated", false}, {"already_migrated", true}, {"conflicts", ojson::array()}};
}

// Reads the flag at legacy.migrated in the manifest. The flag is set once an import has run to its
// end, even when that import found nothing to take over.
bool global_store_migrated(const ojson& manifest) {
  const ojson& legacy = global_store_object_at(manifest, "legacy");
  auto it = legacy.find("migrated");
  return it != legacy.end() && json_truthy(*it);
}

// Steps 2 to 8 of the import, under the lock; `manifest` is the record read under it.
ojson global_store_import(ojson manifest) {
  ojson mcp = _read_json(global_mcp_path(), global_store_empty_servers());
  ojson local = _read_json(global_mcp_local_path(), global_store_empty_servers());
  // Servers that are no object count as none, unless they hold something (then nothing is
  // imported over them).
  if (!mcp.contains("servers") || (!mcp["servers"].is_object() && !json_truthy(mcp["servers"])))
    mcp["servers"] = ojson::object();
  if (!local.contains("servers") || !local["servers"].is_object()) local["servers"] = ojson::object();
  // Decides between the two modes of the server import: an empty store takes over Claude's
  // servers, a filled one is only compared with them.
  const bool neutral_mcp_empty = !json_truthy(mcp["servers"]);
  std::error_code ec;
  const fs::path skills_dir = global_skills_dir();
  // A missing skills folder counts as empty. This is decided separately from the servers, so one
  // kind may be copied while the other is only compared.
  const bool neutral_skills_empty = !fs::is_directory(skills_dir, ec) || fs::is_empty(skills_dir, ec);

  const ojson claude_settings = settings_io::read_settings(claude_settings_path());
  const ojson claude_local = settings_io::read_settings(claude_local_settings_path());
  const ojson& claude_servers = global_store_object_at(claude_settings, "mcpServers");
  const ojson& claude_local_servers = global_store_object_at(claude_local, "mcpServers");

  ojson imported_mcp = ojson::array();
  ojson imported_skills = ojson::array();
  ojson conflicts = ojson::array();
  ojson backups = ojson::array();
  // All copies of this import share one session and so one folder. record_backup lists only the
  // copies that were really made.
  BackupSession session;
  auto record_backup = [&](const std::optional<fs::path>& made) {
    if (made) backups.push_back(made->string());
  };

  // The Claude files are copied before anything is imported, as the projection that follows an
  // import works on the tools' user files.
  if (neutral_mcp_empty && !claude_servers.empty()) {
    record_backup(session.backup_file(claude_settings_path()));
    record_backup(session.backup_file(claude_local_settings_path()));
    ojson& servers = mcp["servers"];
    ojson& local_servers = local["servers"];
    for (auto it = claude_servers.begin(); it != claude_servers.end(); ++it) {
      const std::string& name = it.key();
      if (is_system_mcp_server(name)) continue;
      servers[name] = it.value();
      imported_mcp.push_back(name);
      // Env values from Claude's local settings go to mcp.local.json, which is written with mode
      // 0600. For a server "foo" whose local settings hold env {"K":"v"}, the result is
      // servers.foo in mcp.json and servers.foo.env = {"K":"v"} in mcp.local.json.
      const ojson& local_entry = global_store_object_at(claude_local_servers, name.c_str());
      auto env = local_entry.find("env");
      if (env != local_entry.end() && json_truthy(*env)) {
        if (!local_servers.contains(name) || !local_servers[name].is_object()) local_servers[name] = ojson::object();
        local_servers[name]["env"] = *env;
      }
      _set_manifest_entry(manifest, "mcp", name, "legacy_claude");
    }
    write_global_mcp(mcp);
    write_global_mcp_local(local);
  } else if (!claude_servers.empty() && mcp["servers"].is_object()) {
    // The store already has servers, so none are changed. An equal entry of the same name is
    // recorded as managed, a differing one is reported as a conflict, and a name the store lacks
    // stays Claude's own.
    const ojson& servers = mcp["servers"];
    for (auto it = claude_servers.begin(); it != claude_servers.end(); ++it) {
      const std::string& name = it.key();
      if (is_system_mcp_server(name)) continue;
      auto neutral = servers.find(name);
      if (neutral == servers.end()) continue;
      // The comparison ignores key order, so {"command":"a","args":[]} and
      // {"args":[],"command":"a"} are the same server and not a conflict.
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
      record_backup(session.backup_tree(claude_skills));
      fs::create_directories(skills_dir);
      for (const auto& folder : global_store_skill_folders(claude_skills)) {
        const std::string name = folder.filename().string();
        const fs::path target = skills_dir / name;
        fs::remove_all(target);
        // Links are followed, so the store gets real files that don't depend on where Claude's
        // folder pointed.
        copy_tree_preserving(folder, target, {.follow_links = true});
        // Works on the store's copy; the skill in Claude's folder keeps its text.
        ensure_skill_dir_frontmatter(target);
        imported_skills.push_back(name);
        _set_manifest_entry(manifest, "skills", name, "legacy_claude");
      }
    } else {
      for (const auto& folder : global_store_skill_folders(claude_skills)) {
        const std::string name = folder.filename().string();
        // A Claude skill that the filled store lacks is neither imported nor reported. Only names
        // present on both sides are compared, and only by their SKILL.md.
        if (!global_store_has_skill_md(skills_dir / name)) continue;
        if (global_store_same_bytes(folder / "SKILL.md", skills_dir / name / "SKILL.md")) {
          _set_manifest_entry(manifest, "skills", name, "legacy_claude");
        } else {
          conflicts.push_back(ojson{{"kind", "skill"}, {"name", name}, {"source", "legacy_claude"}});
        }
      }
    }
  }

  // The flag goes to disk last. If the import fails earlier, the next call runs it again; servers
  // already written to mcp.json are then found equal and merely recorded as managed.
  manifest["legacy"] = ojson{{"migrated", true},
                             {"imported_mcp", imported_mcp},
                             {"imported_skills", imported_skills},
                             {"conflicts", conflicts},
                             {"backups", backups},
                             {"timestamp", global_store_stamp()}};
  write_manifest(manifest);
  // "migrated" means here that something was copied in, unlike the flag just stored in the
  // manifest. With two equal servers and no new skill the manifest says true and this answer says
  // false, so the caller has nothing to project.
  return ojson{{"migrated", !imported_mcp.empty() || !imported_skills.empty()},
               {"imported_mcp", imported_mcp},
               {"imported_skills", imported_skills},
               {"conflicts", conflicts},
               {"backups", backups}};
}

// The store's lock: one change at a time, across threads and processes (re-entrant for
// the thread that holds it).
std::unique_ptr<ScopedFileLock> global_store_lock() {
  // The root has to exist first, because the lock's path is derived from a file inside it.
  fs::create_directories(global_root());
  return std::make_unique<ScopedFileLock>(lock_path_for(manifest_path()), kGlobalStoreLockTimeout);
}

// The servers object of a server file's content; throws rather than let a write replace a
// "servers" of another type.
ojson& global_store_servers(ojson& data, const fs::path& file) {
  // A missing or null "servers" becomes an empty object. The reference points into `data`, so
  // changes made through it are part of what the caller writes afterwards.
  ojson& servers = data["servers"];
  if (servers.is_null()) servers = ojson::object();
  if (!servers.is_object()) throw std::runtime_error(file.string() + " 中的 servers 不是对象，未修改");
  return servers;
}

// Checks only the types of the fields that are set; null counts as not set. {"args": null} passes,
// {"args": "-v"} throws. It runs before the lock is taken, so a refused config changes nothing.
void global_store_check_config(const ojson& config) {
  if (!config.is_object()) throw std::invalid_argument("MCP server 配置应为对象");
  for (const char* key : {"args", "env_vars"}) {
    auto it = config.find(key);
    if (it != config.end() && !it->is_null() && !it->is_array())
      throw std::invalid_argument(std::string("MCP server 的 ") + key + " 应为列表");
  }
  auto env = config.find("env");
  if (env != config.end() && !env->is_null() && !env->is_object())
    throw std::invalid_argument("MCP server 的 env 应为对象");
}

ojson global_store_not_found(const std::string& message) {
  return ojson{{"success", false}, {"not_found", true}, {"message", message}};
}

// The folders of the registered projects whose own neutral store holds the server `name`.
std::vector<fs::path> global_store_projects_keeping(const std::vector<global_agent_residuals::ResidualItem>& items) {
  std::vector<fs::path> dirs;
  ojson projects;
  try {
    projects = project_data::load_projects();
  } catch (const std::exception&) {
    return dirs;
  }
  for (const auto& item : items) {
    // An item without a reason compares unequal to the text and is skipped too. Only projects with
    // their own neutral source count, not those that merely hold a rendered entry.
    if (item.reason != "project_neutral_source" || !item.project_id) continue;
    auto entry = projects.find(*item.project_id);
    if (entry != projects.end()) dirs.emplace_back(text_field(*entry, "path"));
  }
  return dirs;
}

std::vector<global_agent_residuals::ResidualItem> global_store_stale(std::vector<global_agent_residuals::ResidualItem> items) {
  // An unset `exists` or `stale` counts as false, so an item that was not judged is dropped. This
  // lets a full scan serve several uses without a second one.
  std::erase_if(items, [](const auto& i) { return !(i.exists.value_or(false) && i.stale.value_or(false)); });
  return items;
}

// mcp.local.json as it goes into an export: every env value masked.
std::string global_store_masked_local() {
  ojson local = _read_json(global_mcp_local_path(), global_store_empty_servers());
  auto servers = local.find("servers");
  if (servers != local.end() && servers->is_object()) {
    for (auto& entry : *servers) {
      if (!entry.is_object()) continue;
      auto env = entry.find("env");
      if (env == entry.end() || !env->is_object()) continue;
      // A value that is no string, such as the number 8080, is first turned into text, so it is
      // masked like the others.
      for (auto& v : *env) v = mask_secret(v.is_string() ? v.get<std::string>() : json_text(v));
    }
  }
  return dump_pretty_newline(local);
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
fs::path codex_global_config_path() { return home_dir() / ".codex" / "config.toml"; }
fs::path codex_global_skills_dir() { return home_dir() / ".codex" / "skills"; }
fs::path gemini_global_settings_path() { return home_dir() / ".gemini" / "settings.json"; }
fs::path gemini_global_skills_dir() { return home_dir() / ".gemini" / "skills"; }

// Falls back in three cases: the file is missing (silently), it can't be read or parsed (with a
// warning), or it holds JSON that is no object (silently). The caller can't tell them apart;
// global_store_write looks at the file itself before replacing it.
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
  return global_store_with_servers(_read_json(global_mcp_path(), global_store_empty_servers()));
}

ojson read_global_mcp_local() {
  return global_store_with_servers(_read_json(global_mcp_local_path(), global_store_empty_servers()));
}

void write_global_mcp(const ojson& data) { global_store_write(global_mcp_path(), global_store_with_servers(data), false); }

void write_global_mcp_local(const ojson& data) {
  global_store_write(global_mcp_local_path(), global_store_with_servers(data), true);
}

// Always returns an object with "version" and the object sections "mcp", "skills" and "legacy",
// which lets callers index and erase without checks. A missing file reads as
// {"version":1,"mcp":{},"skills":{},"legacy":{}}. Nothing is written.
ojson read_manifest() {
  ojson manifest = _read_json(manifest_path(), ojson::object());
  if (!manifest.contains("version")) manifest["version"] = 1;
  for (const char* key : {"mcp", "skills", "legacy"}) {
    if (!manifest.contains(key) || !manifest[key].is_object()) manifest[key] = ojson::object();
  }
  return manifest;
}

void write_manifest(const ojson& manifest) { global_store_write(manifest_path(), manifest, false); }

// `kind` is used directly as the section key, so it has to be "mcp" or "skills"; unlike
// _manifest_has_entry it doesn't map "skill". Only the object in memory changes, and the caller
// has to call write_manifest.
void _set_manifest_entry(ojson& manifest, std::string_view kind, const std::string& name, std::string_view source) {
  ojson& section = manifest[std::string(kind)];
  if (!section.is_object()) section = ojson::object();
  ojson& entry = section[name];
  if (!entry.is_object()) entry = ojson::object();
  entry["source"] = std::string(source);
  entry["managed"] = true;
  // What an existing entry records about its projections survives an update; only a missing or
  // null value starts empty.
  if (!entry.contains("projections") || entry["projections"].is_null()) entry["projections"] = ojson::object();
  entry["updated_at"] = global_store_stamp();
}

// Merges key by key, the local value winning: config env {"A":"1","B":"2"} with local env
// {"B":"3"} gives {"A":"1","B":"3"}. A config that is no object comes back unchanged.
ojson _mcp_with_local_env(const std::string& name, const ojson& config, const ojson& local) {
  ojson merged = config;
  const ojson& entry = global_store_object_at(global_store_object_at(local, "servers"), name.c_str());
  auto env = entry.find("env");
  if (env == entry.end() || !env->is_object() || env->empty() || !merged.is_object()) return merged;
  if (!merged.contains("env") || !merged["env"].is_object()) merged["env"] = ojson::object();
  for (auto it = env->begin(); it != env->end(); ++it) merged["env"][it.key()] = it.value();
  return merged;
}

// Only names in mcp.json appear. An entry that exists solely in mcp.local.json adds env to nothing
// and is left out.
ojson effective_global_mcp_servers(bool include_local_env) {
  const ojson data = read_global_mcp();
  const ojson& servers = global_store_object_at(data, "servers");
  if (!include_local_env) return servers;
  const ojson local = read_global_mcp_local();
  ojson out = ojson::object();
  for (auto it = servers.begin(); it != servers.end(); ++it) out[it.key()] = _mcp_with_local_env(it.key(), it.value(), local);
  return out;
}

// Returns a path or throws, so the callers dereference the result inside their try blocks. The
// folder is claimed on the first call and reused after that; a session that copies nothing leaves
// no folder behind.
std::optional<fs::path> BackupSession::copy_target(const fs::path& path) {
  if (!folder_) {
    const fs::path dir = backups_dir();
    fs::create_directories(dir);
    const std::string stamp = global_store_stamp();
    // For a folder that already exists create_directory returns false instead of throwing, and the
    // loop moves on. A second operation in the second 20250101120000 thus gets 20250101120000-001.
    for (int slot = 0; slot < kGlobalStoreBackupSlots && !folder_; ++slot) {
      const fs::path candidate = dir / (slot == 0 ? stamp : fmt::format("{}-{:03}", stamp, slot));
      if (fs::create_directory(candidate)) folder_ = candidate;  // claimed: no other operation has it
    }
    if (!folder_) throw std::runtime_error("no free backup folder for " + stamp);
  }
  // Items under their path below the home folder, so that the same name in two tools' folders
  // (a skill) never meets in one backup.
  const fs::path abs = fs::absolute(path).lexically_normal();
  const fs::path home = fs::absolute(home_dir()).lexically_normal();
  // ~/.codex/skills/x is stored as .codex/skills/x in the backup folder, while
  // /srv/conf/config.toml, outside the home folder, is stored as config.toml alone.
  fs::path rel = path_is_within(home, abs) && abs != home ? abs.lexically_relative(home) : abs.filename();
  return *folder_ / rel;
}

// Nothing is returned both when the path doesn't exist and when copying fails; only the failure
// leaves a warning. No exception from the copying reaches the caller.
std::optional<fs::path> BackupSession::backup_file(const fs::path& path) {
  if (!global_store_exists(path)) return std::nullopt;
  try {
    const fs::path dest = *copy_target(path);
    if (global_store_exists(dest)) return dest;  // this operation's first copy is the original
    fs::create_directories(dest.parent_path());
    copy_file_preserving(path, dest);
    return dest;
  } catch (const std::exception& e) {
    global_store_log()->warn("备份文件失败: {} ({})", path.string(), e.what());
    return std::nullopt;
  }
}

std::optional<fs::path> BackupSession::backup_tree(const fs::path& path) {
  if (!global_store_exists(path)) return std::nullopt;
  try {
    const fs::path dest = *copy_target(path);
    if (global_store_exists(dest)) return dest;
    fs::create_directories(dest.parent_path());
    copy_tree_preserving(path, dest, {.follow_links = true});
    return dest;
  } catch (const std::exception& e) {
    global_store_log()->warn("备份目录失败: {} ({})", path.string(), e.what());
    return std::nullopt;
  }
}

// Opens a session for this one copy, so every call gets its own backup folder. Copies that belong
// together should share a BackupSession instead.
std::optional<fs::path> _backup_file(const fs::path& path) {
  BackupSession session;
  return session.backup_file(path);
}

std::optional<fs::path> _backup_tree(const fs::path& path) {
  BackupSession session;
  return session.backup_tree(path);
}

std::string _stable_hash(const ojson& value) { return sha256_hex(dump_canonical(value)); }

// Hashes the sorted list of [relative path, file hash] pairs, so renaming a file changes the
// result as much as editing it. Empty folders don't count, and a missing folder hashes like an
// empty one.
std::string _hash_tree(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().lexically_relative(dir));
  }
  std::sort(files.begin(), files.end());  // path order compares component by component
  ojson pairs = ojson::array();
  for (const auto& rel : files) pairs.push_back(ojson::array({rel.generic_string(), sha256_file_hex(dir / rel)}));
  return _stable_hash(pairs);
}

std::vector<std::string> get_global_skill_names() {
  std::vector<std::string> names;
  for (const auto& folder : global_store_skill_folders(global_skills_dir())) names.push_back(folder.filename().string());
  return names;
}

// Anything other than "mcp" means skills, so both "skill" and "skills" work. The manifest is read
// from disk on each call, and the temporary it returns lives just long enough for contains().
bool _manifest_has_entry(std::string_view kind, const std::string& name) {
  const char* section = kind == "mcp" ? "mcp" : "skills";
  return global_store_object_at(read_manifest(), section).contains(name);
}

// Callers run this before their own change, so that old Claude servers are in the store first.
// Once the import is recorded it costs one read of the manifest without the lock.
ojson ensure_legacy_migrated() {
  fs::create_directories(global_root());
  if (global_store_migrated(read_manifest())) return global_store_done_result();
  ojson result;
  {
    ScopedFileLock lock(lock_path_for(manifest_path()), kGlobalStoreLockTimeout);
    ojson manifest = read_manifest();  // another import may have finished meanwhile
    if (global_store_migrated(manifest)) return global_store_done_result();
    result = global_store_import(std::move(manifest));
  }
  if (result["migrated"].get<bool>()) {
    // The record is on disk, so the readers the projection calls find the import done. A
    // projection that fails leaves the import as it is; the repair projects again.
    try {
      sync_global_projections();
    } catch (const std::exception& e) {
      global_store_log()->warn("导入后投影全局配置失败: {}", e.what());
    }
    // Runs after the lock is released and even when the projection to the tools failed, so the
    // projects still receive the imported entries.
    sync_all_known_projects("global_legacy_migration");
  }
  return result;
}

ojson migration_status() { return read_manifest()["legacy"]; }

// Answers without importing anything, in the same shape as the result for a finished import. Use
// it where asking must not change files.
ojson legacy_migration_answer() {
  if (global_store_migrated(read_manifest())) return global_store_done_result();
  return ojson{{"migrated", false}, {"already_migrated", false}, {"conflicts", ojson::array()}};
}

// Each project fares on its own: a missing folder or a throwing render goes into "errors" under
// the project's id, and the loop goes on.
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
    // Without a registered render hook nothing is rendered, but missing project folders have still
    // been reported. Such projects appear in neither "synced" nor "errors".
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


// `env_provided` separates leaving the local env alone (false) from replacing it (true). The
// answer is either a conflict, with nothing of this server written, or success with the
// projection's state.
ojson upsert_global_mcp(const std::string& name, const ojson& server_config, const ojson& env, bool env_provided,
                        bool force) {
  ensure_legacy_migrated();
  if (is_system_mcp_server(name)) {
    return ojson{{"conflict", true},
                 {"conflicts", ojson::array({{{"kind", "mcp"}, {"name", name}, {"reason", "system_reserved"}}})}};
  }
  global_store_check_config(server_config);
  if (env_provided && !env.is_null() && !env.is_object()) throw std::invalid_argument("MCP server 的 env 应为对象");
  {
    auto lock = global_store_lock();
    const ojson conflicts = find_unmanaged_native_conflicts("mcp", name);
    // Checked under the lock and before the first write, so a refusal leaves the store, the
    // manifest and the tools' files as they were.
    if (!conflicts.empty() && !force) return ojson{{"conflict", true}, {"conflicts", conflicts}};
    // Taking the name over: the user's own entries are overwritten by the projection, so
    // their files are kept first.
    BackupSession backups;
    // Claude's entry may be spread over two files, so its local settings are copied too. The
    // shared session puts all of these copies in one folder.
    for (const auto& item : conflicts) {
      backups.backup_file(text_field(item, "path"));
      if (text_field(item, "platform") == "claude") backups.backup_file(claude_local_settings_path());
    }

    ojson mcp = read_global_mcp();
    global_store_servers(mcp, global_mcp_path())[name] = server_config;
    // Both files are read and their "servers" checked before either is written. If mcp.local.json
    // holds a list there, the exception comes before mcp.json has been changed.
    ojson local = read_global_mcp_local();
    ojson& local_servers = global_store_servers(local, global_mcp_local_path());
    write_global_mcp(mcp);
    if (env_provided) {
      // A given env replaces the old one as a whole: stored {"A":"1"} with a new {"B":"2"} leaves
      // just B. An empty or null env removes the server's local entry altogether.
      if (env.is_object() && !env.empty()) {
        if (!local_servers.contains(name) || !local_servers[name].is_object()) local_servers[name] = ojson::object();
        local_servers[name]["env"] = env;
      } else {
        local_servers.erase(name);
      }
    }
    write_global_mcp_local(local);
    // The name is recorded as managed before the projection runs, so even a projection that throws
    // leaves a manifest entry by which a later removal finds the name.
    ojson manifest = read_manifest();
    _set_manifest_entry(manifest, "mcp", name);
    write_manifest(manifest);
    sync_global_mcp(name);
  }
  sync_all_known_projects("global_mcp_upsert");
  return ojson{{"success", true},
               {"message", "全局 MCP server " + name + " 已保存"},
               {"projection_status", projection_status("mcp", name)}};
}

// A name counts as found when mcp.json, mcp.local.json or the manifest holds it. An attempt that
// failed halfway can therefore be repeated: the manifest entry goes last and still leads the next
// call through the whole removal.
ojson remove_global_mcp(const std::string& name) {
  ensure_legacy_migrated();
  ojson config = ojson::object();
  bool found = false;
  bool managed = false;
  {
    auto lock = global_store_lock();
    managed = _manifest_has_entry("mcp", name);
    ojson mcp = read_global_mcp();
    ojson& servers = global_store_servers(mcp, global_mcp_path());
    if (servers.contains(name)) {
      config = servers[name];
      servers.erase(name);
      write_global_mcp(mcp);
      found = true;
    }
    ojson local = read_global_mcp_local();
    ojson& local_servers = global_store_servers(local, global_mcp_local_path());
    if (local_servers.contains(name)) {
      // The process cleanup below needs the server's config. The one from mcp.json has priority,
      // the local entry stands in when there is no other, and a name known only to the manifest
      // leaves an empty object.
      if (!found) config = local_servers[name].is_object() ? local_servers[name] : ojson::object();
      local_servers.erase(name);
      write_global_mcp_local(local);
      found = true;
    }
    if (managed) {
      BackupSession backups;
      remove_mcp_projection(name, backups);
      found = true;
    }
  }
  if (!found) return global_store_not_found("全局 MCP server " + name + " 不存在");

  // Projects are rendered before the scan, so that entries the render takes out are not reported
  // as leftovers.
  sync_all_known_projects("global_mcp_delete");
  // The manifest entry still exists here, so leftovers in the tools' user files read as the
  // system's own (safe to clean up).
  const auto items = scan_residuals("mcp", name, true, false);
  // The full scan is used twice: its neutral project sources give the folders excluded here, and
  // its stale items become the residuals below. A scan for stale places alone could miss a project
  // that still keeps the server.
  const ojson process_cleanup = mcp_process_cleanup::cleanup_stdio_mcp_processes(
      name, &config, {.excluded_dirs = global_store_projects_keeping(items)});
  const ojson residuals = global_agent_residuals::to_json(global_store_stale(items));
  if (managed) {
    // The lock was released for the project renders, so the manifest is read afresh; writing back
    // an earlier copy would undo changes others made meanwhile.
    auto lock = global_store_lock();
    ojson manifest = read_manifest();
    manifest["mcp"].erase(name);
    write_manifest(manifest);
  }
  return ojson{{"success", true},
               {"message", "全局 MCP server " + name + " 已移除"},
               {"residuals", residuals},
               {"process_cleanup", process_cleanup},
               {"restart_required", !residuals.empty()}};
}

ojson sync_global_skill_dir(const std::string& name) {
  // Comes before the import and the projection, so a name for which the check throws changes
  // nothing.
  safe_path_component(name, "skill name");
  ensure_legacy_migrated();
  sync_global_skill(name);
  sync_all_known_projects("global_skill_upsert");
  return ojson{{"success", true}, {"projection_status", projection_status("skill", name)}};
}

ojson remove_global_skill(const std::string& name) {
  ensure_legacy_migrated();
  // The name becomes part of paths handed to remove_all. It must come through the check unchanged,
  // so that what is deleted is exactly what was asked for.
  if (safe_path_component(name, "skill name") != name) throw UnsafePathError("Invalid skill name");
  bool found = false;
  bool managed = false;
  {
    auto lock = global_store_lock();
    managed = _manifest_has_entry("skills", name);
    const fs::path source = global_skills_dir() / name;
    if (global_store_exists(source)) {
      fs::remove_all(source);
      found = true;
    }
    if (managed) {
      BackupSession backups;
      // Only a managed name reaches the tools' folders; a skill the user put there under an
      // unmanaged name stays. Each copy is backed up before it is removed, under its path below
      // the home folder, so the three don't collide.
      for (const fs::path& dir : {claude_global_skills_dir(), codex_global_skills_dir(), gemini_global_skills_dir()}) {
        const fs::path target = dir / name;
        if (!global_store_exists(target)) continue;
        backups.backup_tree(target);
        fs::remove_all(target);
      }
      found = true;
    }
  }
  if (!found) return global_store_not_found("Skill " + name + " 不存在");

  sync_all_known_projects("global_skill_delete");
  // Only stale places are asked for, as no later step here needs the others. The manifest entry
  // still exists at this point, as in remove_global_mcp.
  const ojson residuals = global_agent_residuals::to_json(scan_residuals("skill", name, true, true));
  if (managed) {
    auto lock = global_store_lock();
    ojson manifest = read_manifest();
    manifest["skills"].erase(name);
    write_manifest(manifest);
  }
  return ojson{{"success", true},
               {"message", "Skill " + name + " 已删除"},
               {"residuals", residuals},
               {"restart_required", !residuals.empty()}};
}

ojson list_backups() {
  ojson out = ojson::array();
  std::error_code ec;
  const fs::path dir = backups_dir();
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  // Names start with the time stamp, so descending order puts the latest stamp first. Within one
  // second, -002 comes before -001 and the plain stamp comes last.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  for (const auto& entry : entries) {
    size_t count = 0;
    std::vector<std::string> files;
    // The entry's own type is asked, so a link in the backups folder is listed but not walked.
    // Entries that are no folder appear with a count of 0.
    if (fs::is_directory(fs::symlink_status(entry, ec))) {
      for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        ++count;
        files.push_back(it->path().lexically_relative(entry).generic_string());
      }
      std::sort(files.begin(), files.end());
      // Only the listed names are cut; "file_count" keeps the full number. A backup of 35 files
      // shows 35 and the first 20 paths in sorted order.
      if (files.size() > 20) files.resize(20);
    }
    out.push_back(ojson{{"name", entry.filename().string()},
                        {"path", entry.string()},
                        {"file_count", count},
                        {"files", files}});
  }
  return out;
}

// Collects mcp.json, the masked mcp.local.json, the manifest and the skills in memory and zips
// them. Member names are relative to the folder above the root, such as
// "global/skills/x/SKILL.md". The backups folder is not included.
std::string export_global_config_zip() {
  const fs::path agent = global_root().parent_path();
  std::error_code ec;
  const fs::path agent_resolved = fs::weakly_canonical(agent, ec);
  std::vector<ZipMember> members;
  uintmax_t total = 0;
  auto add = [&](const fs::path& file, std::optional<std::string> data) {
    const auto st = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(st)) return;  // links and special files stay out
    // Resolving the whole path also catches a plain file reached through a linked parent folder.
    // If skills/ itself is a link to a place elsewhere, its files resolve outside the agent folder
    // and are skipped with a warning.
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec || !path_is_within(agent_resolved, resolved)) {
      global_store_log()->warn("跳过越界全局配置导出文件: {}", file.string());
      return;
    }
    if (!data) {
      data = read_text_file(file);
      if (!data) throw std::runtime_error("读取失败: " + file.string());
    }
    // Counts the bytes that go in before compression, so for mcp.local.json the masked text.
    // Exactly 256 MiB still passes; one byte more ends the export with an exception instead of a
    // partial archive.
    total += data->size();
    if (total > kGlobalStoreExportLimit) throw std::length_error("全局配置导出超过 256 MiB");
    members.push_back({file.lexically_relative(agent).generic_string(), std::move(*data)});
  };
  add(global_mcp_path(), std::nullopt);
  // The masked text is passed in, so `add` checks the file's path and type but doesn't read its
  // content.
  if (global_store_exists(global_mcp_local_path())) add(global_mcp_local_path(), global_store_masked_local());
  add(manifest_path(), std::nullopt);
  std::vector<fs::path> skill_files;
  // Folders are collected too and dropped by the file check in `add`. Sorting gives the members a
  // stable order.
  for (fs::recursive_directory_iterator it(global_skills_dir(), ec), end; !ec && it != end; it.increment(ec))
    skill_files.push_back(it->path());
  std::sort(skill_files.begin(), skill_files.end());
  for (const auto& f : skill_files) add(f, std::nullopt);
  return make_zip_archive(members);
}

// The two backup functions hold a reference to `backups`, so the result must not outlive that
// session. The others read the store anew on each call.
global_agent_residuals::StoreAccess _store_access(BackupSession& backups) {
  global_agent_residuals::StoreAccess access;
  // Filled by position, and all nine fields have the same type: a swapped pair would compile and
  // send the scan or cleanup to the wrong tool's files. Keep the order of PathAccess.
  access.paths = {global_mcp_path,           global_skills_dir,       claude_settings_path,
                  claude_local_settings_path, claude_global_skills_dir, codex_global_config_path,
                  codex_global_skills_dir,   gemini_global_settings_path, gemini_global_skills_dir};
  access.read_global_mcp = [] { return read_global_mcp(); };
  access.manifest_has_entry = [](std::string_view section, const std::string& name) {
    return _manifest_has_entry(section, name);
  };
  access.read_json = [](const fs::path& path, const ojson& fallback) { return _read_json(path, fallback); };
  access.codex_mcp_exists = [](const fs::path& path, const std::string& name) { return _codex_mcp_exists(path, name); };
  access.backup_file = [&backups](const fs::path& path) { return backups.backup_file(path); };
  access.backup_tree = [&backups](const fs::path& path) { return backups.backup_tree(path); };
  access.remove_codex_mcp_blocks = [](const std::string& text, const std::set<std::string>& names) {
    return _remove_codex_mcp_blocks(text, names);
  };
  return access;
}

std::vector<global_agent_residuals::ResidualItem> scan_residuals(std::string_view kind, const std::string& name,
                                                                 bool include_source, bool stale_only) {
  // Needed only to fill the StoreAccess. A session creates its folder at its first copy, so this
  // one leaves nothing on disk.
  BackupSession unused;
  return global_agent_residuals::scan_residuals(kind, name, include_source, stale_only, _store_access(unused));
}

std::vector<global_agent_residuals::ResidualItem> scan_all_residuals(std::string_view kind, bool stale_only) {
  BackupSession unused;
  return global_agent_residuals::scan_all_residuals(kind, stale_only, _store_access(unused));
}

// The lock is held for the whole list, and one session serves all ids. A file touched by several
// ids is thus backed up once, in the state before the first removal.
ojson cleanup_residuals(const std::vector<std::string>& target_ids) {
  ensure_legacy_migrated();
  auto lock = global_store_lock();
  BackupSession backups;
  return global_agent_residuals::cleanup_residuals(target_ids, _store_access(backups));
}

}  // namespace quorvanel::global_agent_store
