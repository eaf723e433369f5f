// backend/orchestration/verification/runtime_checks.h: the readiness, docker, smoke, end-to-end
// and checkpoint checks the gate runs before a milestone and after the runtime starts.
//
// Readiness: a runtime target is ready when a runtime session of any project drives it in
// the state running, else when the probe of its kind finds it (adb, pgrep, openFPGALoader,
// pyocd or J-Link, xcrun simctl, hdc, each on the backend's own PATH with a time limit at
// which its process group is killed). The project's services are ready when every compose
// service has a running container, else when an allocated frontend or backend port accepts
// a connection. Zero containers, or a compose service without a running container, is "not
// running"; so is a project without compose that answers on no port.
//
// Web probes are made in-process (libcurl, http and https only, connect and total limits);
// a 404 or 405 fails an api or frontend smoke item, 401 and 403 pass. Serial ports must
// resolve under /dev to a character device; result and test files must stay inside the
// project. Smoke and end-to-end items are stored as test runs with a report.
//
// Threads: any thread but the event loop (children, files and HTTP block). Session logs and
// an automatic daemon start are handed to the event loop and waited for within a bound.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "backend/orchestration/verification/check_result.h"

namespace quorvanel {

struct RuntimeCheckOptions {
  // The docker program; "" for the gate's (the lookup's, else "docker").
  std::string docker;
  // The containers check: attempts and the pause between them.
  int container_attempts = 6;
  std::chrono::milliseconds container_pause{std::chrono::seconds(5)};
  // docker compose ps / docker images.
  std::chrono::milliseconds docker_timeout{std::chrono::seconds(30)};
  // Playwright runs.
  std::chrono::milliseconds e2e_timeout{std::chrono::seconds(300)};
  // How a pause is spent (tests record it); default: sleep on the steady clock.
  std::function<void(std::chrono::milliseconds)> wait;
  // Makes sure the docker daemon answers (docker, cache seconds, automatic start); throws
  // DockerDaemonNotAvailableError. Default: the process-wide guard.
  std::function<void(const std::string& docker, double cache_ttl, bool auto_start)> ensure_docker;
  // The longest wait for work handed to the event loop (session logs, a daemon start).
  std::chrono::milliseconds loop_wait{std::chrono::seconds(90)};
};

// The kinds that need no probe ("docker", "fpga-sim") and those that have one.
bool runtime_target_ready(const std::filesystem::path& project_dir, const nlohmann::ordered_json& target,
                          const RuntimeCheckOptions& options = {});
// Whether the project's services run (containers or a local dev server).
bool runtime_services_ready(const std::filesystem::path& project_dir, const RuntimeCheckOptions& options = {});
// Whether every compose service of the project has a running container.
bool compose_containers_running(const std::filesystem::path& project_dir, const RuntimeCheckOptions& options = {});

CheckResult check_docker_images(const std::filesystem::path& project_dir, bool needs_runtime,
                                const RuntimeCheckOptions& options = {});
CheckResult check_docker_containers(const std::filesystem::path& project_dir, bool needs_runtime,
                                    const RuntimeCheckOptions& options = {});

CheckResult check_smoke_tests(const std::filesystem::path& project_dir, const nlohmann::ordered_json& milestone,
                              const RuntimeCheckOptions& options = {});
CheckResult check_e2e_tests(const std::filesystem::path& project_dir, const nlohmann::ordered_json& milestone,
                            const RuntimeCheckOptions& options = {});
CheckResult check_runtime_smoke_tests(const std::filesystem::path& project_dir);
// Name -> URL: frontend, backend (/api/health) and the API documentation of its framework.
std::map<std::string, std::string> get_checkpoint_urls(const std::filesystem::path& project_dir);
// Probes the checkpoint URLs and writes the answering frontend and backend ones to
// `.kelvory/accessible-urls.json`.
CheckResult check_checkpoint_urls(const std::filesystem::path& project_dir);
CheckResult check_health_endpoints(const std::filesystem::path& project_dir);
CheckResult check_frontend_accessible(const std::filesystem::path& project_dir);

// One in-process HTTP probe: the status, 0 when nothing answered. Throws
// std::invalid_argument for an address that is not http:// or https://.
long probe_http_status(const std::string& url, const std::string& method, std::chrono::milliseconds limit);

}  // namespace quorvanel
