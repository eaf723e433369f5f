/*
 * Finds the resource root from the environment or the executable's folder and looks for resource
 * folders below it; the environment is read again on each call.
 */
#include "backend/utils/runtime_paths.h"

#include <cstdlib>
#include <string>

#include "backend/utils/paths.h"

namespace quorvanel {

std::filesystem::path project_root() {
  for (const char* name : {"KELVORY_RESOURCES_PATH", "KELVORY_ROOT"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return executable_dir();
}

std::filesystem::path resolve_resource_dir(std::initializer_list<std::string_view> parts) {
  std::filesystem::path rel;
  for (auto p : parts) rel /= std::string(p);
  const auto root = project_root();
  const std::filesystem::path candidates[] = {
      root / rel,
      root / "_internal" / rel,
#ifdef QV_SOURCE_RESOURCES_DIR
      std::filesystem::path(QV_SOURCE_RESOURCES_DIR) / rel,
#endif
  };
  for (const auto& c : candidates) {
    // With an error code, a candidate that can't be looked at counts as missing and the next one
    // is tried.
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return candidates[0];
}

}  // namespace quorvanel
