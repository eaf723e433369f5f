// tests/desktop/support/desktop_test_support.h: what the desktop host's tests share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/utils/loopback_socket.h"
#include "desktop/src/main/host.h"
#include "desktop/src/toolkit/headless_toolkit.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace qvdesk {

namespace fs = std::filesystem;

// Programs and folders of this build, from a source file the build generates (so the compile
// commands of the tests hold no path of the tree). The names keep the form of the build
// settings they stand for; QV_REAL_SERVER and QV_RESOURCES_DIR are defined only when the build
// has the backend program.
const char* build_path(const char* name);
#define QV_DESKTOP_BINARY_DIR (::qvdesk::build_path("desktop_binary_dir"))
#if QV_HAVE_REAL_SERVER
#define QV_REAL_SERVER (::qvdesk::build_path("real_server"))
#define QV_RESOURCES_DIR (::qvdesk::build_path("resources_dir"))
#endif

fs::path fake_backend_path();

// Lays out a runtime root: backend-dist/server (a copy of `program`, mode 0755), version.txt
// when given, fake-mode.txt when given.
void make_runtime(const fs::path& root, const std::optional<std::string>& version_txt = {},
                  const std::optional<std::string>& fake_mode = {},
                  const fs::path& program = fake_backend_path());

// A private world for one host run: a fresh HOME of its own (with the host's log reset, as the
// test main does around every test) and XDG_DATA_HOME and TMPDIR inside a temporary folder. A
// test may make several, one after the other.
class HostWorld {
 public:
  HostWorld();
  ~HostWorld();
  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return home_.path(); }
  fs::path app_data() const { return tmp_.path() / "data" / "com.kelvory.desktop"; }
  fs::path logs() const { return app_data() / "logs"; }
  fs::path resources() const { return tmp_.path() / "res"; }
  fs::path tmpdir() const { return tmp_.path() / "tmp"; }
  std::string log_text() const;

 private:
  qvtest::FreshHome home_;
  qvtest::TempDir tmp_;
  std::unique_ptr<qvtest::EnvGuard> xdg_, tmpdir_;
};

// A headless application object with AppState and HostOptions managed and no set-up hook,
// for calling the host's operations directly. The file log is installed into its log folder.
struct TestApp {
  std::shared_ptr<quorvanel::toolkit::HeadlessController> controller;
  std::optional<quorvanel::toolkit::App> app;
  quorvanel::toolkit::AppHandle handle() const { return app->handle(); }
};
TestApp make_test_app(const fs::path& resource_dir,
                      quorvanel::toolkit::HeadlessOptions options = {},
                      quorvanel::desktop::HostOptions host_options = {});

// Runs run_host on a headless toolkit in a thread of its own.
class HostRun {
 public:
  explicit HostRun(const fs::path& resource_dir, quorvanel::toolkit::HeadlessOptions options = {},
                   quorvanel::desktop::HostOptions host_options = {});
  ~HostRun();
  quorvanel::toolkit::HeadlessController& controller() { return *controller_; }
  // Waits for run_host to return; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<quorvanel::toolkit::HeadlessController> controller_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> code_{-1};
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

struct HttpReply {
  long status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
HttpReply http_get(const std::string& url);
bool pid_alive(pid_t pid);
// Lines of `text` that contain `needle`.
int count_lines_with(const std::string& text, const std::string& needle);

// Listening sockets on 127.0.0.1 held for the scope (ports another process may hold count as
// held too: they are busy either way).
class PortHolder {
 public:
  explicit PortHolder(const std::vector<int>& ports);

 private:
  std::vector<quorvanel::LoopbackSocket> sockets_;
};

// A small HTTP server on an ephemeral loopback port with a programmable answer per path.
class TestHttpServer {
 public:
  struct Reply {
    int status = 200;
    bool close_without_answer = false;
    bool hang = false;
  };
  using Handler = std::function<Reply(const std::string& path, int request_number)>;

  explicit TestHttpServer(Handler handler, bool listen_now = true);
  ~TestHttpServer();
  std::uint16_t port() const { return port_; }
  // Starts accepting (the port is bound but refuses connections until then).
  void start_listening();
  int count(const std::string& path) const;
  std::vector<std::string> paths() const;

 private:
  void serve();
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<int> held_;
};

}  // namespace qvdesk
