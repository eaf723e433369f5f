/*
 * Checks how PortManager reads host ports from a Docker Compose file and reports which of them are
 * taken at startup. Two tables cover the text steps: cutting the host part out of a port entry,
 * and turning a variable expression into a number. The ComposeTest cases then read whole files,
 * with variables filled from the project's .env file and its recorded allocation. The last case
 * sets such a list against sockets the test holds open and against the registered owners of their
 * ports.
 */
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "tests/backend/foundation/ports/port_fixture.h"

namespace quorvanel {
namespace {

using qvtest::write_file;
using ::testing::ElementsAre;

TEST(ComposeHostPart, Table) {
  struct Case {
    std::string entry, host;
  };
  // Colons inside braces or a bracketed IPv6 address do not split the entry, and a protocol suffix
  // is dropped. When the container side is a variable the entry comes back whole, which is no
  // number and so yields no port later on.
  std::vector<Case> cases = {
      {"40000:8000", "40000"},
      {"127.0.0.1:40001:8000", "40001"},
      {"${VAR:-3000}:3000", "${VAR:-3000}"},
      {"${VAR}:3000", "${VAR}"},
      {"3000", "3000"},
      {"40004:8000/udp", "40004"},
      {"[::1]:40005:8000", "40005"},
      {"40006:${INNER}", "40006:${INNER}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(PortManager::_extract_host_port_str(c.entry), c.host);
  }
}

TEST(ComposeVariable, Table) {
  EnvMap values{{"SET", "41000"}, {"WORD", "abc"}};
  struct Case {
    std::string expr;
    std::optional<int> port;
  };
  // The default applies when the name is unset or its value is no number, as with WORD. Names in
  // lower case and the form without a colon are not recognised, so even their defaults are
  // ignored. Text after the closing brace does not matter.
  std::vector<Case> cases = {
      {"${SET}", 41000},        {"  ${SET:-3000}", 41000}, {"${UNSET:-3000}", 3000},
      {"${WORD:-3000}", 3000},  {"${UNSET}", std::nullopt}, {"${set:-3000}", std::nullopt},
      {"${UNSET-3000}", std::nullopt}, {"SET", std::nullopt}, {"${SET}x", 41000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(PortManager::_resolve_env_port(c.expr, values), c.port);
  }
}

class ComposeTest : public qvtest::PortFixture {
 protected:
  // Every call writes the same path, so a new text replaces the file of an earlier call.
  std::filesystem::path compose(const std::string& text) {
    auto p = tmp_ / "compose" / "docker-compose.yml";
    write_file(p, text);
    return p;
  }
};

// Mixes short and long port entries. Three of them give no host port: the bare 5432, 40003 with
// its variable container side, and 22:22. The last entry has no default and counts only when its
// variable can be resolved.
const char* const kCompose = R"(services:
  web:
    ports:
      - "40000:8000"
      - "127.0.0.1:40001:8000"
      - "${VAR:-3000}:3000"
      - target: 80
        published: 40002
  db:
    ports:
      - 5432
      - "40003:${INNER_PORT}"
      - "[::1]:40004:5432"
      - "40005:53/udp"
      - 22:22
      - published: "${FRONTEND_HOST_PORT}"
)";

TEST_F(ComposeTest, HostPortsInFileOrder) {
  auto& mgr = get_port_manager();
  auto file = compose(kCompose);
  EXPECT_THAT(mgr.get_compose_host_ports(file), ElementsAre(40000, 40001, 3000, 40002, 40004, 40005));

  auto dir = project("c");
  // The frontend allocation stands behind FRONTEND_HOST_PORT. While .env sets 42500 that value
  // wins; once .env is emptied the port falls back to 42000.
  write_allocation(dir, {{"frontend", 42000}});
  // The .env text tests the reader: a comment, a quoted value, blanks around the equals sign and a
  // line without one. VAR then replaces the default 3000 with 41000.
  write_file(dir / ".env", "# comment\nVAR=\"41000\"\n  FRONTEND_HOST_PORT = '42500'\nnoequals\n");
  EXPECT_THAT(mgr.get_compose_host_ports(file, dir),
              ElementsAre(40000, 40001, 41000, 40002, 40004, 40005, 42500));
  write_file(dir / ".env", "");
  EXPECT_EQ(mgr.get_compose_host_ports(file, dir).back(), 42000);
}

TEST_F(ComposeTest, BrokenFilesGiveWhatWasFound) {
  auto& mgr = get_port_manager();
  EXPECT_TRUE(mgr.get_compose_host_ports(tmp_ / "missing.yml").empty());
  EXPECT_TRUE(mgr.get_compose_host_ports(compose("services: [\n")).empty());
  // The null service "b" stops the reading: the port found before it is kept, and 40001 after it
  // is not reached.
  EXPECT_THAT(mgr.get_compose_host_ports(compose(
                  "services:\n  a:\n    ports: [\"40000:1\"]\n  b: null\n  c:\n    ports: [\"40001:1\"]\n")),
              ElementsAre(40000));
}

TEST_F(ComposeTest, ListenerLookupAndDockerCheck) {
  auto& mgr = get_port_manager();
  qvtest::BoundPort listener(0);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(mgr.get_port_pid(listener.port()), ::getpid());
  // Bound but not listening: the port is taken, yet no process can be found for it.
  qvtest::BoundPort bound_only(0, false);
  EXPECT_EQ(mgr.get_port_pid(bound_only.port()), std::nullopt);
  EXPECT_FALSE(mgr.is_docker_pid(::getpid()));

  // A process whose command name says docker.
  auto fake = tmp_ / "dockerd-fake";
  // On Linux the command name of a process comes from the file it executes, so a copy of sleep
  // under this name looks like a Docker process.
  std::filesystem::copy_file("/bin/sleep", fake);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(fake.c_str(), "dockerd-fake", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  // Until the child has run execl it still carries the name of the test program, so the check is
  // repeated for up to 50 * 20 ms = 1 second.
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = mgr.is_docker_pid(pid);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ComposeTest, StartupConflictReport) {
  auto& mgr = get_port_manager();
  qvtest::BoundPort own_bound(0, false);     // taken, no listener found, registered to us
  qvtest::BoundPort own_listening(0);        // taken by a non-Docker process, registered to us
  qvtest::BoundPort foreign(0);              // registered to another project
  int free_port = qvtest::free_port();
  // Own ports are told by the name before the service: "p1" and "shop" are the two names passed to
  // the check, while "other" belongs to neither.
  mgr.register_allocated_port("p1-frontend", own_bound.port());
  mgr.register_allocated_port("shop-backend", own_listening.port());
  mgr.register_allocated_port("other-redis", foreign.port());
  auto file = compose("services:\n  app:\n    ports:\n      - \"" + std::to_string(free_port) +
                      ":1\"\n      - \"" + std::to_string(own_bound.port()) + ":2\"\n      - \"" +
                      std::to_string(own_listening.port()) + ":3\"\n      - \"" +
                      std::to_string(foreign.port()) + ":4\"\n");
  auto report = mgr.check_startup_port_conflicts(file, "p1", "shop");
  EXPECT_FALSE(report.ok);
  // Four ports are listed but only three conflict, as the first one is free. The conflicts keep
  // the order of the file.
  ASSERT_EQ(report.conflicts.size(), 3u);
  const auto& a = report.conflicts[0];
  EXPECT_EQ(a.port, own_bound.port());
  EXPECT_TRUE(a.is_own_docker);
  // With no process to blame, the registered name decides, and the port counts as held by the
  // project's own container.
  EXPECT_EQ(a.pid, std::nullopt);
  EXPECT_EQ(a.error, "端口 " + std::to_string(a.port) + " 被本项目容器占用（将重启）");
  const auto& b = report.conflicts[1];
  // Registered under the project's name too, but here a process is found and it is not Docker.
  // That outweighs the registration, so the user is told to free the port.
  EXPECT_FALSE(b.is_own_docker);
  EXPECT_FALSE(b.is_docker);
  EXPECT_EQ(b.pid, ::getpid());
  EXPECT_EQ(b.error, "端口 " + std::to_string(b.port) + " 已被 PID " + std::to_string(::getpid()) +
                         " 占用，请手动释放后重试");
  EXPECT_FALSE(report.conflicts[2].is_own_docker);

  auto j = report.to_json();
  EXPECT_EQ(j["conflicts"][0].dump(),
            "{\"port\":" + std::to_string(a.port) +
                ",\"pid\":null,\"is_own_docker\":true,\"is_docker\":false,\"error\":\"" + a.error + "\"}");

  auto clean = compose("services:\n  app:\n    ports: [\"" + std::to_string(free_port) + ":1\"]\n");
  EXPECT_TRUE(mgr.check_startup_port_conflicts(clean, "p1").ok);
}

}  // namespace
}  // namespace quorvanel
