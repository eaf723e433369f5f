// backend/runtime/import_analysis/run_plan.h: the import run plan of a project,
// `.kelvory/runtime/import-run-plan.json`: the ways ("routes") in which an imported project
// can be run (Docker Compose, a native command, a runtime session on a device or simulator).
// It is written when the user confirms the import analysis (import_confirmation.h) and read by
// the runtime socket flows, the route execution, the device watcher and the device-route match.
//
//   {schema_version 1, status "ready" | "needs-configuration", routes [...],
//    default_entrypoint (route id or null), warnings [...]}
//
// Routes, in this order: one "docker-compose" route per compose file of the project, one
// "native-command" route per service with a `dev_command`, one "runtime-session" route per
// device or simulator target. Route ids are unique within a plan: an id taken already gets
// "-2", "-3", ... (two compose folders of one name, two targets of one kind).
//
// Threads: any thread but the event loop (file reads and writes).
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel {

class SystemPath;

// <project_dir>/.kelvory/runtime/import-run-plan.json.
SystemPath run_plan_file(const std::filesystem::path& project_dir);
// The same place, checked now (for tests and messages).
std::filesystem::path run_plan_path(const std::filesystem::path& project_dir);

// The run plan, or nullopt when the file does not exist. A file that cannot be read or is not
// valid JSON throws (std::runtime_error naming the file): a damaged plan is never taken for
// a missing one.
std::optional<nlohmann::ordered_json> load_run_plan(const std::filesystem::path& project_dir);

// Builds the plan from a (confirmed) analysis and the project's files, writes it under the
// project's import lock (import_files.h) and answers it.
nlohmann::ordered_json generate_run_plan(const std::filesystem::path& project_dir, const nlohmann::ordered_json& analysis);

inline constexpr const char* RUN_PLAN_NO_ROUTE_WARNING = "没有可执行入口，请在导入运行配置确认页补充运行命令";

}  // namespace quorvanel
