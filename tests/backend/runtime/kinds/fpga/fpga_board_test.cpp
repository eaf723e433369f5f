// The FPGA board runtime over fake openFPGALoader and Vivado tools (tests/fixtures/
// fake_fpga_tools, printing what the real tools print): the detect output, the capability,
// discovery with its fallback and time-out, and sessions that program, refuse paths and board
// names before any tool runs, verify, hold the lease and stop.
#include "backend/runtime/kinds/fpga/fpga_board.h"

#include <gtest/gtest.h>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/text_util.h"
#include "tests/backend/runtime/hardware_fixture.h"
#include "tests/backend/runtime/sim_runtime_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A letter is raised when the character before it is not a letter, and lowered otherwise. In
// "ice40up" the u follows a digit, which gives "Ice40Up"; "35t" becomes "35T" in the same way.
TEST(FpgaDetect, BlocksBecomeTargets) {
  EXPECT_EQ(fpga_title_case("ice40up"), "Ice40Up");
  EXPECT_EQ(fpga_title_case("artix a7 35t"), "Artix A7 35T");
  EXPECT_EQ(fpga_title_case("LATTICE"), "Lattice");

  // The lines before the first index line belong to no block and are ignored. The second block
  // lacks a family, the third has no fields, and the last has nothing but a family.
  const std::string output =
      "empty\n"
      "Jtag frequency : requested 6.00MHz   -> real 6.00MHz  \n"
      "found 3 devices\n"
      "index 1:\n"
      "\tidcode 0x20a50dd\n"
      "\tmanufacturer lattice\n"
      "\tfamily ice40\n"
      "\tmodel  ice40up5k\n"
      "\tirlength 8\n"
      "index 2:\n"
      "\tidcode 0x362d093\n"
      "\tmanufacturer xilinx\n"
      "\tmodel  xc7a35\n"
      "index x:\n"
      "index ?:\n"
      "\tfamily artix a7 35t\n";
  const auto targets = parse_fpga_detect_output(output);
  ASSERT_EQ(targets.size(), 3u);
  // The id is the model and the index of the block, joined by a colon. The name takes vendor and
  // family in title case and adds the model in capitals between brackets.
  EXPECT_EQ(targets[0].id, "ice40up5k:1");
  EXPECT_EQ(targets[0].name, "Lattice Ice40 (ICE40UP5K)");
  EXPECT_EQ(targets[0].kind, "fpga-board");
  EXPECT_EQ(targets[0].metadata["vendor"], "lattice");
  EXPECT_EQ(targets[0].metadata["part"], "ice40up5k");
  EXPECT_EQ(targets[0].metadata["idcode"], "0x20a50dd");
  EXPECT_EQ(targets[0].metadata["jtag_index"], 1);
  EXPECT_EQ(targets[0].metadata["programmer"], "openFPGALoader");
  // Without a family the model takes its place and the brackets go. The metadata keeps the key
  // with an empty string, so readers need not test whether it is there.
  EXPECT_EQ(targets[1].name, "Xilinx XC7A35");
  EXPECT_EQ(targets[1].metadata["family"], "");
  // "index x:" has no fields and makes no target; "index ?:" counts the targets made so far.
  EXPECT_EQ(targets[2].id, "unknown:2");
  EXPECT_EQ(targets[2].name, "Unknown Artix A7 35T (UNKNOWN)");
  EXPECT_EQ(targets[2].metadata["idcode"], "");

  // Only lines marked TARGET: count, so the banner is skipped. The rest of the line is trimmed,
  // which removes the trailing space of the first target and leaves nothing of the second, so that
  // one is dropped.
  const auto vivado = parse_vivado_targets("****** Vivado v2023.2\nTARGET:localhost:3121/xilinx_tcf/Digilent/210319A8F1A7A \nTARGET:  \n");
  ASSERT_EQ(vivado.size(), 1u);
  EXPECT_EQ(vivado[0].id, "vivado:localhost:3121/xilinx_tcf/Digilent/210319A8F1A7A");
  EXPECT_EQ(vivado[0].name, "Vivado localhost:3121/xilinx_tcf/Digilent/210319A8F1A7A");
  EXPECT_EQ(vivado[0].metadata["programmer"], "vivado");
}

// The bitstream path is later written between braces into a Tcl script. A closing brace or a line
// break would end the argument early, so such paths are refused, while spaces, "@" and a drive
// colon pass.
TEST(FpgaPaths, Rules) {
  for (const char* ok : {"/tmp/top.bit", "/home/a b/build@2/top_v1.2.bit", "C:/x/top.bit"}) EXPECT_TRUE(fpga_safe_path(ok)) << ok;
  for (const char* bad : {"", "/tmp/a;b.bit", "/tmp/a$(x).bit", "/tmp/a}.bit", "/tmp/a\nexec rm.bit", "/tmp/a'b.bit"})
    EXPECT_FALSE(fpga_safe_path(bad)) << bad;
  // Board names follow a narrower rule than paths: a space, which a path may hold, is refused
  // here.
  EXPECT_TRUE(fpga_safe_board("arty_a7-35"));
  for (const char* bad : {"", "arty a7", "arty;x", "../x"}) EXPECT_FALSE(fpga_safe_board(bad)) << bad;
}

// The fake tools and the tests talk through files in state_. The tools write their command lines
// to "calls" and the process ids of hung runs to "hung"; the tests steer them with "detect",
// "vivado_targets", "hang" and "program_fail". These files stay until removed, so a test that runs
// several steps has to clear them itself.
class FpgaBoardTest : public SimRuntimeTest {
 protected:
  // copy_file takes the permissions along with the contents, so the copied scripts stay
  // executable.
  void install(const std::vector<std::string>& names) {
    for (const auto& name : names)
      fs::copy_file(qvtest::fixtures_dir() / "fake_fpga_tools" / name, bin_ / name, fs::copy_options::overwrite_existing);
  }
  // Replaces the system's groups command, so the answer does not depend on the user who runs the
  // tests. The text goes between single quotes and must not contain one.
  void groups(const std::string& answer) { qvtest::write_script(bin_ / "groups", "echo '" + answer + "'\n"); }
  // No file means that no tool has run, which gives an empty list. The 0 asks for all the lines,
  // not for none.
  std::vector<std::string> calls() const {
    if (!fs::exists(state_ / "calls")) return {};
    return last_lines(qvtest::read_file(state_ / "calls"), 0);
  }
  // Returns the resolved path, because the tests compare it with the path on the tool's command
  // line. A temporary directory reached through a symbolic link would otherwise give two
  // spellings.
  std::string bitstream() {
    qvtest::write_file(tmp_ / "build" / "top.bit", "bitstream");
    return fs::canonical(tmp_ / "build" / "top.bit").string();
  }
  // The id and kind are also the key under which the device pool leases the board. All sessions of
  // this fixture thus compete for one device.
  RuntimeTarget target(const std::string& programmer = "openFPGALoader") const {
    RuntimeTarget t{.id = "xc7a35:0", .name = "Xilinx Artix (XC7A35)", .kind = "fpga-board"};
    t.metadata = {{"programmer", programmer}, {"jtag_index", 0}};
    return t;
  }
  // Builds a session without starting it. The config is taken by value because project_id is added
  // to it, so the caller's table of cases stays as it was.
  std::unique_ptr<FpgaBoardSession> session(std::optional<std::string> artifact, json config = json::object(),
                                            const std::string& programmer = "openFPGALoader", FpgaBoardTimings timings = {}) {
    config["project_id"] = "p1";
    RuntimeSpec spec{.project_path = tmp_.path().string(), .artifact_path = std::move(artifact), .build_config = config};
    return std::make_unique<FpgaBoardSession>(target(programmer), spec, nullptr, host(), timings);
  }
};

// Either programmer is enough to be ready. openFPGALoader is marked as required unless Vivado
// alone is there to do its work, and the serial permission follows from the dialout group: plugdev
// without it does not count.
TEST_F(FpgaBoardTest, CapabilityFollowsTheToolsFound) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::string groups_answer;
    bool ready;
    bool loader_required;
    bool serial_permission;
  };
  const Case cases[] = {
      {"openFPGALoader only", {"openFPGALoader"}, "dev dialout plugdev", true, true, true},
      {"Vivado only", {"vivado"}, "dev plugdev", true, false, false},
      {"neither", {}, "dev", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools of the case before must be gone, or "Vivado only" would still find openFPGALoader.
    // The registry file goes too, since the first case records the loader there.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove(get_toolchain_registry().path());
    install(c.tools);
    groups(c.groups_answer);
    FpgaBoardProvider provider(host());
    RuntimeCapability capability = http::block_on(provider.check_capability(json::object()));
    EXPECT_EQ(capability.ready, c.ready);
    // In spite of its name the list also holds what is installed. All four entries are there in
    // every case, so the fixed positions used below are valid.
    ASSERT_EQ(capability.missing.size(), 4u);
    const auto& loader = capability.missing[0];
    EXPECT_EQ(loader.id, "fpga-openfpgaloader");
    EXPECT_EQ(loader.required, c.loader_required);
    const bool has_loader = !c.tools.empty() && c.tools[0] == "openFPGALoader";
    EXPECT_EQ(loader.status, has_loader ? "installed" : "missing");
    EXPECT_EQ(loader.message, has_loader ? "已检测到 openFPGALoader"
                                         : "brew install openfpgaloader (macOS) 或 apt install openfpgaloader (Linux)");
    if (has_loader) {
      EXPECT_EQ(loader.version, "openFPGALoader v0.12.0");
      // The tool's name appears twice because the version text already begins with it.
      EXPECT_EQ(capability.warnings.front(), "openFPGALoader openFPGALoader v0.12.0 已安装");
      EXPECT_TRUE(get_toolchain_registry().get("fpga-openfpgaloader").has_value());
    }
    EXPECT_EQ(capability.missing[1].id, "fpga-vivado");
    // True for the Vivado case alone: it has tools, and the first of them is not the loader.
    EXPECT_EQ(capability.missing[1].installed, !has_loader && !c.tools.empty());
    EXPECT_EQ(capability.missing[2].id, "fpga-serial-permission");
    EXPECT_EQ(capability.missing[2].installed, c.serial_permission);
    EXPECT_EQ(capability.missing[3].label, "termios (跨平台串口)");
    EXPECT_EQ(capability.warnings.back(), "termios 已安装（跨平台串口支持）");
  }
}

// Three rounds with one provider: no board on the cable, a board, and a tool that hangs. The files
// of earlier rounds stay in place, so the Vivado target written first is still there to be found
// in the last round.
TEST_F(FpgaBoardTest, DiscoveryFallsBackToVivadoAndEndsAHungTool) {
  install({"openFPGALoader", "vivado"});
  FpgaBoardTimings timings;
  timings.detect_timeout = std::chrono::milliseconds(1000);
  FpgaBoardProvider provider(host(), timings);
  // No cable: openFPGALoader finds nothing and Vivado is asked.
  qvtest::write_file(state_ / "vivado_targets", "localhost:3121/xilinx_tcf/Digilent/210319A8F1A7A\n");
  auto targets = http::block_on(provider.discover_targets(json::object()));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].id, "vivado:localhost:3121/xilinx_tcf/Digilent/210319A8F1A7A");
  EXPECT_EQ(qvtest::read_file(state_ / "search.tcl"),
            "open_hw_manager\nconnect_hw_server\nforeach t [get_hw_targets] { puts \"TARGET:$t\" }\nclose_hw_manager\nexit\n");
  EXPECT_EQ(calls().back(), "vivado -mode tcl -nojournal -nolog");

  // A board on the cable: Vivado is not asked.
  qvtest::write_file(state_ / "detect", "index 0:\n\tidcode 0x0362d093\n\tmanufacturer xilinx\n\tfamily artix a7 35t\n\tmodel  xc7a35\n");
  // Starts the record afresh, so that the exact comparison below proves Vivado was not called in
  // this round.
  fs::remove(state_ / "calls");
  targets = http::block_on(provider.discover_targets(json::object()));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].name, "Xilinx Artix A7 35T (XC7A35)");
  EXPECT_EQ(calls(), std::vector<std::string>{"openFPGALoader --detect"});

  // A hung tool is ended with its group at the limit, and Vivado is asked instead.
  qvtest::write_file(state_ / "hang", "");
  const auto began = std::chrono::steady_clock::now();
  targets = http::block_on(provider.discover_targets(json::object()));
  // The limit is 1 second. The wide margin allows for a slow machine and still catches a wait that
  // has no end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].metadata["programmer"], "vivado");
  // Each process noted by the hung tool has to disappear, children included; ending only the tool
  // itself would leave some behind.
  for (const auto& pid : last_lines(qvtest::read_file(state_ / "hung"), 0)) EXPECT_TRUE(gone_soon(std::stoi(pid))) << pid;
}

// Each case runs a session from start to stop on the same board. A case that did not give the
// lease back would make the next one fail with a different message.
TEST_F(FpgaBoardTest, StartsAndTheirMessages) {
  install({"openFPGALoader", "vivado"});
  const std::string bit = bitstream();
  qvtest::write_file(tmp_ / "verify_ok.sh", "echo smoke ok\necho note >&2\n");
  qvtest::write_file(tmp_ / "verify_fail.sh", "echo 'led stuck'\nexit 1\n");
  // This file is never created. The message about an illegal path, not about an invalid artifact,
  // shows that the characters are checked before the file is looked for.
  const std::string semicolon = (tmp_ / "build" / "a;b.bit").string();
  // State and health are separate answers. A failed verification or a serial port that does not
  // open leaves the session running, since the board is programmed, but makes the start unhealthy.
  struct Case {
    const char* name;
    std::optional<std::string> artifact;
    json config;
    std::string programmer;
    bool fail_programming;
    SessionState state;
    bool healthy;
    std::string message;
    std::vector<std::string> tool_calls;  // the programming calls made
  };
  const Case cases[] = {
      {"no bitstream", std::nullopt, json::object(), "openFPGALoader", false, SessionState::kError, false,
       "缺少 bitstream 文件 (artifact_path)", {}},
      {"a path with a semicolon", semicolon, json::object(), "openFPGALoader", false, SessionState::kError, false,
       "非法 bitstream 路径: " + semicolon, {}},
      {"a board name with a semicolon", bit, {{"board", "arty;reboot"}}, "openFPGALoader", false, SessionState::kError,
       false, "非法 board 名称: arty;reboot", {}},
      {"a bitstream that is not there", (tmp_ / "none.bit").string(), json::object(), "openFPGALoader", false,
       SessionState::kError, false, "产物路径无效: " + (tmp_ / "none.bit").string(), {}},
      {"flash with a board", bit, {{"board", "arty_a7"}, {"write_flash", true}}, "openFPGALoader", false,
       SessionState::kRunning, true, "Bitstream programmed to Xilinx Artix (XC7A35)",
       {"openFPGALoader --board arty_a7 --write-flash " + bit}},
      {"programming that fails", bit, json::object(), "openFPGALoader", true, SessionState::kError, false,
       "Bitstream programming 失败，请检查板卡连接和 bitstream 文件", {"openFPGALoader " + bit}},
      {"a verification that fails", bit, {{"verify_script", (tmp_ / "verify_fail.sh").string()}}, "openFPGALoader", false,
       SessionState::kRunning, false, "Bitstream programmed to Xilinx Artix (XC7A35) (verify failed)", {"openFPGALoader " + bit}},
      {"a verification that passes", bit, {{"verify_script", (tmp_ / "verify_ok.sh").string()}}, "openFPGALoader", false,
       SessionState::kRunning, true, "Bitstream programmed to Xilinx Artix (XC7A35)", {"openFPGALoader " + bit}},
      {"a serial port that is not there", bit, {{"serial_port", "/dev/ttyUSB9"}}, "openFPGALoader", false,
       SessionState::kRunning, false, "Bitstream programmed to Xilinx Artix (XC7A35) (degraded: 串口 /dev/ttyUSB9 打开失败)",
       {"openFPGALoader " + bit}},
      {"Vivado", bit, json::object(), "vivado", false, SessionState::kRunning, true,
       "Bitstream programmed to Xilinx Artix (XC7A35)", {"vivado -mode batch -source "}},
      {"Vivado failing", bit, json::object(), "vivado", true, SessionState::kError, false,
       "Bitstream programming 失败，请检查板卡连接和 bitstream 文件", {"vivado -mode batch -source "}},
      {"another programmer", bit, json::object(), "quartus", false, SessionState::kError, false,
       "Bitstream programming 失败，请检查板卡连接和 bitstream 文件", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_ / "calls");
    // The marker would otherwise make the next case fail as well.
    fs::remove(state_ / "program_fail");
    if (c.fail_programming) qvtest::write_file(state_ / "program_fail", "");
    auto s = session(c.artifact, c.config, c.programmer);
    HealthResult health = http::block_on(s->start());
    EXPECT_EQ(s->state(), c.state);
    EXPECT_EQ(health.healthy, c.healthy);
    EXPECT_EQ(health.message, c.message);
    const auto made = calls();
    // This must end the test on a mismatch, because the loop below uses the index of one list for
    // the other.
    ASSERT_EQ(made.size(), c.tool_calls.size());
    // rfind with position 0 tests for a prefix. The Vivado call ends in the path of a temporary
    // script that differs from run to run, so only its beginning can be fixed.
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i].rfind(c.tool_calls[i], 0), 0u) << made[i];
    // The lease is held exactly while the session runs; a start that ends in an error has already
    // returned it.
    EXPECT_EQ(get_device_pool().is_available("xc7a35:0", "fpga-board"), c.state != SessionState::kRunning);
    const auto programmer_log = http::block_on(s->logs("programmer", 0));
    if (c.fail_programming) {
      EXPECT_EQ(health.services.at("programmer").error, "programming failed");
      EXPECT_FALSE(health.services.at("programmer").running);
      EXPECT_NE(programmer_log.back().find("[stderr] "), std::string::npos);
    }
    if (c.state == SessionState::kRunning) {
      // For Vivado the line is compared with itself, which always holds, because it names the
      // temporary script. Its form is checked further down.
      EXPECT_EQ(programmer_log.front(), c.programmer == "vivado" ? programmer_log.front() : "$ " + c.tool_calls[0]);
      EXPECT_TRUE(health.services.at("programmer").running);
      SessionStatus status = http::block_on(s->status());
      // Holds for the degraded cases too. After a failed verification start() says unhealthy,
      // while status() judges the running session and says healthy.
      EXPECT_TRUE(status.health->healthy);
      http::block_on(s->stop());
      EXPECT_EQ(s->state(), SessionState::kStopped);
      EXPECT_TRUE(get_device_pool().is_available("xc7a35:0", "fpga-board"));
    }
    // The healthy flag of the case tells which script ran. What a script writes to stderr is
    // logged as well, under its own "[verify:err]" prefix.
    if (c.config.contains("verify_script")) {
      const std::string first = c.healthy ? "[verify] smoke ok" : "[verify] led stuck";
      EXPECT_NE(std::find(programmer_log.begin(), programmer_log.end(), first), programmer_log.end());
      if (c.healthy)
        EXPECT_NE(std::find(programmer_log.begin(), programmer_log.end(), "[verify:err] note"), programmer_log.end());
    }
    // The serial log exists although the port never opened, so the reason can still be read there.
    // Only the prefix is compared, as the rest is the text of the error.
    if (c.config.contains("serial_port")) {
      EXPECT_FALSE(health.services.at("serial").running);
      const auto serial = http::block_on(s->logs("serial", 0));
      ASSERT_FALSE(serial.empty());
      EXPECT_EQ(serial.back().rfind("[error] 串口读取异常: ", 0), 0u) << serial.back();
    }
    if (c.programmer == "vivado") {
      // The path is what follows the fixed prefix, and the next line checks the name of the
      // script.
      const std::string script = programmer_log.front().substr(std::string("[vivado] TCL script: ").size());
      EXPECT_EQ(fs::path(script).filename().string().rfind("fpga_prog_", 0), 0u);
      // The braces make Tcl take the path literally, so spaces in it do not split the argument.
      EXPECT_EQ(qvtest::read_file(state_ / "last.tcl"),
                "open_hw_manager\nconnect_hw_server\nopen_hw_target\nset_property PROGRAM.FILE {" + bit +
                    "} [current_hw_device]\nprogram_hw_devices [current_hw_device]\nclose_hw_manager\n");
    }
    // An unknown programmer is refused before any tool starts: the log holds this one line, and
    // the case expects no calls.
    if (c.programmer == "quartus") EXPECT_EQ(programmer_log, std::vector<std::string>{"不支持的 programmer: quartus"});
  }
}

// The lease goes to the session that starts first, not to the one created first. The second ends
// in the error state without touching the first, which can still be read and stopped.
TEST_F(FpgaBoardTest, TheLeaseKeepsASecondSessionOffAndAHungProgrammerIsEnded) {
  install({"openFPGALoader"});
  const std::string bit = bitstream();
  auto first = session(bit);
  ASSERT_TRUE(http::block_on(first->start()).healthy);
  auto second = session(bit);
  HealthResult refused = http::block_on(second->start());
  EXPECT_EQ(refused.message, "板卡 xc7a35:0 已被其他 session 占用");
  EXPECT_EQ(second->state(), SessionState::kError);
  // Without a service name the lines of all services are joined, and the 2 keeps the last two.
  EXPECT_EQ(http::block_on(first->logs(std::nullopt, 2)),
            (std::vector<std::string>{"Load SRAM: [==================================================] 100.00%", "Done"}));
  // The board has to be given back here, or the hung session below would be refused at the lease
  // and never reach the programmer.
  http::block_on(first->stop());

  qvtest::write_file(state_ / "hang", "");
  FpgaBoardTimings timings;
  // The limit shows up in the log line below as whole seconds: 1000 ms reads "(1s)".
  timings.program_timeout = std::chrono::milliseconds(1000);
  timings.kill_grace = std::chrono::milliseconds(500);
  auto hung = session(bit, json::object(), "openFPGALoader", timings);
  HealthResult health = http::block_on(hung->start());
  EXPECT_EQ(health.message, "Bitstream programming 失败，请检查板卡连接和 bitstream 文件");
  // The health message is the same as for any failed programming. Only the last line of the
  // programmer log tells that the time ran out.
  EXPECT_EQ(http::block_on(hung->logs("programmer", 1)), std::vector<std::string>{"ERROR: Programming 超时 (1s)"});
  // A time-out must also return the lease, otherwise the board would stay blocked for every later
  // session.
  EXPECT_TRUE(get_device_pool().is_available("xc7a35:0", "fpga-board"));
  for (const auto& pid : last_lines(qvtest::read_file(state_ / "hung"), 0)) EXPECT_TRUE(gone_soon(std::stoi(pid))) << pid;
}

// A pseudo-terminal plays the board's port: what the test prints on its side arrives at the
// session as serial input.
TEST_F(FpgaBoardTest, TheSerialConsoleRunsBesideTheProgrammedBoard) {
  install({"openFPGALoader"});
  const std::string bit = bitstream();
  PtyPair board;
  ASSERT_TRUE(board.ok());
  // The baud rate may be given as text: "9600" is read as a number, as the opening line in the log
  // shows.
  auto s = session(bit, {{"serial_port", board.path()}, {"serial_baud", "9600"}});
  HealthResult health = http::block_on(s->start());
  EXPECT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_TRUE(health.services.at("serial").running);
  // No serial port lock: the FPGA console leaves the port to others.
  EXPECT_FALSE(serial_port_locks().locked(board.path()));
  board.print("uart ready\r\n");
  // The monitor hands its lines over through the loop: run it while waiting.
  std::vector<std::string> serial;
  // The lines are fetched anew on each pass, since they arrive only while the loop runs. The
  // search accepts any position, because the opening message stands in the same log.
  EXPECT_TRUE(loop_until([&] {
    serial = s->serial_lines_now();
    return std::find(serial.begin(), serial.end(), "uart ready") != serial.end();
  }));
  EXPECT_NE(std::find(serial.begin(), serial.end(), "[info] 串口已打开: " + board.path() + " @ 9600"), serial.end());
  // The joined log puts the programmer's lines before the serial ones, so the command comes first
  // and the board's output last.
  const auto all = http::block_on(s->logs(std::nullopt, 0));
  EXPECT_EQ(all.front(), "$ openFPGALoader " + bit);
  EXPECT_EQ(all.back(), "uart ready");
  // The board goes away: the session stays running, its serial service says so.
  board.close();
  // The hang-up is noticed by the monitor and not by close(), so the loop has to run before the
  // status is asked for.
  EXPECT_TRUE(loop_until([&] { return !s->serial_running(); }));
  SessionStatus status = http::block_on(s->status());
  EXPECT_EQ(status.state, SessionState::kRunning);
  EXPECT_TRUE(status.health->healthy);
  EXPECT_EQ(status.health->services.at("serial").error, "serial disconnected");
  http::block_on(s->stop());

  // A baud rate that is no whole number starts no console and degrades the session.
  auto odd = session(bit, {{"serial_port", "/dev/ttyUSB1"}, {"serial_baud", 115.2}});
  health = http::block_on(odd->start());
  EXPECT_EQ(health.message, "Bitstream programmed to Xilinx Artix (XC7A35) (degraded: 串口 /dev/ttyUSB1 打开失败)");
  EXPECT_EQ(http::block_on(odd->logs("serial", 0)), std::vector<std::string>{"[error] 串口波特率非法: 115.2"});
  http::block_on(odd->stop());
  EXPECT_TRUE(get_device_pool().is_available("xc7a35:0", "fpga-board"));
}

}  // namespace
}  // namespace quorvanel
