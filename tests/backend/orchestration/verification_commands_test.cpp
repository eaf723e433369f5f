// The build, lint and test commands of a project, run as real child processes (scripts as
// build tools).
#include "backend/orchestration/verification/command_checks.h"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const CommandCheckLimits kShort{.runnable = 20s, .verification = 20s, .kill_grace = 1s};

void set_verification(const qvtest::ProjectFixture& p, const ordered_json& verification) {
  p.json(".kelvory/project-meta.json", {{"verification", verification}});
}

TEST(CommandChecksTest, CommandsAndTheirOutcomes) {
  struct Case {
    const char* label;
    ordered_json verification;
    bool passed;
    std::string issue;  // the first issue, or a prefix of it when it ends in "*"
  };
  const Case cases[] = {
      {"array exits 0", {{"build_command", {"true"}}}, true, ""},
      {"text through sh -c", {{"build_command", "test -f marker && exit 0; exit 3"}}, true, ""},
      {"exit 2", {{"build_command", {"sh", "-c", "echo bad >&2; exit 2"}}}, false,
       "build 失败 (exit code 2):\nstderr: bad\n\nstdout: "},
      // A tool that reports on standard output alone (tsc, compileall, many linters): its
      // report reaches the issue on a line of its own.
      {"report on standard output",
       {{"build_command", {"sh", "-c", "echo \"src/a.ts(3,1): error TS2304: Cannot find name 'x'.\"; exit 2"}}}, false,
       "build 失败 (exit code 2):\nstderr: \nstdout: src/a.ts(3,1): error TS2304: Cannot find name 'x'.\n"},
      // A child ended by a signal never passes.
      {"killed by a signal", {{"build_command", "kill -9 $$"}}, false, "build 失败 (exit code -9):\nstderr: \nstdout: "},
      {"program missing", {{"build_command", {"/nonexistent/tool"}}}, false, "build 检查失败: *"},
      {"wrong type", {{"build_command", 5}}, false, "build 检查失败: build_command 必须是文本或参数数组，当前是 整数"},
      // Only the first role with the command runs; the shell text is never given the folder.
      {"frontend role text in its workdir",
       {{"frontend", {{"build_command", "test \"$(basename \"$PWD\")\" = web"}, {"workdir", "web"}}},
        {"backend", {{"build_command", {"false"}}}}},
       true, ""},
      {"frontend role array in its workdir",
       {{"frontend", {{"build_command", {"sh", "-c", "test -f inside"}}, {"workdir", "web"}}}}, true, ""},
      {"workdir outside the project", {{"backend", {{"build_command", {"true"}}, {"workdir", "../.."}}}}, false,
       "build 检查失败: workdir 不在项目目录内: ../.."},
      {"workdir that does not exist", {{"backend", {{"build_command", {"true"}}, {"workdir", "nowhere"}}}}, false,
       "build 检查失败: *"},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    p.write("marker", "");
    p.write("web/inside", "");
    set_verification(p, c.verification);
    auto r = run_verification_command(p.dir(), "build_command", "build", kShort);
    EXPECT_EQ(r.name, "build 验证");
    EXPECT_EQ(r.passed, c.passed) << c.label << ": " << (r.issues.empty() ? "" : r.issues[0]);
    if (c.issue.empty()) continue;
    ASSERT_EQ(r.issues.size(), 1u) << c.label;
    if (c.issue.back() == '*') EXPECT_EQ(r.issues[0].rfind(c.issue.substr(0, c.issue.size() - 1), 0), 0u) << r.issues[0];
    else EXPECT_EQ(r.issues[0], c.issue) << c.label;
  }
}

TEST(CommandChecksTest, AProjectWithoutTheCommandDidNotRunIt) {
  qvtest::ProjectFixture p;
  set_verification(p, {{"build_command", {"echo", "ok"}}});
  EXPECT_TRUE(run_verification_command(p.dir(), "build_command", "build", kShort).passed);
  auto lint = run_verification_command(p.dir(), "lint_command", "lint", kShort);
  EXPECT_TRUE(lint.passed);
  EXPECT_EQ(lint.skipped(), "未配置 lint_command");
  EXPECT_EQ(lint.status(), "not_run");

  qvtest::ProjectFixture no_meta;
  EXPECT_EQ(run_verification_command(no_meta.dir(), "test_command", "test", kShort).issues,
            std::vector<std::string>{"test 检查失败: project-meta.json 不存在"});
  EXPECT_EQ(check_build_runnable(no_meta.dir(), kShort).issues,
            std::vector<std::string>{"build 命令检查失败: project-meta.json 不存在"});
}

TEST(CommandChecksTest, TheIssueHoldsTheLast500CharactersOfStandardErrorAndOutput) {
  qvtest::ProjectFixture p;
  // 1990 "a" and then 10 "b" (the last 500: 490 "a" and the "b"s), 10 MB of "c" and then "d" on
  // standard output meanwhile, which must neither stall the child nor be kept whole.
  p.script("build.sh",
           "head -c 10000000 /dev/zero | tr '\\0' c; printf d\n"
           "printf '%1990s' '' | tr ' ' a >&2; printf 'bbbbbbbbbb' >&2; exit 2\n");
  set_verification(p, {{"build_command", {"./build.sh"}}});
  auto r = run_verification_command(p.dir(), "build_command", "build", kShort);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], "build 失败 (exit code 2):\nstderr: " + std::string(490, 'a') + std::string(10, 'b') +
                             "\nstdout: " + std::string(499, 'c') + "d");

  auto runnable = check_build_runnable(p.dir(), kShort);
  ASSERT_EQ(runnable.issues.size(), 1u);
  EXPECT_EQ(runnable.issues[0], "build 命令执行失败 (exit code 2):\n命令: ./build.sh\nstderr: " + std::string(490, 'a') +
                                    std::string(10, 'b'));
}

// A test tool that fails the same way at every run, but prints its run times (with their unit,
// or after the key that names them as node's reporters, JUnit and JSON reports do), the clock, the
// time stamps of JUnit and JSON reports and an object's address, which change from run to run:
// the issue reads the same every time (one open issue for one failure), the numbers after no
// such key as they were; a different failure of the same check still reads differently.
TEST(CommandChecksTest, RunTimesClockTimesAndAddressesAreBlankedInTheIssue) {
  qvtest::ProjectFixture p;
  // The n-th run: "FAILED test_<name>", an address, a time stamp, pytest's and jest's times.
  p.script("test.sh",
           "n=$(cat runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs\n"
           "echo \"FAILED tests/test_app.py::test_$(cat failing) - assert 1 == 2\"\n"
           "echo \"<App object at 0x7f3a$((n*1111))c2>\" >&2\n"
           "echo \"[2026-12-28T15:5$n:03.12${n}Z] collecting\" >&2\n"
           "echo \"Tests: 1 failed, 3 passed (${n}2 ms), 4 total; Time: 1.$n s\"\n"
           "echo \"  duration_ms: 6.8$n\"; echo \"# duration_ms 8$n.98\"; echo \"ℹ duration_ms 8$n.98\"\n"
           "echo \"<testsuite timestamp=\\\"17000$n\\\"><testcase name=\\\"total\\\" time=\\\"0.0$n\\\"/>\"\n"
           "echo \"{\\\"duration\\\": 1$n.5, \\\"startTime\\\": 17000$n, \\\"endTime\\\":17001$n}\"\n"
           "echo \"{\\\"timestamp\\\": 17002$n, \\\"time\\\":$n, \\\"expected\\\": 3, \\\"port\\\": 8080}\"\n"
           "echo \"# tests 4\"\n"
           "printf '\033[1;31m1 failed\033[0m, 3 passed in %s.86%ss\n' $n $n; exit 1\n");
  p.write("failing", "total");
  set_verification(p, {{"test_command", {"./test.sh"}}});
  auto issue_of_run = [&] {
    auto r = run_verification_command(p.dir(), "test_command", "test", kShort);
    return r.issues.empty() ? std::string() : r.issues[0];
  };
  const std::string first = issue_of_run();
  EXPECT_EQ(first,
            "test 失败 (exit code 1):\nstderr: <App object at <address>>\n[<time>] collecting\n"
            "\nstdout: FAILED tests/test_app.py::test_total - assert 1 == 2\n"
            "Tests: 1 failed, 3 passed (<duration>), 4 total; Time: <duration>\n"
            "  duration_ms: <duration>\n# duration_ms <duration>\nℹ duration_ms <duration>\n"
            "<testsuite timestamp=\"<time>\"><testcase name=\"total\" time=\"<duration>\"/>\n"
            "{\"duration\": <duration>, \"startTime\": <time>, \"endTime\":<time>}\n"
            "{\"timestamp\": <time>, \"time\":<duration>, \"expected\": 3, \"port\": 8080}\n# tests 4\n"
            "\033[1;31m1 failed\033[0m, 3 passed in <duration>\n");
  EXPECT_EQ(issue_of_run(), first) << "the second run";
  EXPECT_EQ(issue_of_run(), first) << "the third run";
  p.write("failing", "login");
  const std::string other = issue_of_run();
  EXPECT_NE(other, first) << "another failure";
  EXPECT_NE(other.find("test_login"), std::string::npos) << other;
}

TEST(CommandChecksTest, ATimeOutEndsTheWholeGroup) {
  qvtest::ProjectFixture p;
  // The build leaves a sleeping grandchild in its group and records its pid.
  p.script("build.sh", "sleep 300 & echo $! > grandchild.pid\nwait\n");
  set_verification(p, {{"build_command", {"./build.sh"}}});
  CommandCheckLimits limits{.runnable = 1500ms, .verification = 1500ms, .kill_grace = 500ms};
  auto r = check_build_runnable(p.dir(), limits);
  EXPECT_EQ(r.issues, std::vector<std::string>{"build 命令执行超时（超过 1.5 秒）"});
  auto test = run_verification_command(p.dir(), "build_command", "test", limits);
  EXPECT_EQ(test.issues, std::vector<std::string>{"test 执行超时（超过 1.5 秒）"});
  int pid = std::stoi(qvtest::read_file(p.dir() / "grandchild.pid"));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 10s));
}

// A stop of the project's run ends its running commands (the whole group, one that ignores
// SIGTERM included) well within the run slot's cancel wait; commands of another folder, and
// those started afterwards, run as usual.
TEST(CommandChecksTest, AStopOfTheProjectEndsItsRunningCommands) {
  qvtest::ProjectFixture p, other;
  p.script("build.sh", "trap '' TERM; sleep 20 & echo $! > grandchild.pid; wait; wait\n");
  set_verification(p, {{"build_command", {"./build.sh"}}});
  set_verification(other, {{"build_command", {"sh", "-c", "sleep 1.5"}}});
  auto stopped = std::async(std::launch::async, [&] { return run_verification_command(p.dir(), "build_command", "build", kShort); });
  auto untouched = std::async(std::launch::async, [&] { return check_build_runnable(other.dir(), kShort); });
  ASSERT_GE(qvtest::wait_for_pid_file(p.dir() / "grandchild.pid", 10s), 0);
  const auto asked = std::chrono::steady_clock::now();
  end_verification_commands(p.dir());
  ASSERT_EQ(stopped.wait_for(4s), std::future_status::ready) << "the command outlived the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_EQ(stopped.get().issues, std::vector<std::string>{"build 命令已随运行停止而结束"});
  EXPECT_TRUE(qvtest::process_gone_within(std::stoi(qvtest::read_file(p.dir() / "grandchild.pid")), 5s));
  EXPECT_TRUE(untouched.get().passed) << "another folder's command is not stopped";

  set_verification(p, {{"build_command", {"true"}}});
  EXPECT_TRUE(run_verification_command(p.dir(), "build_command", "build", kShort).passed) << "a later command runs";
}

}  // namespace
}  // namespace quorvanel
