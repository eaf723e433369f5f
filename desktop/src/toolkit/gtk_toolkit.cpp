// desktop/src/toolkit/gtk_toolkit.cpp: windows are GtkWindows holding one WebKitWebView each.
//
// Embedded assets are served from memory under the scheme "quorvanel" (host "localhost").
// No script message handler or other bridge is registered, so pages cannot reach the host.
#include "desktop/src/toolkit/gtk_toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/src/toolkit/app_core.h"
#include "desktop/src/toolkit/log.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::toolkit {

namespace {

// GLib, GTK and WebKit messages reach the host's log once a sink is installed.
GLogWriterOutput glib_log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                 gpointer) {
  if (!hostlog::enabled(hostlog::Level::Error))
    return g_log_writer_default(level, fields, n_fields, nullptr);
  hostlog::Level lv = hostlog::Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) lv = hostlog::Level::Error;
  else if (level & G_LOG_LEVEL_WARNING) lv = hostlog::Level::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) lv = hostlog::Level::Info;
  if (!hostlog::enabled(lv)) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      message = static_cast<const char*>(fields[i].value);
    else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char*>(fields[i].value);
  }
  hostlog::log(lv, domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  nullptr);
}

gboolean run_signal_watch(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void delete_signal_watch(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkWebWindow : public WindowBase, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(std::string label, AppCore& core) : WindowBase(std::move(label)), core_(core) {}

  void attach(GtkWidget* window, GtkWidget* view) {
    window_ = window;
    view_ = view;
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  }

  Result<void> navigate(const std::string& url) override {
    if (destroyed_) return err("window destroyed");
    std::weak_ptr<GtkWebWindow> weak = shared_from_this();
    post_to_main([weak, url] {
      auto self = weak.lock();
      if (!self || self->destroyed_) return;
      self->loaded_ = false;
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), url.c_str());
    });
    return success();
  }

  Result<void> eval(const std::string& script) override {
    if (destroyed_) return err("window destroyed");
    std::weak_ptr<GtkWebWindow> weak = shared_from_this();
    post_to_main([weak, script] {
      auto self = weak.lock();
      if (!self || self->destroyed_) return;
      // A script runs in the page that is shown; one sent while a page loads waits for it.
      if (!self->loaded_) self->pending_scripts_.push_back(script);
      else self->run_script(script);
    });
    return success();
  }

  void set_loading() { loaded_ = false; }

 private:
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->core_.window_close_requested(*self);
    return FALSE;  // the close is never refused
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->destroyed_ = true;
    self->window_ = nullptr;
    self->view_ = nullptr;
    std::string label = self->label();
    // The registry may hold the last reference; keep the object alive through the call.
    auto keep = self->shared_from_this();
    self->core_.window_destroyed(label);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loaded_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      auto pending = std::move(self->pending_scripts_);
      self->pending_scripts_.clear();
      for (const auto& s : pending) self->run_script(s);
    }
  }

  AppCore& core_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::atomic<bool> destroyed_{false};
  bool loaded_ = false;                      // main thread only
  std::vector<std::string> pending_scripts_;  // main thread only
};

class GtkImpl : public ToolkitImpl {
 public:
  GtkImpl(int argc, char** argv) : argc_(argc) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  }

  Result<void> init(const Context& context) override {
    context_ = &context;
    g_log_set_writer_func(glib_log_writer, nullptr, nullptr);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = argc_;
    char** argvp = argv.data();
    if (!gtk_init_check(&argc, &argvp)) {
      const char* display = g_getenv("DISPLAY");
      return err(std::string("failed to initialise GTK: cannot open display ") +
                 (display ? display : ""));
    }
    g_set_prgname(context.binary_name.c_str());
    g_set_application_name(context.product_name.c_str());
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), serve_asset,
                                           this, nullptr);
    return success();
  }

  Result<std::shared_ptr<Window>> create_window(AppCore& core,
                                                const WindowConfig& config) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return err("gtk_window_new failed");
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.inner_size.width,
                                config.inner_size.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    GdkGeometry hints{};
    hints.min_width = config.min_inner_size.width;
    hints.min_height = config.min_inner_size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon(window);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);

    auto win = std::make_shared<GtkWebWindow>(config.label, core);
    win->attach(window, view);
    std::string url = config.url.kind == WindowUrl::Kind::App ? app_asset_url(config.url.value)
                                                              : config.url.value;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    return std::shared_ptr<Window>(win);
  }

  void run(AppCore&, std::function<void()> ready) override {
    post_to_main(std::move(ready));
    gtk_main();
  }

  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  // GLib's own signal sources: the signal handler only records the arrival and wakes the main
  // context; the handler runs as an ordinary source dispatch on the main thread.
  void watch_signals(const std::vector<int>& signals, std::function<void(int)> on_signal) override {
    for (int signo : signals) {
      g_unix_signal_add_full(G_PRIORITY_DEFAULT, signo, run_signal_watch,
                             new std::function<void()>([on_signal, signo] { on_signal(signo); }),
                             delete_signal_watch);
    }
  }

  void quit() override { gtk_main_quit(); }

  void restart() override {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    hostlog::error("failed to restart the application: {}", platform::sys_error_text(errno));
    std::_Exit(1);
  }

 private:
  void set_icon(GtkWidget* window) {
    const Icon& icon = context_->window_icon;
    if (icon.width <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width * icon.height * 4))
      return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkImpl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    bool host_ok = parsed && g_uri_get_host(parsed) &&
                   std::string_view(g_uri_get_host(parsed)) == kAppHost;
    if (parsed) g_uri_unref(parsed);
    const Asset* asset = host_ok && path ? self->context_->find_asset(path) : nullptr;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                     std::string(asset->mime_type).c_str());
    g_object_unref(stream);
  }

  int argc_;
  std::vector<std::string> args_;
  const Context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<ToolkitImpl> make_gtk_toolkit(int argc, char** argv) {
  return std::make_unique<GtkImpl>(argc, argv);
}

}  // namespace quorvanel::toolkit
