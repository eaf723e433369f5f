// backend/workspace/skills_sync.h: a versioned copy of the built-in skills into a project's
// .claude/skills, guarded by a file lock.
//
// The built-in skills are the resource folder "platform-skills" (resolve_resource_dir, looked
// up on each call). Their version is the trimmed text of its version.txt; without that file,
// the newest modification time of any file below the folder in whole seconds ("0" when there
// are no files). A project's version is the trimmed text of .claude/skills/version.txt ("" when
// missing). The lock file is .claude/.skills_sync.lock of the project.
//
// Threads: any thread but the event loop (files, the lock wait). The lock excludes other
// threads and processes copying into the same project.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvanel::skills_sync {

inline constexpr const char* VERSION_FILE = "version.txt";
// How long a copy waits for another one into the same project before it gives up.
inline constexpr std::chrono::seconds kSkillsSyncLockTimeout{120};

// The built-in skills folder (it may not exist).
std::filesystem::path platform_skills_dir();
std::string builtin_skills_version();
std::string project_skills_version(const std::filesystem::path& project_dir);

// Copies the built-in skills into the project when its version differs: every folder and
// file below the built-in folder whose path has no component ".git", ".DS_Store",
// "__pycache__" or "node_modules", overwriting files and keeping their times and permission
// bits (the project's other files stay), then writes the version into
// .claude/skills/version.txt. Answers true when it copied; false without a built-in folder or
// when the versions already match (checked again under the lock). Throws on file errors and
// LockTimeoutError when the lock stays taken longer than kSkillsSyncLockTimeout.
bool sync_skills_to_project(const std::filesystem::path& project_dir);

}  // namespace quorvanel::skills_sync
