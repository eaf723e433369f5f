// Every caller that runs a command of the project's own (not a tool of the system): its run
// ends at the command's own exit whatever the command left behind, and no process of the
// command outlives the call's end, a stop, or the backend killed during the call.
#include <signal.h>

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "backend/issues/coverage_analyzer.h"
#include "backend/issues/shell.h"
#include "backend/issues/uat/uat_agent_runner.h"
#include "backend/orchestration/verification/command_checks.h"
#include "backend/orchestration/verification/runtime_checks.h"
#include "backend/orchestration/verification/scope_check.h"
#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The processes of the command, as it records them in the folder of their pid files.
constexpr const char* kPidFiles[] = {"command.pid", "session.pid", "background.pid"};

// The command every caller is given: it ignores SIGTERM, starts a helper in a session of its own
// and a background child that keeps its output open, and then exits 0 at once, or, when the
// folder holds `hang`, waits without end.
std::string misbehaving_command(const fs::path& pids) {
  const std::string d = pids.string();
  return "trap '' TERM\n"
         "setsid sh -c 'echo $$ > " + d + "/session.pid.tmp; mv " + d + "/session.pid.tmp " + d + "/session.pid; exec sleep 300' &\n"
         "sh -c 'echo $$ > " + d + "/background.pid.tmp; mv " + d + "/background.pid.tmp " + d + "/background.pid; exec sleep 300' &\n"
         "echo $$ > " + d + "/command.pid.tmp; mv " + d + "/command.pid.tmp " + d + "/command.pid\n"
         "while [ ! -s " + d + "/session.pid ] || [ ! -s " + d + "/background.pid ]; do sleep 0.02; done\n"
         "if [ -e " + d + "/hang ]; then sleep 300; fi\n"
         "exit 0\n";
}

// One caller of a project command: `arrange` makes it run the misbehaving command (the
// executable `command`) in `project`; `call` runs it to its end and describes its result;
// `stop` is how a user's stop reaches it (a project stop, or the backend's stop signal).
struct Caller {
  std::string name;
  std::function<void(const qvtest::ProjectFixture& project, const fs::path& bin, const fs::path& command)> arrange;
  std::function<std::string(const fs::path& project, const fs::path& command)> call;
  std::function<void(const fs::path& project)> stop;
};

void stop_signal(const fs::path&) { end_every_descendant_run(500ms); }

ordered_json e2e_milestone() {
  return {{"name", "M1"}, {"smoke_tests", {{{"type", "e2e"}, {"test_file", "e2e/home.spec.ts"}}}}};
}

std::vector<Caller> callers() {
  auto install = [](const fs::path& bin, const std::string& name, const fs::path& command) {
    fs::copy_file(command, bin / name, fs::copy_options::overwrite_existing);
  };
  return {
      {"verification test command",
       [](const qvtest::ProjectFixture& p, const fs::path&, const fs::path& command) {
         p.json(".kelvory/project-meta.json", {{"verification", {{"test_command", {command.string()}}}}});
       },
       [](const fs::path& dir, const fs::path&) {
         auto r = run_verification_command(dir, "test_command", "test", {.verification = 120s, .kill_grace = 1s});
         return r.passed ? std::string("passed") : r.issues.at(0);
       },
       [](const fs::path& project) { end_verification_commands(project); }},
      {"end-to-end check",
       [install](const qvtest::ProjectFixture& p, const fs::path&, const fs::path& command) {
         p.write("playwright.config.ts", "export default {}");
         p.write("e2e/home.spec.ts", "test()");
         fs::create_directories(p.dir() / "node_modules/.bin");
         install(p.dir() / "node_modules/.bin", "playwright", command);
       },
       [](const fs::path& dir, const fs::path&) {
         auto r = check_e2e_tests(dir, e2e_milestone());
         return r.passed ? std::string("passed") : r.issues.at(0);
       },
       stop_signal},
      {"scope check",
       [](const qvtest::ProjectFixture& p, const fs::path&, const fs::path&) { fs::create_directories(p.dir() / ".git"); },
       [](const fs::path& dir, const fs::path& command) {
         const ordered_json contract = {{"scope", {{"files", ordered_json::array()}, {"modules", {"lib"}}}}};
         auto r = check_exec_contract_scope(dir, contract, {.git_program = command.string()});
         return r.passed ? std::string("passed") : r.issues.at(0);
       },
       stop_signal},
      {"coverage",
       [install](const qvtest::ProjectFixture& p, const fs::path& bin, const fs::path& command) {
         p.write("frontend/package.json", "{}");
         install(bin, "npm", command);
       },
       [](const fs::path& dir, const fs::path&) {
         return run_coverage_analysis(dir, "frontend") ? std::string("measured") : std::string("nothing measured");
       },
       stop_signal},
      {"acceptance project structure",
       [install](const qvtest::ProjectFixture&, const fs::path& bin, const fs::path& command) { install(bin, "find", command); },
       [](const fs::path& dir, const fs::path&) { return UATAgentRunner(dir).project_structure(); },
       stop_signal},
      // with_server as a project's test command runs it (under the reaper of that command): its
      // server, then the command; its stop is its own SIGTERM.
      {"with_server",
       [](const qvtest::ProjectFixture&, const fs::path&, const fs::path&) {},
       [](const fs::path& dir, const fs::path& command) {
         const std::string port = std::to_string(qvtest::free_port());
         ChildProcess run({(qvtest::binary_dir() / "backend" / "with_server").string(), "--server",
                           "exec python3 -m http.server " + port + " --bind 127.0.0.1", "--port", port, "--timeout", "60",
                           "--", command.string()},
                          project_command_options(subprocess_options(
                              {.cwd = dir, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull})));
         qvtest::write_file(dir / "with_server.pid", std::to_string(run.pid()) + "\n");
         const int code = run.wait();
         return code == 0 ? std::string("passed") : "exit " + std::to_string(code);
       },
       [](const fs::path& dir) {
         ::kill(qvtest::wait_for_pid_file(dir / "with_server.pid", 10s), SIGTERM);
       }},
      {"shell helper",
       [](const qvtest::ProjectFixture&, const fs::path&, const fs::path&) {},
       [](const fs::path& dir, const fs::path& command) {
         return shell::run_command(dir, std::vector<std::string>{command.string()}, 120, false);
       },
       stop_signal},
  };
}

// What one case of a caller needs: the project, a folder of fake tools ahead on the PATH, the
// command and the folder its processes write their pids to.
struct Stage {
  qvtest::ProjectFixture project;
  qvtest::TempDir bin, pids;
  fs::path command;
  qvtest::EnvGuard path{"PATH", (bin.path().string() + ":" + std::getenv("PATH"))};

  explicit Stage(const Caller& caller) {
    command = bin.path() / "project-command";
    qvtest::write_file(command, "#!/bin/sh\n" + misbehaving_command(pids.path()));
    ::chmod(command.c_str(), 0755);
    reset_enriched_env_cache_for_tests();
    caller.arrange(project, bin.path(), command);
  }
  ~Stage() { reset_enriched_env_cache_for_tests(); }

  void hang() const { qvtest::write_file(pids / "hang", ""); }
  // The pids of the command's processes, once all of them are written.
  std::vector<int> processes() const {
    std::vector<int> out;
    for (const char* name : kPidFiles) {
      const int pid = qvtest::wait_for_pid_file(pids / name, 20s);
      if (pid > 0) out.push_back(pid);
    }
    return out;
  }
};

void expect_all_gone(const std::vector<int>& pids, const std::string& when) {
  EXPECT_EQ(pids.size(), std::size(kPidFiles)) << when << ": the command did not start them all";
  for (int pid : pids) EXPECT_TRUE(qvtest::process_gone_within(pid, 10s)) << when << ": pid " << pid << " outlived it";
}

// Run in a child process by the test below, which kills it while the caller named in
// QV_PROJECT_COMMAND_CALLER runs the command QV_PROJECT_COMMAND of the project in
// QV_PROJECT_COMMAND_DIR (both arranged by that test).
TEST(ProjectCommandsChild, RunsOneCaller) {
  const char* name = std::getenv("QV_PROJECT_COMMAND_CALLER");
  if (!name) GTEST_SKIP() << "helper for ProjectCommands";
  for (const Caller& caller : callers()) {
    if (caller.name != name) continue;
    caller.call(std::getenv("QV_PROJECT_COMMAND_DIR"), std::getenv("QV_PROJECT_COMMAND"));
    return;
  }
  ADD_FAILURE() << "no caller " << name;
}

// Each caller, given the misbehaving command: the call ends soon after the command's own exit
// with its result, and none of the command's processes is left; a stop during the call and a
// backend killed during it leave none either.
TEST(ProjectCommands, NoProcessOfTheCommandOutlivesTheCallAStopOrTheBackend) {
  for (const Caller& caller : callers()) {
    SCOPED_TRACE(caller.name);
    {
      Stage stage(caller);
      const auto start = Clock::now();
      const std::string result = caller.call(stage.project.dir(), stage.command);
      EXPECT_LT(Clock::now() - start, 30s) << "held by what the command left behind";
      if (caller.name != "shell helper" && caller.name != "acceptance project structure" && caller.name != "coverage")
        EXPECT_EQ(result, "passed");
      expect_all_gone(stage.processes(), "the call's end");
    }
    {
      Stage stage(caller);
      stage.hang();
      auto running = std::async(std::launch::async, [&] { return caller.call(stage.project.dir(), stage.command); });
      const std::vector<int> pids = stage.processes();
      caller.stop(stage.project.dir());
      EXPECT_EQ(running.wait_for(30s), std::future_status::ready) << "the call outlived the stop";
      running.wait();
      allow_descendant_runs_again_for_tests();
      expect_all_gone(pids, "a stop");
    }
    {
      Stage stage(caller);
      stage.hang();
      Environment env = current_environment();
      env["QV_PROJECT_COMMAND_CALLER"] = caller.name;
      env["QV_PROJECT_COMMAND_DIR"] = stage.project.dir().string();
      env["QV_PROJECT_COMMAND"] = stage.command.string();
      ChildProcess backend({"/proc/self/exe", "--gtest_filter=ProjectCommandsChild.RunsOneCaller"},
                           {.env = env, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
      const std::vector<int> pids = stage.processes();
      backend.send_signal(SIGKILL);
      backend.wait();
      expect_all_gone(pids, "a backend killed");
    }
  }
}

}  // namespace
}  // namespace quorvanel
