// backend/orchestration/verification/runtime_checks.h: the readiness, docker, smoke, end-to-end
// and checkpoint checks the gate runs before a milestone and after the runtime starts.
//
// Not built yet: until they are, each one fails (readiness answers "not ready"; each check
// fails with the issue "not built"), so no milestone and no runtime start passes on a check
// that never ran.
//
// Threads: any thread but the event loop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

#include "backend/orchestration/verification/check_result.h"

namespace quorvanel {

inline constexpr const char* kNotBuilt = "not built";

// Whether a runtime target (a map with `kind` and `id`) is ready.
bool runtime_target_ready(const std::filesystem::path& project_dir, const nlohmann::ordered_json& target);
// Whether the project's services run (containers or a local dev server).
bool runtime_services_ready(const std::filesystem::path& project_dir);

CheckResult check_smoke_tests(const std::filesystem::path& project_dir, const nlohmann::ordered_json& milestone);
CheckResult check_e2e_tests(const std::filesystem::path& project_dir, const nlohmann::ordered_json& milestone);
CheckResult check_docker_images(const std::filesystem::path& project_dir, const std::string& docker, bool needs_runtime);
CheckResult check_docker_containers(const std::filesystem::path& project_dir, const std::string& docker, bool needs_runtime);
CheckResult check_runtime_smoke_tests(const std::filesystem::path& project_dir);
CheckResult check_checkpoint_urls(const std::filesystem::path& project_dir);

}  // namespace quorvanel
