// tests/desktop/support/desktop_test_support.cpp
#include "tests/desktop/support/desktop_test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/utils/curl_client.h"
#include "backend/utils/text_util.h"
#include "desktop/src/main/app_context.h"
#include "desktop/src/main/app_state.h"
#include "desktop/src/main/file_log.h"

namespace qvdesk {

using namespace quorvanel;

fs::path fake_backend_path() { return build_path("fake_backend"); }

void make_runtime(const fs::path& root, const std::optional<std::string>& version_txt,
                  const std::optional<std::string>& fake_mode, const fs::path& program) {
  fs::create_directories(root / "backend-dist");
  fs::copy_file(program, root / "backend-dist" / "server", fs::copy_options::overwrite_existing);
  fs::permissions(root / "backend-dist" / "server", fs::perms(0755), fs::perm_options::replace);
  if (version_txt) qvtest::write_file(root / "version.txt", *version_txt);
  if (fake_mode) qvtest::write_file(root / "backend-dist" / "fake-mode.txt", *fake_mode + "\n");
}

HostWorld::HostWorld() : home_(&desktop::reset_file_log_for_testing) {
  fs::create_directories(tmpdir());
  fs::create_directories(resources());
  xdg_ = std::make_unique<qvtest::EnvGuard>("XDG_DATA_HOME", (root() / "data").string());
  tmpdir_ = std::make_unique<qvtest::EnvGuard>("TMPDIR", tmpdir().string());
}

HostWorld::~HostWorld() {
  // A backend that a failing test left behind must not outlive it.
  for (const auto& p : {app_data() / "backend-selected-port.json"}) {
    auto text = qvtest::read_file(p);
    auto pos = text.find("\"pid\": ");
    if (pos != std::string::npos) ::kill(std::stoi(text.substr(pos + 7)), SIGKILL);
  }
}

std::string HostWorld::log_text() const { return qvtest::read_file(logs() / "desktop-host.log"); }

TestApp make_test_app(const fs::path& resource_dir, toolkit::HeadlessOptions options,
                      desktop::HostOptions host_options) {
  if (!options.resource_dir) options.resource_dir = resource_dir;
  auto [impl, controller] = toolkit::make_headless_toolkit(std::move(options));
  toolkit::AppBuilder builder(std::move(impl));
  builder.manage(std::make_shared<desktop::AppState>());
  builder.manage(std::make_shared<desktop::HostOptions>(std::move(host_options)));
  auto app = builder.build(desktop::generate_context());
  TestApp out;
  out.controller = controller;
  out.app.emplace(std::move(*app));
  desktop::install_file_log(out.handle());
  return out;
}

HostRun::HostRun(const fs::path& resource_dir, toolkit::HeadlessOptions options,
                 desktop::HostOptions host_options) {
  if (!options.resource_dir) options.resource_dir = resource_dir;
  auto [impl, controller] = toolkit::make_headless_toolkit(std::move(options));
  controller_ = controller;
  thread_ = std::thread([this, impl = std::move(impl), host_options]() mutable {
    code_ = desktop::run_host(std::move(impl), host_options);
    done_ = true;
  });
}

HostRun::~HostRun() {
  if (!done_) controller_->request_exit(0);
  if (thread_.joinable()) thread_.join();
}

std::optional<int> HostRun::wait_exit(std::chrono::milliseconds timeout) {
  if (!wait_for([this] { return done_.load(); }, timeout)) return std::nullopt;
  thread_.join();
  return code_.load();
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpReply http_get(const std::string& url) {
  CurlClient client;
  CurlResponse r = client.perform(
      {.url = url, .no_proxy = "*", .total_timeout = std::chrono::milliseconds(5000)});
  HttpReply reply;
  reply.body = std::move(r.body);
  if (!r.ok()) return reply;
  reply.status = r.status;
  for (auto& [name, value] : r.headers) reply.headers[to_lower(name)] = std::move(value);
  return reply;
}

bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie has exited: look at its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  return !(close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z');
}

int count_lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

PortHolder::PortHolder(const std::vector<int>& ports) {
  for (int p : ports) {
    // Address reuse: connections in TIME_WAIT must not keep the port from being held.
    LoopbackSocket socket(p, {.reuse_address = true, .listen_backlog = 16});
    if (socket.ok()) sockets_.push_back(std::move(socket));
  }
}

TestHttpServer::TestHttpServer(Handler handler, bool listen_now) : handler_(std::move(handler)) {
  LoopbackSocket socket(0, {.reuse_address = false});
  port_ = static_cast<std::uint16_t>(socket.port());
  fd_ = socket.release();
  if (listen_now) start_listening();
}

void TestHttpServer::start_listening() {
  ::listen(fd_, 64);
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

int TestHttpServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& p : paths_)
    if (p == path) ++n;
  return n;
}

std::vector<std::string> TestHttpServer::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TestHttpServer::serve() {
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd cp{c, POLLIN, 0};
      if (::poll(&cp, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    auto sp = req.find(' ');
    if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    int number;
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      number = static_cast<int>(paths_.size());
    }
    Reply reply = handler_(path, number);
    if (reply.hang) {
      held_.push_back(c);
      continue;
    }
    if (!reply.close_without_answer) {
      std::string body = "{}";
      std::string resp = "HTTP/1.1 " + std::to_string(reply.status) +
                         " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
    }
    ::close(c);
  }
}

}  // namespace qvdesk
