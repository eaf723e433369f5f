// desktop/src/main/host.h: the host application shell (program start, set-up hook, the exit and
// window-close handlers, the single-instance lock).
#pragma once

#include <filesystem>
#include <memory>

#include <chrono>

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

// The program: builds the application on `toolkit` and runs its event loop until the end.
int run_host(std::unique_ptr<toolkit::ToolkitImpl> toolkit, HostOptions options = {});

Result<void> setup_host(const toolkit::AppHandle& app);
void on_run_event(const toolkit::AppHandle& app, const toolkit::RunEvent& event);
void on_window_event(const toolkit::AppHandle& app, const toolkit::WindowEvent& event);

// Closes the single-instance lock so a new copy of the program can take it.
void release_instance_lock(const toolkit::AppHandle& app);

// The application data folder, or "failed to resolve app data dir: " + cause.
Result<std::filesystem::path> app_data_dir(const toolkit::AppHandle& app);

}  // namespace quorvanel::desktop
