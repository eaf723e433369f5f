// desktop/src/main/host.h: the host application shell (program start, set-up hook, the exit,
// window-close and exit-signal handlers, the single-instance lock; what its parts share is in
// host_common.h).
//
// Threads: the main thread (run_host runs the event loop there, and the handlers run on it).
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "desktop/src/main/host_common.h"
#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

// The signals a desktop session ends a program with (log-out, `kill`, Ctrl-C, a closed
// terminal): each is an exit with status 0 that stops the backend first.
inline const std::vector<int> kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// The program: builds the application on `toolkit` and runs its event loop until the end.
int run_host(std::unique_ptr<toolkit::ToolkitImpl> toolkit, HostOptions options = {});

Result<void> setup_host(const toolkit::AppHandle& app);
void on_run_event(const toolkit::AppHandle& app, const toolkit::RunEvent& event);
void on_window_event(const toolkit::AppHandle& app, const toolkit::WindowEvent& event);
// One of kExitSignals arrived (main thread): the application exits with status 0; the exit
// event stops the backend.
void on_exit_signal(const toolkit::AppHandle& app, int signo);

}  // namespace quorvanel::desktop
