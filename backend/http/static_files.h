// backend/http/static_files.h: files served from a folder, for static mounts
// (Router::mount_static) and applications with a fallback of their own (implemented in
// static_files.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/http/response.h"

namespace quorvanel::http {

// The file that `relative` (a path taken from a request, "/" or "" for the folder itself)
// names below `root`, as a file response (content type from its name): its path resolved
// with ".." and links followed, which must be a regular file inside the resolved `root`.
// nullopt when there is no such file, when it is no regular file, or when it resolves outside
// `root` (a link out of the folder counts as no file). Blocking: it asks the file system.
std::optional<Response> static_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorvanel::http
