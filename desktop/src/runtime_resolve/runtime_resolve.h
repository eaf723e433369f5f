// desktop/src/runtime_resolve/runtime_resolve.h: which backend runtimes the host may launch,
// and the path and text rules they are checked with.
//
// Threads: any thread (it reads small files; the start-up task calls it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

enum class RuntimeSource { Active, Bundled };

// "Active" or "Bundled".
const char* source_name(RuntimeSource source);

struct RuntimeCandidate {
  std::filesystem::path exe_path;      // runtime_root / "backend-dist" / "server"
  std::filesystem::path runtime_root;  // handed to the backend as its resource root
  std::string version;
  RuntimeSource source = RuntimeSource::Bundled;
};

// The runtimes to try, in order: the installed runtime of active-runtime.json, the "_up_"
// folder of the resource folder, the runtime shipped in the resource folder. Never empty.
Result<std::vector<RuntimeCandidate>> resolve_backend_runtime(const toolkit::AppHandle& app);

// folder/version.txt without surrounding white space; none when unreadable, not UTF-8 or empty.
std::optional<std::string> read_version_txt(const std::filesystem::path& folder);

std::filesystem::path backend_binary_path(const std::filesystem::path& root);

// Accepts a relative path below `base` (no leading "/", no ".." component, canonical form
// inside the canonical base) and returns base joined with it (not canonicalised).
Result<std::filesystem::path> check_relative_path(std::string_view relative,
                                                  const std::filesystem::path& base);

// Keeps ASCII letters, digits, ".", "_" and "-"; every other character becomes "-";
// an empty text gives "unknown".
std::string sanitize_version(std::string_view text);

// Backslash, double quote and line feed escaped for a JSON string.
std::string json_escape(std::string_view text);

// True when `path` lies within `base`, component by component (equal paths count).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvanel::desktop
