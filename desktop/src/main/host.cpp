// desktop/src/main/host.cpp
#include "desktop/src/main/host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/app_context.h"
#include "desktop/src/main/app_state.h"
#include "desktop/src/main/file_log.h"
#include "desktop/src/main/restart_watcher.h"
#include "desktop/src/main/startup.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

namespace fs = std::filesystem;
using platform::sys_error_text;

// Builds the application around its shared state and hooks, runs the event loop and has the
// backend stopped at the end. The state is registered before the set-up hook, which looks it up to
// store the single-instance lock, opens the main window and then spawns the start-up task and the
// restart watcher. A close request and the exit event both call shutdown_backend, while a signal
// only asks for an exit and reaches the backend through that event.
int run_host(std::unique_ptr<toolkit::ToolkitImpl> toolkit, HostOptions options) {
  toolkit::AppBuilder builder(std::move(toolkit));
  builder.manage(std::make_shared<AppState>());
  builder.manage(std::make_shared<HostOptions>(std::move(options)));
  builder.setup(setup_host);
  builder.on_signals(kExitSignals, on_exit_signal);
  auto app = builder.build(generate_context());
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 1;
  }
  return app->run(on_run_event);
}

Result<void> setup_host(const toolkit::AppHandle& app) {
  install_file_log(app);
  hostlog::info("setup started");

  auto data = app.path().app_data_dir();
  const fs::path lock_dir = data ? *data : app.path().temp_dir() / "Quorvanel";
  const fs::path lock_path = lock_dir / kInstanceLockFile;
  // The flock lasts as long as this descriptor stays open. Failing to create, open or lock the
  // file only logs a warning and the start goes on without a lock; a lock held elsewhere is what
  // ends the launch.
  platform::UniqueFd lock;
  if (auto ec = platform::create_dirs(lock_dir)) {
    hostlog::warn("single instance lock unavailable: failed to create {}: {}", lock_dir.string(),
                  sys_error_text(ec));
  } else {
    lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock.valid()) {
      hostlog::warn("single instance lock unavailable: failed to open {}: {}", lock_path.string(),
                    sys_error_text(errno));
    } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      hostlog::info("single instance lock acquired: {}", lock_path.string());
    } else if (errno == EWOULDBLOCK) {
      // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. Returning here skips the window
      // and both tasks, so the duplicate starts no backend.
      lock.reset();
      hostlog::warn("another Quorvanel instance is already running; exiting duplicate launch");
      app.exit(0);
      return success();
    } else {
      hostlog::warn("single instance lock unavailable: failed to lock {}: {}", lock_path.string(),
                    sys_error_text(errno));
      lock.reset();
    }
  }

  if (lock.valid()) {
    auto& state = app.state<AppState>();
    // Moved into AppState so the lock outlives this function; left in the local variable, it would
    // be dropped on return.
    bool ok = state.instance_lock.with([&](platform::UniqueFd& held) { held = std::move(lock); });
    if (!ok) {
      lock.reset();
      return err("failed to lock app instance state");
    }
  }

  toolkit::WindowConfig main_window;
  main_window.label = kMainWindowLabel;
  main_window.title = "Quorvanel";
  main_window.inner_size = {1440, 960};
  main_window.min_inner_size = {1100, 720};
  main_window.url = toolkit::WindowUrl::app("loading.html");
  if (auto made = app.create_window(main_window); !made)
    return err("failed to create main window: " + made.error());
  hostlog::info("main window created with loading page");

  if (auto window = app.get_window(kMainWindowLabel)) {
    // The handler runs after set-up has returned, so it captures the handle by value.
    window->on_window_event([app](const toolkit::WindowEvent& e) { on_window_event(app, e); });
  }

  // Spawned after the window exists, because start-up looks it up by label to navigate it or show
  // an error.
  app.spawn([app] { startup_task(app); });
  app.spawn([app] { restart_watcher(app); });
  return success();
}

void on_run_event(const toolkit::AppHandle& app, const toolkit::RunEvent& event) {
  if (event.kind != toolkit::RunEventKind::Exit) return;
  hostlog::info("application exiting, shutting down backend");
  shutdown_backend(app);
}

void on_window_event(const toolkit::AppHandle& app, const toolkit::WindowEvent& event) {
  if (event.kind != toolkit::WindowEventKind::CloseRequested) return;
  hostlog::info("main window closing, shutting down backend");
  shutdown_backend(app);
}

void on_exit_signal(const toolkit::AppHandle& app, int signo) {
  const char* abbrev = ::sigabbrev_np(signo);
  // The abbreviation comes without its prefix: SIGTERM gives "TERM", logged as "SIGTERM". An
  // unknown signal gives null and is logged by number.
  hostlog::info("received {}, exiting", abbrev ? std::string("SIG") + abbrev : std::to_string(signo));
  app.exit(0);
}

}  // namespace quorvanel::desktop
