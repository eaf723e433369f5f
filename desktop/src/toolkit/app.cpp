// desktop/src/toolkit/app.cpp: application object, managed state, windows, exit and tasks.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "desktop/src/toolkit/app_core.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::toolkit {

namespace fs = std::filesystem;

const Asset* Context::find_asset(std::string_view path) const {
  auto it = assets.find(path);
  return it == assets.end() ? nullptr : &it->second;
}

std::string app_asset_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  std::string url;
  url.reserve(kAppScheme.size() + kAppHost.size() + page.size() + 4);
  url.append(kAppScheme).append("://").append(kAppHost).append("/").append(page);
  return url;
}

// ---- WindowBase -----------------------------------------------------------------------------

void WindowBase::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void WindowBase::emit(WindowEventKind kind) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
  }
  if (handler) handler(WindowEvent{kind});
}

// ---- ToolkitImpl defaults -------------------------------------------------------------------

std::optional<fs::path> ToolkitImpl::user_db_home() const {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !result->pw_dir || !*result->pw_dir)
    return std::nullopt;
  return fs::path(result->pw_dir);
}

Result<fs::path> ToolkitImpl::resource_dir() const {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return err("unknown path");
  fs::path exe(std::string(buf, static_cast<size_t>(n)));
  if (!exe.has_parent_path()) return err("unknown path");
  return exe.parent_path();
}

// ---- PathResolver ---------------------------------------------------------------------------

Result<fs::path> PathResolver::home_dir() const {
  const char* home = ::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (auto db = core_.impl().user_db_home()) return *db;
  return err("unknown path");
}

Result<fs::path> PathResolver::app_data_dir() const {
  const std::string& id = core_.context().identifier;
  const char* xdg = ::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / id;
  auto home = home_dir();
  if (!home) return err(home.error());
  return *home / ".local" / "share" / id;
}

Result<fs::path> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) return err(data.error());
  return *data / "logs";
}

Result<fs::path> PathResolver::resource_dir() const { return core_.impl().resource_dir(); }

fs::path PathResolver::temp_dir() const { return platform::temp_dir(); }

// ---- AppHandle ------------------------------------------------------------------------------

void* AppHandle::find_state_or_abort(const std::type_index& type) const {
  void* p = core_->find_state(type);
  if (!p) {
    std::fprintf(stderr, "state not managed for the requested type %s\n", type.name());
    std::abort();
  }
  return p;
}

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowConfig& config) const {
  return core_->create_window(config);
}
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return core_->get_window(label);
}
PathResolver AppHandle::path() const { return PathResolver(*core_); }
const Context& AppHandle::config() const { return core_->context(); }
void AppHandle::exit(int code) const { core_->request_exit(code); }
void AppHandle::restart() const { core_->restart(); }
void AppHandle::spawn(std::function<void()> task) const { core_->spawn(std::move(task)); }
bool AppHandle::sleep_for(std::chrono::milliseconds d) const { return core_->sleep_for(d); }
bool AppHandle::stopping() const { return core_->stopping(); }

// ---- AppCore --------------------------------------------------------------------------------

void AppCore::manage(const std::type_index& type, std::shared_ptr<void> state) {
  states_[type] = std::move(state);
}

void* AppCore::find_state(const std::type_index& type) const {
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

Result<void> AppCore::init(Context context) {
  context_ = std::move(context);
  return impl_->init(context_);
}

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(config.label))
      return err("a window with the label `" + config.label + "` already exists");
  }
  auto made = impl_->create_window(*this, config);
  if (!made) return err(made.error());
  auto base = std::dynamic_pointer_cast<WindowBase>(*made);
  std::lock_guard lock(windows_mutex_);
  windows_[config.label] = base;
  return *made;
}

std::shared_ptr<Window> AppCore::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void AppCore::window_close_requested(WindowBase& window) {
  window.emit(WindowEventKind::CloseRequested);
}

void AppCore::window_destroyed(const std::string& label) {
  std::shared_ptr<WindowBase> window;
  bool none_left;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    window = it->second;
    windows_.erase(it);
    none_left = windows_.empty();
  }
  window->emit(WindowEventKind::Destroyed);
  // The last window closing ends the application.
  if (none_left && !exiting()) exit_now(0);
}

void AppCore::request_exit(int code) {
  auto self = shared_from_this();
  impl_->post([self, code] { self->exit_now(code); });
}

void AppCore::exit_now(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
  }
  if (run_handler_) run_handler_(AppHandle(shared_from_this()), RunEvent{RunEventKind::Exit, code});
  impl_->quit();
}

void AppCore::restart() { impl_->restart(); }

bool AppCore::exiting() const {
  std::lock_guard lock(mutex_);
  return exiting_;
}

void AppCore::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++live_tasks_;
  }
  std::thread([self = shared_from_this(), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      hostlog::error("asynchronous task failed: {}", e.what());
    } catch (...) {
      hostlog::error("asynchronous task failed");
    }
    std::lock_guard lock(self->mutex_);
    --self->live_tasks_;
    self->cv_.notify_all();
  }).detach();
}

bool AppCore::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

bool AppCore::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void AppCore::stop_tasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait_for(lock, timeout, [this] { return live_tasks_ == 0; });
}

int AppCore::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  if (!watched_signals_.empty() && signal_handler_) {
    impl_->watch_signals(watched_signals_, [this](int signo) {
      signal_handler_(AppHandle(shared_from_this()), signo);
    });
  }
  impl_->run(*this, [this] {
    AppHandle handle(shared_from_this());
    if (setup_) {
      auto r = setup_(handle);
      if (!r) {
        // The toolkit's own report of a failed set-up; the program ends with status 1.
        std::fprintf(stderr, "error while running the application: set-up failed: %s\n",
                     r.error().c_str());
        {
          std::lock_guard lock(mutex_);
          exiting_ = true;
          exit_code_ = 1;
        }
        impl_->quit();
        return;
      }
    }
    if (run_handler_ && !exiting()) run_handler_(handle, RunEvent{RunEventKind::Ready, 0});
  });
  stop_tasks(impl_->task_drain_timeout());
  // Window handlers hold application handles; dropping the windows breaks that cycle so the
  // managed state goes away with the last handle.
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---- App and AppBuilder ---------------------------------------------------------------------

int App::run(RunEventHandler on_run_event) { return core_->run(std::move(on_run_event)); }

AppBuilder::AppBuilder(std::unique_ptr<ToolkitImpl> impl)
    : core_(std::make_shared<AppCore>(std::move(impl))) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->set_setup(std::move(hook));
  return *this;
}

AppBuilder& AppBuilder::on_signals(std::vector<int> signals, SignalHandler handler) {
  core_->set_signal_watch(std::move(signals), std::move(handler));
  return *this;
}

void AppBuilder::manage_erased(const std::type_index& type, std::shared_ptr<void> state) {
  core_->manage(type, std::move(state));
}

Result<App> AppBuilder::build(Context context) {
  auto r = core_->init(std::move(context));
  if (!r) return err(r.error());
  return App(core_);
}

}  // namespace quorvanel::toolkit
