#include "backend/workspace/mcp_health_probe.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <string_view>

#include "backend/utils/cli_path_finder.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/json_io.h"
#include "backend/utils/secret_mask.h"
#include "backend/utils/subprocess_utils.h"

namespace quorvanel {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kRemoteMcpTypes = {"http", "sse", "streamable_http", "streamable-http"};

// The tools the platform server offers.
constexpr std::array<std::string_view, 6> kPlatformServerTools = {
    "list_projects",      "get_project", "add_requirement", "get_project_status", "prepare_prototype_design_context",
    "export_prototype_reference"};

ojson probe_result(bool healthy, ojson tools, const std::string& error) {
  ojson result = ojson::object();
  result["healthy"] = healthy;
  result["tools"] = std::move(tools);
  result["error"] = healthy ? ojson(nullptr) : ojson(error);
  return result;
}

ojson probe_unhealthy(const std::string& error) { return probe_result(false, ojson::array(), error); }

std::string fill_placeholders_in(std::string text, const ojson& secrets) {
  size_t from = 0;
  while ((from = text.find("${", from)) != std::string::npos) {
    const size_t close = text.find('}', from + 2);
    if (close == std::string::npos) break;
    const std::string name = text.substr(from + 2, close - from - 2);
    auto value = secrets.find(name);
    if (!name.empty() && value != secrets.end() && value->is_string()) {
      const std::string replacement = value->get<std::string>();
      text.replace(from, close + 1 - from, replacement);
      from += replacement.size();
    } else {
      from = close + 1;
    }
  }
  return text;
}

void fill_placeholders_at(ojson& value, const ojson& secrets) {
  if (value.is_string()) {
    value = fill_placeholders_in(value.get<std::string>(), secrets);
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) fill_placeholders_at(item, secrets);
  }
}

// The failure text with the server's secret values and anything that looks like a credential hidden.
std::string probe_masked(std::string text, const ojson& secrets) {
  if (secrets.is_object()) {
    for (const auto& value : secrets) {
      if (!value.is_string()) continue;
      const std::string secret = value.get<std::string>();
      if (secret.empty()) continue;
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    }
  }
  return mask_secrets(text);
}

bool probe_is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Where the command would be found: a path as it is, a bare name on the enriched search path.
bool probe_command_found(const std::string& command) {
  if (command.find('/') != std::string::npos) return probe_is_executable_file(command);
  const Environment env = enriched_env();
  auto path = env.find("PATH");
  return find_program_on_path(command, path == env.end() ? std::string_view() : std::string_view(path->second))
      .has_value();
}

ojson probe_local(const ojson& entry) {
  const std::string command = json_text(entry.at("command"));
  if (command.empty() || !probe_command_found(command))
    return probe_unhealthy("命令 '" + command + "' 未找到，请确认已安装");
  const ojson args = entry.value("args", ojson::array());
  if (fs::path(command).filename() == "node" && args.is_array() && !args.empty() && args[0].is_string()) {
    const std::string script = args[0].get<std::string>();
    if (script.find("project-api") != std::string::npos) {
      std::error_code ec;
      if (!fs::exists(script, ec)) return probe_unhealthy("MCP server 文件不存在: " + script);
      ojson tools = ojson::array();
      for (auto tool : kPlatformServerTools) tools.push_back(std::string(tool));
      return probe_result(true, std::move(tools), "");
    }
  }
  return probe_result(true, ojson::array(), "");
}

ojson probe_remote(const ojson& entry, const ojson& secrets, const McpProbeOptions& options) {
  CurlRequest request;
  request.method = "HEAD";
  request.url = json_text(entry.value("url", ojson("")));
  request.follow_redirects = true;
  request.total_timeout = options.remote_timeout;
  request.discard_body = true;
  auto headers = entry.find("headers");
  if (headers != entry.end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it)
      request.headers.emplace_back(it.key(), json_text(it.value()));
  }
  CurlClient client;
  const CurlResponse response = client.perform(request);
  if (!response.ok()) {
    std::string text = response.message();
    if (response.failure == CurlFailure::kTimeout && text.empty()) text = "timed out";
    return probe_unhealthy(probe_masked(text, secrets));
  }
  if (response.status >= 500) return probe_unhealthy("HTTP " + std::to_string(response.status));
  return probe_result(true, ojson::array(), "");
}

}  // namespace

ojson fill_secret_placeholders(const ojson& entry, const ojson& secret_env) {
  ojson filled = entry;
  if (secret_env.is_object() && !secret_env.empty()) fill_placeholders_at(filled, secret_env);
  return filled;
}

ojson probe_mcp_server(const ojson& entry, const ojson& secret_env, const McpProbeOptions& options) {
  const ojson secrets = secret_env.is_object() ? secret_env : ojson::object();
  try {
    const ojson server = fill_secret_placeholders(entry.is_object() ? entry : ojson::object(), secrets);
    const std::string type = text_field(server, "type", "stdio");
    bool remote = false;
    for (auto t : kRemoteMcpTypes) remote = remote || type == t;
    if (remote) return probe_remote(server, secrets, options);
    if (server.contains("command")) return probe_local(server);
    return probe_unhealthy("无法识别的 MCP server 类型");
  } catch (const std::exception& e) {
    return probe_unhealthy(probe_masked(e.what(), secrets));
  }
}

}  // namespace quorvanel
