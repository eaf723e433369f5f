#include "backend/orchestration/verification/runtime_checks.h"

#include <nlohmann/json.hpp>

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {
CheckResult not_built_check(const char* name) { return CheckResult::of(name, {kNotBuilt}); }
}  // namespace

bool runtime_target_ready(const fs::path&, const ordered_json&) { return false; }
bool runtime_services_ready(const fs::path&) { return false; }

CheckResult check_smoke_tests(const fs::path&, const ordered_json&) { return not_built_check("Smoke tests"); }
CheckResult check_e2e_tests(const fs::path&, const ordered_json&) { return not_built_check("E2E tests"); }
CheckResult check_docker_images(const fs::path&, const std::string&, bool) { return not_built_check("Docker 镜像检查"); }
CheckResult check_docker_containers(const fs::path&, const std::string&, bool) {
  return not_built_check("Docker 容器状态");
}
CheckResult check_runtime_smoke_tests(const fs::path&) { return not_built_check("Runtime Smoke tests"); }
CheckResult check_checkpoint_urls(const fs::path&) { return not_built_check("Checkpoint URLs"); }

}  // namespace quorvanel
