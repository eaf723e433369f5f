// desktop/src/main/host_common.h: what the host's parts share (the program shell in host.h,
// the start-up in startup.h, the restart watcher in restart_watcher.h): the settings the
// program is built with, the main window's label, the data folder and the release of the
// single-instance lock.
//
// Threads: any thread (the handlers and the tasks of the application call these; the instance
// lock is a Guarded field of AppState).
#pragma once

#include <chrono>
#include <filesystem>

#include "desktop/src/backend/backend_launch.h"
#include "desktop/src/update_apply/update_apply.h"
#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

inline constexpr const char* kInstanceLockFile = "quorvanel-desktop.lock";
inline constexpr const char* kMainWindowLabel = "main";

// Settings the program is built with; managed next to AppState.
struct HostOptions {
  LaunchOptions launch;
  UpdateSettings update = default_update_settings();
  std::chrono::milliseconds restart_poll{2000};
};

// Closes the single-instance lock so a new copy of the program can take it.
void release_instance_lock(const toolkit::AppHandle& app);

// The application data folder, or "failed to resolve app data dir: " + cause.
Result<std::filesystem::path> app_data_dir(const toolkit::AppHandle& app);

}  // namespace quorvanel::desktop
