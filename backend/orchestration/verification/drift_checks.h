// backend/orchestration/verification/drift_checks.h: the checks that keep a project's runtime
// configuration in step with its metadata and its allocated ports: runtime services the
// project configures but does not declare, host ports in docker-compose.yml that do not come
// from the allocated-port variables, and services the metadata declares that compose lacks.
//
// Threads: any thread but the event loop (file reads).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "backend/orchestration/verification/check_result.h"

namespace quorvanel {

// The values of `.env` and `.env.example` (trimmed keys; values trimmed and unquoted). A key in
// both takes the value of `.env`, the file compose reads.
std::map<std::string, std::string> read_project_env_values(const std::filesystem::path& project_dir);

// "frontend", "backend", "database" or "redis" for a compose service name; nullopt for others.
std::optional<std::string> canonical_compose_service(const std::string& service);

// A compose `ports` text entry as host expression and container part. It splits at the ":"
// that lie outside `${...}` and `[...]`; a host address before the host port is dropped, so
// "127.0.0.1:${FRONTEND_PORT:-3000}:80" gives "${FRONTEND_PORT:-3000}" and "80". No ":"
// gives no host expression.
struct PortMapping {
  std::optional<std::string> host;
  std::string container;
};
PortMapping split_port_mapping(const std::string& entry);

// "运行时服务漂移".
CheckResult check_runtime_service_drift(const std::filesystem::path& project_dir);
// "Compose 端口语义".
CheckResult check_compose_port_semantics(const std::filesystem::path& project_dir);
// "docker-compose 一致性", for features of infrastructure (category DevOps or Milestone 1).
CheckResult check_compose_consistency(const std::filesystem::path& project_dir, const nlohmann::ordered_json& feature);

}  // namespace quorvanel
