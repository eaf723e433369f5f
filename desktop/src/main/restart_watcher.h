// desktop/src/main/restart_watcher.h: installs a staged runtime update once the user asked for a
// restart (the marker file restart-requested), then restarts the program.
//
// Threads: a task of the application's asynchronous runtime (a worker thread of its own), for the
// life of the program.
#pragma once

#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

inline constexpr const char* kRestartMarker = "restart-requested";

// Checks for the marker every 2 s for the life of the program.
void restart_watcher(const toolkit::AppHandle& app);

}  // namespace quorvanel::desktop
