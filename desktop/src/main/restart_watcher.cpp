// desktop/src/main/restart_watcher.cpp
#include "desktop/src/main/restart_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/host_common.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/update_apply/update_apply.h"

namespace quorvanel::desktop {

// Polls for the marker file and, when it appears, applies the staged update, removes the marker,
// stops the backend, releases the instance lock and restarts, in that order. It ends quietly when
// the data folder cannot be resolved or sleep_for returns false.
void restart_watcher(const toolkit::AppHandle& app) {
  auto data = app_data_dir(app);
  if (!data) return;
  const auto& options = app.state<HostOptions>();
  const std::filesystem::path marker = *data / kRestartMarker;
  while (app.sleep_for(options.restart_poll)) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) continue;
    hostlog::info("restart-requested marker detected");
    auto applied = apply_pending_update(*data, options.update);
    if (applied) {
      ::unlink(marker.c_str());
      hostlog::info("update applied, restarting app");
      shutdown_backend(app, ShutdownKind::Final);
      // Released before the restart, or the new copy could find the lock held and exit as a
      // duplicate.
      release_instance_lock(app);
      app.restart();
      return;
    }
    // The marker stays, so the next poll tries again. Other errors remove it, which makes them one
    // attempt per request.
    if (applied.error().find("lock held") != std::string::npos) {
      hostlog::debug("apply skipped (lock held), will retry");
      continue;
    }
    ::unlink(marker.c_str());
    hostlog::warn("apply_pending_update failed: {}", applied.error());
  }
}

}  // namespace quorvanel::desktop
