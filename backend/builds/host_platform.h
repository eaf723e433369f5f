// backend/builds/host_platform.h: the platform the dependency doctor and the install plans are
// made for (this system's; tests may choose another to check its tables).
//
// Threads: any.
#pragma once

#include <optional>

namespace quorvanel {

enum class HostPlatform { kMacOS, kWindows, kLinux };

// This system's platform, unless set_host_platform_for_tests chose one.
HostPlatform host_platform();
// "macOS", "Windows" or "Linux".
const char* host_platform_label(HostPlatform platform);
// nullopt: this system's again.
void set_host_platform_for_tests(std::optional<HostPlatform> platform);

}  // namespace quorvanel
