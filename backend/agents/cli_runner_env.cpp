// CLIAgentRunner: the tool's path, its settings document, the platform MCP entry and the
// child's environment.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/foundation/settings/settings_io.h"
#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/mcp_availability.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/foundation/ports/port_manager.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger cli_env_log{"cli_runner"};

// The backend's address for the platform MCP server: API_BASE_URL, else
// KELVORY_DESKTOP_BASE_URL, else the default loopback port; without a trailing "/".
std::string cli_env_backend_address() {
  std::string address;
  // The first variable that is set and not empty wins; one set to an empty text is passed over
  // like a missing one.
  for (const char* name : {"API_BASE_URL", "KELVORY_DESKTOP_BASE_URL"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      address = v;
      break;
    }
  }
  if (address.empty()) address = "http://127.0.0.1:38000";
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// The project's .claude/settings.json, checked now; nothing when the folder leads out of the
// project (its servers are left out, the session's other entries stay).
std::optional<fs::path> cli_env_project_settings(const fs::path& project_dir) {
  // Only a folder outside the project is answered here. Other failures go on to the callers, which
  // catch them around their whole MCP part.
  try {
    return SystemPath::folder(project_dir, ".claude", "settings.json").resolved();
  } catch (const ProjectFolderOutsideError& e) {
    cli_env_log()->warn("项目 MCP 配置未读取: {}", e.what());
    return std::nullopt;
  }
}

// "未设置" for keys of 12 characters or fewer, else the masking shown to API clients.
std::string cli_env_masked_key(const std::string& key) {
  return utf8_prefix(key, 12).size() == key.size() ? std::string("未设置") : mask_secret(key);
}

// The instance's key: its `api_key`, else its `auth_token`.
std::string cli_env_instance_key(const nlohmann::json& record) {
  std::string key = text_field(record, "api_key");
  return key.empty() ? text_field(record, "auth_token") : key;
}

// The names of the servers under `mcpServers` of a Claude-style settings file.
std::vector<std::string> cli_env_server_names(const fs::path& settings_file) {
  std::vector<std::string> names;
  oj settings = settings_io::read_settings(settings_file);
  auto servers = settings.find("mcpServers");
  // A missing mcpServers, or one that is not an object, gives an empty list and no error.
  if (servers != settings.end() && servers->is_object())
    for (auto it = servers->begin(); it != servers->end(); ++it) names.push_back(it.key());
  return names;
}

bool cli_env_switch(const nlohmann::json& switches, const char* name) {
  auto it = switches.find(name);
  return it == switches.end() || json_truthy(*it);  // a missing switch is on
}

}  // namespace

std::string CLIAgentRunner::_find_cli() const {
  if (auto path = find_claude_cli()) return *path;
  throw CLINotFoundError("Claude CLI not found. Please install it first:\n  npm install -g @anthropic-ai/claude-code");
}

std::optional<nlohmann::json> CLIAgentRunner::provider_record() const {
  // The instance chosen for this runner comes before the one selected in the configuration.
  // nullopt means that neither is set or that the lookup found none; callers then go without
  // provider values.
  std::optional<std::string> id = provider_instance_id();
  if (!id || id->empty()) id = config().selected_custom_id();
  if (!id || id->empty()) return std::nullopt;
  return provider_instances().get_provider_config_by_id(*id);
}

std::string CLIAgentRunner::_build_platform_settings_json(bool skip_permissions,
                                                          const std::optional<std::string>& permission_mode) const {
  oj doc = oj::object();
  // Plan mode wins over the bypass: with both asked for, the document says "plan" and the
  // prompt-skipping entry stays out.
  if (permission_mode && *permission_mode == "plan") {
    doc["permissions"] = oj{{"defaultMode", "plan"}};
  } else if (skip_permissions) {
    doc["permissions"] = oj{{"defaultMode", "bypassPermissions"}};
    doc["skipDangerousModePermissionPrompt"] = true;
  }
  try {
    auto record = provider_record();
    // The env section is for instances of type "claude" only. Other types get their variables
    // through _inject_platform_config alone.
    if (record && provider_utils::instance_type(*record) == "claude") {
      oj env = oj::object();
      const std::string key = cli_env_instance_key(*record);
      if (!key.empty()) {
        // The one key is written under both names, whether the record held it as api_key or as
        // auth_token.
        env["ANTHROPIC_API_KEY"] = key;
        env["ANTHROPIC_AUTH_TOKEN"] = key;
      }
      if (auto model = text_field(*record, "model"); !model.empty()) env["ANTHROPIC_MODEL"] = model;
      if (auto url = text_field(*record, "base_url"); !url.empty()) env["ANTHROPIC_BASE_URL"] = url;
      Environment proxy;
      inject_tap_proxy_env(proxy);
      // Runs after the record's values, so a proxy variable of the same name replaces them, the
      // base address included.
      for (const auto& [name, value] : proxy) env[name] = value;
      // Moved in only when complete: a failure above leaves the document without an env section
      // instead of half of one. The permissions set earlier stay in either case.
      if (!env.empty()) doc["env"] = std::move(env);
    }
  } catch (const std::exception& e) {
    cli_env_log()->warn("构建 settings 的 provider 环境失败: {}", e.what());
  }
  try {
    const nlohmann::json mcp = get_mcp_config();
    const bool project_mcp = cli_env_switch(mcp, "enable_project_mcp");
    // The servers the session uses come with --mcp-config (the tool reads none from here); the
    // ones it must not start are switched off here as well.
    oj servers = oj::object();
    // With use_global_mcp off and servers "a" and "b" in the user's settings, the document gets
    // both names with disabled set to true. Only the names are taken, not their commands or keys.
    if (!cli_env_switch(mcp, "use_global_mcp"))
      for (const auto& name : cli_env_server_names(home_dir() / ".claude" / "settings.json"))
        servers[name] = oj{{"disabled", true}};
    if (!project_mcp)
      if (const std::optional<fs::path> file = cli_env_project_settings(project_dir_))
        for (const auto& name : cli_env_server_names(*file)) servers[name] = oj{{"disabled", true}};
    // Left out when nothing has to be switched off, so that an otherwise empty document stays
    // empty.
    if (!servers.empty()) doc["mcpServers"] = std::move(servers);
  } catch (const std::exception& e) {
    cli_env_log()->warn("构建 settings 的 MCP 配置失败: {}", e.what());
  }
  // An empty text, not "{}", tells add_session_file_args that there is no settings document to
  // pass.
  return doc.empty() ? std::string() : dump_line(doc);
}

std::string CLIAgentRunner::_build_session_mcp_json(bool& strict) const {
  strict = false;
  oj servers = oj::object();
  try {
    const nlohmann::json mcp = get_mcp_config();
    const bool project_mcp = cli_env_switch(mcp, "enable_project_mcp");
    // Set as soon as the switches are read, so a failure while the servers are collected does not
    // bring the user's global servers back. If reading the switches itself fails, strict stays
    // false.
    strict = !cli_env_switch(mcp, "use_global_mcp");
    if (project_mcp) {
      if (const std::optional<fs::path> file = cli_env_project_settings(project_dir_)) {
        oj project = settings_io::read_settings(*file);
        if (auto listed = project.find("mcpServers"); listed != project.end() && listed->is_object())
          for (auto it = listed->begin(); it != listed->end(); ++it)
            if (it->is_object() && !json_truthy(it->value("disabled", oj(false)))) servers[it.key()] = *it;
      }
      // Added after the project's own servers, so it replaces a project entry that uses the same
      // name. With project MCP off, the platform server is not added either.
      if (renders_workspace_) servers[std::string(kPlatformMcpServerName)] = _build_platform_mcp_server_config();
      // Only servers the session gets on this installation: a server that is not there (the
      // platform server without its script) would fail in every session.
      apply_mcp_availability(servers, project_dir_, /*add_filesystem=*/false);
    }
  } catch (const std::exception& e) {
    // The entries collected before a failure are still returned, so the session starts with those.
    cli_env_log()->warn("构建会话的 MCP 配置失败: {}", e.what());
  }
  // An empty text means no --mcp-config at all; strict is reported to the caller separately.
  if (servers.empty()) return {};
  return dump_line(oj{{"mcpServers", std::move(servers)}});
}

void CLIAgentRunner::add_session_file_args(std::vector<std::string>& argv, const std::string& settings,
                                           std::unique_ptr<CliSettingsFile>& files) const {
  bool strict = false;
  const std::string servers = _build_session_mcp_json(strict);
  if (!settings.empty() || !servers.empty()) {
    // The caller owns the files through this pointer and has to keep it until the child is gone,
    // as argv holds only their paths. Each path is tested on its own, since one of the two texts
    // may be empty.
    files = std::make_unique<CliSettingsFile>(settings, servers);
    if (!files->path().empty()) argv.insert(argv.end(), {"--settings", files->path().string()});
    if (!files->mcp_path().empty()) argv.insert(argv.end(), {"--mcp-config", files->mcp_path().string()});
  }
  // Outside the block above on purpose of the switch: with no server to pass, the flag still goes
  // in and keeps the user's global servers out of the session.
  if (strict) argv.push_back("--strict-mcp-config");
}

oj CLIAgentRunner::_build_platform_mcp_server_config() const {
  const std::string address = cli_env_backend_address();
  std::string project_id = _project_id_for_runner();
  // "-" is the marker for no project and no window. It is turned into an empty value here, so the
  // server does not take it for an id.
  if (project_id == "-") project_id.clear();
  std::string window = window_id();
  if (window == "-") window.clear();
  oj env = oj::object();
  // Each value goes out under two names, and both have to carry the same one.
  env["API_BASE_URL"] = address;
  env["KELVORY_DESKTOP_BASE_URL"] = address;
  env["QUORVANEL_PROJECT_ID"] = project_id;
  env["KELVORY_PROJECT_ID"] = project_id;
  env["QUORVANEL_WINDOW_ID"] = window;
  env["KELVORY_WINDOW_ID"] = window;
  oj entry = oj::object();
  entry["command"] = "node";
  entry["args"] = oj::array({platform_mcp_server_script().string()});
  entry["env"] = std::move(env);
  return entry;
}

void CLIAgentRunner::_inject_platform_config(Environment& env) const {
  try {
    std::optional<std::string> id = provider_instance_id();
    // Resolves the id itself instead of calling provider_record, so the log can tell an instance
    // that was not chosen from one that no longer exists. Both cases leave env as it was.
    if (!id || id->empty()) id = config().selected_custom_id();
    if (!id || id->empty()) {
      cli_env_log()->warn("未配置 provider 实例，CLI 将使用用户自己的配置");
      return;
    }
    auto record = provider_instances().get_provider_config_by_id(*id);
    if (!record) {
      cli_env_log()->error("provider 实例不存在: {}", *id);
      return;
    }
    const std::string type = provider_utils::instance_type(*record);
    const std::string key = cli_env_instance_key(*record);
    const std::string model = text_field(*record, "model");
    const std::string base_url = text_field(*record, "base_url");
    cli_env_log()->info("使用 provider 实例: id={}, type={}, model={}, base_url={}, key={}", *id, type, model,
                        std::string(utf8_prefix(base_url, 50)), cli_env_masked_key(key));
    auto set = [&env](const char* name, const std::string& value) {
      // An empty value is skipped, so a variable the environment already holds stays in force
      // instead of being blanked.
      if (!value.empty()) env[name] = value;
    };
    // The type picks the family of names, and only that family is written. A Gemini instance gets
    // no model variable, and an unknown type changes nothing beyond the log.
    if (type == "claude") {
      set("ANTHROPIC_API_KEY", key);
      set("ANTHROPIC_AUTH_TOKEN", key);
      set("ANTHROPIC_BASE_URL", base_url);
      set("ANTHROPIC_MODEL", model);
    } else if (type == "openai" || type == "codex") {
      set("OPENAI_API_KEY", key);
      set("OPENAI_BASE_URL", base_url);
      set("OPENAI_MODEL", model);
    } else if (type == "gemini") {
      set("GEMINI_API_KEY", key);
      set("GOOGLE_API_KEY", key);
      set("GOOGLE_GEMINI_BASE_URL", base_url);
    } else {
      cli_env_log()->warn("未知的 provider 类型，不注入环境变量: {}", type);
    }
  } catch (const std::exception& e) {
    cli_env_log()->error("注入 provider 环境变量失败: {}", e.what());
  }
}

Environment CLIAgentRunner::_build_cli_env(const std::string& cli_path) const {
  const std::string project_id = _project_id_for_runner();
  // "-" and an empty id are both passed as no project. This is the base that the steps below write
  // over, so their order decides which value wins.
  Environment env = runner_tool_env(
      cli_path, !project_id.empty() && project_id != "-" ? std::optional<std::string>(project_id) : std::nullopt,
      window_id());
  _inject_platform_config(env);
  // The tool's own retries of a failed request: the first try and MAX_API_RETRIES more, then the
  // run moves on (the tool's default would pay for ten).
  env["CLAUDE_CODE_MAX_RETRIES"] = std::to_string(MAX_API_RETRIES);
  // Comes after the provider's variables, so a proxy address replaces the instance's own where the
  // names agree.
  inject_tap_proxy_env(env);
  try {
    // Last, as it takes the finished environment and returns the extended one. The assignment
    // happens only on success; after a failure the child starts with the environment built so far.
    env = build_project_port_env(project_dir_, env);
  } catch (const std::exception& e) {
    cli_env_log()->warn("注入项目端口环境变量失败: {}", e.what());
  }
  return env;
}

std::string CLIAgentRunner::_project_id_for_runner() const {
  // The project's folder decides first and the trace context second. The result is never empty:
  // "-" stands for no id, and callers have to test for it.
  if (auto id = runner_project_id(project_dir_, *cli_env_log())) return *id;
  const std::string& id = trace_context::current().project_id;
  return id.empty() ? "-" : id;
}

std::vector<std::string> CLIAgentRunner::_loaded_skills() const {
  try {
    std::vector<std::string> skills = read_enabled_skills(project_dir_);
    // The folder is listed only when the enabled list is empty. A subfolder counts as a skill only
    // if it holds a SKILL.md, so stray folders and loose files are left out.
    if (skills.empty()) {
      for (const auto& entry : system_files::list(SystemPath::folder(project_dir_, ".claude", "skills")))
        if (system_files::is_directory(entry.path) && system_files::exists(entry.path.child("SKILL.md")))
          skills.push_back(entry.name);
    }
    // Gives a fixed order whichever source the names came from, independent of how the folder was
    // listed.
    std::sort(skills.begin(), skills.end());
    return skills;
  } catch (const std::exception& e) {
    cli_env_log()->debug("读取技能列表失败: {}", e.what());
    // A failure looks like a project without skills to the caller; only the debug log tells them
    // apart.
    return {};
  }
}

}  // namespace quorvanel
