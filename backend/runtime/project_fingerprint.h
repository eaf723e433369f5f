// backend/runtime/project_fingerprint.h: one digest over the files that decide how a project is
// built and started (manifests, lock files, compose files, environment templates, usual entry
// files), in the project folder and its usual subfolders, so a change of any of them can be
// told from a stored fingerprint; and the list of those files a project has.
//
// Threads: any thread but the event loop (reads files).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvanel {

// SHA-256, as 64 lower-case hexadecimal digits, over the name and bytes of every key file that
// is a regular file, root first, then "{subfolder}/{name}" and bytes for each subfolder
// (frontend, backend, server, client, api, web, app). A file that cannot be read counts as
// missing.
std::string calculate_project_fingerprint(const std::filesystem::path& project);

// The project-relative names of the (shorter list of) key files present, in the same order.
std::vector<std::string> get_key_files_list(const std::filesystem::path& project);

}  // namespace quorvanel
