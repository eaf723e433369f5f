// The built-in pipelines with the fake tools of tests/fixtures/fake_build_tools (and the real
// make): their commands and arguments, stages, logs, artifacts, warnings and metadata, their
// failure messages, capability checks and cancellation.
#include "backend/runtime/kinds/docker/docker_build_pipeline.h"
#include "backend/runtime/kinds/embedded/embedded_gcc_pipeline.h"
#include "backend/runtime/kinds/fpga/fpga_pipelines.h"
#include "backend/runtime/kinds/ios/ios_xcode_pipeline.h"

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/runtime/docker_guard.h"
#include "backend/runtime/docker_lookup.h"
#include "backend/utils/error_kinds.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Two answers count as gone: no stat can be read for the pid, or the stat reports the process as
// ended. An entry that lingers after its process has exited therefore doesn't fail a test.
bool process_gone(int pid) {
  auto stat = read_process_stat(pid);
  return !stat || stat->ended();
}

// Polls up to 300 times, 20 ms apart, so a script gets about 6 seconds to write its pid. On a
// timeout it records a non-fatal failure and returns -1; the caller runs on and can still cancel
// and join its thread.
int wait_for_pid_file(const fs::path& file) {
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(file)) {
      std::string text = qvtest::read_file(file);
      // The file can exist before its text is complete, so the closing newline is the sign that
      // the number is whole. Without this check "12" could be read from a file about to hold
      // "1234".
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

// ---- docker-compose ----

class DockerPipelineTest : public ::testing::Test {
 protected:
  // The search path holds only the fake tools' folder and the candidate list is empty, so a docker
  // installed on the host isn't picked up. Two compose files are written, which lets a test tell a
  // configured file from the one used when compose_file is left out.
  DockerPipelineTest() : tools_({"docker"}) {
    set_docker_search({.path = tools_.bin().string(), .candidates = Strings{}});
    tools_.write("deploy/compose.yml", "services:\n  api:\n    build: .\n");
    tools_.write("docker-compose.yml", "services:\n  web:\n    build: .\n");
  }
  // The search settings live outside the fixture and would carry over into later tests of the same
  // process. The destructor runs even when an ASSERT ends a test early.
  ~DockerPipelineTest() override { reset_docker_search(); }
  BuildSpec spec(nlohmann::json config) const { return {.source_path = tools_.project(), .config = std::move(config)}; }
  std::string calls() const { return qvtest::read_file(tools_.bin() / "docker.calls"); }
  qvtest::FakeBuildTools tools_;
};

TEST_F(DockerPipelineTest, BuildsTheComposeFileWithFlagsAndServicesInOrder) {
  DockerBuildPipeline p;
  EXPECT_EQ(p.docker(), (tools_.bin() / "docker").string());
  // The pair holds whether the pipeline can run and the names of the tools it misses.
  EXPECT_EQ(p.check_capability(), (std::pair<bool, Strings>{true, {}}));
  qvtest::BuildEventLog events;
  // The value 1 for "pull" is taken as true: it gives the --pull flag, and the metadata below
  // reports it as a boolean.
  BuildResult r = p.build(spec({{"compose_file", "deploy/compose.yml"}, {"services", {"api"}}, {"no_cache", true}, {"pull", 1}}),
                          events.callback());
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  const std::string compose = (tools_.project() / "deploy/compose.yml").string();
  EXPECT_EQ(r.artifact_path, compose);
  EXPECT_FALSE(r.message);
  // The record has one line for each docker call: the daemon check comes first, then compose with
  // its flags ahead of the service names.
  EXPECT_EQ(calls(), "info\ncompose -f " + compose + " build --no-cache --pull api\n");
  EXPECT_EQ(r.metadata, (nlohmann::json{{"services", {"api"}}, {"no_cache", true}, {"pull", true}}));
  EXPECT_EQ(events.stages(), (Strings{"docker_daemon 5", "compose_build 10", "done 100"}));
  EXPECT_EQ(events.events[1].message, "docker compose build (services=['api'])");
  // Compose output goes to the log file alone; no build_log events are sent, unlike in the
  // embedded pipeline.
  EXPECT_EQ(events.count("build_log"), 0u);
  // The log lands in the project's metadata folder, created for it; empty lines stay.
  const fs::path log = tools_.project() / ".kelvory" / "docker-compose-build.log";
  ASSERT_EQ(r.log_path, log.string());
  const std::string text = qvtest::read_file(log);
  // A search with rfind limited to position 0 is a "starts with" test, here for the command line
  // and the first output line after it.
  EXPECT_EQ(text.rfind("$ " + (tools_.bin() / "docker").string() + " compose -f " + compose +
                           " build --no-cache --pull api (cwd=" + tools_.project().string() + ")\n#0 building",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("instance using docker driver\n\n#1 [web internal]"), std::string::npos);
  // The leading newline in the searched text pins the "[stderr]" mark to the start of a line.
  EXPECT_NE(text.find("\n[stderr] #1 transferring dockerfile: 120B done"), std::string::npos);
}

TEST_F(DockerPipelineTest, AllServicesByDefaultWithTheLogInTheOutputFolder) {
  DockerBuildPipeline p;
  qvtest::BuildEventLog events;
  BuildSpec s = spec(nlohmann::json::object());
  // Without "services" in the configuration no list is passed on, and both the metadata and the
  // progress message say "all".
  s.output_dir = tools_.project() / "logs";
  BuildResult r = p.build(s, events.callback());
  ASSERT_EQ(r.status, BuildStatus::success);
  EXPECT_EQ(r.metadata["services"], "all");
  EXPECT_EQ(events.events[1].message, "docker compose build (services=all)");
  EXPECT_EQ(r.log_path, (tools_.project() / "logs" / "docker-compose-build.log").string());
}

// The blocks share one set of fake tools and run in order, so each has to undo the flags that
// would change the next one.
TEST_F(DockerPipelineTest, FailuresAreResults) {
  {
    DockerBuildPipeline p;
    BuildResult r = p.build(spec({{"compose_file", "nope.yml"}}));
    EXPECT_EQ(r.status, BuildStatus::failed);
    EXPECT_EQ(r.message, "docker-compose 文件不存在: " + (tools_.project() / "nope.yml").string());
    // The missing file is found before any command runs, so there is no log to point to.
    EXPECT_FALSE(r.log_path);
  }
  {
    // A flag is a file next to the fake docker that changes its behaviour. It is deleted at the
    // end of this block, so that the last block fails for the silent daemon and not for the
    // failing build.
    tools_.flag("docker.fail");
    DockerBuildPipeline p;
    BuildResult r = p.build(spec({}));
    EXPECT_EQ(r.status, BuildStatus::failed);
    EXPECT_EQ(r.message, "docker compose build 失败");
    ASSERT_TRUE(r.log_path);
    EXPECT_NE(qvtest::read_file(*r.log_path).find("[stderr] failed to solve"), std::string::npos);
    fs::remove(tools_.bin() / "docker.fail");
  }
  {
    // A daemon that does not answer: "failed" with the guard's reason, nothing built, and
    // the instance leaves "building".
    tools_.flag("docker.down");
    // With the remembered good answer still in place the build would pass the daemon check and go
    // on to compose.
    invalidate_cache_sync();  // the earlier builds' probe is remembered for 30 s
    // The record is cleared so that the search for "compose" below sees this build's calls and not
    // those of the block before.
    fs::remove(tools_.bin() / "docker.calls");
    DockerBuildPipeline p;
    BuildResult r = p.build(spec({}));
    EXPECT_EQ(r.status, BuildStatus::failed);
    EXPECT_EQ(p.status(), BuildStatus::failed);
    // The reason comes from the guard, so the test asks only that there is one and doesn't fix its
    // wording.
    EXPECT_FALSE(r.message.value_or("").empty());
    EXPECT_EQ(calls().find("compose"), std::string::npos) << calls();
  }
}

TEST_F(DockerPipelineTest, CancelEndsTheComposeGroupAndAnswersCancelled) {
  tools_.flag("docker.hold");
  DockerBuildPipeline p;
  p.set_kill_grace(1s);
  std::optional<BuildResult> r;
  // build() blocks until docker ends, so it runs on its own thread; r is written there and read
  // only after join(). No ASSERT may stand between here and the join: it would return with the
  // thread still joinable, and destroying such a thread terminates the test program.
  std::thread runner([&] { r = p.build(spec({})); });
  // Both pid files are awaited before the cancel, so that docker and its helper are running when
  // it arrives. An earlier cancel could hit a build that has no process group to end.
  const int docker_pid = wait_for_pid_file(tools_.bin() / "docker.pid");
  const int helper = wait_for_pid_file(tools_.bin() / "docker.child");
  p.cancel();
  runner.join();
  EXPECT_EQ(r->status, BuildStatus::cancelled);
  // Only the status tells a cancel from a failure here; the message is the same as for a failed
  // build. The FPGA pipelines have a text of their own for a cancel.
  EXPECT_EQ(r->message, "docker compose build 失败");
  EXPECT_TRUE(process_gone(docker_pid));
  // The helper was started by the fake docker and not by the pipeline, so its end shows that the
  // whole group was stopped.
  EXPECT_TRUE(process_gone(helper));
  // What docker printed before the cancel stays in the log.
  EXPECT_NE(qvtest::read_file(*r->log_path).find("#1 [web internal]"), std::string::npos);
}

TEST_F(DockerPipelineTest, WithoutDockerTheCapabilityNamesIt) {
  // The search path names a folder that this test doesn't create, and there are no candidates, so
  // the lookup finds nothing.
  set_docker_search({.path = (tools_.project() / "empty").string(), .candidates = Strings{}});
  EXPECT_EQ(DockerBuildPipeline().check_capability(), (std::pair<bool, Strings>{false, {"docker"}}));
}

// ---- embedded-gcc ----

constexpr const char* kMakefile =
    "build/firmware.elf: main.c\n\tarm-none-eabi-gcc -Os -o build/firmware.elf main.c\n";

// Make runs the rule of kMakefile, which calls the fake compiler, and the fake objcopy then turns
// the ELF into the image. The expected texts are thus a mix of real make behaviour and canned tool
// output.
TEST(EmbeddedGccPipeline, MakeThenObjcopyGivesTheImage) {
  qvtest::FakeBuildTools tools({"arm-none-eabi-gcc", "arm-none-eabi-objcopy"});
  tools.write("Makefile", kMakefile);
  tools.write("main.c", "int main(void) { int x; return 0; }\n");
  EmbeddedGccBuildPipeline p;
  qvtest::BuildEventLog events;
  BuildResult r = p.build({.source_path = tools.project(), .config = {{"output_format", "bin"}}}, events.callback());
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  const fs::path image = tools.project() / "build" / "firmware.bin";
  EXPECT_EQ(r.artifact_path, image.string());
  // The content shows both steps: "binary" is the format passed to objcopy with -O, and the rest
  // is the ELF it was given. The octal escape \177 takes three digits at most, so the E after it
  // stays a letter; a hex escape would swallow it.
  EXPECT_EQ(qvtest::read_file(image), "binary\n\177ELF fake firmware\n");
  // The compiler's "unused variable" line is in the log below but isn't raised to a build warning.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.metadata, (nlohmann::json{{"toolchain", "arm-none-eabi-gcc"}, {"format", "bin"}}));
  EXPECT_EQ(events.stages(), (Strings{"compile 10", "objcopy 80", "done 100"}));
  EXPECT_EQ(events.events[0].message, "开始编译 (toolchain=arm-none-eabi-gcc)");
  const std::string log = qvtest::read_file(*r.log_path);
  // No target_name is configured, and the log and the image both carry the name "firmware".
  EXPECT_EQ(r.log_path, (tools.project() / "build" / "firmware.build.log").string());
  EXPECT_EQ(log.rfind("$ make (cwd=" + tools.project().string() + ")\n", 0), 0u) << log;
  EXPECT_NE(log.find("\n[stderr] main.c: warning: unused variable"), std::string::npos);
  EXPECT_NE(log.find("\n$ arm-none-eabi-objcopy -O binary " + (tools.project() / "build/firmware.elf").string()),
            std::string::npos);
  // Output lines are also sent as events while the build runs. The count is a lower bound, which
  // leaves room for lines that make itself prints.
  EXPECT_GE(events.count("build_log"), 4u);
}

TEST(EmbeddedGccPipeline, OutcomesOfTheConfigurationAndTheProject) {
  // Only the ARM compiler is provided. The missing objcopy drives the first case, and the missing
  // RISC-V compiler drives the "compiler not installed" one.
  qvtest::FakeBuildTools tools({"arm-none-eabi-gcc"});
  struct Case {
    const char* name;
    nlohmann::json config;
    // Whether the project gets a Makefile and a main.c before the build.
    bool makefile;
    BuildStatus status;
    // An empty text stands for a result without a message.
    std::string message;
    Strings warnings;
  };
  // A missing converter is no failure: the build succeeds with the ELF as its artifact and one
  // warning. An ELF may also lack its extension: with target_name "blinky" the file build/blinky
  // is accepted. In the last case the command "true" exits with 0 but writes nothing, so the exit
  // code alone doesn't make a success.
  const std::vector<Case> cases = {
      {"converter missing keeps the ELF", {{"output_format", "hex"}}, true, BuildStatus::success, "",
       {"arm-none-eabi-objcopy 未安装，跳过 hex 转换"}},
      {"no command and no Makefile", nlohmann::json::object(), false, BuildStatus::failed,
       "未指定 build_cmd 且源码目录无 Makefile", {}},
      {"unsupported toolchain", {{"toolchain", "clang"}}, true, BuildStatus::failed,
       "不支持的 toolchain: clang，支持: ['arm-none-eabi-gcc', 'riscv32-unknown-elf-gcc', 'riscv64-unknown-elf-gcc']", {}},
      {"compiler not installed", {{"toolchain", "riscv64-unknown-elf-gcc"}}, true, BuildStatus::failed,
       "toolchain 未安装: riscv64-unknown-elf-gcc", {}},
      {"ELF without extension", {{"build_cmd", "mkdir -p build && printf elf > build/blinky"}, {"target_name", "blinky"}},
       false, BuildStatus::success, "", {}},
      {"failing command", {{"build_cmd", "echo 'main.c:1: error: expected ;' >&2; exit 2"}}, false, BuildStatus::failed,
       "编译失败，查看日志了解详情", {}},
      {"no ELF", {{"build_cmd", "true"}, {"target_name", "app"}}, false, BuildStatus::failed,
       "编译完成但未找到 .elf 产物 (target_name=app)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The project is emptied for each case. An ELF left by an earlier case would otherwise be
    // there to find in a later one, such as "no ELF". The error code overload keeps a failed
    // removal from throwing.
    fs::remove_all(tools.project(), ec);
    fs::create_directories(tools.project());
    // The comma operator joins the two writes into one statement, so both depend on the condition.
    if (c.makefile) tools.write("Makefile", kMakefile), tools.write("main.c", "int main(void){}\n");
    EmbeddedGccBuildPipeline p;
    qvtest::BuildEventLog events;
    BuildResult r = p.build({.source_path = tools.project(), .config = c.config}, events.callback());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message.value_or(""), c.message);
    EXPECT_EQ(r.warnings, c.warnings);
    // The extra checks are selected by the case's name, so renaming a case in the table silently
    // drops its check. In this case the compile report is sent before the missing command is
    // noticed, yet no log has been started.
    if (std::string(c.name) == "no command and no Makefile") {
      EXPECT_EQ(events.stages(), (Strings{"compile 10"}));
      EXPECT_FALSE(r.log_path);
    }
    if (std::string(c.name) == "ELF without extension") EXPECT_EQ(r.artifact_path, (tools.project() / "build/blinky").string());
    if (std::string(c.name) == "converter missing keeps the ELF")
      EXPECT_EQ(r.artifact_path, (tools.project() / "build/firmware.elf").string());
  }
}

// The second part of the answer lists the missing compilers even when the first part is true: with
// one of the three installed the pipeline can run, and the other two are still named.
TEST(EmbeddedGccPipeline, CapabilityNeedsOneOfTheThreeCompilers) {
  qvtest::FakeBuildTools tools({});
  EXPECT_EQ(EmbeddedGccBuildPipeline().check_capability(),
            (std::pair<bool, Strings>{false, {"arm-none-eabi-gcc", "riscv32-unknown-elf-gcc", "riscv64-unknown-elf-gcc"}}));
  // The new script is seen by the next check, so the first answer isn't remembered.
  qvtest::write_script(tools.bin() / "riscv32-unknown-elf-gcc", "exit 0\n");
  EXPECT_EQ(EmbeddedGccBuildPipeline().check_capability(),
            (std::pair<bool, Strings>{true, {"arm-none-eabi-gcc", "riscv64-unknown-elf-gcc"}}));
}

// ---- fpga-yosys ----

const Strings kYosysTools = {"yosys", "nextpnr-ice40", "icepack", "nextpnr-gowin", "gowin_pack"};

// The source rtl/b.sv is named but never created. The build still succeeds, because the pipeline
// only puts the path into the script and the fake yosys doesn't need the file.
TEST(FpgaYosysPipeline, Ice40FlowWithItsArgumentsWarningsAndMetadata) {
  qvtest::FakeBuildTools tools(kYosysTools);
  tools.write("rtl/top.v", "module top(); endmodule\n");
  tools.write("pins.pcf", "set_io led 1\n");
  FpgaYosysBuildPipeline p;
  qvtest::BuildEventLog events;
  // YOSYS_WARNINGS reaches the fake yosys through env_overrides and sets how many warnings it
  // prints. With 60 of them the limit of 50 checked below takes effect, which also shows that the
  // overrides arrive in the tool's environment.
  BuildResult r = p.build({.source_path = tools.project(),
                           .config = {{"family", "ice40"}, {"top_module", "top"}, {"device", "hx8k"}, {"package", "ct256"},
                                      {"pcf", "pins.pcf"}, {"sources", {"rtl/top.v", "rtl/b.sv"}}, {"target_name", "blink"}},
                           .env_overrides = {{"YOSYS_WARNINGS", "60"}}},
                          events.callback());
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  const fs::path out = tools.project() / "build";
  EXPECT_EQ(r.artifact_path, (out / "blink.bit").string());
  // For ice40 the device turns into a flag of its own, so "hx8k" gives --hx8k, and the package is
  // passed along. The relative pin file is resolved against the project folder.
  EXPECT_EQ(qvtest::read_file(tools.bin() / "nextpnr.args"),
            "--hx8k --json " + (out / "blink.json").string() + " --pcf " + (tools.project() / "pins.pcf").string() +
                " --asc " + (out / "blink.asc").string() + " --package ct256\n");
  EXPECT_EQ(qvtest::read_file(tools.bin() / "pack.args"), (out / "blink.asc").string() + " " + (out / "blink.bit").string() + "\n");
  // Each source gets its own read_verilog line in the configured order, .sv files included, and
  // the last command has no newline after it.
  EXPECT_EQ(qvtest::read_file(out / "blink.synth.ys"),
            "read_verilog \"" + (tools.project() / "rtl/top.v").string() + "\"\nread_verilog \"" +
                (tools.project() / "rtl/b.sv").string() + "\"\nsynth_ice40 -top top -json " + (out / "blink.json").string());
  EXPECT_EQ(events.stages(), (Strings{"synthesis 10", "place_route 50", "pack 85", "done 100"}));
  EXPECT_EQ(events.events[1].message, "nextpnr-ice40 布局布线");
  ASSERT_EQ(r.warnings.size(), 50u);  // of 60 in the log
  // The list begins with wire w0, so the limit keeps the earliest warnings and drops the later
  // ones.
  EXPECT_EQ(r.warnings[0], "Warning: wire \\w0 is used but has no driver.");
  // The metadata holds the paths of the intermediate files; the package isn't repeated there.
  EXPECT_EQ(r.metadata, (nlohmann::json{{"family", "ice40"}, {"device", "hx8k"}, {"top_module", "top"},
                                        {"json", (out / "blink.json").string()}, {"intermediate", (out / "blink.asc").string()}}));
  EXPECT_EQ(r.log_path, (out / "blink.synth.log").string());
}

// The package "QN48" is configured but must not show up in the nextpnr arguments, and the packer
// is given GW1N-1 although the device is GW1N-LV1. No target_name is set, and the output files are
// named "top", like the top module.
TEST(FpgaYosysPipeline, GowinGetsNoPackageAndTheFixedPackerDevice) {
  qvtest::FakeBuildTools tools(kYosysTools);
  tools.write("top.v", "module top(); endmodule\n");
  tools.write("pins.cst", "IO_LOC led 10;\n");
  BuildResult r = FpgaYosysBuildPipeline().build(
      {.source_path = tools.project(),
       .config = {{"family", "gowin"}, {"top_module", "top"}, {"device", "GW1N-LV1"}, {"package", "QN48"},
                  {"cst", "pins.cst"}, {"sources", {"top.v"}}}});
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  const fs::path out = tools.project() / "build";
  // Gowin takes the device after --device and writes with --write to a .config file, where ice40
  // has a flag per device and --asc.
  EXPECT_EQ(qvtest::read_file(tools.bin() / "nextpnr.args"),
            "--device GW1N-LV1 --json " + (out / "top.json").string() + " --cst " + (tools.project() / "pins.cst").string() +
                " --write " + (out / "top.config").string() + "\n");
  // Here the output comes before the input, the reverse of the icepack call.
  EXPECT_EQ(qvtest::read_file(tools.bin() / "pack.args"),
            "-d GW1N-1 -o " + (out / "top.bit").string() + " " + (out / "top.config").string() + "\n");
}

TEST(FpgaYosysPipeline, ScriptQuotingAndTopModuleNames) {
  // Paths are put in double quotes with quotes and backslashes escaped: we"ird\name.v becomes
  // we\"ird\\name.v. The module name isn't quoted but checked; underscore, digits and $ pass.
  EXPECT_EQ(_build_yosys_cmd("ecp5", "top_1$x", {"/p/we\"ird\\name.v"}, "/o/t.json"),
            "read_verilog \"/p/we\\\"ird\\\\name.v\"\nsynth_ecp5 -top top_1$x -json /o/t.json");
  try {
    // The hyphen makes the name invalid. The source list is empty, so the error can only be about
    // the name. An exception of another type would leave the try block and fail the test.
    _build_yosys_cmd("ice40", "my-top", {}, "/o/t.json");
    ADD_FAILURE() << "no error";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "非法 top_module 名称: my-top");
  }
}

TEST(FpgaYosysPipeline, FailuresOfTheChecksAndTheTools) {
  qvtest::FakeBuildTools tools(kYosysTools);
  tools.write("top.v", "module top(); endmodule\n");
  // The pin file p.pcf is never written. The builds from this base still get as far as the packer,
  // so a missing constraint file isn't what ends them.
  const nlohmann::json base = {{"family", "ice40"}, {"top_module", "top"}, {"device", "hx8k"}, {"pcf", "p.pcf"},
                               {"sources", {"top.v"}}};
  // Merge patch rules apply: a null removes the key, so {"device": null} tests a configuration
  // without a device, and an array replaces the old one as a whole.
  auto with = [&](nlohmann::json patch) {
    nlohmann::json c = base;
    c.merge_patch(patch);
    return c;
  };
  struct Case {
    nlohmann::json config;
    std::string message;
    bool log;
  };
  // Each patch breaks one requirement. For ecp5 the family is supported, but nextpnr-ecp5 isn't
  // among the fake tools, so the tool check answers. The last case is valid and is the only one
  // that gets a log, since the refused ones stop before a tool runs.
  const std::vector<Case> cases = {
      {with({{"family", "xilinx"}}), "不支持的 family: xilinx，支持: ['ecp5', 'gowin', 'ice40']", false},
      {with({{"device", nullptr}}), "缺少 top_module 或 device 配置", false},
      {with({{"sources", nlohmann::json::array()}}), "缺少 sources 列表（HDL 源文件）", false},
      {with({{"family", "ecp5"}, {"lpf", "p.lpf"}}), "工具未安装: nextpnr-ecp5", false},
      {with({{"pcf", nullptr}}), "family=ice40 需要 config.pcf 引脚约束文件", false},
      {with({{"top_module", "my-top"}}), "非法 top_module 名称: my-top", false},
      {with({{"family", "gowin"}, {"cst", "p.cst"}, {"device", "GW1N-LV1"}}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    FpgaYosysBuildPipeline p;
    BuildResult r = p.build({.source_path = tools.project(), .config = c.config});
    EXPECT_EQ(r.message.value_or(""), c.message);
    // An empty expected message stands for success.
    EXPECT_EQ(r.status, c.message.empty() ? BuildStatus::success : BuildStatus::failed);
    EXPECT_EQ(r.log_path.has_value(), c.log);
  }
  // A packer that fails: its message, with the log.
  qvtest::write_script(tools.bin() / "icepack", "echo 'Error: bad asc' >&2\nexit 1\n");
  BuildResult r = FpgaYosysBuildPipeline().build({.source_path = tools.project(), .config = base});
  EXPECT_EQ(r.message, "icepack 打包失败");
  ASSERT_TRUE(r.log_path);
  EXPECT_NE(qvtest::read_file(*r.log_path).find("[stderr] Error: bad asc"), std::string::npos);
  r = FpgaYosysBuildPipeline().build({.source_path = tools.project() / "gone", .config = base});
  EXPECT_EQ(r.message, "源码目录不存在: " + (tools.project() / "gone").string());
}

// Builds on a thread of its own: each event is recorded in `events`, then handed to `on_event`;
// `meanwhile` runs on the calling thread while the build runs.
std::optional<BuildResult> build_beside(BuildPipeline& p, const BuildSpec& spec, qvtest::BuildEventLog& events,
                                        const std::function<void(const BuildEvent&)>& on_event,
                                        const std::function<void()>& meanwhile) {
  // The log's callback runs before on_event, so the report that triggers a cancel is already
  // recorded when the cancellation report follows.
  auto record = events.callback();
  std::optional<BuildResult> r;
  // Both callbacks run on this thread. The caller may read `events` and the result without a lock
  // only because the join comes first.
  std::thread runner([&] {
    r = p.build(spec, [&](const BuildEvent& e) {
      record(e);
      on_event(e);
    });
  });
  // This has to return normally: an exception here would destroy the joinable thread and terminate
  // the program. The thread holds references to the caller's objects, which stay alive until the
  // join.
  meanwhile();
  runner.join();
  return r;
}

// A cancelled result and its last report: "构建已取消" at `stage`, without a percentage.
void expect_cancelled_at(const std::optional<BuildResult>& r, const qvtest::BuildEventLog& events,
                         const std::string& stage) {
  // An ASSERT in a helper ends only the helper; the calling test goes on with its next line.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, BuildStatus::cancelled);
  EXPECT_EQ(r->message, "构建已取消");
  ASSERT_FALSE(events.events.empty());
  // A report without a percentage is shown with a dash, so a cancel during place and route ends in
  // "place_route -" and not "place_route 50".
  EXPECT_EQ(events.stages().back(), stage + " -");
  EXPECT_EQ(events.events.back().message, "构建已取消");
}

// A cancel answers "构建已取消" with a report at the step the build stood at: during synthesis
// (the running yosys is ended), before place and route, or through the caller's cancel event
// before packing; no later tool starts. A step that fails on its own keeps its own text.
TEST(FpgaYosysPipeline, ACancelNamesTheStepItStoodAtAndNoStepThatDidNotRun) {
  struct Case {
    const char* name;
    const char* cancel_at;  // the progress stage whose report cancels, or "" (yosys is held)
    bool by_event;          // the caller's cancel event in place of cancel()
    std::string stage;      // the stage of the cancellation report
    std::string later_tool;  // a record of the next tool, which never ran
  };
  // The first case ends a running tool. The other two cancel from the report that announces a
  // step, one through cancel() and one through the event, before that step's tool is started.
  const std::vector<Case> cases = {
      {"during synthesis", "", false, "synthesis", "nextpnr.args"},
      {"before place and route", "place_route", false, "place_route", "nextpnr.args"},
      {"before packing", "pack", true, "pack", "pack.args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder of tools, so a record such as nextpnr.args can't be left over
    // from the case before.
    qvtest::FakeBuildTools tools(kYosysTools);
    tools.write("top.v", "module top(); endmodule\n");
    tools.write("p.pcf", "set_io led 1\n");
    // An empty cancel_at marks the case that needs a running yosys. The script writes its own pid
    // with a closing newline, as wait_for_pid_file expects, then waits on a long sleep, which
    // gives it a child process too.
    if (!*c.cancel_at)
      qvtest::write_script(tools.bin() / "yosys", "echo $$ > \"$(dirname \"$0\")/yosys.pid\"\nsleep 1000 &\nwait\n");
    FpgaYosysBuildPipeline p;
    p.set_kill_grace(1s);
    BuildSpec spec{.source_path = tools.project(),
                   .config = {{"family", "ice40"}, {"top_module", "top"}, {"device", "hx8k"}, {"pcf", "p.pcf"},
                              {"sources", {"top.v"}}},
                   .cancel_event = std::make_shared<ThreadEvent>()};
    qvtest::BuildEventLog events;
    int held = -1;
    // The spec is passed by reference and its event is set from the callback; build_beside joins
    // its thread before returning, so these locals outlive the build.
    const std::optional<BuildResult> r = build_beside(
        p, spec, events,
        [&](const BuildEvent& e) {
          // The cancellation report has the same stage but no percentage. The last condition skips
          // it, so the cancel isn't issued a second time in answer to its own report.
          if (e.kind != "build_progress" || e.stage != c.cancel_at || !e.progress_pct) return;
          // Both ways of cancelling are used from inside the callback, on the build's own thread,
          // so the pipeline must accept a cancel() while it is delivering a report.
          if (c.by_event)
            spec.cancel_event->set();
          else
            p.cancel();
        },
        [&] {
          // The other cases cancel from the callback and have no held process to wait for.
          if (*c.cancel_at) return;
          held = wait_for_pid_file(tools.bin() / "yosys.pid");
          p.cancel();
        });
    expect_cancelled_at(r, events, c.stage);
    // The fake tools record their arguments when they run, so a missing record shows that the tool
    // was never started.
    EXPECT_FALSE(fs::exists(tools.bin() / c.later_tool));
    EXPECT_TRUE(r->log_path);
    // `held` stays -1 in the cases that don't hold yosys, and there is no process to check then.
    if (held > 0) EXPECT_TRUE(process_gone(held));
  }
  // A synthesis that fails by itself: its own text, no cancellation report.
  qvtest::FakeBuildTools tools(kYosysTools);
  tools.write("top.v", "module top(); endmodule\n");
  tools.write("p.pcf", "set_io led 1\n");
  qvtest::write_script(tools.bin() / "yosys", "echo 'ERROR: syntax error' >&2\nexit 1\n");
  qvtest::BuildEventLog events;
  BuildResult r = FpgaYosysBuildPipeline().build(
      {.source_path = tools.project(),
       .config = {{"family", "ice40"}, {"top_module", "top"}, {"device", "hx8k"}, {"pcf", "p.pcf"}, {"sources", {"top.v"}}}},
      events.callback());
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "yosys 综合失败");
  // The last report is the start of the synthesis; a failure adds none of its own.
  EXPECT_EQ(events.stages(), (Strings{"synthesis 10"}));
}

TEST(FpgaYosysPipeline, CapabilityNeedsYosysAndOneCompleteFamily) {
  qvtest::FakeBuildTools tools({"yosys", "nextpnr-ecp5", "ecppack"});
  // One complete family is enough, and then the list is empty, although the ice40 and gowin tools
  // are absent. The embedded pipeline lists its missing compilers in that case too.
  EXPECT_EQ(FpgaYosysBuildPipeline().check_capability(), (std::pair<bool, Strings>{true, {}}));
  fs::remove(tools.bin() / "yosys");
  fs::remove(tools.bin() / "ecppack");
  // When no family is complete, the missing tools of all three are listed: yosys, the place and
  // route tools, then the packers. nextpnr-ecp5 is still installed and so isn't named.
  EXPECT_EQ(FpgaYosysBuildPipeline().check_capability(),
            (std::pair<bool, Strings>{false, {"yosys", "nextpnr-ice40", "nextpnr-gowin", "icepack", "ecppack", "gowin_pack"}}));
}

// ---- fpga-vivado ----

class VivadoPipelineTest : public ::testing::Test {
 protected:
  // Only top.v and the constraints exist on disk. The build helper also names b.sv and c.vhd,
  // which just have to appear in the script.
  VivadoPipelineTest() : tools_({"vivado"}) {
    tools_.write("top.v", "module top(); endmodule\n");
    tools_.write("pins.xdc", "set_property PACKAGE_PIN W5 [get_ports clk]\n");
  }
  // Starts from a complete configuration, so a test states only what differs; a null in the patch
  // removes that key. Each call uses a new pipeline, so no state passes from one build to the
  // next.
  BuildResult build(nlohmann::json patch, qvtest::BuildEventLog* events = nullptr) {
    nlohmann::json config = {{"top_module", "top"}, {"part", "xc7a35tcpg236-1"}, {"sources", {"top.v", "b.sv", "c.vhd"}},
                             {"xdc", "pins.xdc"}};
    // build({}) hands over a JSON null. Merging a patch that isn't an object would replace the
    // whole configuration with it, hence the check.
    if (patch.is_object()) config.merge_patch(patch);
    FpgaVivadoBuildPipeline p;
    return p.build({.source_path = tools_.project(), .config = config}, events ? events->callback() : BuildEventCallback{});
  }
  fs::path out() const { return tools_.project() / "build"; }
  qvtest::FakeBuildTools tools_;
};

TEST_F(VivadoPipelineTest, GeneratedScriptStagesWarningsAndMetadata) {
  qvtest::BuildEventLog events;
  BuildResult r = build({}, &events);
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  const fs::path p = tools_.project();
  // The file extension picks the command: .v and .sv are read with read_verilog, .vhd with
  // read_vhdl. Tcl braces keep the paths literal.
  EXPECT_EQ(qvtest::read_file(out() / "top.build.tcl"),
            "read_verilog {" + (p / "top.v").string() + "}\nread_verilog {" + (p / "b.sv").string() + "}\nread_vhdl {" +
                (p / "c.vhd").string() + "}\nread_xdc {" + (p / "pins.xdc").string() +
                "}\nsynth_design -top top -part xc7a35tcpg236-1\nopt_design\nplace_design\nroute_design\n"
                "report_timing_summary -file {" + (out() / "top.timing.rpt").string() + "}\nwrite_bitstream -force {" +
                (out() / "top.bit").string() + "}\nexit\n");
  // Synthesis is reported twice: at 10 before vivado starts, and at 25 when its output names the
  // step. The stages after that also follow lines that vivado prints.
  EXPECT_EQ(events.stages(), (Strings{"synthesis 10", "synthesis 25", "opt 45", "place 60", "route 80", "bitstream 95", "done 100"}));
  EXPECT_EQ(events.events[2].message, "Starting opt_design Task");
  EXPECT_EQ(events.events.back().message, "bitstream 生成完成");
  EXPECT_EQ(events.count("build_log"), 0u);
  // The two streams are read at once: their lines keep their own order, not each other's.
  Strings warnings = r.warnings;
  // Sorting gives a fixed order to compare: "W" comes before "[" in ASCII, so the line from
  // standard output is first.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (Strings{"WARNING: [Synth 8-7129] Port led[3] in module top is either unconnected or has no load",
                               "[stderr] CRITICAL WARNING: [Timing 38-282] The design failed to meet the timing requirements."}));
  // timing_violated is false although standard error carries a warning about failed timing, so the
  // flag isn't taken from that line.
  EXPECT_EQ(r.metadata, (nlohmann::json{{"part", "xc7a35tcpg236-1"}, {"top_module", "top"},
                                        {"timing_report", (out() / "top.timing.rpt").string()}, {"timing_violated", false},
                                        {"tcl_script", (out() / "top.build.tcl").string()}}));
  EXPECT_EQ(qvtest::read_file(*r.log_path).rfind("$ vivado -mode batch -source " + (out() / "top.build.tcl").string() +
                                                     " -nojournal -nolog (cwd=" + p.string() + ")\n",
                                                 0),
            0u);
}

TEST_F(VivadoPipelineTest, TimingViolationsAndMissingMarkersStillSucceed) {
  tools_.flag("vivado.violated");
  tools_.flag("vivado.skip_opt");
  qvtest::BuildEventLog events;
  BuildResult r = build({}, &events);
  ASSERT_EQ(r.status, BuildStatus::success);
  // The violation warning is placed ahead of those collected from the output. With an empty list
  // at() throws, which fails the test instead of reading past the end.
  EXPECT_EQ(r.warnings.at(0), "时序约束未满足（VIOLATED），请检查 timing.rpt");
  EXPECT_EQ(r.metadata["timing_violated"], true);
  // The marker line of opt_design is missing from the output, so its report is left out and the
  // later stages are still recognised.
  EXPECT_EQ(events.stages(), (Strings{"synthesis 10", "synthesis 25", "place 60", "route 80", "bitstream 95", "done 100"}));
  EXPECT_EQ(events.events.back().message, "bitstream 生成完成 (timing violated)");
}

TEST_F(VivadoPipelineTest, TheProjectsOwnScriptNeedsNoSources) {
  // The script writes to build/top.bit, the path where the pipeline looks for the bitstream,
  // whoever wrote the script.
  tools_.write("flow.tcl", "write_bitstream -force {" + (out() / "top.bit").string() + "}\n");
  BuildResult r = build({{"tcl_script", "flow.tcl"}, {"sources", nullptr}, {"xdc", nullptr}});
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  EXPECT_EQ(r.metadata["tcl_script"], (tools_.project() / "flow.tcl").string());
  // The pipeline can't know which reports a project's own script writes, so this entry is null.
  EXPECT_EQ(r.metadata["timing_report"], nullptr);
  EXPECT_FALSE(fs::exists(out() / "top.build.tcl"));
}

TEST_F(VivadoPipelineTest, FailureMessages) {
  struct Case {
    nlohmann::json patch;
    std::string message;
  };
  // All of these are found before vivado runs, so none has a log. An underscore isn't allowed in a
  // part name, and a module name may not begin with a digit.
  const std::vector<Case> cases = {
      {{{"part", nullptr}}, "缺少 top_module 或 part 配置"},
      {{{"part", "xc7_a35"}}, "非法 part 名称: xc7_a35"},
      {{{"top_module", "1top"}}, "非法 top_module 名称: 1top"},
      {{{"tcl_script", "none.tcl"}}, "自定义 TCL 脚本不存在: " + (tools_.project() / "none.tcl").string()},
      {{{"xdc", nullptr}}, "缺少 sources 或 xdc 配置（自定义 tcl_script 可绕过）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    BuildResult r = build(c.patch);
    EXPECT_EQ(r.status, BuildStatus::failed);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.log_path);
  }
  // Vivado ends without an error but leaves no bitstream. The tool did run this time, so there is
  // a log.
  tools_.flag("vivado.nobit");
  BuildResult r = build({});
  EXPECT_EQ(r.message, "vivado 完成但未找到 bitstream: " + (out() / "top.bit").string());
  EXPECT_TRUE(r.log_path);
  // Removing the tool comes last, because the builds above need it.
  fs::remove(tools_.bin() / "vivado");
  EXPECT_EQ(build({}).message, "vivado 未安装或不在 PATH 中");
  EXPECT_EQ(FpgaVivadoBuildPipeline().check_capability(), (std::pair<bool, Strings>{false, {"vivado"}}));
  // Without sources the script opens with "read_xdc {/x.xdc}" and a newline: 17 characters and 1,
  // so synth_design starts at offset 18. The $ in the module name is allowed and stays as it is.
  EXPECT_EQ(_generate_tcl({}, "/x.xdc", "t$1", "xc7a35t", "/r", "/b").find("synth_design -top t$1 -part xc7a35t"), 18u);
}

// A cancel answers "构建已取消" with a report at the step the one vivado run stood at (the last
// stage line it printed; the running vivado is ended), or before vivado starts through the
// caller's cancel event. A vivado that fails by itself keeps its own text.
TEST_F(VivadoPipelineTest, ACancelNamesTheStepItStoodAt) {
  struct Case {
    const char* name;
    bool before_start;  // the caller's cancel event at the first report, before vivado runs
    std::string stage;
  };
  const std::vector<Case> cases = {{"during opt_design", false, "opt"}, {"before vivado starts", true, "synthesis"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's tools. An old pid file would end the next wait at once with
    // the pid of a dead process, and an old vivado.ran would look like a start that didn't happen.
    fs::remove(tools_.bin() / "vivado.pid");
    fs::remove(tools_.bin() / "vivado.ran");
    // vivado.ran is created first, as proof of a start. Both stage lines are printed before the
    // pid is written, so a cancel that waits for the pid comes after the opt_design line.
    qvtest::write_script(tools_.bin() / "vivado",
                         "dir=$(dirname \"$0\")\n: > \"$dir/vivado.ran\"\necho 'Starting synth_design'\n"
                         "echo 'Starting opt_design Task'\necho $$ > \"$dir/vivado.pid\"\nsleep 1000 &\nwait\n");
    FpgaVivadoBuildPipeline p;
    p.set_kill_grace(1s);
    BuildSpec spec{.source_path = tools_.project(),
                   .config = {{"top_module", "top"}, {"part", "xc7a35tcpg236-1"}, {"sources", {"top.v"}}, {"xdc", "pins.xdc"}},
                   .cancel_event = std::make_shared<ThreadEvent>()};
    qvtest::BuildEventLog events;
    int held = -1;
    const std::optional<BuildResult> r = build_beside(
        p, spec, events,
        [&](const BuildEvent& e) {
          // The value 10 selects the report sent before vivado starts; the one at 25 needs its
          // output. An empty percentage never equals 10, so the cancellation report doesn't match.
          if (c.before_start && e.kind == "build_progress" && e.stage == "synthesis" && e.progress_pct == 10)
            spec.cancel_event->set();
        },
        [&] {
          if (c.before_start) return;
          held = wait_for_pid_file(tools_.bin() / "vivado.pid");
          p.cancel();
        });
    expect_cancelled_at(r, events, c.stage);
    // The marker must exist exactly when the cancel came during the run.
    EXPECT_EQ(fs::exists(tools_.bin() / "vivado.ran"), !c.before_start);
    if (held > 0) EXPECT_TRUE(process_gone(held));
  }
  qvtest::write_script(tools_.bin() / "vivado", "echo 'Starting synth_design'\necho 'ERROR: [Synth 8-439]' >&2\nexit 1\n");
  qvtest::BuildEventLog events;
  BuildResult r = build({}, &events);
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message, "vivado 构建失败");
  // The second synthesis report shows that vivado had started; nothing is reported after its
  // failure.
  EXPECT_EQ(events.stages(), (Strings{"synthesis 10", "synthesis 25"}));
}

// ---- ios-xcode ----

class IosPipelineTest : public ::testing::Test {
 protected:
  // The tree offers a workspace, a project beside it and a second project below Pods, so the
  // search has to settle on ios and the build has to prefer the workspace.
  IosPipelineTest() : tools_({"xcodebuild"}) {
    tools_.write("ios/App.xcworkspace/contents.xcworkspacedata", "<Workspace/>\n");
    tools_.write("ios/App.xcodeproj/project.pbxproj", "{}\n");
    tools_.write("ios/Pods/Pods.xcodeproj/project.pbxproj", "{}\n");
  }
  // The fake writes one argument per line, which keeps arguments with spaces whole. An empty line
  // becomes an empty string: "-scheme", an empty line and "build" give three entries. Text after
  // the last newline is ignored.
  Strings args() const {
    Strings out;
    std::string text = qvtest::read_file(tools_.bin() / "xcodebuild.args");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
  }
  qvtest::FakeBuildTools tools_;
};

TEST_F(IosPipelineTest, BuildsTheWorkspaceForTheSimulatorAndFindsTheApp) {
  const fs::path ios = tools_.project() / "ios";
  EXPECT_EQ(_find_xcode_project(tools_.project()), ios);
  iOSXcodeBuildPipeline p;
  qvtest::BuildEventLog events;
  BuildResult r = p.build({.source_path = tools_.project(), .config = {{"scheme", "App"}}}, events.callback());
  ASSERT_EQ(r.status, BuildStatus::success) << r.message.value_or("");
  EXPECT_EQ(args(), (Strings{"-workspace", (ios / "App.xcworkspace").string(), "-scheme", "App", "-destination",
                             "generic/platform=iOS Simulator", "-configuration", "Debug", "build"}));
  // The app is found below the folder that holds the Xcode project, not below the source folder
  // that was passed in.
  EXPECT_EQ(r.artifact_path, (ios / "build/Build/Products/Debug-iphonesimulator/App.app").string());
  EXPECT_EQ(r.message, "iOS 模拟器版本构建成功");
  EXPECT_FALSE(r.log_path);
  EXPECT_EQ(events.stages(), (Strings{"prepare 10", "building 30", "success 100"}));
}

TEST_F(IosPipelineTest, DeviceBuildsAndFailures) {
  iOSXcodeBuildPipeline p;
  // A device build is refused with instructions for the user and a metadata flag; the missing
  // argument record below shows that xcodebuild wasn't called.
  BuildResult r = p.build({.source_path = tools_.project(), .config = {{"target_type", "physical"}}});
  EXPECT_EQ(r.status, BuildStatus::failed);
  EXPECT_EQ(r.message,
            "iOS 真机构建需要在 Xcode 中完成（需要签名证书和 provisioning profile）。\n"
            "请点击「在 Xcode 中构建并安装」按钮，我们会帮你打开 Xcode 项目。");
  EXPECT_EQ(r.metadata, (nlohmann::json{{"user_action_required", true}}));
  EXPECT_FALSE(fs::exists(tools_.bin() / "xcodebuild.args"));

  tools_.flag("xcodebuild.fail");
  r = p.build({.source_path = tools_.project()});
  ASSERT_EQ(r.status, BuildStatus::failed);
  const std::string head = "xcodebuild 构建失败\n";
  // This has to hold before the substr below, which throws when the message is shorter than the
  // head.
  ASSERT_EQ(r.message->rfind(head, 0), 0u);
  const std::string tail = r.message->substr(head.size());
  EXPECT_EQ(tail.size(), 500u);  // the output is ASCII
  EXPECT_NE(tail.find("error: cannot find 'foo' in scope"), std::string::npos);
  // The marker is 18 characters long, so it must be the very end of the message, with no newline
  // after it. The message thus keeps the end of the output, where the errors are.
  EXPECT_EQ(tail.substr(tail.size() - 18), "** BUILD FAILED **");
  // Index 3 follows -workspace, its path and -scheme. The entry isn't dropped when no scheme is
  // configured.
  EXPECT_EQ(args().at(3), "");  // an empty scheme is passed as an empty argument

  qvtest::TempDir empty;
  r = p.build({.source_path = empty.path()});
  EXPECT_EQ(r.message, "未找到 Xcode 项目: " + empty.path().string() + "。请确认目录内存在 .xcodeproj 或 .xcworkspace 文件");
  r = p.build({.source_path = empty.path() / "gone"});
  EXPECT_EQ(r.message, "源码目录不存在: " + (empty.path() / "gone").string());
  // The same pipeline object has served all the builds above and still notices that the tool is
  // gone, so the lookup isn't remembered from an earlier build.
  fs::remove(tools_.bin() / "xcodebuild");
  r = p.build({.source_path = tools_.project()});
  EXPECT_EQ(r.message, "未找到 xcodebuild 命令，请先安装 Xcode");
}

TEST_F(IosPipelineTest, CancelAndTheTimeLimitStopARunningBuild) {
  iOSXcodeBuildPipeline idle;
  // With no build running a cancel takes effect on the status at once.
  idle.cancel();
  EXPECT_EQ(idle.status(), BuildStatus::cancelled);

  tools_.flag("xcodebuild.hold");
  // A build past its time limit ends with its group.
  {
    iOSXcodeBuildPipeline slow;
    // The limit is cut to one second for the test, but the message still speaks of ten minutes:
    // its text is fixed and doesn't follow the setting.
    slow.set_build_timeout(1s);
    slow.set_kill_grace(200ms);
    // This build needs no thread of its own, as the time limit ends it. It counts as failed, not
    // as cancelled.
    BuildResult late = slow.build({.source_path = tools_.project()});
    EXPECT_EQ(late.status, BuildStatus::failed);
    EXPECT_EQ(late.message, "构建超时（10分钟）");
    EXPECT_TRUE(process_gone(wait_for_pid_file(tools_.bin() / "xcodebuild.pid")));
    // Otherwise the wait below would return the old pid before the next build has started its
    // process.
    fs::remove(tools_.bin() / "xcodebuild.pid");
  }
  iOSXcodeBuildPipeline p;
  p.set_kill_grace(1s);
  std::optional<BuildResult> r;
  std::thread runner([&] { r = p.build({.source_path = tools_.project()}); });
  // The pid shows that xcodebuild is running, so the cancel meets a live process and not a build
  // that is still preparing.
  const int pid = wait_for_pid_file(tools_.bin() / "xcodebuild.pid");
  p.cancel();
  runner.join();
  EXPECT_EQ(r->status, BuildStatus::cancelled);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace quorvanel
