/*
 * Tells which platform to plan for: a test's choice when one is set, else the compiled one, with
 * the choice in an atomic int any thread may read.
 */
#include "backend/builds/host_platform.h"

#include <atomic>

namespace quorvanel {

namespace {

// -1: none chosen; else the HostPlatform value.
std::atomic<int> chosen_platform{-1};

HostPlatform native_platform() {
#if defined(__APPLE__)
  return HostPlatform::kMacOS;
#else
  return HostPlatform::kLinux;
#endif
}

}  // namespace

HostPlatform host_platform() {
  // Loaded once, so a reset between the comparison and the cast cannot turn -1 into a platform.
  const int chosen = chosen_platform.load();
  return chosen < 0 ? native_platform() : static_cast<HostPlatform>(chosen);
}

const char* host_platform_label(HostPlatform platform) {
  switch (platform) {
    case HostPlatform::kMacOS: return "macOS";
    case HostPlatform::kWindows: return "Windows";
    case HostPlatform::kLinux: break;
  }
  return "Linux";
}

void set_host_platform_for_tests(std::optional<HostPlatform> platform) {
  chosen_platform.store(platform ? static_cast<int>(*platform) : -1);
}

}  // namespace quorvanel
