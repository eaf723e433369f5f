// backend/builds/install_plans.h: what the dependency installer can install by itself on this
// platform: per dependency the command, the prerequisites, the time limit and the steps after
// it. A job runs exactly one plan; the doctor marks a dependency installable only when it has
// one. On Linux only the npm/npx plans exist (Git, Node.js and Docker come from the user's
// package manager).
//
// The table is made once per platform and never changes. Threads: any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/builds/host_platform.h"

namespace quorvanel::install_plans {

// The Node.js version the workbench needs, as messages and the Node.js plan show it.
inline constexpr const char* NODE_VERSION_REQUIREMENT = "22+";

struct InstallPlan {
  std::string dep_id;
  std::string label;
  std::string command_bin;  // a bare program name, resolved when a job starts
  std::vector<std::string> command_args;
  std::vector<std::string> prereq_dep_ids;
  int timeout_sec = 300;
  std::string description;
  std::vector<std::pair<std::string, std::string>> env_override;
  std::vector<std::vector<std::string>> post_install_commands;
  std::vector<std::optional<std::string>> post_install_inputs;  // shorter: no input for the rest
};

// The plans of `platform` in table order.
const std::vector<InstallPlan>& install_plans(HostPlatform platform = host_platform());
// The plan of a dependency on this platform, or nullopt.
std::optional<InstallPlan> get_plan(const std::string& dep_id);
// The program and its arguments joined by blanks, then each post-install command the same
// way, joined by " && " (bare names, never resolved paths).
std::string display_command(const InstallPlan& plan);

// The command line the docker plans run after the install: this program in the mode that only
// sets up the registry mirrors. Tests and the entry program agree on the flag.
inline constexpr const char* MIRROR_SETUP_FLAG = "--setup-docker-mirrors";

}  // namespace quorvanel::install_plans
