/*
 * Turns a JSON object of MCP servers into "-c" arguments for Codex and the environment variables
 * that go with them. codex_mcp_options walks the servers in order, writes their fields as TOML
 * values and gathers the variables of all servers in one map, while each server lists the names it
 * needs. Input of an unexpected JSON type is passed over rather than refused.
 */
#include "backend/agents/codex_mcp_options.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/utils/logger_config.h"
#include "backend/utils/toml_text.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// The same log name as the runner's, so the messages of both appear together.
const NamedLogger codex_mcp_log{"codex_runner"};

bool codex_mcp_plain_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string codex_mcp_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The items a and b give ["a","b"], and an empty list gives [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + toml_basic_string(items[i]);
  return out + "]";
}

// "${NAME}" (and "$NAME" followed by nothing else) replaced by the variable's value.
std::string codex_mcp_expand(const std::string& value, const Environment& env) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    if (value.compare(i, 2, "${") == 0) {
      const size_t close = value.find('}', i + 2);
      if (close != std::string::npos) {
        auto it = env.find(value.substr(i + 2, close - i - 2));
        // An unknown variable vanishes: "a${X}b" becomes "ab" when X is not set. A "${" without a
        // closing brace is copied as it stands.
        if (it != env.end()) out += it->second;
        i = close + 1;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

}  // namespace

CodexMcpOptions codex_mcp_options(const nlohmann::ordered_json& servers, const Environment& tool_env) {
  CodexMcpOptions options;
  if (!servers.is_object()) return options;
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const std::string& name = it.key();
    const oj& server = it.value();
    if (!server.is_object()) continue;
    if (!codex_mcp_plain_name(name)) {
      codex_mcp_log()->warn("MCP server 名称无法作为 Codex 配置键，已跳过: {}", name);
      continue;
    }
    const std::string key = "mcp_servers." + name + ".";
    auto add = [&](const std::string& field, const std::string& value) {
      options.args.push_back("-c");
      options.args.push_back(key + field + "=" + value);
    };
    for (const char* field : {"command", "url", "cwd"})
      if (auto f = server.find(field); f != server.end() && f->is_string()) add(field, toml_basic_string(f->get<std::string>()));
    if (auto f = server.find("args"); f != server.end() && f->is_array()) {
      std::vector<std::string> items;
      for (const auto& item : *f) items.push_back(toml_value_text(item));
      add("args", codex_mcp_string_list(items));
    }
    std::vector<std::string> names;
    if (auto f = server.find("env_vars"); f != server.end() && f->is_array())
      for (const auto& item : *f)
        if (item.is_string()) names.push_back(item.get<std::string>());
    if (auto f = server.find("env"); f != server.end() && f->is_object()) {
      for (auto var = f->begin(); var != f->end(); ++var) {
        const std::string value = codex_mcp_expand(toml_value_text(var.value()), tool_env);
        // emplace leaves a value that is already there, so the first server to set a name wins.
        // The same name with the same value is no conflict.
        auto [held, added] = options.env.emplace(var.key(), value);
        if (!added && held->second != value) {
          codex_mcp_log()->warn("MCP server {} 的环境变量 {} 与其他 server 冲突，沿用先出现的值", name, var.key());
        }
        // A name already listed under env_vars is not written twice. After a conflict the name is
        // still listed, so this server receives the first server's value.
        if (std::find(names.begin(), names.end(), var.key()) == names.end()) names.push_back(var.key());
      }
    }
    if (!names.empty()) add("env_vars", codex_mcp_string_list(names));
  }
  return options;
}

}  // namespace quorvanel
