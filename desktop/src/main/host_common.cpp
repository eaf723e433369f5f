// desktop/src/main/host_common.cpp
#include "desktop/src/main/host_common.h"

#include "desktop/src/main/app_state.h"
#include "desktop/src/toolkit/log.h"

namespace quorvanel::desktop {

// Resolves the data folder with a prefixed error for the host's parts, and gives up the
// single-instance lock by closing the descriptor held in AppState; a broken mutex there leads only
// to a warning.
Result<std::filesystem::path> app_data_dir(const toolkit::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return err("failed to resolve app data dir: " + dir.error());
  return *dir;
}

void release_instance_lock(const toolkit::AppHandle& app) {
  auto& state = app.state<AppState>();
  bool ok = state.instance_lock.with([](platform::UniqueFd& held) { held.reset(); });
  if (!ok) hostlog::warn("failed to release app instance lock");
}

}  // namespace quorvanel::desktop
