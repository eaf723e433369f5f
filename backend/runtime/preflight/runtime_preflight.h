// backend/runtime/preflight/runtime_preflight.h: can this project's runtime be used for an
// end-to-end check right now, and if not, why.
//
// Preflight looks and never acts: it reads the project's runtime configuration, asks whether
// the runtime tool is installed and its daemon answers, whether the needed images are present
// and whether the project's services already run, but it starts no daemon, pulls no image and
// builds or starts nothing. Every outcome is a result with a status and issues; a check takes
// at most 10 s and its result is reused for 60 s per project folder.
//
// Threads: check() on the event loop (the work runs on the worker pool); the driver registry
// and the result cache have one lock each.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"

namespace quorvanel {

enum class RuntimePreflightStatus { kNotConfigured, kMissingRuntime, kMissingAssets, kReady, kRunning, kFailed };
// "not_configured", "missing_runtime", "missing_assets", "ready", "running", "failed".
std::string preflight_status_text(RuntimePreflightStatus status);

struct RuntimePreflightIssue {
  std::string code;
  std::string message;
  std::string hint;
  nlohmann::json details = nlohmann::json::object();
};

struct RuntimePreflightResult {
  std::string kind = "unknown";
  RuntimePreflightStatus status = RuntimePreflightStatus::kNotConfigured;
  std::vector<RuntimePreflightIssue> issues;
  nlohmann::json details = nlohmann::json::object();

  bool can_run_e2e() const { return status == RuntimePreflightStatus::kRunning || status == RuntimePreflightStatus::kReady; }
  bool can_warm_start() const { return status == RuntimePreflightStatus::kReady; }
  bool is_running() const { return status == RuntimePreflightStatus::kRunning; }
  std::string user_message() const;
  nlohmann::ordered_json to_dict() const;
};

struct DockerAssetPlan {
  std::optional<std::filesystem::path> compose_file;
  std::set<std::string> images;
  std::vector<std::filesystem::path> dockerfiles;
  std::set<std::string> base_images;
};

class RuntimePreflightDriver {
 public:
  virtual ~RuntimePreflightDriver() = default;
  virtual std::string kind() const = 0;
  // Blocking (reads files): worker threads.
  virtual bool supports(const std::filesystem::path& project_dir) const = 0;
  virtual http::Task<RuntimePreflightResult> check(std::filesystem::path project_dir) = 0;
};

class DockerPreflightDriver : public RuntimePreflightDriver {
 public:
  std::string kind() const override { return "docker"; }
  bool supports(const std::filesystem::path& project_dir) const override;
  http::Task<RuntimePreflightResult> check(std::filesystem::path project_dir) override;
  // The check without the overall limit (blocking), each step bounded by what is left of
  // `deadline`; the time-out result once it has passed.
  RuntimePreflightResult _inner_check(const std::filesystem::path& project_dir,
                                      std::chrono::steady_clock::time_point deadline) const;
};

// Thrown by get_preflight_driver for a kind that was never registered.
class PreflightDriverNotFound : public std::out_of_range {
 public:
  explicit PreflightDriverNotFound(const std::string& kind);
};

void register_preflight_driver(const std::string& kind, std::shared_ptr<RuntimePreflightDriver> driver, bool force = false);
std::shared_ptr<RuntimePreflightDriver> get_preflight_driver(const std::string& kind);
std::vector<std::string> list_preflight_drivers();
void reset_preflight_drivers();
void ensure_default_preflight_drivers_registered();

class RuntimePreflightService {
 public:
  RuntimePreflightService();
  http::Task<RuntimePreflightResult> check(std::filesystem::path project_dir, bool force = false);
};
// Forgets every cached result (tests).
void reset_preflight_cache();

// The first of docker-compose.yml, docker-compose.yaml, compose.yml, compose.yaml directly in
// the folder.
std::optional<std::filesystem::path> find_compose_file(const std::filesystem::path& project_dir);
// Throws when the Compose file does not parse.
DockerAssetPlan discover_docker_assets(const std::filesystem::path& project_dir);
// The images the Dockerfile's stages start from: no stage names, no `scratch`, no references
// built from build arguments; `--platform` and other flags skipped.
std::set<std::string> parse_dockerfile_base_images(const std::filesystem::path& dockerfile);

}  // namespace quorvanel
