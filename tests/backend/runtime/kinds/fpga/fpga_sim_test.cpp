// The FPGA simulation runtime over the real Verilator and Icarus Verilog: the verdict a log
// line gives, the settings refused before anything runs, passing and failing testbenches under
// both simulators, a simulation that never ends, a compile that hangs, the capability check and
// the pruning of old work folders.
#include "backend/runtime/kinds/fpga/fpga_sim.h"

#include <gtest/gtest.h>

#include "backend/runtime/toolchain_registry.h"
#include "tests/backend/runtime/sim_runtime_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A log line yields "pass", "fail" or no verdict at all, and counts are weighed by value. "0
// errors, 1 failure" fails through its second count, "all tests passed, 2 errors" fails although
// the pass marker is there, and "errors: 0.5" must not be cut down to a count of zero. A line that
// merely mentions errors, such as "no errors found", stays neutral.
TEST(FpgaSimVerdict, MarkersOfALine) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ALL TESTS PASSED", "pass"},
      {"all tests passed (3/3)", "pass"},
      {"- tb.v:2: Verilog $finish", std::nullopt},
      {"ERROR: value mismatch", "fail"},
      {"Assertion failed at 10ns", "fail"},
      {"FATAL: tb.v:2: bad", "fail"},
      {"TEST_FAIL", "fail"},
      {"Simulation complete: 0 errors, 0 failures", std::nullopt},
      {"no errors found", std::nullopt},
      {"errors: 0 failed=0", std::nullopt},
      {"10 errors", "fail"},
      {"errors: 0.5", "fail"},
      {"0 errors, 1 failure", "fail"},
      {"all tests passed, 2 errors", "fail"},
      {"cycle 42", std::nullopt},
  };
  // The expected value is an optional, so a neutral line must compare equal to nullopt and not to
  // an empty string. Streaming the line names the row that broke.
  for (const auto& [line, verdict] : cases) EXPECT_EQ(fpga_sim_line_verdict(line), verdict) << line;
}

// Sources are written under "src" and sessions make their work folders under "t" of the same
// temporary folder, so the tests can count and inspect those folders without meeting any from
// other runs.
class FpgaSimTest : public SimRuntimeTest {
 protected:
  // The body lands inside a single initial block, so it needs its own $finish or $fatal to end the
  // simulation. The file is named after the module, so a second call with the same module name
  // overwrites the first file.
  std::string testbench(const std::string& module, const std::string& body) {
    const fs::path file = tmp_ / "src" / (module + ".v");
    qvtest::write_file(file, "module " + module + ";\n  initial begin " + body + " end\nendmodule\n");
    return file.string();
  }
  // An empty artifact stays empty here, which lets a test start a session without a testbench.
  // Default timings apply unless a test shortens them.
  std::unique_ptr<FpgaSimSession> session(const std::string& simulator, std::optional<std::string> artifact,
                                          json config = json::object(), FpgaSimTimings timings = {}) {
    RuntimeSpec spec{.project_path = (tmp_ / "src").string(), .artifact_path = std::move(artifact),
                     .build_config = std::move(config)};
    return std::make_unique<FpgaSimSession>(simulator, simulator, spec, nullptr, host(), timings);
  }
  // rfind with position 0 can match at the start of the name alone, which makes it a prefix test.
  // The comparison gives 0 or 1, and that is what is added to the count.
  size_t work_folders() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_ / "t"))
      n += entry.path().filename().string().rfind("fpga_sim_", 0) == 0;
    return n;
  }
  // TMPDIR already names this folder, but it has to exist before a session builds in it and before
  // work_folders() iterates it, since directory_iterator throws on a missing path.
  void SetUp() override {
    SimRuntimeTest::SetUp();
    fs::create_directories(tmp_ / "t");
  }
  // A member initialiser runs after the base class has built tmp_ and before SetUp, so the
  // variable is in place before any session is made.
  qvtest::EnvGuard tmpdir_{"TMPDIR", (tmp_ / "t").string()};
};

// A refused setting must leave no trace beyond the error: state kError, no process and no work
// folder. The loop after the refusals takes the limits that are still allowed through a full run.
TEST_F(FpgaSimTest, SettingsAreCheckedBeforeAnythingRuns) {
  const std::string tb = testbench("tb_ok", "$finish;");
  struct Case {
    const char* name;
    std::string simulator;
    std::optional<std::string> artifact;
    json config;
    // Compared as a whole, so the message has to quote the refused value as it was given: 0.5
    // stays 0.5, the text soon appears without quotes and the boolean appears as true.
    std::string message;
  };
  // The timeout range includes both ends: 0 and 86401 lie just outside, and 0.5 is a number but
  // below 1. The boolean needs its own row because nlohmann's numeric conversion would turn true
  // into 1, which is in range. In the row with defines the first entry is valid, so the list has
  // to be checked to its end.
  const Case cases[] = {
      {"no testbench", "iverilog", std::nullopt, json::object(), "缺少 testbench 文件 (artifact_path)，请先指定顶层 testbench"},
      {"timeout 0", "iverilog", tb, {{"timeout", 0}}, "timeout 值非法: 0（需为 1-86400 的数字）"},
      {"timeout 0.5", "iverilog", tb, {{"timeout", 0.5}}, "timeout 值非法: 0.5（需为 1-86400 的数字）"},
      {"timeout above a day", "iverilog", tb, {{"timeout", 86401}}, "timeout 值非法: 86401（需为 1-86400 的数字）"},
      {"timeout as text", "iverilog", tb, {{"timeout", "soon"}}, "timeout 值非法: soon（需为 1-86400 的数字）"},
      {"timeout true", "iverilog", tb, {{"timeout", true}}, "timeout 值非法: true（需为 1-86400 的数字）"},
      {"top module with a dash", "verilator", tb, {{"top_module", "tb-top"}}, "非法 top_module: tb-top"},
      {"define with a plus", "iverilog", tb, {{"defines", {"WIDTH=8", "X=1+2"}}}, "非法 define: X=1+2"},
      {"a testbench that is a folder", "iverilog", (tmp_ / "src").string(), json::object(),
       "产物路径无效: " + (tmp_ / "src").string()},
      {"a testbench that is not there", "iverilog", (tmp_ / "none.v").string(), json::object(),
       "产物路径无效: " + (tmp_ / "none.v").string()},
      {"an unknown simulator", "ghdl", tb, json::object(), "不支持的仿真后端: ghdl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(c.simulator, c.artifact, c.config);
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(s->state(), SessionState::kError);
    // The id is an optional, and an empty one means that no child process was started.
    EXPECT_FALSE(s->process_pid());
  }
  // Counted once after all refusals: a session that made its folder before checking its settings
  // would show up here.
  EXPECT_EQ(work_folders(), 0u);

  // Both ends of the range are accepted, and so is a number written as text: "30" passes where
  // "soon" was refused.
  for (const json& limit : {json(1), json(86400), json("30")}) {
    SCOPED_TRACE(limit.dump());
    auto s = session("iverilog", tb, {{"timeout", limit}, {"defines", {"WIDTH=8", "_X"}}});
    HealthResult health = http::block_on(s->start());
    EXPECT_TRUE(health.healthy);
    EXPECT_EQ(health.message, "仿真已启动 (backend=iverilog)");
    // wait_left returns the state that follows the given one. The testbench prints no marker of
    // its own, so the "pass" below comes from both steps ending without a failure.
    EXPECT_EQ(wait_left(*s, SessionState::kRunning), SessionState::kStopped);
    EXPECT_EQ(s->result(), "pass");
  }
}

// Each row compiles and runs a real testbench, then checks the same outcome in four places:
// result(), the log, the artifacts and the status.
TEST_F(FpgaSimTest, TestbenchesPassAndFailUnderBothSimulators) {
  struct Case {
    const char* name;
    std::string simulator;
    std::string module;
    std::string body;
    json config;
    std::string result;
    std::string program;  // the run step's program, in the work folder
  };
  // A testbench that prints an error and then calls $finish still ends with exit status 0, so the
  // printed line has to decide the result. In the quiet row "0 errors" carries no verdict and the
  // clean exit gives "pass". The program's name follows top_module under Verilator: tb_top gives
  // Vtb_top, while without the setting it is Vtop even though the module is called tb_pass.
  const Case cases[] = {
      {"iverilog pass marker", "iverilog", "tb_pass", "$display(\"ALL TESTS PASSED\"); $finish;", json::object(), "pass",
       "sim.vvp"},
      {"iverilog error then $finish", "iverilog", "tb_fail", "$display(\"ERROR: value mismatch\"); $finish;",
       json::object(), "fail", "sim.vvp"},
      {"iverilog $fatal", "iverilog", "tb_fatal", "$fatal(1, \"bad\");", json::object(), "fail", "sim.vvp"},
      {"iverilog exits 0 with no marker", "iverilog", "tb_quiet", "$display(\"0 errors\"); $finish;",
       {{"top_module", "ignored"}}, "pass", "sim.vvp"},
      {"verilator pass marker", "verilator", "tb_pass", "$display(\"ALL TESTS PASSED\"); $finish;", json::object(),
       "pass", "obj_dir/Vtop"},
      {"verilator error then $finish", "verilator", "tb_top", "$display(\"ERROR: value mismatch\"); $finish;",
       {{"top_module", "tb_top"}}, "fail", "obj_dir/Vtb_top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(c.simulator, testbench(c.module, c.body), c.config);
    HealthResult health = http::block_on(s->start());
    // The steps below need a started session. A failed ASSERT leaves the test function, so the
    // remaining rows are skipped too.
    ASSERT_TRUE(health.healthy) << health.message.value_or("");
    // start() returns while the work is still going on, so the service counts as running here and
    // the result is not known yet.
    EXPECT_EQ(health.services.at("sim").running, true);
    // The result and the complete log may be read after this wait; before it the compile or the
    // run may still be adding lines.
    ASSERT_EQ(wait_left(*s, SessionState::kRunning), SessionState::kStopped);
    EXPECT_EQ(s->result(), c.result);
    // A limit of 0 returns the whole log, which the search for the run command and the use of the
    // first line below depend on.
    const auto lines = http::block_on(s->logs(std::nullopt, 0));
    const fs::path dir = *s->work_dir();
    EXPECT_EQ(dir.parent_path(), tmp_ / "t");
    // The simulator is part of the folder's name, as in "fpga_sim_iverilog_" followed by a part
    // that this check leaves open.
    EXPECT_EQ(dir.filename().string().rfind("fpga_sim_" + c.simulator + "_", 0), 0u);
    // Commands are logged behind "$ ". Icarus compiles to a file that vvp has to interpret, so its
    // line reads "$ vvp <dir>/sim.vvp"; Verilator builds an executable that is started by its own
    // path.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "$ " + (c.simulator == "iverilog" ? "vvp " : std::string()) +
                                                        (dir / c.program).string()),
              lines.end());
    // The compile command is the first line of the log. The word "ignored" is the top_module of an
    // iverilog row, so its absence shows that the setting does not reach the Icarus command line.
    const std::string compile = lines.front();
    EXPECT_EQ(compile.find("ignored"), std::string::npos);
    if (c.config.contains("top_module") && c.simulator == "verilator")
      EXPECT_NE(compile.find("--top-module tb_top"), std::string::npos);
    const json artifacts = s->get_artifacts();
    EXPECT_EQ(artifacts["result"], c.result);
    // This pins the path that is reported, not the presence of a file: none of the testbenches
    // here asks for a dump.
    EXPECT_EQ(artifacts["waveform"], (dir / "trace.vcd").string());
    SessionStatus status = http::block_on(s->status());
    // Health and verdict are separate: a run whose tests failed is still a healthy session, and
    // the verdict travels in the message. The service is no longer running by now.
    EXPECT_TRUE(status.health->healthy);
    EXPECT_EQ(status.health->message, "result=" + c.result);
    EXPECT_FALSE(status.health->services.at("sim").running);
    EXPECT_GT(status.uptime_seconds, 0.0);
  }
}

// The missing semicolon after $display is the error. The source contains the pass marker as text,
// but the simulation that would print it never starts. start() is still healthy because the
// compile fails after it has returned.
TEST_F(FpgaSimTest, ACompileErrorEndsWithFailAndNoRunStep) {
  const fs::path file = tmp_ / "src" / "tb_broken.v";
  qvtest::write_file(file, "module tb_broken;\n  initial begin $display(\"ALL TESTS PASSED\") end\nendmodule\n");
  auto s = session("iverilog", file.string());
  ASSERT_TRUE(http::block_on(s->start()).healthy);
  ASSERT_EQ(wait_left(*s, SessionState::kRunning), SessionState::kStopped);
  EXPECT_EQ(s->result(), "fail");
  // The run command would be logged as a line beginning with "$ vvp", so no line may begin that
  // way.
  for (const auto& line : http::block_on(s->logs(std::nullopt, 0))) EXPECT_EQ(line.rfind("$ vvp", 0), std::string::npos);
}

// "forever #1 ;" keeps advancing simulated time without end, so the process has to be ended from
// outside. The two rows do it by the session's own limit and by a call of stop().
TEST_F(FpgaSimTest, ASimulationThatNeverEndsIsKilledWithItsGroup) {
  const std::string tb = testbench("tb_hang", "forever #1 ;");
  struct Case {
    const char* name;
    int limit;
    bool by_stop;
    std::string result;
  };
  // The ways out give different results: running past the limit counts as "fail", while a stop
  // that had to wait out its grace gives "timeout".
  const Case cases[] = {{"past its limit", 1, false, "fail"}, {"by stop", 3600, true, "timeout"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FpgaSimTimings timings;
    // The stop row freezes the process and so sits through the full grace, hence 200 ms there.
    timings.stop_grace = std::chrono::milliseconds(c.by_stop ? 200 : 10000);
    auto s = session("iverilog", tb, {{"timeout", c.limit}}, timings);
    ASSERT_TRUE(http::block_on(s->start()).healthy);
    // Right after start() the current process is the compiler. Its id is kept so that the change
    // to the simulator's id can be noticed.
    const int compile_pid = *s->process_pid();
    // The run step follows the compile step.
    for (int i = 0; i < 400 && s->process_pid() == compile_pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait above lasts at most 400 times 25 ms, which is 10 s. If the compile is still going
    // then, both ids are equal and the assertion below ends the test.
    const int run_pid = *s->process_pid();
    ASSERT_NE(run_pid, compile_pid);
    if (c.by_stop) {
      // Gives the simulation time to run, so that the status check shows it still going well
      // before its limit of 3600 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(http::block_on(s->status()).state, SessionState::kRunning);
      // vvp ends on SIGTERM: the result stays unset; only a step that outlives the grace is
      // "timeout". Hold SIGTERM off by stopping the process first.
      ::kill(run_pid, SIGSTOP);
      // SIGTERM stays pending while the process is stopped, but SIGKILL takes effect even then.
      // stop() therefore waits out the 200 ms grace and ends the process by force.
      http::block_on(s->stop());
    } else {
      EXPECT_EQ(wait_left(*s, SessionState::kRunning), SessionState::kStopped);
      // A limit of 1 returns the newest line. The 1s in the expected text is the row's own timeout
      // setting.
      const auto lines = http::block_on(s->logs(std::nullopt, 1));
      EXPECT_EQ(lines, std::vector<std::string>{"[error] 仿真超时 (1s)，已终止"});
    }
    EXPECT_EQ(s->state(), SessionState::kStopped);
    EXPECT_EQ(s->result(), c.result);
    EXPECT_TRUE(gone_soon(run_pid));
  }
}

// Covers the limit on the compile step, which is separate from the timeout setting that bounds the
// simulation.
TEST_F(FpgaSimTest, AHungCompileIsKilledWithItsGroupAtItsLimit) {
  // The script takes the place of the compiler. It starts a child in the background, records the
  // child's id and its own, then waits. Killing the script alone would leave the sleep behind, so
  // both ids are needed to show that the whole group ends.
  qvtest::write_script(bin_ / "iverilog", "sleep 1000 &\necho $! > \"$SIM_STATE/child\"\necho $$ > \"$SIM_STATE/self\"\nwait\n");
  FpgaSimTimings timings;
  // The limit of 1000 ms is the "1s" of the expected log line; the default would make the test
  // wait far longer than it needs to.
  timings.compile_timeout = std::chrono::milliseconds(1000);
  timings.kill_grace = std::chrono::milliseconds(500);
  auto s = session("iverilog", testbench("tb_ok", "$finish;"), json::object(), timings);
  ASSERT_TRUE(http::block_on(s->start()).healthy);
  EXPECT_EQ(wait_left(*s, SessionState::kRunning), SessionState::kStopped);
  // A compile over its limit gives "timeout", unlike a simulation over its own limit, which gives
  // "fail".
  EXPECT_EQ(s->result(), "timeout");
  EXPECT_EQ(http::block_on(s->logs(std::nullopt, 1)), std::vector<std::string>{"[error] 编译超时 (1s)，已终止"});
  for (const char* name : {"self", "child"}) {
    // The file ends with the newline that echo wrote; stoi stops at the first character that is no
    // digit, so the text needs no trimming.
    const std::string pid = qvtest::read_file(state_ / name);
    EXPECT_TRUE(gone_soon(std::stoi(pid))) << name;
  }
}

TEST_F(FpgaSimTest, OnlyTheNewestWorkFoldersStay) {
  // Seven folders of earlier sessions, the oldest first, and one of another runtime.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Write times are set by hand because folders made in the same instant could not be ordered by
  // age. Number 0 is an hour old and number 6 is 54 minutes old.
  for (int i = 0; i < 7; ++i) {
    const fs::path dir = tmp_ / "t" / ("fpga_sim_iverilog_old" + std::to_string(i));
    fs::create_directories(dir);
    fs::last_write_time(dir, old + std::chrono::minutes(i));
  }
  // Its name lacks the runtime's prefix, so pruning has to leave it alone and work_folders() does
  // not count it.
  fs::create_directories(tmp_ / "t" / "other_folder");
  auto s = session("iverilog", testbench("tb_ok", "$finish;"));
  ASSERT_TRUE(http::block_on(s->start()).healthy);
  // The count includes the folder of the session just started: without pruning there would be
  // eight. The checks below show that the new folder and the youngest old one survive, while
  // number 2 has to go.
  EXPECT_EQ(work_folders(), FPGA_SIM_KEPT_WORK_FOLDERS);
  EXPECT_TRUE(fs::exists(*s->work_dir()));
  EXPECT_TRUE(fs::exists(tmp_ / "t" / "fpga_sim_iverilog_old6"));
  EXPECT_FALSE(fs::exists(tmp_ / "t" / "fpga_sim_iverilog_old2"));
  EXPECT_TRUE(fs::exists(tmp_ / "t" / "other_folder"));
  // Lets the simulation end before the fixture goes away, so that it does not lose its work folder
  // while still running.
  wait_left(*s, SessionState::kRunning);
}

// The first half uses a host on which no simulator is found, the second the real tools. Detection,
// registration and the target list have to agree in both.
TEST_F(FpgaSimTest, CapabilityAndTargetsFollowTheSearchPath) {
  FpgaSimProvider none(host(false));
  RuntimeCapability missing = http::block_on(none.check_capability(json::object()));
  EXPECT_FALSE(missing.ready);
  // The two entries are alternatives, since one simulator is enough. The need for at least one is
  // therefore stated on the first entry, which is marked required, and the second adds an install
  // hint without being required itself.
  ASSERT_EQ(missing.missing.size(), 2u);
  EXPECT_EQ(missing.missing[0].id, "fpga-verilator");
  EXPECT_TRUE(missing.missing[0].required);
  EXPECT_EQ(missing.missing[0].message, "至少需要安装一个 HDL 仿真器 (Verilator 或 Icarus Verilog)");
  EXPECT_EQ(missing.missing[1].message, "brew install iverilog (macOS) 或 apt install iverilog (Linux)");
  EXPECT_FALSE(missing.missing[1].required);
  EXPECT_TRUE(http::block_on(none.discover_targets(json::object())).empty());

  FpgaSimProvider provider(host());
  RuntimeCapability found = http::block_on(provider.check_capability(json::object()));
  EXPECT_TRUE(found.ready);
  // With a simulator present neither entry is required any more. The check also records each tool
  // it found, under the entry's id, in the toolchain registry.
  for (const auto& dep : found.missing) {
    EXPECT_EQ(dep.status, "installed") << dep.id;
    EXPECT_FALSE(dep.required);
    EXPECT_EQ(dep.source, "path");
    EXPECT_TRUE(get_toolchain_registry().get(dep.id).has_value()) << dep.id;
  }
  EXPECT_EQ(found.missing[0].message, "已检测到 Verilator");
  // The warnings list carries good news as well. at(0) throws on an empty list, so a missing note
  // fails the test instead of reading out of range.
  EXPECT_EQ(found.warnings.at(0), "Verilator " + *found.missing[0].version + " 已安装");
  EXPECT_EQ(found.missing[0].version->rfind("Verilator 5", 0), 0u);
  EXPECT_EQ(found.missing[1].version->rfind("Icarus Verilog version ", 0), 0u);

  const auto targets = http::block_on(provider.discover_targets(json::object()));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "verilator");
  EXPECT_EQ(targets[1].name, "Icarus Verilog");
  EXPECT_EQ(targets[1].metadata["backend"], "iverilog");
  // The full path of the program is expected here, so the test needs Icarus installed at exactly
  // this place.
  EXPECT_EQ(targets[1].metadata["bin"], "/usr/bin/iverilog");
  RuntimeTarget target = targets[1];
  RuntimeSpec spec;
  // Creating a session checks nothing yet: this spec has no testbench, and that is refused later,
  // by start().
  auto made = http::block_on(provider.create_session(target, spec, nullptr));
  EXPECT_EQ(made->state(), SessionState::kCreated);
}

}  // namespace
}  // namespace quorvanel
