/*
 * Loads, migrates and replaces the JSON files and the skills folder of a project's store. JSON is
 * read through neutral_load, whose three-way status lets plain readers fall back to an empty value
 * while updates raise. Replacements go through neutral_write, which loads the current file again
 * before it overwrites. MCP data takes one more step on its way to mcp.json: variables found in
 * mcp.local.json are stripped. When mcp.json or the skills folder is absent it may first be filled
 * from .claude, and its mere presence is the record that this was done.
 */
#include "backend/workspace/ecosystem/neutral_store.h"

#include <unistd.h>

#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/settings/settings_io.h"
#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/filesystem_mcp.h"
#include "backend/workspace/ecosystem/platform_adapter.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/safe_path.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger neutral_store_log{"neutral_store"};

ojson neutral_empty_mcp() { return ojson{{"servers", ojson::object()}}; }

bool neutral_exists(const SystemPath& p) { return system_files::exists(p); }

// A store file as loaded: missing, parsed, or failed (unreadable, not UTF-8, not JSON).
struct NeutralLoaded {
  enum Status { kMissing, kParsed, kFailed } status = kMissing;
  ojson value;
  std::string error;
};

// A missing file leaves `value` null and `error` empty, so a caller that tests is_object() or
// is_array() gets its fallback without a separate check for kMissing.
NeutralLoaded neutral_load(const SystemPath& path) {
  NeutralLoaded loaded;
  if (!neutral_exists(path)) return loaded;
  auto text = system_files::read(path);
  // The file existed a moment ago, so no text means a failed read. Reporting it as kMissing would
  // let neutral_write replace a file that nobody could read.
  if (!text) {
    loaded.status = NeutralLoaded::kFailed;
    loaded.error = "无法读取文件 " + path.display();
    return loaded;
  }
  try {
    loaded.value = parse_ordered_json_or_throw(*text);
    loaded.status = NeutralLoaded::kParsed;
  } catch (const std::exception& e) {
    loaded.status = NeutralLoaded::kFailed;
    loaded.error = e.what();
  }
  return loaded;
}

bool neutral_is_object(const ojson& v) { return v.is_object(); }
// For enabled-skills.json: a file of another JSON shape may be replaced, and only a failed load
// blocks the write.
bool neutral_any_json(const ojson&) { return true; }

// Replaces a store file, unless the file there failed to load (or holds a value `usable`
// refuses): that file is kept and NeutralStoreError raised.
void neutral_write(const SystemPath& path, const ojson& value, AtomicWriteOptions options,
                   const std::function<bool(const ojson&)>& usable) {
  NeutralLoaded existing = neutral_load(path);
  // `error` is empty when the file parsed but `usable` refused it. An mcp.json holding [1], for
  // example, raises a message that ends with the path, without a cause.
  if (existing.status == NeutralLoaded::kFailed ||
      (existing.status == NeutralLoaded::kParsed && !usable(existing.value))) {
    throw NeutralStoreError(path.name() + " 无法解析，已保留原文件，未写入: " + path.display() +
                            (existing.error.empty() ? "" : ": " + existing.error));
  }
  system_files::write(path, dump_pretty_newline(value), options);
}

// Takes out of `data`'s servers every env variable that `local` holds for the same server;
// answers "server/VARIABLE" of each one removed.
std::vector<std::string> neutral_strip_secret_env(ojson& data, const ojson& local) {
  // Matching is by server and variable name; the values are not compared. If `local` holds TOKEN
  // for server "db" and `data` has TOKEN and HOST there, HOST stays and the answer is "db/TOKEN".
  // An env that loses its last variable stays as an empty object.
  std::vector<std::string> removed;
  if (!data.is_object() || !local.is_object()) return removed;
  auto servers = data.find("servers");
  auto local_servers = local.find("servers");
  if (servers == data.end() || !servers->is_object() || local_servers == local.end() || !local_servers->is_object())
    return removed;
  for (auto it = local_servers->begin(); it != local_servers->end(); ++it) {
    if (!it.value().is_object()) continue;
    auto secret_env = it.value().find("env");
    if (secret_env == it.value().end() || !secret_env->is_object()) continue;
    auto server = servers->find(it.key());
    if (server == servers->end() || !server->is_object()) continue;
    auto env = server->find("env");
    if (env == server->end() || !env->is_object()) continue;
    for (auto var = secret_env->begin(); var != secret_env->end(); ++var) {
      // erase by key answers how many members it removed, so a variable that `data` never had is
      // not reported.
      if (env->erase(var.key())) removed.push_back(it.key() + "/" + var.key());
    }
  }
  return removed;
}

void neutral_log_stripped(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  neutral_store_log()->info("mcp.json 不保存机密环境变量（保存在 mcp.local.json），已移除: {}",
                            fmt::join(removed, ", "));
}

// `data` is taken by value because stripping changes it: the caller's copy keeps its secret
// variables, and only the file goes without them.
void neutral_write_mcp_file(const fs::path& project_dir, ojson data) {
  neutral_log_stripped(neutral_strip_secret_env(data, read_neutral_mcp_local(project_dir)));
  neutral_write(neutral_mcp_path(project_dir), data, {.mode = 0644, .keep_existing_mode = true}, neutral_is_object);
}

// mcp.json migrated once from the project's .claude/settings.json; nullopt when there is
// nothing to migrate or the migration failed.
std::optional<ojson> neutral_migrate_claude_mcp(const fs::path& project_dir) {
  const SystemPath claude_settings = SystemPath::folder(project_dir, ".claude", "settings.json");
  if (!neutral_exists(claude_settings)) return std::nullopt;
  try {
    auto settings = settings_io::try_read_settings(claude_settings.resolved());
    // Thrown only to reach the handler below, so a broken settings file and a failed write are
    // logged alike and neither stops the caller.
    if (!settings) throw std::runtime_error(claude_settings.display() + " 不是有效的 JSON 对象");
    auto servers = settings->find("mcpServers");
    // Nothing is written here, so mcp.json stays absent and a later migrating read looks at the
    // settings again.
    if (servers == settings->end() || !servers->is_object() || servers->empty()) return std::nullopt;
    ojson data{{"servers", *servers}};
    neutral_write_mcp_file(project_dir, data);
    neutral_store_log()->info("已从 .claude/settings.json 迁移 {} 个 MCP server 到中立源", servers->size());
    return data;
  } catch (const std::exception& e) {
    neutral_store_log()->warn("从 .claude/settings.json 迁移 MCP 失败: {}", e.what());
    return std::nullopt;
  }
}

// mcp.json for an operation that writes it back: a file that failed to load, or holds JSON
// that is not an object, raises instead of reading as empty.
ojson neutral_read_mcp_for_update(const fs::path& project_dir) {
  const SystemPath path = neutral_mcp_path(project_dir);
  if (!neutral_exists(path)) return read_neutral_mcp(project_dir);  // may migrate
  NeutralLoaded loaded = neutral_load(path);
  // A file that disappears after the check above loads as kMissing and is raised as well, rather
  // than being taken for an empty store.
  if (loaded.status == NeutralLoaded::kParsed && loaded.value.is_object()) return std::move(loaded.value);
  throw NeutralStoreError("mcp.json 无法解析，已保留原文件，未写入: " + path.display() +
                          (loaded.error.empty() ? "" : ": " + loaded.error));
}

// weakly_canonical accepts a path whose last parts do not exist; absolute() first anchors a
// relative path at the current directory.
std::string neutral_resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)).string(); }

// A failed lookup and an unregistered folder both give "", so the platform entry can be built
// either way.
std::string neutral_registered_project_id(const fs::path& project_dir) {
  try {
    return project_data::find_project_id(project_dir).value_or("");
  } catch (const std::exception& e) {
    neutral_store_log()->debug("获取项目 ID 失败: {}", e.what());
  }
  return "";
}

}  // namespace

SystemPath agent_config_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, AGENT_CONFIG_DIR); }
SystemPath neutral_mcp_path(const fs::path& project_dir) { return agent_config_dir(project_dir).child("mcp.json"); }
SystemPath neutral_mcp_local_path(const fs::path& project_dir) {
  return agent_config_dir(project_dir).child("mcp.local.json");
}
SystemPath enabled_skills_path(const fs::path& project_dir) {
  return agent_config_dir(project_dir).child("enabled-skills.json");
}

ojson read_neutral_mcp(const fs::path& project_dir, bool migrate) {
  const SystemPath path = neutral_mcp_path(project_dir);
  // An existing file settles the answer even when it is unusable. Migration is reached only when
  // the file is absent, so older Claude data never takes the place of a damaged mcp.json.
  if (neutral_exists(path)) {
    NeutralLoaded loaded = neutral_load(path);
    if (loaded.status == NeutralLoaded::kFailed) {
      neutral_store_log()->warn("读取中立 mcp.json 失败: {}", loaded.error);
      return neutral_empty_mcp();
    }
    return loaded.value.is_object() ? std::move(loaded.value) : neutral_empty_mcp();
  }
  if (!migrate) return neutral_empty_mcp();
  if (auto migrated = neutral_migrate_claude_mcp(project_dir)) return std::move(*migrated);
  return neutral_empty_mcp();
}

void write_neutral_mcp(const fs::path& project_dir, const ojson& data) { neutral_write_mcp_file(project_dir, data); }

ojson read_neutral_mcp_local(const fs::path& project_dir) {
  NeutralLoaded loaded = neutral_load(neutral_mcp_local_path(project_dir));
  if (loaded.status == NeutralLoaded::kParsed && loaded.value.is_object()) return std::move(loaded.value);
  return ojson::object();
}

void write_neutral_mcp_local(const fs::path& project_dir, const ojson& data) {
  // Secrets: owner-only from the first byte, whatever mode an older file had.
  neutral_write(neutral_mcp_local_path(project_dir), data, {.mode = 0600, .keep_existing_mode = false},
                neutral_is_object);
  // mcp.local.json is already saved at this point. Should the second write fail, the secret values
  // are in the local file and perhaps still in mcp.json too; in the reverse order they could be
  // lost from both.
  NeutralLoaded mcp = neutral_load(neutral_mcp_path(project_dir));
  if (mcp.status != NeutralLoaded::kParsed || !mcp.value.is_object()) return;
  auto removed = neutral_strip_secret_env(mcp.value, data);
  // With nothing removed mcp.json is not rewritten.
  if (removed.empty()) return;
  neutral_log_stripped(removed);
  neutral_write(neutral_mcp_path(project_dir), mcp.value, {.mode = 0644, .keep_existing_mode = true},
                neutral_is_object);
}

SystemPath get_project_skills_dir(const fs::path& project_dir, bool ensure, bool migrate) {
  // Together with the process id this keeps staging names apart between threads and between
  // processes: in process 4120 the first two are ".skills.4120.0.tmp" and ".skills.4120.1.tmp".
  static std::atomic<unsigned long> migration_counter{0};
  const SystemPath neutral = agent_config_dir(project_dir).child("skills");
  // This return comes before `ensure` is looked at, so `ensure` has no effect when `migrate` is
  // false.
  if (neutral_exists(neutral) || !migrate) return neutral;

  const SystemPath legacy = SystemPath::folder(project_dir, ".claude", "skills");
  // One entry of any kind is enough. A legacy folder with loose files alone gives an empty skills
  // folder, which counts as migrated from then on.
  if (system_files::is_directory(legacy) && !system_files::list(legacy, 1).empty()) {
    // Copied into a temporary folder first, so an interrupted migration leaves no half
    // folder that would count as migrated.
    const SystemPath staging =
        agent_config_dir(project_dir).child(fmt::format(".skills.{}.{}.tmp", ::getpid(), migration_counter++));
    try {
      system_files::create_directories(staging);
      // Resolved once, so that both sides of the path_is_within test below are free of links.
      const fs::path legacy_resolved = fs::canonical(legacy.resolved());
      std::vector<std::string> skipped;
      for (const auto& entry : system_files::list(legacy)) {
        // Loose files stay behind; a link is followed only to a folder inside .claude/skills.
        fs::path source;
        // An entry that leads outside raises here; catching it inside the loop costs that one
        // entry and not the whole migration.
        try {
          if (!system_files::is_directory(entry.path)) continue;
          source = fs::canonical(entry.path.resolved());
        } catch (const ProjectFolderOutsideError&) {
          skipped.push_back(entry.name);
          continue;
        }
        // A link can resolve without that error and still leave .claude/skills, for example one to
        // "../../src", which is the project's own src folder.
        if (!path_is_within(legacy_resolved, source)) {
          skipped.push_back(entry.name);
          continue;
        }
        // Notes on links and special files inside the skill go into the same `skipped` list and
        // are logged with the entry names.
        copy_skill_tree(source, staging.child(entry.name).resolved(), skipped);
      }
      for (const auto& note : skipped) neutral_store_log()->warn("迁移 .claude/skills 时跳过: {}", note);
      try {
        system_files::rename(staging, neutral);
      } catch (const std::system_error&) {
        // The staging folder goes first, whoever won. If `neutral` exists by now its path is the
        // answer; otherwise the rename's own error is raised again.
        system_files::remove_all(staging);
        if (!neutral_exists(neutral)) throw;
        return neutral;  // another migration finished first
      }
      neutral_store_log()->info("已从 .claude/skills/ 迁移 skills 到中立源 {}", neutral.display());
    } catch (...) {
      // A failed cleanup is swallowed so that the error which stopped the migration is the one the
      // caller sees.
      try {
        system_files::remove_all(staging);
      } catch (const std::exception&) {
      }
      throw;
    }
    return neutral;
  }
  // A folder made here also ends the migration: entries that appear in .claude/skills later are
  // not brought over.
  if (ensure) system_files::create_directories(neutral);
  return neutral;
}

// Works through the side effects of two readers whose answers are dropped. A failed MCP migration
// is logged inside the first and the second still runs; a failed skills migration leaves as an
// exception.
void migrate_legacy_agent_files(const fs::path& project_dir) {
  (void)read_neutral_mcp(project_dir, true);
  (void)get_project_skills_dir(project_dir, false, true);
}

std::vector<std::string> read_enabled_skills(const fs::path& project_dir) {
  NeutralLoaded loaded = neutral_load(enabled_skills_path(project_dir));
  if (loaded.status == NeutralLoaded::kFailed) {
    neutral_store_log()->warn("读取 enabled-skills.json 失败: {}", loaded.error);
    return {};
  }
  // Points at the list in either accepted shape. For a missing file the value is null, which fails
  // the array test below and gives no names.
  const ojson* list = &loaded.value;
  if (loaded.value.is_object()) {
    auto skills = loaded.value.find("skills");
    if (skills == loaded.value.end()) return {};
    list = &*skills;
  }
  std::vector<std::string> names;
  if (!list->is_array()) return names;
  for (const auto& item : *list) {
    // Items that are not texts are dropped while order and duplicates stay: ["a", 3, "b", "a"]
    // gives a, b, a.
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

// The bare list is written whatever shape the file had, so a {"skills": [...]} file changes form
// at its first write. No names gives [].
void write_enabled_skills(const fs::path& project_dir, const std::vector<std::string>& names) {
  neutral_write(enabled_skills_path(project_dir), ojson(names), {.mode = 0644, .keep_existing_mode = true},
                neutral_any_json);
}

// The ${...} texts are stored literally and not expanded here; the project id and the script path
// are the parts worked out at call time.
ojson _project_api_mcp_config(const fs::path& project_dir) {
  ojson env = ojson::object();
  env["API_BASE_URL"] = "${KELVORY_DESKTOP_BASE_URL}";
  env["QUORVANEL_PROJECT_ID"] = neutral_registered_project_id(project_dir);
  env["QUORVANEL_WINDOW_ID"] = "${QUORVANEL_WINDOW_ID}";
  ojson entry = ojson::object();
  entry["command"] = "node";
  entry["args"] = ojson::array({platform_mcp_server_script().string()});
  entry["env"] = std::move(env);
  return entry;
}

ojson& ensure_platform_mcp(const fs::path& project_dir, ojson& data) {
  if (!data.is_object()) data = neutral_read_mcp_for_update(project_dir);
  if (!data.contains("servers")) data["servers"] = ojson::object();
  ojson& servers = data["servers"];
  if (!servers.is_object()) throw NeutralStoreError("mcp.json 的 servers 应为对象");
  ojson entry = _project_api_mcp_config(project_dir);
  auto current = servers.find(kPlatformMcpServerName);
  // The comparison ignores key order, so an entry whose env lists the same variables in another
  // order causes no write.
  if (current == servers.end() || !json_equal_unordered(*current, entry)) {
    servers[std::string(kPlatformMcpServerName)] = std::move(entry);
    // Writes the whole of `data`, including other changes the caller made. When the entry is
    // already current nothing is written, and such changes remain in memory only.
    write_neutral_mcp(project_dir, data);
  }
  return data;
}

ojson ensure_platform_mcp(const fs::path& project_dir) {
  ojson data;  // null: read mcp.json
  ensure_platform_mcp(project_dir, data);
  return data;
}

ojson initialize_neutral_mcp(const fs::path& project_dir) {
  ojson data = neutral_read_mcp_for_update(project_dir);
  // A project that already has servers gets only the platform entry. The defaults below are for a
  // missing or empty `servers`.
  if (auto servers = data.find("servers"); servers != data.end() && json_truthy(*servers)) {
    ensure_platform_mcp(project_dir, data);
    return data;
  }
  ojson filesystem = ojson::object();
  filesystem["command"] = "npx";
  // Stored with its pinned version; rendered only from where it is installed (sync.h).
  filesystem["args"] = ojson::array(
      {"-y", std::string(FILESYSTEM_MCP_PACKAGE) + "@" + FILESYSTEM_MCP_VERSION, neutral_resolved(project_dir)});
  ojson servers = ojson::object();
  servers["filesystem"] = std::move(filesystem);
  servers[std::string(kPlatformMcpServerName)] = _project_api_mcp_config(project_dir);
  // Only `servers` is assigned, so other top-level keys read from mcp.json survive the write.
  data["servers"] = std::move(servers);
  write_neutral_mcp(project_dir, data);
  return data;
}

}  // namespace quorvanel
