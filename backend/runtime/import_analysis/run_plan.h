// backend/runtime/import_analysis/run_plan.h: the import run plan of a project,
// `.kelvory/runtime/import-run-plan.json`: the ways ("routes") in which an imported project
// can be run (Docker Compose, a native command, a runtime session on a device or simulator).
// It is written when the user confirms the import analysis and read by the runtime socket
// flows, the route execution, the device watcher and the device-route match.
//
// Threads: any thread but the event loop (file reads).
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel {

// <project_dir>/.kelvory/runtime/import-run-plan.json.
std::filesystem::path run_plan_path(const std::filesystem::path& project_dir);

// The run plan, or nullopt when the file does not exist. A file that cannot be read or is not
// valid JSON throws (std::runtime_error naming the file): a damaged plan is never taken for
// a missing one.
std::optional<nlohmann::ordered_json> load_run_plan(const std::filesystem::path& project_dir);

}  // namespace quorvanel
