// backend/runtime_routes/runtime_project_path.h: the project folder a runtime route works in.
//
// A registered project (a record with a `path`) works in its registered folder; a request's
// project_path is taken only when it resolves inside that folder (403 "project_path
// 必须位于项目目录内" otherwise), so a request cannot point a registered project's run, plan or
// install at another folder. A project missing from the registry works in the given path as it
// is (only for the routes that read, RuntimePathRule::given_path_allowed); without one the answer
// is 400 "project_path 未提供且无法从 project_id 解析". The routes that write the project's runtime
// files or run its steps (RuntimePathRule::registered_only) answer 404 UNREGISTERED_PROJECT_MESSAGE
// for a project missing from the registry. A relative project_path is refused with 400
// RELATIVE_PROJECT_PATH_MESSAGE. A damaged registry fails the request.
//
// Threads: the event loop (the registry is read on the worker pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/task.h"

namespace quorvanel {

inline constexpr std::string_view RELATIVE_PROJECT_PATH_MESSAGE = "project_path 必须是绝对路径";
inline constexpr std::string_view UNREGISTERED_PROJECT_MESSAGE = "项目未登记，只能在已登记的项目中执行";

enum class RuntimePathRule { given_path_allowed, registered_only };

http::Task<std::string> resolve_runtime_project_path(std::string project_id, std::optional<std::string> given,
                                                     RuntimePathRule rule = RuntimePathRule::given_path_allowed);

// `asked` resolved (links followed), when it lies inside `root`; nullopt otherwise.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& asked);

}  // namespace quorvanel
