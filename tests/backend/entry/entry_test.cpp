// The entry program: port choice, the process lock, the port file, inherited descriptors,
// readiness and the front-end rules, tested on the built `server` with real sockets.
#include "backend/app/backend_entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/pcre_pattern.h"
#include "backend/utils/loopback_socket.h"
#include "tests/backend/entry/server_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

extern char** environ;

namespace quorvanel::run_backend {
namespace {

using namespace std::chrono_literals;

// Holds a listening socket on a loopback port (false when it cannot). Address reuse as the
// server uses it, so connections of earlier tests in TIME_WAIT do not count as holders.
class PortHolder {
 public:
  explicit PortHolder(int port) : socket_(port, {.reuse_address = true, .listen_backlog = 4}) {}
  bool held() const { return socket_.ok(); }

 private:
  quorvanel::LoopbackSocket socket_;
};

bool port_free(int port) { return PortHolder(port).held(); }

// The first candidate that can be bound now (what the server should pick).
int first_free(int preferred) {
  for (int p : candidate_ports(preferred)) {
    if (port_free(p)) return p;
  }
  return -1;
}

// Other programs on the machine may take ports of the range at any moment: a bound port
// other than the expected one is right when every candidate before it is taken.
void expect_first_bindable(int preferred, int expected, int bound) {
  if (bound == expected) return;
  auto order = candidate_ports(preferred);
  auto at = std::find(order.begin(), order.end(), bound);
  ASSERT_NE(at, order.end()) << "bound " << bound << " is no candidate";
  for (auto it = order.begin(); it != at; ++it) EXPECT_FALSE(port_free(*it)) << "skipped free port " << *it;
}

TEST(ParsePortTest, Table) {
  struct Case {
    std::optional<std::string> raw;
    int port;            // 0: fails
    const char* error;   // the failure's message
  };
  const Case cases[] = {
      {std::nullopt, 38000, ""},
      {"", 38000, ""},
      {"  \t", 38000, ""},
      {" 38001 ", 38001, ""},
      {"+8080", 8080, ""},
      {"0008080", 8080, ""},
      {"abc", 0, "KELVORY_PORT 必须是有效端口号: 'abc'"},
      {" 12a ", 0, "KELVORY_PORT 必须是有效端口号: ' 12a '"},
      {"1.5", 0, "KELVORY_PORT 必须是有效端口号: '1.5'"},
      {"0", 0, "KELVORY_PORT 超出有效范围: 0"},
      {"65536", 0, "KELVORY_PORT 超出有效范围: 65536"},
      {"-5", 0, "KELVORY_PORT 超出有效范围: -5"},
      {"123456789012", 0, "KELVORY_PORT 超出有效范围: 123456789012"},
      {"65535", 65535, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    if (c.port) {
      EXPECT_EQ(parse_port(c.raw), c.port);
      continue;
    }
    try {
      parse_port(c.raw);
      ADD_FAILURE() << "accepted";
    } catch (const EntryError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(CandidatePortsTest, InsideAndOutsideTheRange) {
  auto inside = candidate_ports(38005);
  ASSERT_EQ(inside.size(), 21u);
  EXPECT_EQ(inside[0], 38005);
  EXPECT_EQ(inside[1], 38000);
  EXPECT_EQ(inside[5], 38004);
  EXPECT_EQ(inside[6], 38006);
  EXPECT_EQ(inside.back(), 38020);
  EXPECT_EQ(candidate_ports(38000).size(), 21u);
  EXPECT_EQ(candidate_ports(5000), std::vector<int>{5000});
  EXPECT_EQ(candidate_ports(38021), std::vector<int>{38021});
}

TEST(PortFileTest, ExactBytesThroughATemporaryName) {
  qvtest::TempDir dir;
  auto path = dir / "a/b/backend-selected-port.json";
  write_backend_port_file(path, "127.0.0.1", 38007);
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(qvtest::read_file(path),
            R"({"host": "127.0.0.1", "port": 38007, "base_url": "http://127.0.0.1:38007", "pid": )" + pid + "}");
  EXPECT_FALSE(std::filesystem::exists(path.string() + "." + pid + ".tmp"));
  write_backend_port_file(std::nullopt, "127.0.0.1", 1);
  write_backend_port_file(std::filesystem::path(), "127.0.0.1", 1);

  std::filesystem::create_directories(dir / "ro");
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access((dir / "ro").c_str(), W_OK) != 0) {  // root may write anyway
    try {
      write_backend_port_file(dir / "ro/port.json", "127.0.0.1", 1);
      ADD_FAILURE() << "wrote into a read-only folder";
    } catch (const EntryError& e) {
      EXPECT_NE(std::string(e.what()).find("[Errno 13] Permission denied"), std::string::npos);
    }
  }
}

// The socket listens as soon as it is bound: a backend started at the same moment on the same
// preferred port (both may bind with SO_REUSEADDR until one listens) takes the next port
// instead of failing to listen once it serves.
TEST(BindTest, TheSocketListensAtOnceSoASecondBackendTakesTheNextPort) {
  const int port = qvtest::free_port();
  BoundSocket first = bind_backend_socket(port, "127.0.0.1", port, port + 20, nullptr);
  ASSERT_EQ(first.port, port);
  EXPECT_TRUE(qvtest::port_accepts(port));
  std::ostringstream err;
  BoundSocket second = bind_backend_socket(port, "127.0.0.1", port, port + 20, &err);
  EXPECT_NE(second.port, port);
  EXPECT_NE(err.str().find("using fallback port " + std::to_string(second.port)), std::string::npos) << err.str();
  ::close(first.fd);
  ::close(second.fd);
}

TEST(PrepareTest, ExportsTheBoundPort) {
  int port = qvtest::free_port();
  qvtest::TempDir dir;
  qvtest::EnvGuard p("KELVORY_PORT", std::to_string(port));
  qvtest::EnvGuard base("KELVORY_DESKTOP_BASE_URL", "http://127.0.0.1:1");
  qvtest::EnvGuard file("KELVORY_BACKEND_PORT_FILE", (dir / "port.json").string());
  qvtest::EnvGuard host("KELVORY_DESKTOP_HOST", std::nullopt);
  qvtest::EnvGuard cert("SSL_CERT_FILE", std::nullopt);
  std::ostringstream out, err;
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  Prepared prepared = prepare_backend(out, err);
  EXPECT_EQ(prepared.socket.port, port);
  EXPECT_EQ(prepared.lock_fd, -1);
  EXPECT_EQ(std::string(std::getenv("KELVORY_PORT")), std::to_string(port));
  EXPECT_EQ(std::string(std::getenv("KELVORY_DESKTOP_BASE_URL")), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(out.str(), "[run_backend] backend socket bound at http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_TRUE(::fcntl(prepared.socket.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(std::filesystem::current_path(), exe_dir);  // the working folder is the program's
  ::close(prepared.socket.fd);
}

// ---- The built program ----

class ServerProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", home_.string()},
            {"KELVORY_DESKTOP_LOG_DIR", (home_ / "logs").string()},
            {"LOG_LEVEL", "WARNING"}};
  }

  // The port named on the "bound at" line, once the server printed it.
  static int bound_port(qvtest::ServerProcess& server) {
    static const Pattern line(R"(\[run_backend\] backend socket bound at http://127\.0\.0\.1:(\d+)\n)");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = line.search(server.out())) return std::stoi((*m)[1]);
      if (server.wait_exit(20ms)) return -1;
    }
    return -1;
  }

  // Waits until the server on the port answers.
  static bool wait_listening(int port) { return qvtest::wait_serving(port, 5s); }

  const std::filesystem::path home_ = qvtest::home();  // the server's HOME too
  qvtest::TempDir run_;
};

TEST_F(ServerProgramTest, PreferredPortAndFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> kelvory_port;
    int preferred;
    int hold;  // a port of the range taken before the start (0: none)
  };
  const Case cases[] = {
      {"unset", std::nullopt, 38000, 0},
      {"blanks around", " 38001 ", 38001, 0},
      {"preferred taken", "38003", 38003, 38003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PortHolder> holder;
    if (c.hold) {
      holder.emplace(c.hold);
      if (!holder->held()) GTEST_SKIP() << "port " << c.hold << " is in use outside the tests";
    }
    int expected = first_free(c.preferred);
    ASSERT_GT(expected, 0);
    auto env = base_env();
    if (c.kelvory_port) env["KELVORY_PORT"] = *c.kelvory_port;
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    int bound = bound_port(server);
    expect_first_bindable(c.preferred, expected, bound);
    ASSERT_TRUE(wait_listening(bound));
    std::string fallback = "[run_backend] preferred port " + std::to_string(c.preferred) +
                           " unavailable; using fallback port " + std::to_string(bound) + "\n";
    if (bound != c.preferred) {
      EXPECT_NE(server.err().find(fallback), std::string::npos) << server.err();
    } else {
      EXPECT_EQ(server.err().find("unavailable"), std::string::npos) << server.err();
    }
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST_F(ServerProgramTest, FailuresBeforeTheServerStartsExitWithOne) {
  int outside = qvtest::free_port();
  PortHolder taken(outside);
  ASSERT_TRUE(taken.held());
  struct Case {
    std::string kelvory_port;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"abc", "[run_backend] KELVORY_PORT 必须是有效端口号: 'abc'\n"},
      {"0", "[run_backend] KELVORY_PORT 超出有效范围: 0\n"},
      {"65536", "[run_backend] KELVORY_PORT 超出有效范围: 65536\n"},
      {std::to_string(outside), "[run_backend] Quorvanel 后端启动失败：端口 " + std::to_string(outside) +
                                    " 已被占用（错误: [Errno 98] Address already in use）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kelvory_port);
    auto env = base_env();
    env["KELVORY_PORT"] = c.kelvory_port;
    env["KELVORY_BACKEND_PORT_FILE"] = (run_ / "port.json").string();
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    EXPECT_EQ(server.wait_exit(10s), 1);
    EXPECT_EQ(server.err(), c.stderr_text);
    EXPECT_FALSE(std::filesystem::exists(run_ / "port.json"));
  }
}

TEST_F(ServerProgramTest, AllPortsOfTheRangeTaken) {
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (int p = BACKEND_PORT_START; p <= BACKEND_PORT_END; ++p) holders.push_back(std::make_unique<PortHolder>(p));
  qvtest::TempDir out;
  qvtest::ServerProcess server(base_env(), out.path());
  EXPECT_EQ(server.wait_exit(10s), 1);
  EXPECT_EQ(server.err(),
            "[run_backend] Quorvanel 后端启动失败：端口 38000-38020 均已被占用（最后错误: [Errno 98] Address already "
            "in use）\n");
}

TEST_F(ServerProgramTest, ProcessLockOnlyForTheHost) {
  int port = qvtest::free_port();
  auto lock_file = run_ / "appdata/backend-process.lock";
  auto port_file = run_ / "appdata/backend-selected-port.json";
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["KELVORY_APP_DATA"] = (run_ / "appdata").string();
  env["KELVORY_BACKEND_PORT_FILE"] = port_file.string();

  // Any value but "1" takes no lock.
  for (const char* value : {"true", "on", " 1"}) {
    SCOPED_TRACE(value);
    env["KELVORY_DESKTOP_HOST"] = value;
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    ASSERT_EQ(bound_port(server), port);
    EXPECT_FALSE(std::filesystem::exists(lock_file));
    EXPECT_EQ(server.stop(), 0);
  }

  env["KELVORY_DESKTOP_HOST"] = "1";
  qvtest::TempDir out;
  qvtest::ServerProcess first(env, out.path());
  ASSERT_EQ(bound_port(first), port);
  EXPECT_EQ(qvtest::read_file(lock_file), std::to_string(first.pid()));

  // A second host-started backend with the same folder stops before binding anything.
  qvtest::write_file(port_file, "left alone");
  env["KELVORY_PORT"] = std::to_string(qvtest::free_port());
  qvtest::TempDir out2;
  qvtest::ServerProcess second(env, out2.path());
  EXPECT_EQ(second.wait_exit(10s), 1);
  EXPECT_EQ(second.err(), "[run_backend] Quorvanel 后端已在运行，跳过重复启动\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(qvtest::read_file(port_file), "left alone");
  EXPECT_EQ(first.stop(), 0);

  // The lock goes with the process: a later start takes it again.
  qvtest::TempDir out3;
  qvtest::ServerProcess third(env, out3.path());
  EXPECT_GT(bound_port(third), 0);
  EXPECT_EQ(third.stop(), 0);
}

TEST_F(ServerProgramTest, LockHeldByAnotherProcess) {
  std::filesystem::create_directories(run_ / "appdata");
  int fd = ::open((run_ / "appdata/backend-process.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto env = base_env();
  env["KELVORY_DESKTOP_HOST"] = "1";
  env["KELVORY_APP_DATA"] = (run_ / "appdata").string();
  env["KELVORY_PORT"] = std::to_string(qvtest::free_port());
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  EXPECT_EQ(server.wait_exit(10s), 1);
  EXPECT_EQ(server.err(), "[run_backend] Quorvanel 后端已在运行，跳过重复启动\n");
  ::close(fd);
}

TEST_F(ServerProgramTest, PortFileBytesAndNoInheritableDescriptors) {
  int port = qvtest::free_port();
  auto port_file = run_ / "deep/app data/backend-selected-port.json";
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["KELVORY_DESKTOP_HOST"] = "1";
  env["KELVORY_APP_DATA"] = (run_ / "appdata").string();
  env["KELVORY_BACKEND_PORT_FILE"] = port_file.string();
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));
  EXPECT_EQ(qvtest::read_file(port_file), "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                                              ", \"base_url\": \"http://127.0.0.1:" + std::to_string(port) +
                                              "\", \"pid\": " + std::to_string(server.pid()) + "}");
  for (const auto& e : std::filesystem::directory_iterator(port_file.parent_path()))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();

  // An open keep-alive connection adds an accepted socket to the server's descriptors.
  qvtest::HttpConnection conn(port);
  EXPECT_EQ(conn.get("/healthz").status, 200);
  std::string proc = "/proc/" + std::to_string(server.pid());
  bool saw_lock = false, saw_socket = false;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;  // closed meanwhile
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << "fd " << fd << " (" << target << ") is inherited";
    saw_lock |= target.ends_with("backend-process.lock");
    saw_socket |= target.rfind("socket:", 0) == 0;
  }
  EXPECT_TRUE(saw_lock);
  EXPECT_TRUE(saw_socket);
  EXPECT_EQ(server.stop(), 0);
}

// A host-started backend compares its parent with the host pid it was given: another parent
// means the host is already gone, and it ends before taking the lock or binding a port.
TEST_F(ServerProgramTest, HostStartedServerStartsOnlyUnderItsHost) {
  struct Case {
    const char* name;
    std::string host_pid;
    bool starts;
  };
  const Case cases[] = {
      {"the parent is the host", std::to_string(::getpid()), true},
      {"the host is gone (parent is another process)", "1", false},
      {"no host pid given: no check", "", true},
      {"a host pid that is no number: no check", "12x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir run;
    int port = qvtest::free_port();
    auto env = base_env();
    env["KELVORY_DESKTOP_HOST"] = "1";
    env["KELVORY_APP_DATA"] = (run / "appdata").string();
    env["KELVORY_BACKEND_PORT_FILE"] = (run / "appdata/backend-selected-port.json").string();
    env["KELVORY_PORT"] = std::to_string(port);
    if (!c.host_pid.empty()) env["KELVORY_DESKTOP_HOST_PID"] = c.host_pid;
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    if (c.starts) {
      EXPECT_EQ(bound_port(server), port);
      EXPECT_EQ(server.stop(), 0);
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server.wait_exit(5s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(server.err(), "[run_backend] desktop host (pid 1) is gone (parent is now pid " +
                                std::to_string(::getpid()) + "); not starting\n");
    EXPECT_EQ(server.out(), "");
    EXPECT_FALSE(std::filesystem::exists(run / "appdata")) << "lock or port file written";
    EXPECT_TRUE(port_free(port));
  }
}

// The end of the thread that started a host-started backend is its parent's death for the
// kernel: the server gets SIGTERM and stops the usual way.
TEST_F(ServerProgramTest, ParentDeathStopsAHostStartedServerGracefully) {
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_DESKTOP_HOST"] = "1";
  env["KELVORY_APP_DATA"] = (run_ / "appdata").string();
  env["KELVORY_PORT"] = std::to_string(port);
  env["LOG_LEVEL"] = "INFO";
  qvtest::TempDir out;
  std::unique_ptr<qvtest::ServerProcess> server;
  std::thread parent([&] {
    server = std::make_unique<qvtest::ServerProcess>(env, out.path());
    // Up to the bound port the server has asked for the signal; the parent may end.
    EXPECT_EQ(bound_port(*server), port);
    EXPECT_TRUE(wait_listening(port));
  });
  parent.join();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->wait_exit(10s), 0) << server->out() << server->err();
  EXPECT_NE(server->out().find("SIGTERM received, killing CLI subprocesses"), std::string::npos) << server->out();
}

// Standard output and error of a host-started server are the host's pipe. Once the host is gone
// nobody reads it: the log lines written during the stop fail, and the stop goes on to its end
// (status 0, not a death by SIGPIPE before the server stopped its children).
TEST_F(ServerProgramTest, HostStartedServerStopsCleanlyWhenNobodyReadsItsOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto env = base_env();
  env["KELVORY_DESKTOP_HOST"] = "1";
  env["KELVORY_APP_DATA"] = (run_ / "appdata").string();
  env["KELVORY_PORT"] = std::to_string(qvtest::free_port());
  env["LOG_LEVEL"] = "INFO";
  qvtest::ServerProcess server(env, fds[1]);
  ::close(fds[1]);
  // Read until the start is complete, then drop the reading end as a killed host does.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (output.find("后端启动完成") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_NE(output.find("后端启动完成"), std::string::npos) << output;
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(ServerProgramTest, StopSignalDuringTheStartEndsCleanly) {
  // SIGTERM as soon as the port is bound, while the application is still loading.
  for (int i = 0; i < 5; ++i) {
    auto env = base_env();
    env["KELVORY_PORT"] = std::to_string(qvtest::free_port());
    qvtest::TempDir out;
    qvtest::ServerProcess server(env, out.path());
    ASSERT_GT(bound_port(server), 0);
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST_F(ServerProgramTest, ReadyOnceListeningAndServesTheFrontEnd) {
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["APP_VERSION"] = "  1.2.3 ";
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));

  auto ready = qvtest::http_get(port, "/readyz");
  EXPECT_EQ(ready.status, 200);
  auto rj = nlohmann::json::parse(ready.body);
  EXPECT_EQ(rj["status"], "ready");
  EXPECT_EQ(rj["checks"]["startup"], "ready");
  auto healthz = nlohmann::json::parse(qvtest::http_get(port, "/healthz").body);
  EXPECT_EQ(healthz["status"], "ok");

  std::string index = qvtest::read_file(qvtest::source_dir() / "resources/frontend/dist/index.html");
  for (const char* target : {"/", "/projects/p1/chat", "/../../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                             "/..%2F..%2F..%2F..%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(target);
    auto r = qvtest::http_get(port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index);
    EXPECT_EQ(r.header("x-quorvanel-frontend-version"), "1.2.3");
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
  }
  auto css = qvtest::http_get(port, "/assets/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("#1f6feb"), std::string::npos);
  EXPECT_EQ(qvtest::http_get(port, "/assets/none.css").status, 404);
  EXPECT_EQ(qvtest::http_get(port, "/assets/../../../../etc/passwd").status, 404);  // the assets mount's own answer
  for (const char* target : {"/api/nothing/here", "/ws/x"}) {
    auto r = qvtest::http_get(port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"error":"Not found"})");
  }
  EXPECT_EQ(server.stop(), 0);
}

// The build's backend folder (what scripts/run starts) holds copies of the resources: the
// prompt editor saves there, the checkout's file stays as it is, and the build's copy step
// run again keeps what the user saved. The build folder's prompt is put back at the end.
TEST_F(ServerProgramTest, APromptSavedInTheBuildFolderStaysThereAndLeavesTheCheckoutAlone) {
  const auto built = qvtest::binary_dir() / "backend" / "prompts" / "coder.md";
  const auto checkout = qvtest::source_dir() / "resources" / "prompts" / "coder.md";
  ASSERT_FALSE(std::filesystem::is_symlink(built.parent_path()));
  ASSERT_FALSE(std::filesystem::is_symlink(built));
  const std::string built_before = qvtest::read_file(built);
  const std::string checkout_before = qvtest::read_file(checkout);
  struct PutBack {
    std::filesystem::path file;
    std::string content;
    ~PutBack() { qvtest::write_file(file, content); }
  } put_back{built, built_before};

  const auto project = run_ / "proj";
  std::filesystem::create_directories(project);
  qvtest::write_file(home_ / ".kelvory" / "projects.json",
                     nlohmann::json{{"p1", {{"name", "P1"}, {"path", project.string()}}}}.dump());
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));

  const std::string saved = "# 用户保存的编码提示\n按项目约定写代码。\n";
  auto post = qvtest::http_request(port, "POST", "/api/projects/p1/prompts/coder",
                                   {{"Content-Type", "application/json"}}, nlohmann::json{{"content", saved}}.dump());
  ASSERT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(nlohmann::json::parse(post.body)["success"], true);
  auto get = qvtest::http_get(port, "/api/projects/p1/prompts/coder");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(nlohmann::json::parse(get.body)["content"], saved);
  EXPECT_EQ(qvtest::read_file(built), saved);
  EXPECT_EQ(qvtest::read_file(checkout), checkout_before);
  EXPECT_EQ(server.stop(), 0);

  // The build's copy step, as a rebuild runs it, keeps the saved prompt and says so.
  const auto log = out / "staging.txt";
  const std::string command =
      "cmake -DRESOURCES='" + (qvtest::source_dir() / "resources").string() + "' -DDEST='" +
      (qvtest::binary_dir() / "backend").string() + "' -DRECORD='" +
      (qvtest::binary_dir() / "backend-resources.copied").string() + "' -DSTAMP='" + (out / "stamp").string() +
      "' -P '" + (qvtest::source_dir() / "cmake" / "stage_backend_resources.cmake").string() + "' >'" +
      log.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << qvtest::read_file(log);
  EXPECT_NE(qvtest::read_file(log).find("Keeping " + built.string()), std::string::npos) << qvtest::read_file(log);
  EXPECT_EQ(qvtest::read_file(built), saved);
  EXPECT_EQ(qvtest::read_file(checkout), checkout_before);
}

// The capture proxy switched on in the settings starts with the server (the fake tool on its
// PATH) and is gone once the server has stopped, or has been killed.
TEST_F(ServerProgramTest, TheCaptureProxyStartsWithTheServerAndEndsWithIt) {
  const int port = qvtest::free_port();
  const int proxy = qvtest::free_port(), viewer = qvtest::free_port();
  ASSERT_NE(proxy, viewer);
  qvtest::write_file(home_ / ".kelvory" / "config.yaml", "tap:\n  enabled: true\n  proxy_port: " +
                                                             std::to_string(proxy) + "\n  viewer_port: " +
                                                             std::to_string(viewer) + "\n");
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["PATH"] = (qvtest::binary_dir() / "tests" / "fixtures" / "fake_tap" / "bin").string() + ":/usr/bin:/bin";
  env["FAKE_TAP_RECORD"] = (run_ / "tap.json").string();
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));
  auto tap = nlohmann::json::parse(qvtest::http_get(port, "/api/tap").body);
  EXPECT_EQ(tap["running"], true) << tap.dump() << server.err();
  EXPECT_EQ(tap["viewer_url"], "http://127.0.0.1:" + std::to_string(viewer));
  const int pid = nlohmann::json::parse(qvtest::read_file(run_ / "tap.json"))["pid"].get<int>();
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));

  // A server killed outright leaves the tool to its watcher, which ends it: also while the
  // server still checks the tool's start (killed as soon as the tool has started).
  qvtest::TempDir out2;
  const auto killed_started = std::chrono::steady_clock::now();
  qvtest::ServerProcess killed(env, out2.path());
  int pid2 = pid;
  for (int i = 0; i < 500 && pid2 == pid; ++i) {
    std::this_thread::sleep_for(10ms);
    const auto record = nlohmann::json::parse(qvtest::read_file(run_ / "tap.json"), nullptr, false);
    if (record.is_object() && record.contains("pid")) pid2 = record["pid"].get<int>();
  }
  ASSERT_NE(pid2, pid);
  const auto tool_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_started);
  EXPECT_EQ(::kill(pid2, 0), 0);
  ::kill(killed.pid(), SIGKILL);
  EXPECT_TRUE(killed.wait_exit(5s));
  EXPECT_TRUE(qvtest::process_gone_within(pid2, 10s));

  // Servers killed at instants spread over the tool's start (the spawn, its listing, the start
  // check): none leaves a tool running.
  namespace fs = std::filesystem;
  const fs::path tool = fs::canonical(qvtest::binary_dir() / "tests" / "fixtures" / "fake_tap" / "bin" / "claude-tap");
  // Tools of other runs (another build's test left running) are not this loop's.
  std::set<int> before;
  auto running_tools = [&] {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      std::error_code ec;
      if (name.find_first_not_of("0123456789") == std::string::npos && fs::read_symlink(e.path() / "exe", ec) == tool &&
          !before.count(std::stoi(name)) && !qvtest::process_gone_within(std::stoi(name), 0ms))
        pids.push_back(std::stoi(name));
    }
    return pids;
  };
  for (int pid_left : running_tools()) before.insert(pid_left);
  std::mt19937 random(20261228);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qvtest::TempDir out3;
    fs::remove(run_ / "tap.json");
    // At a random instant up to a little after the tool's record came in the start above.
    const auto at = std::chrono::milliseconds(
        std::uniform_int_distribution<long>(0, tool_after.count() + tool_after.count() / 4 + 10)(random));
    qvtest::ServerProcess victim(env, out3.path());
    std::this_thread::sleep_for(at);
    ::kill(victim.pid(), SIGKILL);
    ASSERT_TRUE(victim.wait_exit(5s));
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<int> left = running_tools();
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      left = running_tools();
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}

TEST_F(ServerProgramTest, ServesTheTaskBoxAndHandsItTheLoopAtStartUp) {
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["LOG_LEVEL"] = "DEBUG";
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));

  EXPECT_EQ(qvtest::http_get(port, "/api/tasks").body, R"({"tasks":[]})");
  EXPECT_EQ(qvtest::http_request(port, "POST", "/api/tasks/none/cancel").body, R"({"ok":false,"error":"任务不存在"})");
  EXPECT_EQ(qvtest::http_get(port, "/api/tasks", {{"Host", "tasks.example"}}).status, 403);
  qvtest::WsClient ws(port, "/ws/tasks");
  ASSERT_TRUE(ws.connected());
  EXPECT_EQ(ws.receive_text().value_or(""), R"({"type":"snapshot","tasks":[]})");
  qvtest::WsClient remote(port, "/ws/tasks", {{"Host", "tasks.example"}});
  EXPECT_FALSE(remote.connected());
  ws.close();
  EXPECT_EQ(server.stop(), 0);

  // The loop goes to the task box, then stale runtime tasks are marked, before the port index.
  std::string log = qvtest::read_file(home_ / "logs" / "app.log");
  size_t loop = log.find("start-up step: task_box");
  size_t stale = log.find("start-up step: stale_runtime_tasks");
  size_t ports = log.find("start-up step: port_index");
  ASSERT_NE(loop, std::string::npos);
  ASSERT_NE(stale, std::string::npos);
  EXPECT_LT(loop, stale);
  EXPECT_LT(stale, ports);
}

TEST_F(ServerProgramTest, StartUpClearsStaleStatesRebuildsThePortIndexAndTracesRequests) {
  // A temporary file a killed writer left (its pid is a finished process's).
  pid_t gone = -1;
  char true_path[] = "/bin/true";
  char* true_argv[] = {true_path, nullptr};
  ASSERT_EQ(::posix_spawn(&gone, true_path, nullptr, nullptr, true_argv, environ), 0);
  ::waitpid(gone, nullptr, 0);
  auto leftover = home_ / ".kelvory" / (".config.yaml." + std::to_string(gone) + ".0.tmp");
  qvtest::write_file(leftover, "providers:\n  key: sk-parti");
  auto project = home_ / "shop";
  qvtest::write_file(project / ".kelvory" / "allocated-ports.json", R"({"frontend": 41000, "backend": 41001})");
  qvtest::write_file(home_ / ".kelvory" / "projects.json",
                     R"({"abcd1234": {"name": "shop", "path": ")" + project.string() +
                         R"(", "mode": "create", "status": "running"}})");
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  env["LOG_LEVEL"] = "INFO";
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port);
  ASSERT_TRUE(wait_listening(port));

  auto registry = nlohmann::json::parse(qvtest::read_file(home_ / ".kelvory" / "projects.json"));
  EXPECT_FALSE(registry["abcd1234"].contains("status"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  auto index = qvtest::read_file(home_ / ".kelvory" / "ports.json");
  EXPECT_NE(index.find("41000"), std::string::npos);
  EXPECT_NE(index.find("41001"), std::string::npos);

  auto r = qvtest::http_get(port, "/readyz", {{"x-trace-id", "trc-startup-1"}});
  EXPECT_EQ(r.header("x-trace-id"), "trc-startup-1");
  EXPECT_FALSE(r.header("x-request-id").empty());
  EXPECT_FALSE(r.header("x-response-time").empty());
  EXPECT_EQ(server.stop(), 0);
  std::string log = qvtest::read_file(home_ / "logs" / "app.log");
  EXPECT_NE(log.find("[port-index] rebuilt 2 records"), std::string::npos);
  EXPECT_NE(log.find("[temp-files] removed leftover " + leftover.string()), std::string::npos);
  // The trace writer finished before the exit: both events of the request are in the file.
  std::string day;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "logs" / "traces")) day = e.path().filename();
  std::string trace = qvtest::read_file(home_ / "logs" / "traces" / day / "trc-startup-1.jsonl");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
}

TEST_F(ServerProgramTest, AProjectWhoseDataFolderLeadsOutStartsWithTheOthers) {
  // Two healthy projects and one whose data folder is a link out of it, as a cloned
  // repository may ship it.
  qvtest::TempDir outside;
  qvtest::write_file(outside / "allocated-ports.json", R"({"frontend": 42100})");
  auto shop = home_ / "shop", blog = home_ / "blog", linked = home_ / "linked";
  qvtest::write_file(shop / ".kelvory" / "allocated-ports.json", R"({"frontend": 42000})");
  qvtest::write_file(blog / ".kelvory" / "allocated-ports.json", R"({"backend": 42001})");
  std::filesystem::create_directories(linked);
  std::filesystem::create_symlink(outside.path(), linked / ".kelvory");
  auto record = [](const char* name, const std::filesystem::path& path) {
    return "\"" + std::string(name) + "\": {\"name\": \"" + name + "\", \"path\": \"" + path.string() + "\"}";
  };
  qvtest::write_file(home_ / ".kelvory" / "projects.json",
                     "{" + record("shop0001", shop) + ", " + record("link0001", linked) + ", " +
                         record("blog0001", blog) + "}");
  int port = qvtest::free_port();
  auto env = base_env();
  env["KELVORY_PORT"] = std::to_string(port);
  qvtest::TempDir out;
  qvtest::ServerProcess server(env, out.path());
  ASSERT_EQ(bound_port(server), port) << server.err();
  ASSERT_TRUE(wait_listening(port)) << server.err();
  auto ready = qvtest::http_get(port, "/readyz");
  for (int i = 0; i < 500 && ready.status != 200; ++i) {
    std::this_thread::sleep_for(10ms);
    ready = qvtest::http_get(port, "/readyz");
  }
  EXPECT_EQ(ready.status, 200) << ready.body;

  auto index = qvtest::read_file(home_ / ".kelvory" / "ports.json");
  EXPECT_NE(index.find("42000"), std::string::npos);
  EXPECT_NE(index.find("42001"), std::string::npos);
  EXPECT_EQ(index.find("42100"), std::string::npos) << "a port read through the link";
  // The listing names all three; the linked project's own routes answer the stores' 409.
  auto list = qvtest::http_get(port, "/api/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(nlohmann::json::parse(list.body).size(), 3u) << list.body;
  EXPECT_EQ(qvtest::http_get(port, "/api/projects/link0001/chat-presets").status, 409);
  EXPECT_EQ(qvtest::http_get(port, "/api/projects/shop0001/chat-presets").status, 200);
  EXPECT_EQ(server.stop(), 0);
  std::string log = qvtest::read_file(home_ / "logs" / "app.log");
  EXPECT_NE(log.find("[port-index] 跳过项目 link0001"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(outside / "allocated-ports.json"));
  EXPECT_EQ(qvtest::read_file(outside / "allocated-ports.json"), R"({"frontend": 42100})");
}

}  // namespace
}  // namespace quorvanel::run_backend
