// desktop/src/main/host.h: the host application shell (program start, set-up hook, the exit,
// window-close and exit-signal handlers, the single-instance lock).
//
// Threads: the main thread (run_host runs the event loop there, and the handlers run on it).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "desktop/src/backend/backend_launch.h"
#include "desktop/src/update_apply/update_apply.h"
#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

inline constexpr const char* kInstanceLockFile = "quorvanel-desktop.lock";
inline constexpr const char* kMainWindowLabel = "main";

// The signals a desktop session ends a program with (log-out, `kill`, Ctrl-C, a closed
// terminal): each is an exit with status 0 that stops the backend first.
inline const std::vector<int> kExitSignals = {SIGTERM, SIGINT, SIGHUP};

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
// One of kExitSignals arrived (main thread): the application exits with status 0; the exit
// event stops the backend.
void on_exit_signal(const toolkit::AppHandle& app, int signo);

// Closes the single-instance lock so a new copy of the program can take it.
void release_instance_lock(const toolkit::AppHandle& app);

// The application data folder, or "failed to resolve app data dir: " + cause.
Result<std::filesystem::path> app_data_dir(const toolkit::AppHandle& app);

}  // namespace quorvanel::desktop
