// backend/utils/runtime_paths.h: where the resource files shipped with the backend live.
//
// Threads: any thread (resolve_resource_dir looks at a few folders on disk).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace quorvanel {

// The resource root: KELVORY_RESOURCES_PATH, else KELVORY_ROOT (the first set and not
// empty), else the folder of the running executable.
std::filesystem::path project_root();

// A resource folder by relative parts ("platform-skills"; ".claude", "skills", "dev"; ...):
// the first existing of <root>/<parts>, <root>/_internal/<parts> and <source tree>/resources/
// <parts> (the tree this backend was built from); else the first of them.
std::filesystem::path resolve_resource_dir(std::initializer_list<std::string_view> parts);

}  // namespace quorvanel
