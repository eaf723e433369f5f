// backend/foundation/settings/deployment.h: deployment mode, vendor cloud addresses and client shell.
//
// The deployment mode and the cloud addresses are read from the environment once, on first
// use, and then stay fixed for the life of the process. The client shell is evaluated anew
// at every call.
//
// Threads: any thread (the values read once are kept under a lock).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanel {

enum class DeploymentMode { Standalone, Local, Cloud };

// DEPLOYMENT_MODE holds a value other than "standalone", "local" or "cloud".
// The backend must not start; the entry program turns this into its exit.
class DeploymentModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "standalone", "local", "cloud".
std::string_view deployment_mode_name(DeploymentMode mode);

// The mode named by `value` (the raw environment value; nullptr when the variable is
// absent, which gives Standalone). Exact match only: no trimming, no case folding, and the
// empty text is rejected. Throws DeploymentModeError naming the value.
DeploymentMode parse_deployment_mode(const char* value);

struct CloudUrls {
  std::string base_url;  // API address; callers append their paths
  std::string web_url;
};

// The cloud addresses for a mode: each environment value when present (even empty),
// else the mode's default (standalone: empty; local: the development server; cloud: the
// vendor endpoints configured at build time).
CloudUrls cloud_urls_for(DeploymentMode mode, const char* base_url_env, const char* web_url_env);

// The process's deployment mode (DEPLOYMENT_MODE, read once). Throws DeploymentModeError
// while the variable is invalid.
DeploymentMode deployment_mode();
// CLOUD_BASE_URL and CLOUD_WEB_URL as fixed with the mode.
std::string cloud_base_url();
std::string cloud_web_url();

// Forgets the values read so far, so the next call reads the environment again (tests).
void reset_deployment_for_tests();

enum class ClientShell { Desktop, Web, Unknown };

// "desktop", "web", "unknown".
std::string_view client_shell_name(ClientShell shell);

// Desktop when KELVORY_DESKTOP_HOST (trimmed, any case) is "1", "on", "yes" or "true";
// else Web when QUORVANEL_CLIENT_SHELL (trimmed, any case) is "web"; else Unknown.
ClientShell get_client_shell();

// The front end runs its start-up runtime check unless the shell is the web one.
bool is_runtime_check_required();

// The skills and MCP switches of the current deployment mode, as JSON objects:
// {enable_project_skills, enable_user_skills, use_global_skills} and
// {enable_project_mcp, enable_user_mcp, use_global_mcp}.
nlohmann::json get_skills_config();
nlohmann::json get_mcp_config();

}  // namespace quorvanel
