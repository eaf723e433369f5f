// backend/runtime/runtime_prepare.h: runtime environment preparation. It builds the project's
// runtime verification plan and, for every provider kind in it, walks the dependencies the
// provider reports: what has an automatic install plan is installed (prerequisites first),
// what needs the user (guided or manual plans, missing plans, an unsupported host) is recorded
// with its guidance. The state is kept in `.kelvory/runtime/prepare-status.json` of the
// project, rewritten whole and atomically (a reader never meets a torn file) after every
// dependency and every provider.
//
// Installs run on threads of their own through one RuntimeInstaller per provider, which the
// caller reaches through the holder (cancel, input); the cancel event stops the preparation
// at the next dependency, inside a tree walk or inside the running command.
//
// Threads: prepare_runtime_environment on the event loop (installs on own threads, files on
// the worker pool); load_prepare_status any thread but the event loop; the holder any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/runtime/runtime_install_plans.h"
#include "backend/runtime/runtime_installer.h"
#include "backend/runtime/runtime_verification_plan.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::runtime_install {

inline constexpr const char* PREPARE_STATUS_FILE = "prepare-status.json";
inline constexpr size_t PREPARE_ITEM_LOGS_KEPT = 50;
inline constexpr size_t PREPARE_LOGS_KEPT = 200;
inline constexpr size_t PREPARE_COMMANDS_SHOWN = 8;

// The one-slot container through which a job's handlers reach its current installer.
class InstallerHolder {
 public:
  void set(std::shared_ptr<RuntimeInstaller> installer);
  // Empties the slot when it still holds `installer`.
  void clear_if(const std::shared_ptr<RuntimeInstaller>& installer);
  std::shared_ptr<RuntimeInstaller> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RuntimeInstaller> installer_;
};

// Called on the loop with a copy of the status after each change that reached the file.
using PrepareProgressCallback = std::function<void(const nlohmann::ordered_json& snapshot)>;

struct PrepareOptions {
  std::string project_id;
  PrepareProgressCallback on_progress;
  // Each installer event after it was recorded, on the installing thread.
  InstallEventCallback on_install_event;
  std::shared_ptr<InstallCancelEvent> cancel;
  std::shared_ptr<InstallerHolder> holder;
  RuntimeResolverOptions resolver;
  // The installers' settings besides their callback, cancel event and dependency ids.
  RuntimeInstallerOptions installer;
};

SystemPath prepare_status_path(const std::filesystem::path& project);
// The file's object; {"status": "idle", "providers": []} when it is missing or unreadable.
nlohmann::ordered_json load_prepare_status(const std::filesystem::path& project);

// Merges `status` "failed", `error` and `project_id` into the project's file, so that a
// preparation that ended by an error is not read as running for ever. Any thread but the loop.
void record_prepare_failure(const std::filesystem::path& project, const std::string& project_id, const std::string& error);

// The final status object. Throws InstallCancelledError ("运行时依赖安装已取消") when cancelled.
http::Task<nlohmann::ordered_json> prepare_runtime_environment(std::string project_path, PrepareOptions options);

// Dependency id to plan of a declared kind (mapped to its provider kind) in the active table.
std::map<std::string, const InstallPlan*> _plan_map(std::string_view kind);

}  // namespace quorvanel::runtime_install
