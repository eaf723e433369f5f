// The projections of the global agent store into the agent tools' user files (declared in
// global_agent_store.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "backend/foundation/settings/settings_io.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/workspace/skill_format.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/toml_check.h"
#include "backend/utils/toml_text.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/utf8.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::chrono::seconds kProjectionLockTimeout{60};

const NamedLogger projection_log{"global_agent_projections"};

bool projection_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::unique_ptr<ScopedFileLock> projection_lock() {
  fs::create_directories(global_root());
  return std::make_unique<ScopedFileLock>(lock_path_for(manifest_path()), kProjectionLockTimeout);
}

// A tool's user settings file for a change of its mcpServers: nullopt (with a warning) when
// the file exists but does not parse, or its mcpServers is not an object; those are the
// user's to mend, and replacing them would lose what they hold.
std::optional<ojson> projection_read_settings(const fs::path& path) {
  auto settings = settings_io::try_read_settings(path);
  if (!settings) {
    projection_log()->warn("用户配置文件无法解析，未修改: {}", path.string());
    return std::nullopt;
  }
  auto it = settings->find("mcpServers");
  if (it != settings->end() && !it->is_object() && !it->is_null()) {
    projection_log()->warn("用户配置文件的 mcpServers 不是对象，未修改: {}", path.string());
    return std::nullopt;
  }
  if (it != settings->end() && it->is_null()) *it = ojson::object();
  return settings;
}

// Replaces a user file whole: a link to it stays, so does its mode, except that a file that
// holds secret values becomes owner-only. A new file is owner-only.
void projection_write_user_file(const fs::path& path, std::string_view text, bool secret) {
  write_file_atomic(path, text, {.mode = 0600, .keep_existing_mode = !secret, .follow_links = true});
}

void projection_write_settings(const fs::path& path, const ojson& settings, bool secret) {
  projection_write_user_file(path, dump_pretty(settings), secret);
}

ojson& projection_servers(ojson& settings) {
  ojson& servers = settings["mcpServers"];
  if (!servers.is_object()) servers = ojson::object();
  return servers;
}

std::string projection_rstrip(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && std::string_view(" \t\n\r\f\v").find(text[end - 1]) != std::string_view::npos) --end;
  return std::string(text.substr(0, end));
}

// The user's Codex config as text ("" when missing); CodexConfigError when it is not UTF-8.
std::string projection_read_codex(const fs::path& path) {
  if (!projection_exists(path)) return "";
  auto text = read_text_file(path);
  if (!text) throw CodexConfigError("读取 Codex 配置失败: " + path.string());
  if (!is_valid_utf8(*text)) throw CodexConfigError("Codex 配置不是 UTF-8 文本，未修改: " + path.string());
  return *text;
}

const ojson& projection_object_at(const ojson& data, const char* key) {
  static const ojson empty = ojson::object();
  if (!data.is_object()) return empty;
  auto it = data.find(key);
  return it != data.end() && it->is_object() ? *it : empty;
}

// The secret env of a server (an object with at least one value), else null.
ojson projection_secret_env(const std::string& name, const ojson& local) {
  const ojson& entry = projection_object_at(projection_object_at(local, "servers"), name.c_str());
  auto env = entry.find("env");
  return env != entry.end() && env->is_object() && !env->empty() ? *env : ojson();
}

// A copy of `source` in place of `target`: copied beside it first, so a failed copy leaves the
// target as it was.
void projection_replace_folder(const fs::path& source, const fs::path& target) {
  static std::atomic<unsigned long> counter{0};
  const fs::path temp = target.parent_path() /
                        fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++);
  struct TempGuard {
    fs::path p;
    ~TempGuard() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } guard{temp};
  copy_tree_preserving(source, temp);
  ensure_skill_dir_frontmatter(temp, target.filename().string());
  fs::remove_all(target);
  fs::rename(temp, target);
}

}  // namespace

std::string _escape_toml_str(std::string_view text) {
  const std::string quoted = toml_basic_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string _to_toml_array(const ojson& list) {
  std::string out = "[";
  auto add = [&out](const ojson& item) {
    if (out.size() > 1) out += ", ";
    out += toml_basic_string(toml_value_text(item));
  };
  if (list.is_array()) {
    for (const auto& item : list) add(item);
  } else if (!list.is_null()) {
    add(list);
  }
  return out + "]";
}

std::string _codex_mcp_block(const std::string& name, const ojson& config) {
  std::vector<std::string> lines{std::string(MANAGED_MARKER), "[mcp_servers." + toml_basic_string(name) + "]"};
  if (!config.is_object()) return lines[0] + "\n" + lines[1];
  auto text = [](const ojson& v) { return toml_basic_string(toml_value_text(v)); };
  if (auto f = config.find("command"); f != config.end()) lines.push_back("command = " + text(*f));
  if (auto f = config.find("args"); f != config.end()) lines.push_back("args = " + _to_toml_array(*f));
  if (auto f = config.find("url"); f != config.end()) lines.push_back("url = " + text(*f));
  if (auto f = config.find("env"); f != config.end() && f->is_object() && !f->empty()) {
    std::string pairs;
    for (auto e = f->begin(); e != f->end(); ++e) {
      if (!pairs.empty()) pairs += ", ";
      pairs += toml_basic_string(e.key()) + " = " + text(e.value());
    }
    lines.push_back("env = { " + pairs + " }");
  }
  if (auto f = config.find("env_vars"); f != config.end() && json_truthy(*f))
    lines.push_back("env_vars = " + _to_toml_array(*f));
  if (auto f = config.find("cwd"); f != config.end()) lines.push_back("cwd = " + text(*f));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string _remove_codex_mcp_blocks(const std::string& text, const std::set<std::string>& names) {
  if (auto error = toml_syntax_error(text)) throw CodexConfigError("Codex 配置不是有效的 TOML，未修改: " + *error);
  const auto lines = toml_lines(text);
  const auto statements = toml_statements(text);
  if (!statements) throw CodexConfigError("Codex 配置无法逐行解析，未修改");
  const auto& st = *statements;
  std::vector<bool> in_statement(lines.size(), false);
  for (const auto& s : st)
    for (size_t ln = s.first_line; ln <= s.last_line && ln < lines.size(); ++ln) in_statement[ln] = true;
  auto is_marker = [&](size_t ln) { return !in_statement[ln] && trim(lines[ln]) == MANAGED_MARKER; };
  auto is_blank = [&](size_t ln) { return trim(lines[ln]).empty(); };
  auto ours = [&](const TomlStatement& s) {
    return s.path.size() >= 2 && s.path[0] == "mcp_servers" && names.count(s.path[1]) > 0;
  };

  std::vector<bool> drop(lines.size(), false);
  for (size_t i = 0; i < st.size(); ++i) {
    const TomlStatement& s = st[i];
    if (!ours(s)) continue;
    if (s.kind == TomlStatement::Kind::kKeyValue) {
      for (size_t ln = s.first_line; ln <= s.last_line; ++ln) drop[ln] = true;
      continue;
    }
    // A table of the server: its header and statements, up to the next header or marker line.
    size_t limit = lines.size();
    for (size_t j = i + 1; j < st.size(); ++j) {
      if (st[j].kind != TomlStatement::Kind::kKeyValue) {
        limit = st[j].first_line;
        break;
      }
    }
    for (size_t ln = s.first_line + 1; ln < limit; ++ln) {
      if (is_marker(ln)) {
        limit = ln;
        break;
      }
    }
    size_t end = s.first_line;
    for (size_t j = i + 1; j < st.size() && st[j].first_line < limit; ++j) end = std::max(end, st[j].last_line);
    for (size_t ln = s.first_line; ln <= end; ++ln) drop[ln] = true;
    for (size_t ln = end + 1; ln < limit && is_blank(ln); ++ln) drop[ln] = true;
    // Its marker line: the last line kept before the header.
    size_t before = s.first_line;
    while (before > 0 && drop[before - 1]) --before;
    if (before > 0 && is_marker(before - 1)) drop[before - 1] = true;
  }

  std::string joined;
  bool kept = false;
  for (size_t ln = 0; ln < lines.size(); ++ln) {
    if (drop[ln]) continue;
    if (kept) joined += '\n';
    joined += lines[ln];
    kept = true;
  }
  std::string out = projection_rstrip(joined);
  if (kept) out += '\n';

  if (auto error = toml_syntax_error(out))
    throw CodexConfigError("移除 MCP server 后 Codex 配置不再是有效的 TOML，未修改: " + *error);
  for (const auto& left : global_agent_residuals::codex_mcp_server_names(out)) {
    if (names.count(left)) throw CodexConfigError("Codex 配置中的 MCP server " + left + " 无法逐行移除，未修改");
  }
  return out;
}

bool _codex_mcp_exists(const fs::path& path, const std::string& name) {
  auto text = read_text_file(path);
  if (!text) return false;
  const auto names = global_agent_residuals::codex_mcp_server_names(*text);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void _project_claude_mcp(const std::string& name, const ojson& config, const ojson& secret_env) {
  const fs::path settings_path = claude_settings_path();
  if (auto settings = projection_read_settings(settings_path)) {
    ojson next = *settings;
    projection_servers(next)[name] = config;
    if (next != *settings || !projection_exists(settings_path)) projection_write_settings(settings_path, next, false);
  }
  const fs::path local_path = claude_local_settings_path();
  if (auto local = projection_read_settings(local_path)) {
    ojson next = *local;
    ojson& servers = projection_servers(next);
    if (secret_env.is_object() && !secret_env.empty()) {
      if (!servers.contains(name) || !servers[name].is_object()) servers[name] = ojson::object();
      servers[name]["env"] = secret_env;
    } else {
      servers.erase(name);
    }
    if (next != *local || !projection_exists(local_path)) projection_write_settings(local_path, next, true);
  }
}

void _project_gemini_mcp(const std::string& name, const ojson& effective, bool carries_secret) {
  const fs::path path = gemini_global_settings_path();
  auto settings = projection_read_settings(path);
  if (!settings) return;
  ojson next = *settings;
  projection_servers(next)[name] = effective;
  if (next != *settings || !projection_exists(path)) projection_write_settings(path, next, carries_secret);
}

void _project_codex_mcp(const std::string& name, const ojson& effective, bool carries_secret) {
  const fs::path path = codex_global_config_path();
  fs::create_directories(path.parent_path());
  const std::string current = projection_read_codex(path);
  std::string text = projection_rstrip(current.empty() ? current : _remove_codex_mcp_blocks(current, {name}));
  if (!text.empty()) text += "\n\n";
  text += _codex_mcp_block(name, effective) + "\n";
  if (auto error = toml_syntax_error(text))
    throw CodexConfigError("写入 MCP server " + name + " 后 Codex 配置不是有效的 TOML，未修改: " + *error);
  if (!projection_exists(path) || text != current) projection_write_user_file(path, text, carries_secret);
}

void sync_global_mcp(const std::optional<std::string>& name) {
  ensure_legacy_migrated();
  auto lock = projection_lock();
  const ojson mcp = read_global_mcp();
  const ojson local = read_global_mcp_local();
  ojson manifest = read_manifest();
  const ojson before = manifest;
  const ojson& servers = projection_object_at(mcp, "servers");
  std::vector<std::string> names;
  if (name) {
    names.push_back(*name);
  } else {
    for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
  }
  for (const auto& n : names) {
    if (!servers.contains(n) || is_system_mcp_server(n)) continue;
    const ojson& config = servers[n];
    const ojson effective = _mcp_with_local_env(n, config, local);
    const ojson secret = projection_secret_env(n, local);
    const bool carries_secret = !secret.is_null();
    _project_claude_mcp(n, config, secret);
    _project_codex_mcp(n, effective, carries_secret);
    _project_gemini_mcp(n, effective, carries_secret);
    ojson& entry = manifest["mcp"][n];
    if (!entry.is_object()) entry = ojson::object();
    entry["managed"] = true;
    if (!entry.contains("source")) entry["source"] = "quorvanel_global";
    entry["projections"] = ojson{{"claude", claude_settings_path().string()},
                                 {"codex", codex_global_config_path().string()},
                                 {"gemini", gemini_global_settings_path().string()}};
    entry["hash"] = _stable_hash(effective);
  }
  if (manifest != before) write_manifest(manifest);
}

void sync_global_skill(const std::string& name) {
  ensure_legacy_migrated();
  const fs::path source = global_skills_dir() / name;
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  auto lock = projection_lock();
  ensure_skill_dir_frontmatter(source, name);
  const std::string hash = _hash_tree(source);
  ojson manifest = read_manifest();
  const ojson before = manifest;
  ojson& entry = manifest["skills"][name];
  if (!entry.is_object()) entry = ojson::object();
  const std::string last_copy = text_field(entry, "hash");
  if (!entry.contains("projections") || !entry["projections"].is_object()) entry["projections"] = ojson::object();
  BackupSession backups;
  bool copied = false;
  const std::pair<const char*, fs::path> tools[] = {
      {"claude", claude_global_skills_dir()}, {"codex", codex_global_skills_dir()}, {"gemini", gemini_global_skills_dir()}};
  for (const auto& [platform, dir] : tools) {
    const fs::path target = dir / name;
    const bool present = projection_exists(target);
    if (present && !fs::is_directory(target, ec))
      throw std::runtime_error("Skill 投影目标不是目录: " + target.string());
    const std::string target_hash = present ? _hash_tree(target) : std::string();
    if (!present || target_hash != hash) {
      // What is there and is not the system's last copy is the user's: kept before it goes.
      if (present && target_hash != last_copy) backups.backup_tree(target);
      fs::create_directories(dir);
      projection_replace_folder(source, target);
      copied = true;
    }
    entry["projections"][platform] = target.string();
  }
  entry["managed"] = true;
  if (!entry.contains("source")) entry["source"] = "quorvanel_global";
  entry["hash"] = hash;
  if (copied || !entry.contains("updated_at"))
    entry["updated_at"] = format_local(std::chrono::system_clock::now(), "%Y%m%d%H%M%S");
  if (manifest != before) write_manifest(manifest);
}

void sync_global_projections() {
  sync_global_mcp(std::nullopt);
  for (const auto& name : get_global_skill_names()) sync_global_skill(name);
}

void remove_mcp_projection(const std::string& name, BackupSession& backups) {
  auto lock = projection_lock();
  for (const auto& [path, secret] : {std::pair{claude_settings_path(), false}, std::pair{claude_local_settings_path(), true},
                                     std::pair{gemini_global_settings_path(), false}}) {
    auto settings = projection_read_settings(path);
    if (!settings || !projection_servers(*settings).contains(name)) continue;
    backups.backup_file(path);
    projection_servers(*settings).erase(name);
    projection_write_settings(path, *settings, secret);
  }
  const fs::path codex = codex_global_config_path();
  if (!projection_exists(codex)) return;
  try {
    const std::string current = projection_read_codex(codex);
    const std::string next = _remove_codex_mcp_blocks(current, {name});
    if (next != current) {
      backups.backup_file(codex);
      projection_write_user_file(codex, next, false);
    }
  } catch (const CodexConfigError& e) {
    // The deletion stands; what is left in the file shows as a residual.
    projection_log()->warn("从 Codex 配置移除 MCP server {} 失败: {}", name, e.what());
  }
}

void remove_mcp_projection(const std::string& name) {
  BackupSession backups;
  remove_mcp_projection(name, backups);
}

ojson find_unmanaged_native_conflicts(std::string_view kind, const std::string& name) {
  ojson out = ojson::array();
  if (_manifest_has_entry(kind, name)) return out;
  for (auto& item : scan_residuals(kind, name, false, false)) {
    if (item.scope != "native_global" || !item.exists.value_or(false)) continue;
    item.reason = "unmanaged_native_global";
    out.push_back(item.to_json());
  }
  return out;
}

ojson projection_status(std::string_view kind, const std::string& name) {
  ojson status{{"claude", "missing"}, {"codex", "missing"}, {"gemini", "missing"}};
  for (const auto& item : scan_residuals(kind, name, false, false)) {
    if (item.scope == "native_global" && item.exists.value_or(false) && item.platform) status[*item.platform] = "synced";
  }
  return status;
}

}  // namespace quorvanel::global_agent_store
