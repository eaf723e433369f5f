// backend/runtime/runtime_env.h: the environment of one runtime child process, built anew
// from the toolchain records of the dependency ids it needs, never touching the user's shell
// profile or the global PATH; the record builders the providers store; and the readiness
// metadata with which providers mark targets that are present but not yet usable.
//
// build_env: registry variables win over the base environment, later ids over earlier ones,
// and registry folders come before the base PATH in dependency order (each once, only those
// that exist). Records that are missing or not "installed" add nothing.
//
// Threads: any thread but the event loop (the registry reads its file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

class RuntimeEnvResolver {
 public:
  // Without a registry: the process-wide one.
  explicit RuntimeEnvResolver(ToolchainRegistry* registry = nullptr);

  ToolchainRegistry& registry() const { return *registry_; }

  // The environment for the ids; `base_env` nullopt: a copy of the process environment (an
  // empty base gives only the overrides).
  Environment build_env(const std::vector<std::string>& dependency_ids,
                        const std::optional<Environment>& base_env = std::nullopt) const;
  // A POSIX shell prefix setting the same overrides: "export NAME=value" parts joined by
  // " && ", PATH last as the quoted folders followed by ":$PATH".
  std::string shell_prefix(const std::vector<std::string>& dependency_ids) const;

  // Records with status "installed" and the given source.
  static nlohmann::ordered_json android_jdk_record(const std::string& version, const std::optional<std::string>& java_home,
                                                   const std::optional<std::string>& java_bin, const std::string& source);
  static nlohmann::ordered_json android_sdk_record(const std::string& android_home, const std::string& source);
  static nlohmann::ordered_json android_sdk_build_components_record(const std::vector<std::string>& packages,
                                                                    const std::string& source = "detected");
  static nlohmann::ordered_json embedded_idf_record(const std::string& idf_path, const std::string& source);
  static nlohmann::ordered_json executable_record(const std::string& executable, const std::string& path,
                                                  const std::string& source);

 private:
  ToolchainRegistry* registry_;
};

// Target readiness (keys of a target's metadata).
inline constexpr const char* READY = "ready";
inline constexpr const char* PENDING_ENV = "pending-env";
inline constexpr const char* NEEDS_USER_ACTION = "needs-user-action";

// `readiness_status`, else the older `authorization_status`, trimmed; empty reads "ready". A
// null or non-object metadata reads as empty.
std::string readiness_status(const nlohmann::json& metadata);
bool needs_user_action(const nlohmann::json& metadata);
bool pending_env(const nlohmann::json& metadata);
// A list gives its non-empty items as text; another non-empty value a one-item list.
std::vector<std::string> next_actions(const nlohmann::json& metadata);
// {readiness_status, reason, next_actions, then `extra`'s entries (which may override them)}.
nlohmann::json user_action_metadata(const std::string& reason, const std::vector<std::string>& actions,
                                    const nlohmann::json& extra = nlohmann::json::object());
nlohmann::json pending_metadata(const std::string& reason, const std::optional<std::vector<std::string>>& actions = std::nullopt,
                                const nlohmann::json& extra = nlohmann::json::object());

// The text quoted so that a POSIX shell takes it literally.
std::string shell_quote(const std::string& text);

}  // namespace quorvanel
