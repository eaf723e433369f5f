// desktop/src/toolkit/toolkit.h: the desktop web-view window toolkit the host is written against.
//
// An application object with managed state, a set-up hook, run-event and window-event callbacks,
// web-view windows (label, title, inner and minimum size, an embedded page or an outside address,
// navigate, run a script in the page), per-user paths, restart and exit, process signals watched
// on the event loop, and a small asynchronous runtime for the host's tasks. Two
// implementations: GTK 3 + WebKitGTK (gtk_toolkit.h) and a headless one for logic tests
// (headless_toolkit.h). Pages get no bridge into the host.
//
// Threads: as noted at each function. An AppHandle from any thread, create_window() excepted (main
// thread); a window's navigate() and eval() from any thread. The set-up hook and the event and
// signal handlers run on the main thread, spawned tasks on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/src/toolkit/result.h"

namespace quorvanel::toolkit {

// ---- Generated configuration ---------------------------------------------------------------

struct Asset {
  std::string_view mime_type;
  std::string_view bytes;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes
};

// What the build compiles into the program from the application's configuration file and its
// front-end folder.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application data folder
  std::string description;
  std::string binary_name;
  std::string frontend_dist;
  std::string dev_url;
  std::map<std::string, Asset, std::less<>> assets;  // "/loading.html" -> bytes
  Icon window_icon;

  // The embedded asset at `path` ("/loading.html"), or nullptr.
  const Asset* find_asset(std::string_view path) const;
};

// Scheme and host under which the embedded assets are served to web views:
// "quorvanel://localhost/loading.html".
inline constexpr std::string_view kAppScheme = "quorvanel";
inline constexpr std::string_view kAppHost = "localhost";
std::string app_asset_url(std::string_view page);

// ---- Events ---------------------------------------------------------------------------------

enum class RunEventKind { Ready, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused };
struct WindowEvent {
  WindowEventKind kind;
};

// ---- Windows --------------------------------------------------------------------------------

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;  // App: page name ("loading.html"); External: an absolute address
  static WindowUrl app(std::string page) { return {Kind::App, std::move(page)}; }
  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct WindowConfig {
  std::string label;
  std::string title;
  Size inner_size;
  Size min_inner_size;
  WindowUrl url;
  bool resizable = true;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Both may be called from any thread; the work is handed to the main thread.
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> eval(const std::string& script) = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

// ---- Paths ----------------------------------------------------------------------------------

class AppCore;

// Per-user folders of this application (Linux layout):
//   application data  $XDG_DATA_HOME/<identifier>, else <home>/.local/share/<identifier>
//   logs              <application data>/logs
//   resources         the folder that holds the executable
class PathResolver {
 public:
  explicit PathResolver(const AppCore& core) : core_(core) {}
  // HOME when set and not empty, else the user database entry; error "unknown path".
  Result<std::filesystem::path> home_dir() const;
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_log_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  std::filesystem::path temp_dir() const;

 private:
  const AppCore& core_;
};

// ---- Application ----------------------------------------------------------------------------

// A cheap, copyable handle to the running application, usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed record of type T. Asking for a type that was never managed stops the program.
  template <class T>
  T& state() const {
    return *static_cast<T*>(find_state_or_abort(typeid(T)));
  }

  // Main thread only (the set-up hook and event handlers run there).
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) const;
  std::shared_ptr<Window> get_window(std::string_view label) const;

  PathResolver path() const;
  const Context& config() const;

  // Ends the event loop with `code` after the exit event has been delivered.
  void exit(int code) const;
  // Ends the running program and starts the same program again (the headless toolkit only
  // records the request and ends its loop).
  void restart() const;

  // Asynchronous runtime: runs `task` on a worker thread of its own.
  void spawn(std::function<void()> task) const;
  // Sleeps on a worker; false when the application is shutting down (the task should end).
  bool sleep_for(std::chrono::milliseconds d) const;
  bool stopping() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* find_state_or_abort(const std::type_index& type) const;
  std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// Runs on the main thread, from the event loop (never inside a signal handler).
using SignalHandler = std::function<void(const AppHandle&, int signo)>;

// What an implementation provides; the shared logic lives in AppCore.
class ToolkitImpl {
 public:
  virtual ~ToolkitImpl() = default;
  virtual Result<void> init(const Context& context) = 0;
  // Called on the main thread.
  virtual Result<std::shared_ptr<Window>> create_window(AppCore& core,
                                                        const WindowConfig& config) = 0;
  // Runs the event loop; calls `ready` once on the loop before anything else; returns when
  // quit() was called.
  virtual void run(AppCore& core, std::function<void()> ready) = 0;
  // Runs `fn` on the main thread (from any thread).
  virtual void post(std::function<void()> fn) = 0;
  // Called once on the main thread before run(). From then on every arrival of one of `signals`
  // takes the place of its default action and runs `on_signal(signo)` on the main thread through
  // the event loop; arrivals while the loop does not run wait for it.
  virtual void watch_signals(const std::vector<int>& signals, std::function<void(int)> on_signal) = 0;
  virtual void quit() = 0;
  virtual void restart() = 0;
  // The user database's home folder of the current user (overridable by tests).
  virtual std::optional<std::filesystem::path> user_db_home() const;
  virtual Result<std::filesystem::path> resource_dir() const;
  // How long the end of run() waits for the runtime's tasks to finish.
  virtual std::chrono::milliseconds task_drain_timeout() const { return std::chrono::seconds(2); }
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling (main) thread; returns the exit code.
  int run(RunEventHandler on_run_event);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<ToolkitImpl> impl);
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  // Watches the process signals `signals` while the application runs (SIGHUP, SIGINT, SIGTERM,
  // SIGUSR1, SIGUSR2, SIGWINCH: the ones the event loop can watch): `handler` runs for each
  // arrival in place of the signal's default action.
  AppBuilder& on_signals(std::vector<int> signals, SignalHandler handler);
  Result<App> build(Context context);

 private:
  void manage_erased(const std::type_index& type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
};

}  // namespace quorvanel::toolkit
