// backend/utils/paths.h: the folders every module agrees on: the home and data folders, the
// folder of the running executable and the resource files shipped with the backend.
//
// Threads: any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace quorvanel {

// $HOME, else the password database entry, else the temporary folder.
std::filesystem::path home_dir();
// The backend's data folder ~/.kelvory (read afresh on every call, so tests can move HOME).
std::filesystem::path data_dir();
// `p` with a leading "~" (alone or followed by "/") replaced by home_dir(); else unchanged.
std::filesystem::path expand_user(const std::filesystem::path& p);
// The folder that holds the running executable.
std::filesystem::path executable_dir();

// The resource root: KELVORY_RESOURCES_PATH, else KELVORY_ROOT (the first set and not
// empty), else the folder of the running executable.
std::filesystem::path project_root();

// A resource folder by relative parts ("platform-skills"; ".claude", "skills", "dev"; ...):
// the first existing of <root>/<parts> and <root>/_internal/<parts>; else the first of them.
// (The build tree links the resource files beside the built `server`.)
std::filesystem::path resolve_resource_dir(std::initializer_list<std::string_view> parts);

}  // namespace quorvanel
