#include "backend/foundation/settings/deployment.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "backend/utils/text_util.h"
#include "cloud_endpoints.h"

namespace quorvanel {
namespace {

constexpr const char* kLocalApiUrl = "http://localhost:58909/api/v1";
constexpr const char* kLocalWebUrl = "http://localhost:58909";

struct DeploymentState {
  DeploymentMode mode;
  CloudUrls urls;
};

std::mutex g_deployment_mu;
std::optional<DeploymentState> g_state;

const DeploymentState& deployment_state() {
  std::lock_guard lock(g_deployment_mu);
  if (!g_state) {
    DeploymentMode mode = parse_deployment_mode(std::getenv("DEPLOYMENT_MODE"));
    g_state = DeploymentState{mode, cloud_urls_for(mode, std::getenv("CLOUD_BASE_URL"),
                                                   std::getenv("CLOUD_WEB_URL"))};
  }
  return *g_state;
}

std::string trimmed_lower_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return {};
  return to_lower(trim(raw));
}

}  // namespace

std::string_view deployment_mode_name(DeploymentMode mode) {
  switch (mode) {
    case DeploymentMode::Local: return "local";
    case DeploymentMode::Cloud: return "cloud";
    case DeploymentMode::Standalone: break;
  }
  return "standalone";
}

DeploymentMode parse_deployment_mode(const char* value) {
  if (!value) return DeploymentMode::Standalone;
  std::string_view v(value);
  if (v == "standalone") return DeploymentMode::Standalone;
  if (v == "local") return DeploymentMode::Local;
  if (v == "cloud") return DeploymentMode::Cloud;
  throw DeploymentModeError("无效的 DEPLOYMENT_MODE: '" + std::string(v) +
                            "'（可选值: standalone, local, cloud）");
}

CloudUrls cloud_urls_for(DeploymentMode mode, const char* base_url_env, const char* web_url_env) {
  CloudUrls defaults;
  if (mode == DeploymentMode::Local) defaults = {kLocalApiUrl, kLocalWebUrl};
  if (mode == DeploymentMode::Cloud) defaults = {QV_CLOUD_API_URL, QV_CLOUD_WEB_URL};
  return {base_url_env ? std::string(base_url_env) : defaults.base_url,
          web_url_env ? std::string(web_url_env) : defaults.web_url};
}

DeploymentMode deployment_mode() { return deployment_state().mode; }
std::string cloud_base_url() { return deployment_state().urls.base_url; }
std::string cloud_web_url() { return deployment_state().urls.web_url; }

void reset_deployment_for_tests() {
  std::lock_guard lock(g_deployment_mu);
  g_state.reset();
}

std::string_view client_shell_name(ClientShell shell) {
  switch (shell) {
    case ClientShell::Desktop: return "desktop";
    case ClientShell::Web: return "web";
    case ClientShell::Unknown: break;
  }
  return "unknown";
}

ClientShell get_client_shell() {
  std::string host = trimmed_lower_env("KELVORY_DESKTOP_HOST");
  if (host == "1" || host == "on" || host == "yes" || host == "true") return ClientShell::Desktop;
  if (trimmed_lower_env("QUORVANEL_CLIENT_SHELL") == "web") return ClientShell::Web;
  return ClientShell::Unknown;
}

bool is_runtime_check_required() { return get_client_shell() != ClientShell::Web; }

namespace {
// Per mode (indexed by DeploymentMode): project, user, global. Every mode enables all three.
constexpr bool kSwitches[3][3] = {{true, true, true}, {true, true, true}, {true, true, true}};

const bool* switches_row() { return kSwitches[static_cast<int>(deployment_mode())]; }
}  // namespace

nlohmann::json get_skills_config() {
  const bool* row = switches_row();
  return {{"enable_project_skills", row[0]}, {"enable_user_skills", row[1]},
          {"use_global_skills", row[2]}};
}

nlohmann::json get_mcp_config() {
  const bool* row = switches_row();
  return {{"enable_project_mcp", row[0]}, {"enable_user_mcp", row[1]}, {"use_global_mcp", row[2]}};
}

}  // namespace quorvanel
