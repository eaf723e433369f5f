#include "backend/workspace/project_mcp_routes.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/workspace/ecosystem/mcp_availability.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/workspace/agent_update_metadata.h"
#include "backend/workspace/global_agent_repair.h"
#include "backend/workspace/global_agent_residuals.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/workspace/mcp_process_cleanup.h"
#include "backend/workspace/mcp_templates.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger project_mcp_log{"project_mcp"};

// The names no one may add: the platform server is injected by the system.
const std::set<std::string, std::less<>> SYSTEM_MCP_SERVERS = {std::string(PLATFORM_MCP_TEMPLATE_NAME)};

constexpr std::string_view kLocalMcpGitignoreEntry = ".kelvory/agent/mcp.local.json";
// The temporaries of atomic writes (".<name>.<pid>.<n>.tmp", fs_util.h): one that a killed
// write left behind holds what the file would have held, the secret values included.
constexpr std::string_view kTempFilesGitignoreEntry = ".*.[0-9]*.tmp";
constexpr std::chrono::seconds kGitignoreLockTimeout{10};
constexpr std::chrono::seconds kProjectMcpLockTimeout{10};

// ---- request bodies ----

struct McpServerAddRequest {
  ojson config;
  std::optional<ojson> env;
  bool force = false;
  void read(http::JsonReader& r) {
    r.required("config", config);
    r.optional("env", env);
    r.optional("force", force);
    if (r.has("config") && !config.is_object()) r.invalid("config", "dict_type", "Input should be a valid dictionary");
    if (env && !env->is_object()) {
      r.invalid("env", "dict_type", "Input should be a valid dictionary");
    } else if (env) {
      for (const auto& value : *env) {
        if (!value.is_string()) {
          r.invalid("env", "string_type", "Input should be a valid string");
          break;
        }
      }
    }
  }
};

struct ResidualCleanupRequest {
  std::vector<std::string> target_ids;
  void read(http::JsonReader& r) { r.required("target_ids", target_ids); }
};

struct GlobalAgentRepairRequest {
  bool dry_run = false;
  std::string scope = "all";
  void read(http::JsonReader& r) {
    r.optional("dry_run", dry_run);
    r.optional("scope", scope);
    if (scope != "all" && scope != "global" && scope != "projects")
      r.invalid("scope", "literal_error", "Input should be 'all', 'global' or 'projects'");
  }
};

// ---- helpers ----

fs::path mcp_project_dir(const std::string& project_id) {
  return fs::path(project_data::project_path_or_not_found(project_id));
}

// The `servers` object of a store file's content for reading: none when it is anything else.
const ojson& mcp_servers_of(const ojson& data) {
  static const ojson none = ojson::object();
  if (!data.is_object()) return none;
  auto it = data.find("servers");
  return it != data.end() && it->is_object() ? *it : none;
}

// The same for a change: created when absent; a `servers` of another kind is refused (500)
// rather than replaced, so what the file held is not lost.
ojson& mcp_servers_for_change(ojson& data, const SystemPath& file) {
  if (!data.is_object()) data = ojson::object();
  if (!data.contains("servers") || data["servers"].is_null()) data["servers"] = ojson::object();
  if (!data["servers"].is_object()) throw std::runtime_error("servers 不是对象: " + file.display());
  return data["servers"];
}

// One change of a project's mcp.json and mcp.local.json at a time, with the render that follows
// it (the store itself takes no lock, and the render may write mcp.json: the platform server).
std::unique_ptr<ScopedFileLock> lock_project_mcp(const fs::path& project) {
  return system_files::lock(neutral_mcp_path(project), kProjectMcpLockTimeout);
}

ojson mcp_entry_of(const ojson& servers, const std::string& name) {
  auto it = servers.find(name);
  return it == servers.end() ? ojson(nullptr) : *it;
}

void refuse_system_server(const std::string& name) {
  if (SYSTEM_MCP_SERVERS.contains(name))
    throw InvalidInputError(name + " 是 Quorvanel 内部 MCP，由系统自动注入到项目运行环境；不需要也不允许手动添加。");
}

// The name a server is stored and projected under (routes that add or change one).
void require_valid_server_name(const std::string& name) {
  if (!is_valid_agent_item_name(name)) throw InvalidInputError("非法 MCP server 名称");
}

void require_mcp_switch(const char* key, const char* refusal) {
  const nlohmann::json switches = get_mcp_config();
  if (!switches.value(key, true)) throw InvalidInputError(refusal);
}

// An entry with `command` or `args` names the program an agent tool starts here.
void require_dangerous_for_program(http::Request& req, const ojson& config) {
  if (!config.contains("command") && !config.contains("args")) return;
  static const http::Guard dangerous = auth::RequireVideruTokenOrLocalOnly("dangerous");
  dangerous(req);
}

// The `server_name` of a route that changes a server, after the checks each such route makes:
// not a system server, a valid name, the mode's switch `key` on.
std::string changeable_server_name(http::Request& req, const char* key, const char* refusal) {
  const std::string name = req.path_param("server_name");
  refuse_system_server(name);
  require_valid_server_name(name);
  require_mcp_switch(key, refusal);
  return name;
}

// Whether the entry now leads somewhere else than before: its `url` or `command` differs
// (an entry that did not exist leads nowhere).
bool mcp_retargeted(const ojson& previous, const ojson& next) {
  for (const char* key : {"url", "command"}) {
    const ojson before = previous.is_object() ? previous.value(key, ojson(nullptr)) : ojson(nullptr);
    const ojson after = next.is_object() ? next.value(key, ojson(nullptr)) : ojson(nullptr);
    if (before != after) return true;
  }
  return false;
}

std::string replace_project_path_in(std::string text, const std::string& project_path) {
  constexpr std::string_view placeholder = "${PROJECT_PATH}";
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + project_path.size()))
    text.replace(at, placeholder.size(), project_path);
  return text;
}

// Every string of the entry, keys included, at any depth.
ojson replace_project_path(const ojson& value, const std::string& project_path) {
  if (value.is_string()) return replace_project_path_in(value.get<std::string>(), project_path);
  if (value.is_object()) {
    ojson out = ojson::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[replace_project_path_in(it.key(), project_path)] = replace_project_path(it.value(), project_path);
    return out;
  }
  if (value.is_array()) {
    ojson out = ojson::array();
    for (const auto& item : value) out.push_back(replace_project_path(item, project_path));
    return out;
  }
  return value;
}

// The listed type: the entry overlaid with its local entry's keys.
std::string listed_mcp_type(const ojson& entry, const ojson& local_entry) {
  ojson overlay = entry.is_object() ? entry : ojson::object();
  if (local_entry.is_object())
    for (auto it = local_entry.begin(); it != local_entry.end(); ++it) overlay[it.key()] = it.value();
  std::string type = text_field(overlay, "type", "stdio");
  if (overlay.contains("command") && type != "http" && type != "sse") type = "stdio";
  return type;
}

void mcp_platform_sync(const fs::path& project) {
  try {
    sync_project_artifacts(project, "mcp_update", SyncParts{.instructions = false, .skills = false, .mcp = true});
  } catch (const std::exception& e) {
    project_mcp_log()->warn("MCP 同步到平台失败: {}", e.what());
  }
}

// The project's .gitignore lists the secret file and the temporaries of its writes (each
// added on a line of its own when missing).
void ensure_local_mcp_gitignored(const fs::path& project) {
  // Through the file layer: a .gitignore that is a link out of the project is refused (409).
  const SystemPath file = SystemPath::project_file(project, ".gitignore");
  const auto lock = system_files::lock(file, kGitignoreLockTimeout);
  std::string text;
  if (system_files::exists(file)) {
    int error = 0;
    auto read = system_files::read(file, &error);
    if (!read) throw std::system_error(error, std::generic_category(), "read " + file.display());
    text = *read;
  }
  const size_t before = text.size();
  for (std::string_view entry : {kLocalMcpGitignoreEntry, kTempFilesGitignoreEntry}) {
    if (text.find(entry) != std::string::npos) continue;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(entry) + "\n";
  }
  if (text.size() != before)
    system_files::write(file, text, AtomicWriteOptions{.keep_existing_mode = true, .follow_links = true});
}

ojson server_item_base(const std::string& name, const ojson& entry, const ojson* local_entry) {
  ojson item = ojson::object();
  item["name"] = name;
  item["config"] = entry.is_object() ? entry : ojson::object();
  item["type"] = listed_mcp_type(entry, local_entry ? *local_entry : ojson(nullptr));
  item["has_local_config"] = local_entry != nullptr;
  item["has_secret"] = local_entry != nullptr;
  return item;
}

std::vector<std::string> sorted_union_of_names(const ojson& a, const ojson& b) {
  std::set<std::string> names;
  for (auto it = a.begin(); it != a.end(); ++it) names.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) names.insert(it.key());
  return {names.begin(), names.end()};
}

// The listing: read as the files are, nothing migrated; a server without update metadata (a
// default one, one migrated from the tools' files) gets its entry here.
ojson project_server_items(const fs::path& project) {
  ojson mcp = read_neutral_mcp(project, false);
  ojson local = read_neutral_mcp_local(project);
  const ojson& servers = mcp_servers_of(mcp);
  const ojson& local_servers = mcp_servers_of(local);
  const ojson index = build_mcp_source_index(project);
  ojson items = ojson::array();
  for (const auto& name : sorted_union_of_names(servers, local_servers)) {
    const ojson entry = mcp_entry_of(servers, name);
    auto local_it = local_servers.find(name);
    const ojson* local_entry = local_it == local_servers.end() ? nullptr : &*local_it;
    const ojson config = entry.is_object() ? entry : ojson::object();
    const ojson meta = annotate_project_mcp_server(project, name, config, index);
    ojson item = server_item_base(name, entry, local_entry);
    item["source"] = meta.value("source_type", ojson(nullptr));
    for (const char* key : {"source_type", "source_id", "source_hash", "current_source_hash", "local_hash",
                            "synced_from", "synced_at", "updated_at", "update_status"})
      item[key] = meta.value(key, ojson(nullptr));
    items.push_back(std::move(item));
  }
  return items;
}

ojson global_server_items() {
  ojson mcp = global_agent_store::read_global_mcp();
  ojson local = global_agent_store::read_global_mcp_local();
  const ojson& servers = mcp_servers_of(mcp);
  const ojson& local_servers = mcp_servers_of(local);
  ojson items = ojson::array();
  for (const auto& name : sorted_union_of_names(servers, local_servers)) {
    auto local_it = local_servers.find(name);
    const ojson* local_entry = local_it == local_servers.end() ? nullptr : &*local_it;
    ojson item = server_item_base(name, mcp_entry_of(servers, name), local_entry);
    item["source"] = "quorvanel_global";
    item["projection_status"] = global_agent_store::projection_status("mcp", name);
    items.push_back(std::move(item));
  }
  return items;
}

// The refusal of an update from the source for an update status other than "available".
void refuse_unavailable_update(const std::string& status) {
  if (status == "available") return;
  if (status == "current") throw InvalidInputError("MCP server 已是最新来源版本");
  if (status == "modified") throw ConflictError("MCP server 本地已修改，不能直接覆盖更新");
  if (status == "manual") throw InvalidInputError("手动 MCP server 没有可更新来源");
  if (status == "unknown") throw InvalidInputError("MCP server 来源不存在或无法确认");
  throw InvalidInputError("MCP server 当前状态不允许更新: " + status);
}

// ---- handlers ----

http::Response add_project_server(http::Request& req) {
  const auto body = req.json_as<McpServerAddRequest>();
  require_dangerous_for_program(req, body.config);
  const std::string name = changeable_server_name(req, "enable_project_mcp", "当前模式不支持项目级 MCP 配置");
  const fs::path project = mcp_project_dir(req.path_param("project_id"));

  const ojson config = replace_project_path(body.config, project.string());
  const bool new_secrets = body.env && body.env->is_object() && !body.env->empty();
  bool is_new = false;
  {
    auto lock = lock_project_mcp(project);
    ojson mcp = read_neutral_mcp(project);
    ojson& servers = mcp_servers_for_change(mcp, neutral_mcp_path(project));
    is_new = !servers.contains(name);
    const ojson previous = mcp_entry_of(servers, name);

    // The secret file is listed in .gitignore before it is written (a .gitignore that can't be
    // rewritten, a link out of the project, refuses the request before anything changed).
    if (new_secrets) ensure_local_mcp_gitignored(project);

    // Secret values stored for the old address are not handed to a new one: dropped before
    // the entry is written, so its own `env` keeps every key the request gave.
    ojson local = read_neutral_mcp_local(project);
    ojson& local_servers = mcp_servers_for_change(local, neutral_mcp_local_path(project));
    if (local_servers.contains(name) && mcp_retargeted(previous, config)) {
      local_servers.erase(name);
      write_neutral_mcp_local(project, local);
      project_mcp_log()->info("MCP server {} 地址已变更，已清除其保存的密钥", name);
    }

    servers[name] = config;
    write_neutral_mcp(project, mcp);
    record_project_mcp_upsert(project, name, config);

    if (new_secrets) {
      if (!local_servers.contains(name) || !local_servers[name].is_object()) local_servers[name] = ojson::object();
      ojson& stored = local_servers[name];
      if (!stored.contains("env") || !stored["env"].is_object()) stored["env"] = ojson::object();
      for (auto it = body.env->begin(); it != body.env->end(); ++it) stored["env"][it.key()] = it.value();
      write_neutral_mcp_local(project, local);
    }
    mcp_platform_sync(project);
  }
  return http::Response::ordered_json(
      ojson{{"success", true}, {"message", "MCP server " + name + (is_new ? " added" : " updated")}});
}

http::Response sync_project_server_from_source(http::Request& req) {
  const std::string name = changeable_server_name(req, "enable_project_mcp", "当前模式不支持项目级 MCP 配置");
  const fs::path project = mcp_project_dir(req.path_param("project_id"));

  ojson latest;
  {
    auto lock = lock_project_mcp(project);
    ojson mcp = read_neutral_mcp(project);
    ojson& servers = mcp_servers_for_change(mcp, neutral_mcp_path(project));
    if (!servers.contains(name)) throw NotFoundError("MCP server " + name + " 不存在");
    const ojson entry = servers[name].is_object() ? servers[name] : ojson::object();
    const ojson meta = annotate_project_mcp_server(project, name, entry, build_mcp_source_index(project));
    refuse_unavailable_update(text_field(meta, "update_status"));
    try {
      latest = latest_mcp_source_config(project, name);
    } catch (const std::invalid_argument& e) {
      throw InvalidInputError(e.what());
    }
    servers[name] = latest["config"];
    write_neutral_mcp(project, mcp);
    mcp_platform_sync(project);
  }

  const ojson& new_meta = latest["meta"];
  ojson metadata = ojson::object();
  for (const char* key : {"source_type", "source_id", "source_hash", "local_hash", "synced_from", "synced_at",
                          "updated_at"})
    metadata[key] = new_meta.value(key, ojson(nullptr));
  return http::Response::ordered_json(
      ojson{{"success", true}, {"message", "MCP server " + name + " 已从来源更新"}, {"metadata", metadata}});
}

http::Response delete_project_server(http::Request& req) {
  const std::string name = req.path_param("server_name");
  const fs::path project = mcp_project_dir(req.path_param("project_id"));

  ojson removed = nullptr;
  {
    auto lock = lock_project_mcp(project);
    bool found = false;
    ojson mcp = read_neutral_mcp(project);
    ojson& servers = mcp_servers_for_change(mcp, neutral_mcp_path(project));
    if (servers.contains(name)) {
      removed = servers[name];
      servers.erase(name);
      write_neutral_mcp(project, mcp);
      found = true;
    }
    ojson local = read_neutral_mcp_local(project);
    ojson& local_servers = mcp_servers_for_change(local, neutral_mcp_local_path(project));
    if (local_servers.contains(name)) {
      if (!found) removed = local_servers[name];
      local_servers.erase(name);
      write_neutral_mcp_local(project, local);
      found = true;
    }
    if (!found) throw NotFoundError("MCP server " + name + " 不存在");
    remove_project_mcp_meta(project, name);
    mcp_platform_sync(project);
  }
  const ojson cleanup_config = removed.is_object() ? removed : ojson::object();
  const ojson process_cleanup =
      mcp_process_cleanup::cleanup_stdio_mcp_processes(name, &cleanup_config, {.project_dir = project});
  return http::Response::ordered_json(ojson{
      {"success", true}, {"message", "MCP server " + name + " 已移除"}, {"process_cleanup", process_cleanup}});
}

http::Response save_global_server(http::Request& req) {
  const auto body = req.json_as<McpServerAddRequest>();
  require_dangerous_for_program(req, body.config);
  const std::string name = changeable_server_name(req, "enable_user_mcp", "当前模式不支持用户级 MCP 配置");

  const bool env_provided = body.env.has_value();
  ojson env = body.env.value_or(ojson(nullptr));
  bool clear_secrets = false;
  if (!env_provided) {
    // Without secret values of its own, a server that now leads elsewhere loses the old ones.
    ojson mcp = global_agent_store::read_global_mcp();
    const ojson previous = mcp_entry_of(mcp_servers_of(mcp), name);
    clear_secrets = mcp_retargeted(previous, body.config);
  }
  try {
    const ojson result = clear_secrets ? global_agent_store::upsert_global_mcp(name, body.config, ojson::object(),
                                                                               true, body.force)
                                       : global_agent_store::upsert_global_mcp(name, body.config, env, env_provided,
                                                                               body.force);
    return http::Response::ordered_json(result);
  } catch (const std::invalid_argument& e) {
    throw InvalidInputError(e.what());
  }
}

// A server is probed as an agent tool gets it here (mcp_availability.h): one that no tool gets
// is unhealthy with the reason, the file server is its installed program.
http::Response probe_server(const std::string& name, const ojson& entry, const ojson& local_entry,
                            const fs::path& project, const McpProbeOptions& options) {
  if (!entry.is_object() || entry.empty()) throw NotFoundError("MCP server " + name + " 不存在");
  AgentMcpEntry offered = agent_mcp_entry(name, entry, project);
  if (!offered.entry)
    return http::Response::ordered_json(ojson{{"healthy", false}, {"tools", ojson::array()}, {"error", offered.reason}});
  const ojson secrets = local_entry.is_object() ? local_entry.value("env", ojson::object()) : ojson::object();
  return http::Response::ordered_json(probe_mcp_server(*offered.entry, secrets, options));
}

http::Response probe_project_server(const std::string& project_id, const std::string& name,
                                    const McpProbeOptions& options) {
  const fs::path project = mcp_project_dir(project_id);
  ojson mcp = read_neutral_mcp(project);
  ojson local = read_neutral_mcp_local(project);
  return probe_server(name, mcp_entry_of(mcp_servers_of(mcp), name), mcp_entry_of(mcp_servers_of(local), name),
                      project, options);
}

http::Response probe_global_server(const std::string& name, const McpProbeOptions& options) {
  ojson mcp = global_agent_store::read_global_mcp();
  ojson local = global_agent_store::read_global_mcp_local();
  return probe_server(name, mcp_entry_of(mcp_servers_of(mcp), name), mcp_entry_of(mcp_servers_of(local), name),
                      fs::path(), options);
}

}  // namespace

http::Router project_mcp_routes(ProjectMcpRouteOptions options) {
  http::Router r;
  const http::Guard operate = auth::RequireVideruTokenOrLocalOnly("operate");
  const McpProbeOptions probe = options.probe;

  r.post("/api/mcp/health/{server_name}", [probe](http::Request& req) {
    http::QueryReader query(req);
    const std::string scope = query.text("scope").value_or("global");
    const std::optional<std::string> project_id = query.text("project_id");
    query.check();
    const std::string name = req.path_param("server_name");
    if (scope == "project" && project_id && !project_id->empty()) return probe_project_server(*project_id, name, probe);
    return probe_global_server(name, probe);
  }).body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);

  r.post("/api/projects/{project_id}/mcp/health/{server_name}", [probe](http::Request& req) {
    return probe_project_server(req.path_param("project_id"), req.path_param("server_name"), probe);
  }).body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);

  r.get("/api/mcp/templates", [](http::Request&) {
    return http::Response::ordered_json(ojson{{"templates", get_all_templates(std::nullopt, false)}});
  });

  r.get("/api/projects/{project_id}/mcp", [](http::Request& req) {
    const fs::path project = mcp_project_dir(req.path_param("project_id"));
    ojson answer = ojson::object();
    answer["servers"] = project_server_items(project);
    answer["settings_file"] = neutral_mcp_path(project).display();
    answer["local_settings_file"] = neutral_mcp_local_path(project).display();
    return http::Response::ordered_json(answer);
  });

  r.post("/api/projects/{project_id}/mcp/{server_name}", add_project_server, {operate})
      .body_limit(MCP_ROUTE_BODY_LIMIT);
  r.post("/api/projects/{project_id}/mcp/{server_name}/sync-source", sync_project_server_from_source, {operate})
      .body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);
  r.del("/api/projects/{project_id}/mcp/{server_name}", delete_project_server, {operate})
      .body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);

  r.get("/api/mcp/global", [](http::Request&) {
    ojson answer = ojson::object();
    const ojson migration = global_agent_store::legacy_migration_answer();
    answer["servers"] = global_server_items();
    answer["settings_file"] = global_agent_store::global_mcp_path().string();
    answer["local_settings_file"] = global_agent_store::global_mcp_local_path().string();
    answer["migration"] = migration;
    return http::Response::ordered_json(answer);
  });

  r.post("/api/mcp/global/{server_name}", save_global_server, {operate}).body_limit(MCP_ROUTE_BODY_LIMIT);

  r.del("/api/mcp/global/{server_name}", [](http::Request& req) {
    const std::string name = req.path_param("server_name");
    const ojson result = global_agent_store::remove_global_mcp(name);
    if (result.value("not_found", false)) throw NotFoundError("全局 MCP server " + name + " 不存在");
    return http::Response::ordered_json(result);
  }, {operate}).body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);

  r.get("/api/global-agent-residuals", [](http::Request& req) {
    http::QueryReader query(req);
    const std::string kind = query.required_text("kind");
    const std::string name = query.text("name").value_or("");
    const bool stale_only = query.boolean("stale_only", false);
    query.check();
    if (kind != "mcp" && kind != "skill") throw InvalidInputError("kind 必须是 mcp 或 skill");
    const auto items = name.empty() ? global_agent_store::scan_all_residuals(kind, true)
                                    : global_agent_store::scan_residuals(kind, name, true, stale_only);
    return http::Response::ordered_json(ojson{{"residuals", global_agent_residuals::to_json(items)}});
  });

  r.post("/api/global-agent-residuals/cleanup", [](http::Request& req) {
    const auto body = req.json_as<ResidualCleanupRequest>();
    return http::Response::ordered_json(global_agent_store::cleanup_residuals(body.target_ids));
  }, {operate}).body_limit(MCP_ROUTE_BODY_LIMIT);

  r.post("/api/global-agent/repair", [](http::Request& req) {
    GlobalAgentRepairRequest body;
    if (!trim(req.body).empty()) body = req.json_as<GlobalAgentRepairRequest>();
    return http::Response::ordered_json(global_agent_repair::repair_global_agent_projections(body.scope, body.dry_run));
  }, {operate}).body_limit(MCP_ROUTE_SMALL_BODY_LIMIT);

  r.get("/api/global-agent/migration", [](http::Request&) {
    return http::Response::ordered_json(ojson{{"migration", global_agent_store::migration_status()}});
  });

  r.get("/api/global-agent/backups", [](http::Request&) {
    return http::Response::ordered_json(ojson{{"backups", global_agent_store::list_backups()}});
  });

  r.get("/api/global-agent/export", [](http::Request&) {
    http::Response res =
        http::Response::text(global_agent_store::export_global_config_zip(), 200, "application/zip");
    res.headers.set("Content-Disposition", "attachment; filename=\"quorvanel-global-agent-config.zip\"");
    return res;
  }, {operate});
  return r;
}

}  // namespace quorvanel
