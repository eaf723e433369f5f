// backend/builds/runtime_project_path.h: the project folder a runtime route works in.
//
// A registered project (a record with a `path`) works in its registered folder; a request's
// project_path is taken only when it resolves inside that folder (403 "project_path
// 必须位于项目目录内" otherwise), so a request cannot point a registered project's run, plan or
// install at another folder. A project missing from the registry works in the given path as it
// is; without one the answer is 400 "project_path 未提供且无法从 project_id 解析". A damaged
// registry fails the request.
//
// Threads: the event loop (the registry is read on the worker pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

http::Task<std::string> resolve_runtime_project_path(std::string project_id, std::optional<std::string> given);

// `asked` resolved (links followed), when it lies inside `root`; nullopt otherwise.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& asked);

}  // namespace quorvanel
