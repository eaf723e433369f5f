// backend/runtime/docker_config_agent.h: the agent that writes a project's Docker runtime
// configuration (docker-compose.yml, docker-compose.prod.yml, Dockerfiles) and proves it.
//
// An agent tool run (file tools only) writes what is missing, guided by the project's
// architecture metadata and its allocated host ports; then the platform validates the result
// in a fixed chain (compose syntax, daemon, image build, container start, health), classifies
// a failure and hands configuration faults to one AI repair run per round, at most three
// rounds. A start or health round that fails takes its containers down again, so nothing keeps
// the allocated ports. Build and up run on the checked configuration of the Compose runtime
// (refusals, warnings, loopback-bound ports).
//
//   RuntimeDockerAgent agent(project_path, project_id);
//   json result = co_await agent.generate(request);   // {success, error} or the fields below
//
// Result fields: success, services, running, validation_status ("validated", "config_invalid",
// "docker_unavailable", "build_failed", "runtime_failed"), failure_category ("配置可修",
// "网络镜像源", "项目代码", "daemon" or null), code_issues, message, repair_attempts.
//
// Threads: generate on the event loop (runner runs, docker commands and file reads go to the
// worker pool); the other members block (worker threads only), except the pure text helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_guard.h"

namespace quorvanel {

// What a docker command answered (texts UTF-8, undecodable bytes replaced).
struct DockerCommandResult {
  int returncode = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// The existing Docker assets of a project: project-relative paths with "/" separators.
struct DockerAssets {
  std::vector<std::string> compose_files;
  std::vector<std::string> dockerfiles;
};

// The timing of the agent (tests shorten the waits).
struct DockerAgentTiming {
  // The wait after failed generation attempt k (from 0) is base * 2^k.
  std::chrono::milliseconds retry_base{1000};
  // Health check rounds and the pause between them.
  int health_rounds = 60;
  std::chrono::milliseconds health_pause{1000};
};

class RuntimeDockerAgent {
 public:
  // Finds docker (the search path, else the usual places, else "docker"). Throws when the
  // project registry cannot be read.
  RuntimeDockerAgent(std::filesystem::path project_path, std::string project_id, DockerAgentTiming timing = {});

  http::Task<nlohmann::json> generate(DockerGenerateRequest request, int attempts = 3);

  static bool _is_provider_exhausted_error(const std::string& error);
  static std::string _runtime_provider_error_message(int fallback_count = 0);
  // The mirror rewriting of the project's Dockerfiles and compose file (generate does not call it).
  void _post_process_dockerfiles() const;

  // --- the pieces of generate ---
  DockerAssets _find_existing_docker_assets() const;
  std::string _system_prompt() const;
  std::string _build_user_message(const PortAllocation& ports, const std::string& compose_mode,
                                  const std::string& generation_mode) const;
  // The last brace-delimited JSON object of the answer holding `success`; nullopt when none.
  static std::optional<nlohmann::json> _last_success_json(const std::string& answer);
  // The generation outcome of an answer, with the production-file checks.
  nlohmann::json _extract_outcome(const std::string& answer) const;
  bool _check_compose_syntax(const std::filesystem::path& file) const;
  // The subcommand of a docker command line ("" when none) and its time limit.
  static std::string _compose_subcommand(const std::vector<std::string>& args);
  static std::chrono::seconds _command_timeout(const std::vector<std::string>& args);
  // `args` after the docker program; on time-out the group is killed, returncode -1.
  DockerCommandResult _run_docker_command(const std::vector<std::string>& args,
                                          std::optional<std::chrono::seconds> timeout = std::nullopt) const;
  // "network." -> "网络镜像源", "harness." -> "项目代码", else "配置可修".
  static std::string _map_failure_category(const std::string& category);

  // One validation round of `compose_file`, stopping at its first failure.
  http::Task<nlohmann::json> _validate(std::filesystem::path compose_file, std::string operation_id,
                                       RuntimeEventCallback on_event, DockerProgress on_progress);
  http::Task<nlohmann::json> _health_check(std::filesystem::path compose_file, RuntimeEventCallback on_event);
  http::Task<nlohmann::json> _validate_and_repair(std::filesystem::path compose_file, std::string operation_id,
                                                  RuntimeEventCallback on_event, int max_repair_retries = 3);
  // One AI repair run: {success} or {success false, error}.
  http::Task<nlohmann::json> _ai_repair(std::string message, std::string error_log);

  const std::string& docker_path() const { return manager_.docker_path(); }

 private:
  std::vector<std::string> compose_command(const std::filesystem::path& file) const;
  std::pair<std::optional<std::string>, std::vector<std::string>> runtime_providers() const;
  nlohmann::json analysed_failure(const std::string& status, const std::string& message, const std::string& operation,
                                  const std::string& operation_id, std::vector<std::string> command, int exit_code,
                                  const std::string& stdout_text, const std::string& error_log,
                                  std::optional<std::string> code_issues) const;
  // `compose down` of the round's configuration (a failed start or health round).
  void take_down(const std::filesystem::path& file) const;

  std::filesystem::path project_path_;
  std::string project_id_;
  DockerAgentTiming timing_;
  RuntimeManager manager_;
};

// Hooks for the Compose runtime that generate through this agent.
DockerGenerateHooks docker_config_agent_hooks(DockerAgentTiming timing = {});

}  // namespace quorvanel
