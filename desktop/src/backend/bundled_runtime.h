// desktop/src/backend/bundled_runtime.h: copies a resource-folder runtime into a version-keyed
// cache folder of the application data folder and launches it from there.
//
// Threads: any thread but the main thread (it copies files); the start-up task calls it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/runtime_resolve/runtime_resolve.h"
#include "desktop/src/toolkit/result.h"

namespace quorvanel::desktop {

inline constexpr const char* kRuntimeCacheDir = "runtime-cache";
inline constexpr const char* kRuntimeCacheMarker = ".quorvanel-runtime-cache.json";

// The candidate to launch: the cached copy of `candidate` (made when missing or incomplete),
// or `candidate` itself when there is no application data folder.
Result<RuntimeCandidate> prepare_bundled_runtime(
    const RuntimeCandidate& candidate, const std::optional<std::filesystem::path>& app_data);

// 24 lower-case hex digits: SHA-256 over the root path, the version, the executable's size and
// modification time.
Result<std::string> runtime_cache_key(const RuntimeCandidate& candidate);

// Regular files (content and permission bits) and folders; anything else, a symbolic link
// included, is an error.
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

Result<void> chmod_backend_binary(const std::filesystem::path& path);

}  // namespace quorvanel::desktop
