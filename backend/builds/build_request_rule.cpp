/*
 * Checks a build's configuration in place and strips what a remote caller may not set. The path
 * and name checks come first and bind local callers too; a failure throws before any key or
 * override is removed. The removals then go by token: environment names for a remote caller, the
 * three command keys unless its scope is "dangerous".
 */
#include "backend/builds/build_request_rule.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
#include "backend/runtime/build_pipeline.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"

namespace quorvanel {

namespace {

std::shared_ptr<spdlog::logger> build_rule_log() {
  static auto instance = get_logger("build_request_rule");
  return instance;
}

bool build_env_dropped_for_remote(const std::string& name) {
  // rfind with position 0 tests the prefix alone: LD_PRELOAD matches, MY_LD_PATH does not.
  return name == "PATH" || name.rfind("LD_", 0) == 0 || name.rfind("DYLD_", 0) == 0;
}

}  // namespace

void apply_build_request_rule(nlohmann::json& config, std::map<std::string, std::string>& env_overrides,
                              const std::filesystem::path& source, const std::filesystem::path& root,
                              const auth::TokenInfo* caller) {
  namespace fs = std::filesystem;
  if (!config.is_object()) config = nlohmann::json::object();
  auto inside = [&](const std::string& relative) {
    std::error_code ec;
    // An absolute name replaces source in the join, so it is tested as it stands. Links and ".."
    // are resolved even when the file does not exist yet: with source /p/app and root /p,
    // ../../etc/x becomes /etc/x and is refused.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(source / relative, ec), ec);
    if (ec || !path_is_within(root, resolved)) throw PermissionError("构建配置中的文件必须位于项目内: " + relative);
  };
  for (const char* key : {"compose_file", "tcl_script", "pcf", "lpf", "cst", "xdc", "signing_project_path"})
    if (auto value = config_text(config, key)) inside(*value);
  for (const auto& source_file : config_texts(config, "sources")) inside(source_file);
  if (auto target = config_text(config, "target_name")) {
    if (target->empty() || *target == "." || *target == ".." || target->find('/') != std::string::npos)
      throw http::HttpError(400, "非法 target_name: " + *target);
  }
  if (!caller) return;
  for (auto it = env_overrides.begin(); it != env_overrides.end();) {
    if (build_env_dropped_for_remote(it->first)) {
      build_rule_log()->warn("environment override {} from a remote caller ({}) dropped", it->first, caller->name);
      // erase invalidates the iterator, so the loop goes on from the one it returns.
      it = env_overrides.erase(it);
    } else {
      ++it;
    }
  }
  if (caller->scope == "dangerous") return;
  for (const char* key : {"build_cmd", "dependency_install_cmd", "idf_path"}) {
    if (!config.contains(key)) continue;
    build_rule_log()->warn("{} from a remote caller ({}) dropped", key, caller->name);
    config.erase(key);
  }
}

}  // namespace quorvanel
