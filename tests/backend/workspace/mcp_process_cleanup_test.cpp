#include "backend/workspace/mcp_process_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "tests/support/fresh_home.h"

namespace quorvanel::mcp_process_cleanup {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Argv = std::vector<std::string>;

fs::path fake_server() { return qvtest::fixtures_dir() / "mcp_servers" / "fake_stdio_mcp_server"; }

Argv cmdline_of(pid_t pid) {
  Argv argv;
  auto raw = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return argv;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    argv.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Alive: listed in /proc and not a zombie.
bool alive(pid_t pid) {
  auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::optional<pid_t> child_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text_file(e.path() / "stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent) return std::stoi(name);
  }
  return std::nullopt;
}

// A fake server started in `cwd` with `args`, once it runs the script and has started its child.
struct FakeServer {
  ChildProcess child;
  pid_t sleeper = 0;

  FakeServer(const Argv& args, const fs::path& cwd)
      : child([&] {
          Argv argv{fake_server().string()};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }(),
              ChildOptions{.cwd = cwd, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const Argv argv = cmdline_of(child.pid());
      if (argv.size() >= 2 && argv[1] == fake_server().string()) {
        if (auto c = child_of(child.pid())) {
          sleeper = *c;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the fake server did not start";
  }
  bool stopped() { return child.wait_for(std::chrono::seconds(5)).has_value(); }
};

ordered_json server(const Argv& args) { return ordered_json{{"command", fake_server().string()}, {"args", args}}; }

std::vector<pid_t> terminated_pids(const ordered_json& result) {
  std::vector<pid_t> pids;
  for (const auto& t : result["terminated"]) pids.push_back(t["pid"].get<pid_t>());
  return pids;
}

TEST(McpProcessCleanup, IdentifiersOfAServer) {
  const ordered_json github{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-github"}}};
  const auto ids = _identifier_tokens("github", &github);
  for (const char* want : {"github", "server-github", "mcp-server-github", "modelcontextprotocol-server-github"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << want;
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const ordered_json fs_server{{"command", "npx"}};
  EXPECT_EQ(_identifier_tokens("fs", &fs_server), (std::vector<std::string>{"mcp-server-fs"}));
  EXPECT_TRUE(_identifier_tokens("mcp", nullptr).empty());
  EXPECT_EQ(_normalize("  @Scope/Server_GitHub!! "), "scope-server-github");
}

// The argument vector must end with the server's command and arguments, whole elements each.
TEST(McpProcessCleanup, ProcessMatchesOnlyTheServersWholeArgumentVector) {
  const struct {
    Argv process;
    Argv server;
    bool match;
  } cases[] = {
      {{"npx", "-y", "@m/server-github"}, {"npx", "-y", "@m/server-github"}, true},
      {{"node", "/usr/lib/node_modules/npm/bin/npx", "-y", "@m/server-github"}, {"npx", "-y", "@m/server-github"}, true},
      {{"/bin/sh", "/opt/mcp/fake", "api"}, {"/opt/mcp/fake", "api"}, true},
      {{"/usr/bin/python3", "-u", "/opt/x/srv", "--port", "1"}, {"srv", "--port", "1"}, true},
      {{"/bin/sh", "/opt/mcp/fake", "api-gateway"}, {"/opt/mcp/fake", "api"}, false},
      {{"npx", "-y", "@m/server-github", "extra"}, {"npx", "-y", "@m/server-github"}, false},
      {{"node", "regular-server-github"}, {"npx", "-y", "@m/server-github"}, false},
      {{"vim", "my-tool"}, {"my-tool"}, false},
      {{"vim", "/usr/local/bin/my-tool"}, {"my-tool"}, false},
      {{"/usr/bin/python3", "notes", "/opt/x/srv"}, {"srv"}, false},
      {{"/opt/b/server"}, {"/opt/a/server"}, false},
      {{"my-tool"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.process) + " / " + ::testing::PrintToString(c.server));
    EXPECT_EQ(_matches_server_argv(c.process, c.server), c.match);
  }
}

TEST(McpProcessCleanup, ServersWithoutALocalProcessAreNotLookedFor) {
  const ordered_json sse{{"type", "SSE"}, {"url", "http://x"}};
  EXPECT_EQ(cleanup_stdio_mcp_processes("remote", &sse),
            (ordered_json{{"attempted", false}, {"reason", "remote_mcp_server"}, {"terminated", ordered_json::array()}}));
  const ordered_json url_only{{"url", "http://x"}};
  EXPECT_EQ(cleanup_stdio_mcp_processes("remote-thing", &url_only)["reason"], "no_safe_identifier");
  EXPECT_EQ(cleanup_stdio_mcp_processes("mcp", nullptr)["reason"], "no_safe_identifier");
  const ordered_json launcher_only{{"command", "npx"}, {"args", {"-y"}}};
  EXPECT_EQ(cleanup_stdio_mcp_processes("npx", &launcher_only)["reason"], "no_safe_identifier");
}

// A server "api": its own process is stopped with its child; a process whose command line
// merely contains the name, and the same server run by another project, stay.
TEST(McpProcessCleanup, StopsOnlyTheDeletedServersProcesses) {
  qvtest::TempDir project_a;
  qvtest::TempDir project_b;
  FakeServer own({"api"}, project_a.path());
  FakeServer lookalike({"api-gateway"}, project_a.path());
  FakeServer other_project({"api"}, project_b.path());
  const ordered_json config = server({"api"});

  const ordered_json result = cleanup_stdio_mcp_processes("api", &config, {.project_dir = project_a.path()});
  EXPECT_EQ(result["attempted"], true);
  EXPECT_EQ(terminated_pids(result), std::vector<pid_t>{own.child.pid()});
  EXPECT_EQ(result["terminated"][0]["cmdline"], "/bin/sh " + fake_server().string() + " api");
  EXPECT_TRUE(own.stopped());
  EXPECT_FALSE(alive(own.sleeper));
  EXPECT_TRUE(alive(lookalike.child.pid()));
  EXPECT_TRUE(alive(other_project.child.pid()));

  // Unscoped, projects that keep the server of their own are left out.
  EXPECT_TRUE(cleanup_stdio_mcp_processes("api", &config, {.excluded_dirs = {project_b.path()}})["terminated"].empty());
  EXPECT_TRUE(alive(other_project.child.pid()));
  EXPECT_EQ(terminated_pids(cleanup_stdio_mcp_processes("api", &config)), std::vector<pid_t>{other_project.child.pid()});
  EXPECT_TRUE(other_project.stopped());
  EXPECT_TRUE(alive(lookalike.child.pid()));
}

// A server that ignores the termination request, and its child that does too, are killed.
TEST(McpProcessCleanup, ProcessesIgnoringTerminationAreKilled) {
  qvtest::TempDir dir;
  FakeServer stubborn({"--stubborn", "weather"}, dir.path());
  const ordered_json config = server({"--stubborn", "weather"});
  const auto start = std::chrono::steady_clock::now();
  const ordered_json result = cleanup_stdio_mcp_processes("weather", &config);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(terminated_pids(result), std::vector<pid_t>{stubborn.child.pid()});
  EXPECT_TRUE(stubborn.stopped());
  // Killed; or, when its child was killed a moment before it, ended by its own `wait`, which
  // answers 0 once no child is left.
  const int status = stubborn.child.wait();
  EXPECT_TRUE(status == -SIGKILL || status == 0) << status;
  for (int i = 0; i < 100 && alive(stubborn.sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(stubborn.sleeper));
}

// The node process an `npx` server runs as once its launcher has exited (the fake npx lays the
// package out in the npx cache and exits), working in `cwd`; 0 when none came up.
pid_t npx_server_in(const fs::path& cwd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const Argv argv = cmdline_of(std::stoi(name));
      std::error_code ec;
      if (argv.size() >= 2 && argv[1].ends_with("/node_modules/.bin/mcp-server-github") &&
          fs::read_symlink(e.path() / "cwd", ec) == cwd)
        return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A deleted `npx` server whose launcher has exited runs on as "node <npx cache>/node_modules/
// .bin/mcp-server-github ...": found through its package's own bin entry in that cache folder,
// and only where the deleted server's project works; another project's server of the same
// package stays.
TEST(McpProcessCleanup, AnNpxServerWhoseLauncherExitedIsFound) {
  qvtest::TempDir home, project_a, project_b;
  qvtest::EnvGuard home_guard("HOME", home.path().string());
  qvtest::EnvGuard cache_guard("npm_config_cache", std::nullopt);
  const std::string npx = (qvtest::fixtures_dir() / "mcp_servers" / "fake_npx" / "npx").string();
  const Argv args = {"-y", "@modelcontextprotocol/server-github", "--toolsets", "repos"};
  Argv launch{npx};
  launch.insert(launch.end(), args.begin(), args.end());
  for (const auto& dir : {project_a.path(), project_b.path()})
    ASSERT_EQ(run_command(launch, {.cwd = dir, .timeout = std::chrono::seconds(20)}).exit_code, 0);
  const pid_t in_a = npx_server_in(project_a.path());
  const pid_t in_b = npx_server_in(project_b.path());
  ASSERT_GT(in_a, 0);
  ASSERT_GT(in_b, 0);
  const Argv running = cmdline_of(in_a);
  ASSERT_EQ(running.size(), 4u);
  const std::string program = running[1];

  Argv npx_server{"npx"};
  npx_server.insert(npx_server.end(), args.begin(), args.end());
  const struct {
    Argv process;
    Argv server;
    bool match;
  } cases[] = {
      {running, npx_server, true},
      {{"/usr/bin/node", "--enable-source-maps", program, "--toolsets", "repos"}, npx_server, true},
      {running, {"npx", "--yes", "@modelcontextprotocol/server-github@1.2.0", "--toolsets", "repos"}, true},
      {running, {"npx", "-y", "--package=@modelcontextprotocol/server-github", "mcp-server-github", "--toolsets", "repos"}, true},
      {running, {"npx", "-y", "--package=@modelcontextprotocol/server-github", "mcp-server-gh", "--toolsets", "repos"}, false},
      {running, {"npx", "-y", "@modelcontextprotocol/server-github", "--toolsets", "all"}, false},
      {running, {"npx", "-y", "@modelcontextprotocol/server-gitlab", "--toolsets", "repos"}, false},
      {running, {"uvx", "@modelcontextprotocol/server-github", "--toolsets", "repos"}, false},
      {{"vim", program, "--toolsets", "repos"}, npx_server, false},
      {{"node", "/usr/lib/node_modules/.bin/mcp-server-github", "--toolsets", "repos"}, npx_server, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.process) + " / " + ::testing::PrintToString(c.server));
    EXPECT_EQ(_matches_npx_cache_run(c.process, c.server), c.match);
  }

  const ordered_json config{{"command", "npx"}, {"args", args}};
  const ordered_json result = cleanup_stdio_mcp_processes("github", &config, {.project_dir = project_a.path()});
  EXPECT_EQ(terminated_pids(result), std::vector<pid_t>{in_a});
  for (int i = 0; i < 250 && alive(in_a); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(in_a));
  EXPECT_TRUE(alive(in_b));
  EXPECT_EQ(terminated_pids(cleanup_stdio_mcp_processes("github", &config, {.project_dir = project_b.path()})),
            std::vector<pid_t>{in_b});
}

// The backend's own process never matches, whatever its command line.
TEST(McpProcessCleanup, TheBackendItselfIsNeverStopped) {
  const Argv self = cmdline_of(::getpid());
  ASSERT_FALSE(self.empty());
  ordered_json config{{"command", self[0]}, {"args", Argv(self.begin() + 1, self.end())}};
  const ordered_json result = cleanup_stdio_mcp_processes("self-test-server", &config);
  EXPECT_EQ(result["attempted"], true);
  EXPECT_TRUE(result["terminated"].empty());
}

}  // namespace
}  // namespace quorvanel::mcp_process_cleanup
