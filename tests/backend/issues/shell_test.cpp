// The shell and test-server helpers: run_command's texts (output, error output, exit codes,
// the safe mode, time-outs that end the whole group, bounded output, strict UTF-8 of the
// asynchronous form), run_tests' choice of command, check_server against a real local server,
// and the with_server program run as the built executable.
#include "backend/issues/shell.h"

#include <gtest/gtest.h>

#include "backend/http/task.h"
#include "backend/issues/testing.h"
#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using issues_test::process_ends;
using issues_test::write_script;
using qvtest::write_file;

TEST(ShellRunCommand, Texts) {
  qvtest::TempDir dir;
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    shell::Command command;
    bool safe;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"nothing printed", Args{"true"}, true, "(no output)"},
      {"error output and a failing status", Args{"sh", "-c", "printf oops >&2; exit 2"}, true,
       "[stderr]\noops\n[exit code: 2]"},
      {"both streams", Args{"sh", "-c", "echo out; echo err >&2"}, true, "out\n[stderr]\nerr"},
      {"the folder is the project", std::string("pwd"), true, dir.path().string()},
      {"safe mode refuses shell syntax", std::string("echo ok && echo unsafe"), true,
       "执行失败: 命令包含特殊字符，可能存在注入风险: echo ok && echo unsafe"},
      {"without safe mode the shell runs it", std::string("echo ok && echo unsafe"), false, "ok\nunsafe"},
      {"an argument list is never a shell line", Args{"echo", "a;b", "$HOME"}, true, "a;b $HOME"},
      {"a program that does not exist", Args{"no-such-program-here"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = shell::run_command(dir.path(), c.command, 30, c.safe);
    if (c.expected.empty()) EXPECT_EQ(out.rfind("执行失败: ", 0), 0u) << out;
    else EXPECT_EQ(out, c.expected);
  }
  EXPECT_EQ(shell::run_command(dir.path(), std::string("echo 1\necho 2"), 30, true).rfind("执行失败:", 0), 0u);
}

TEST(ShellRunCommand, ATimeOutEndsTheWholeGroup) {
  qvtest::TempDir dir;
  fs::path pid_file = dir / "grandchild.pid";
  std::string out = shell::run_command(
      dir.path(), std::string("sleep 300 & echo $! > " + pid_file.string() + "; wait"), 1, false);
  EXPECT_EQ(out, "命令超时（1s）: sleep 300 & echo $! > " + pid_file.string() + "; wait");
  int grandchild = std::stoi(qvtest::read_file(pid_file));
  EXPECT_TRUE(process_ends(grandchild));
}

TEST(ShellRunCommand, OutputIsBounded) {
  qvtest::TempDir dir;
  std::string out = shell::run_command(dir.path(), std::vector<std::string>{"sh", "-c", "yes line | head -n 400000"}, 60);
  EXPECT_LE(out.size(), shell::SHELL_MAX_STREAM_BYTES + 100);
  EXPECT_NE(out.find("bytes of output left out"), std::string::npos);
}

TEST(ShellRunCommandAsync, RefusesOutputThatIsNotUtf8) {
  qvtest::TempDir dir;
  std::string ok = http::block_on(shell::run_command_async(dir.path(), std::vector<std::string>{"echo", "测试"}));
  EXPECT_EQ(ok, "测试");
  std::string bad =
      http::block_on(shell::run_command_async(dir.path(), std::vector<std::string>{"printf", "\\377\\376"}));
  EXPECT_EQ(bad.rfind("执行失败: ", 0), 0u) << bad;
}

TEST(RunTests, PicksTheCommand) {
  qvtest::TempDir bin;
  write_script(bin / "npm", "echo npm \"$@\"\n");
  write_script(bin / "python3", "echo python3 \"$@\"\n");
  qvtest::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  reset_enriched_env_cache_for_tests();
  qvtest::TempDir both, py, none, jest;
  write_file(both / "package.json", R"({"scripts": {"test": "vitest"}})");
  write_file(both / "pyproject.toml", "");
  write_file(jest / "package.json", R"({"scripts": {"test": "jest"}})");
  write_file(py / "pytest.ini", "");
  EXPECT_EQ(run_tests(both.path()), "npm test -- --run");
  EXPECT_EQ(run_tests(jest.path()), "npm test");  // jest refuses --run
  EXPECT_EQ(run_tests(py.path()), "python3 -m pytest -x");
  EXPECT_EQ(run_tests(none.path()), "未检测到测试框架，请指定测试命令");
  EXPECT_EQ(run_tests(none.path(), "echo a | tr a b"), "b");  // the user's own line, through the shell
  reset_enriched_env_cache_for_tests();
}

TEST(CheckServer, ProbesInProcess) {
  qvtest::LocalHttpServer server([](const qvtest::SeenRequest& r) {
    return qvtest::Reply{.status = r.target == "/missing" ? 404 : 200, .body = "page"};
  });
  qvtest::TempDir project;
  EXPECT_EQ(check_server(project.path(), server.url("/")), "200");
  EXPECT_EQ(check_server(project.path(), server.url("/missing")), "404");
  EXPECT_EQ(check_server(project.path()), "未找到 allocated-ports.json 中的 frontend/backend 端口");
  write_file(project / ".kelvory/allocated-ports.json", "{\"backend\": " + std::to_string(server.port()) + "}");
  EXPECT_EQ(check_server(project.path()), "200");
  for (const char* refused : {"file:///etc/passwd", "gopher://127.0.0.1/", "localhost:80"})
    EXPECT_EQ(check_server(project.path(), std::string(refused)).rfind("执行失败: ", 0), 0u) << refused;
  std::string closed = check_server(project.path(), "http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/");
  EXPECT_EQ(closed.rfind("000", 0), 0u) << closed;
}

// ---- the with_server program ----

CommandResult with_server(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(qvtest::binary_dir() / "backend/with_server").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {.stderr_mode = Stdio::kToStdout, .timeout = std::chrono::seconds(60)});
}

// A server that listens on the port (python's http.server would be the usual one; a tiny
// shell-free listener keeps the test to what the machine surely has).
std::string listener_command(int port, const fs::path& pid_file) {
  return "echo $$ > " + pid_file.string() + "; exec python3 -c 'import socket,time; s=socket.socket(); "
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", " +
         std::to_string(port) + ")); s.listen(); time.sleep(300)'";
}

TEST(WithServer, ArgumentErrors) {
  auto none = with_server({"--server", "true", "--port", "1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.stdout_text, "Error: No command specified to run\n");
  auto mismatch = with_server({"--server", "a", "--server", "b", "--port", "1", "--", "true"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.stdout_text, "Error: Number of --server and --port arguments must match\n");
  EXPECT_EQ(with_server({"--port", "x", "true"}).exit_code, 2);
  auto help = with_server({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_text.find("Run command with one or more servers"), std::string::npos);
}

TEST(WithServer, RunsTheCommandBetweenTheServersAndStopsThem) {
  qvtest::TempDir dir;
  int port = qvtest::free_port();
  auto r = with_server({"--server", listener_command(port, dir / "server.pid"), "--port", std::to_string(port),
                        "--timeout", "30", "--", "sh", "-c", "echo running; exit 3"});
  EXPECT_EQ(r.exit_code, 3) << r.stdout_text;
  EXPECT_EQ(r.stdout_text, "Starting server 1/1: " + listener_command(port, dir / "server.pid") +
                               "\nWaiting for server on port " + std::to_string(port) + "...\nServer ready on port " +
                               std::to_string(port) + "\n\nAll 1 server(s) ready\nRunning: sh -c echo running; exit 3\n\n"
                               "running\n\nStopping 1 server(s)...\nServer 1 stopped\nAll servers stopped\n");
  EXPECT_TRUE(process_ends(std::stoi(qvtest::read_file(dir / "server.pid"))));
}

TEST(WithServer, AServerThatNeverListensFailsAfterItsTimeOut) {
  qvtest::TempDir dir;
  int port = qvtest::free_port();
  auto r = with_server({"--server", "echo $$ > " + (dir / "server.pid").string() + "; exec sleep 300", "--port",
                        std::to_string(port), "--timeout", "1", "true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stdout_text.find("Error: Server failed to start on port " + std::to_string(port) + " within 1s"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Stopping 1 server(s)...\nServer 1 stopped\nAll servers stopped\n"), std::string::npos);
  EXPECT_TRUE(process_ends(std::stoi(qvtest::read_file(dir / "server.pid"))));
}

}  // namespace
}  // namespace quorvanel
