// The connectivity probe and the one-shot app install and launch over the fake device and
// board tools (tests/fixtures/fake_mobile_tools and fake_board_tools), a pseudo-terminal as a
// serial device and loopback TCP peers: each kind's answers, hung tools killed within the
// probe's bounds, and the argument vectors the install and launch commands get.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/hardware/app_install.h"
#include "backend/runtime/hardware/device_probe.h"
#include "backend/runtime/kinds/embedded/embedded_board.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/loopback_socket.h"
#include "tests/backend/runtime/hardware_fixture.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using connectivity::ProbeResult;

// Fixture whose tests talk to the fake tools through two temporary folders. What is copied into
// bin_ counts as installed. Files in state_ steer the fakes, which in turn leave their records
// there: "calls" holds one line per command run and "hung" one pid per hanging process.
class DeviceToolsTest : public ::testing::Test {
 protected:
  // bin_ has to exist before install() runs, because copy_file does not create missing parent
  // folders.
  void SetUp() override {
    fs::create_directories(state_);
    fs::create_directories(bin_);
  }
  // Overwriting matters because board_tools() copies common.sh on each call.
  // InstallArgumentVectorsByKind calls it twice, and without overwrite_existing the second copy
  // would throw.
  void install(const std::string& folder, const std::vector<std::string>& names) {
    for (const auto& name : names)
      fs::copy_file(qvtest::fixtures_dir() / folder / name, bin_ / name, fs::copy_options::overwrite_existing);
  }
  void board_tools(const std::vector<std::string>& names) {
    install("fake_board_tools", {"common.sh"});
    install("fake_board_tools", names);
  }
  // With the default empty content the file is a bare marker whose presence alone is the signal,
  // as with "connect_ok", "no_fpga" and "hang".
  void set_state(const std::string& name, const std::string& content = "") { qvtest::write_file(state_ / name, content); }
  // A missing file means that no command has been recorded, so it gives an empty list instead of
  // an error. Otherwise each line is one command, in the order they were written.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!fs::exists(state_ / "calls")) return out;
    std::istringstream in(qvtest::read_file(state_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Builds a complete set of settings for one probe or install. The OS name is a parameter, so the
  // macOS paths can be exercised on another system.
  DeviceToolsHost host(const std::string& os = "linux") {
    // PATH holds bin_ alone, so a real adb or pyocd on the machine is not picked up and a tool the
    // test did not install is reported as missing. Both fake families get the same state folder,
    // which puts all their calls into one file.
    Environment env = {{"PATH", bin_.string()}, {"HOME", qvtest::home().string()},
                       {"FAKE_MOBILE_STATE", state_.string()}, {"FAKE_BOARD_STATE", state_.string()}};
    DeviceToolsHost h;
    h.tools = MobileHost{.os_name = os, .base_env = [env] { return env; }, .home = qvtest::home(), .run = run_tool_process};
    // The lambda keeps a pointer to the fixture's list, not a copy, so ports pushed after host()
    // returned are still listed. The host must therefore not outlive the fixture.
    auto ports = &ports_;
    h.list_ports = [ports] { return *ports; };
    // Short bounds keep the failure cases quick, and the expected messages quote some of them:
    // 1500ms shows up as "1.5s" in the hung xcrun case and the 300ms answer wait as "0.3s" in the
    // TCP case. Changing a value here means changing those strings too.
    h.probe_command_timeout = 1500ms;
    h.tcp_connect_timeout = 1s;
    h.tcp_answer_wait = 300ms;
    h.serial_lock_wait = 0.2;
    h.install_timeout = 5s;
    h.esp_flash_timeout = 5s;
    h.launch_timeout = 5s;
    // Embedded discovery has a host of its own. It shares the tools and the port list with h, so
    // both see the same PATH and the same serial ports, but it needs its own time-outs.
    EmbeddedBoardHost board;
    board.tools = h.tools;
    board.list_ports = h.list_ports;
    board.timings.list_timeout = 1500ms;
    board.timings.chip_id_timeout = 1500ms;
    board.timings.kill_grace = 200ms;
    // The provider is created once per host() call and the lambda returns that same instance each
    // time, so calls through one host share it while the next host() starts with a new one.
    auto provider = std::make_shared<EmbeddedBoardProvider>(board);
    h.embedded_provider = [provider] { return provider; };
    return h;
  }
  // Runs the asynchronous probe to its end on the calling thread, which lets the tests read like
  // plain function calls. A peer that has to act during the probe therefore needs its own thread.
  ProbeResult probe(const std::string& kind, std::optional<std::string> id, std::optional<std::string> address,
                    DeviceToolsHost h, json options = json::object()) {
    return http::block_on(connectivity::probe(kind, std::move(id), std::move(address), std::move(options), std::move(h)));
  }

  // tmp_ must stay declared before bin_ and state_: members are initialised in declaration order
  // and both paths are built from it.
  qvtest::TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path state_ = tmp_ / "state";
  std::vector<SerialPortInfo> ports_;
};

// Covers both the wording of each answer and whether a latency comes with it. Failures can carry
// one too: a refused adb connect is timed, while an unknown kind or a malformed port number is
// not.
TEST_F(DeviceToolsTest, ProbeAnswersOfEachKind) {
  install("fake_mobile_tools", {"adb", "hdc"});
  // The one listed device is unauthorized, so the later android case without an id finds nothing
  // usable although the list is not empty.
  set_state("devices", "R58M123\tunauthorized\n");
  struct Case {
    const char* name;
    std::string kind;
    std::optional<std::string> id;
    std::optional<std::string> address;
    std::function<void()> arrange;
    bool reachable;
    std::optional<std::string> error;
    std::optional<std::string> suggestion;
    bool latency;
  };
  // The order of the rows matters, since whatever one arranges stays for the next. The refused
  // connect comes before "connect_ok" is set, the missing openFPGALoader before board_tools()
  // installs it, and the empty port list before a port is pushed. "no FPGA on the chain" relies on
  // the loader installed one row earlier.
  const Case cases[] = {
      {"an unknown kind", "docker", std::nullopt, std::nullopt, [] {}, false, "Provider 'docker' 不支持手动探测",
       std::nullopt, false},
      {"adb connect without 'connected'", "android", std::nullopt, "10.0.0.9:5555", [] {}, false,
       "failed to connect to '10.0.0.9:5555': Connection refused", "确认设备 IP 和端口正确，且已开启无线调试", true},
      {"adb connect", "android", std::nullopt, "10.0.0.9:5555", [&] { set_state("connect_ok"); }, true, std::nullopt,
       std::nullopt, true},
      {"only an unauthorized device", "android", std::nullopt, std::nullopt, [] {}, false, "未发现已连接的 Android 设备",
       std::nullopt, true},
      {"a device that answers", "android", "emulator-5554", std::nullopt, [&] { set_state("devices", "emulator-5554\tdevice\n"); },
       true, std::nullopt, std::nullopt, true},
      {"iOS off macOS", "ios", std::nullopt, std::nullopt, [] {}, false, "iOS 开发仅支持 macOS", std::nullopt, false},
      {"no HarmonyOS device", "harmony", std::nullopt, std::nullopt, [] {}, false, "未发现 HarmonyOS 设备", std::nullopt, true},
      {"a HarmonyOS device that answers", "harmony", "FMR0223C13000649", std::nullopt, [] {}, true, std::nullopt, std::nullopt,
       true},
      {"no openFPGALoader", "fpga-board", std::nullopt, std::nullopt, [] {}, false, "openFPGALoader 未安装", std::nullopt, false},
      {"an FPGA on the chain", "fpga-board", std::nullopt, std::nullopt, [&] { board_tools({"openFPGALoader"}); }, true,
       std::nullopt, std::nullopt, true},
      {"no FPGA on the chain", "fpga-board", std::nullopt, std::nullopt, [&] { set_state("no_fpga"); }, false,
       "JTAG init failed with: no device found", "确认 JTAG 线已连接且板卡已上电", true},
      {"a port that is no number", "hardware", std::nullopt, "10.0.0.5:80a", [] {}, false, "端口格式错误: 80a", std::nullopt,
       false},
      {"no serial ports", "hardware", std::nullopt, std::nullopt, [] {}, false, "未发现可用串口设备", std::nullopt, true},
      {"a serial port", "hardware", std::nullopt, std::nullopt, [&] { ports_.push_back({.device = "/dev/ttyUSB0"}); }, true,
       std::nullopt, std::nullopt, true},
      {"a serial path that is no port", "hardware", "serial:/etc/passwd", std::nullopt, [] {}, false,
       "串口路径无效: /etc/passwd (不是 /dev 下的字符设备)", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ProbeResult r = probe(c.kind, c.id, c.address, host());
    EXPECT_EQ(r.reachable, c.reachable);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.suggestion, c.suggestion);
    EXPECT_EQ(r.latency_ms.has_value(), c.latency);
  }
  // The macOS name gets past the platform check, and the probe then fails because xcrun was not
  // installed into bin_. rfind(text, 0) == 0 is a prefix test, so the rest of the message is left
  // open.
  EXPECT_TRUE(probe("ios", std::nullopt, std::nullopt, host("macos")).error->rfind("命令未找到: xcrun", 0) == 0);
}

TEST_F(DeviceToolsTest, HardwareProbesOverTcpAndSerial) {
  // Two listeners on ports chosen by the system: one whose peer hangs up at once and one that is
  // never served. They separate a peer that reacts from one that merely lets the connection
  // through.
  LoopbackSocket closing(0, {.listen_backlog = 4});
  LoopbackSocket silent(0, {.listen_backlog = 4});
  ASSERT_TRUE(closing.ok() && silent.ok());
  // accept() blocks until the probe connects, and the probe blocks the test thread, so the
  // accepting side runs in a thread of its own. Closing without sending a byte is enough for the
  // probe to call the peer reachable.
  std::thread closer([&] {
    const int peer = ::accept(closing.fd(), nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  });
  ProbeResult closed = probe("hardware", std::nullopt, "127.0.0.1:" + std::to_string(closing.port()), host());
  closer.join();
  EXPECT_TRUE(closed.reachable) << closed.error.value_or("");
  // Accepted by the backlog, but nobody answers or closes within the wait.
  ProbeResult quiet = probe("hardware", std::nullopt, "127.0.0.1:" + std::to_string(silent.port()), host());
  EXPECT_FALSE(quiet.reachable);
  // The 0.3s is the tcp_answer_wait of 300ms from host(). The connection itself succeeded, yet
  // without a reaction the peer counts as unreachable, and the latency is still reported.
  EXPECT_EQ(quiet.error, "等待设备响应超时 (0.3s)");
  EXPECT_TRUE(quiet.latency_ms.has_value());
  // Nothing listens on a port that was only looked up as free, so the connection is refused. The
  // check stops at the prefix because the port number differs from run to run.
  ProbeResult refused = probe("hardware", std::nullopt, "127.0.0.1:" + std::to_string(qvtest::free_port()), host());
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.error->rfind("无法连接 127.0.0.1:", 0), 0u);

  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeResult open = probe("hardware", "serial:" + pty.path(), std::nullopt, host());
  EXPECT_TRUE(open.reachable) << open.error.value_or("");  // silent, but it opened
  // The probe sends one line ending to the port it opened. The same text is expected again after
  // the next probe, so received() must hand over only what arrived since the last call.
  EXPECT_EQ(pty.received(), "\r\n");
  // The id below holds no path, so the probe has to find "A50285BI" in the port list and open the
  // device behind it. The probe by path above worked with that list still empty.
  ports_.push_back({.device = pty.path(), .serial_number = "A50285BI"});
  EXPECT_TRUE(probe("hardware", "serial:A50285BI", std::nullopt, host()).reachable);  // by its serial number
  EXPECT_EQ(pty.received(), "\r\n");
  // A port a monitor or flashing run holds is reported busy, not disturbed.
  auto hold = http::block_on(serial_port_locks().acquire_serial_port(pty.path(), 1.0));
  ProbeResult busy = probe("hardware", "serial:" + pty.path(), std::nullopt, host());
  EXPECT_FALSE(busy.reachable);
  EXPECT_EQ(busy.error, "串口正在使用中: " + pty.path());
  // Listening for another 200ms and getting nothing shows that the busy probe did not send its
  // line ending.
  EXPECT_EQ(pty.received(200ms), "");
}

TEST_F(DeviceToolsTest, EmbeddedProbeLogsWhatDiscoveryFound) {
  board_tools({"pyocd"});
  // The fields are id, description and chip. They come back as the target id "probe-0671FF" and
  // the label "STM32 STLink V2-1 (stm32f401retx)" in the log below.
  set_state("probes", "0671FF|STM32 STLink V2-1|stm32f401retx\n");
  ProbeResult r = probe("embedded-board", "probe-MISSING", std::nullopt, host(), {{"chip_family", "stm32"}});
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.error, "指定设备 'probe-MISSING' 未找到");
  ASSERT_TRUE(r.logs.has_value());
  // The size has to be asserted before the entries are indexed. The four lines are the request,
  // the count with its duration, the verdict on the wanted target and one line for the single
  // device found. The duration varies, so entry 1 is compared by prefix.
  ASSERT_EQ(r.logs->size(), 4u);
  EXPECT_EQ((*r.logs)[0], "[probe] target_id='probe-MISSING', address=None, chip_family='stm32'");
  EXPECT_EQ((*r.logs)[1].rfind("[probe] discover_targets 返回 1 个设备, 耗时 ", 0), 0u);
  EXPECT_EQ((*r.logs)[2], "[probe] 目标设备 probe-MISSING 未在发现列表中");
  EXPECT_EQ((*r.logs)[3], "  发现: probe-0671FF (STM32 STLink V2-1 (stm32f401retx)) connected=True");
  ProbeResult found = probe("embedded-board", "probe-0671FF", std::nullopt, host());
  EXPECT_TRUE(found.reachable);
  EXPECT_EQ(found.logs->back(), "[probe] 目标设备 probe-0671FF 已找到, connected=True");
  // With no probe listed and no serial port in ports_, discovery comes back empty. Without a
  // wanted id the error then speaks of no device at all, not of a specified one that is missing.
  fs::remove(state_ / "probes");
  EXPECT_EQ(probe("embedded-board", std::nullopt, std::nullopt, host()).error, "未检测到已连接的嵌入式设备");
}

TEST_F(DeviceToolsTest, HungToolsAreKilledWithinTheProbesBounds) {
  install("fake_mobile_tools", {"adb", "hdc", "xcrun"});
  board_tools({"pyocd", "openFPGALoader"});
  set_state("hang");
  struct Case {
    std::string kind;
    std::string os;
    std::string error;
  };
  // A hung tool surfaces differently by kind. The android and harmony probes end as "no device
  // found", ios and fpga-board name the command time-out, and embedded-board runs into the overall
  // probe limit.
  const Case cases[] = {
      {"android", "linux", "未发现已连接的 Android 设备"},
      {"harmony", "linux", "未发现 HarmonyOS 设备"},
      {"ios", "macos", "命令执行超时 (1.5s)"},
      {"fpga-board", "linux", "命令执行超时 (1s)"},
      {"embedded-board", "linux", "设备检测超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto h = host(c.os);
    h.probe_limit = 2500ms;  // the embedded discovery (two pyOCD listings of 1.5 s) runs past it
    const auto began = std::chrono::steady_clock::now();
    ProbeResult r = probe(c.kind, std::nullopt, std::nullopt, h);
    // 20 s is far above the 1.5 s command bound and the 2.5 s probe limit, which leaves room for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.error, c.error);
  }
  // The overall bound answers while the command is still running.
  auto h = host();
  // The limits are reversed here: the probe may take 300ms but its command 3 s, so the answer
  // arrives while adb is still running and the process is left to its own time-out.
  h.probe_limit = 300ms;
  h.probe_command_timeout = 3s;
  ProbeResult r = probe("android", "emulator-5554", std::nullopt, h);
  EXPECT_EQ(r.error, "设备检测超时");
  EXPECT_EQ(r.suggestion, "请检查设备连接；自动发现会继续在后台更新设备状态");
  // Every hung tool is gone once its own time-out passed.
  std::vector<int> pids;
  std::istringstream in(qvtest::read_file(state_ / "hung"));
  for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
  // Five kinds in the loop plus the last android probe make at least six hung processes. A kind
  // may start more than one, hence no exact count.
  EXPECT_GE(pids.size(), 6u);
  // Polling is needed because the last adb outlives its probe's answer. A pid counts as gone when
  // it has no process entry or when its entry says it has ended.
  EXPECT_TRUE(loop_until([&] {
    for (int pid : pids)
      if (auto stat = read_process_stat(pid); stat && !stat->ended()) return false;
    return true;
  }));
}

TEST_F(DeviceToolsTest, InstallArgumentVectorsByKind) {
  install("fake_mobile_tools", {"adb", "hdc"});
  board_tools({"esptool.py", "pyocd", "openFPGALoader"});
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // The space in "out dir" checks that an ordinary path with a blank is accepted and reaches adb
  // whole.
  qvtest::write_file(tmp_ / "out dir" / "app-debug.apk", "PK");
  qvtest::write_file(tmp_ / "fw.bin", "fw");
  qvtest::write_file(tmp_ / "top.bit", "bit");
  // The expected commands contain resolved paths, so they still match when the temporary folder
  // lies behind a symbolic link. canonical() throws for a missing file, so the files are written
  // first.
  const std::string apk = fs::canonical(tmp_ / "out dir" / "app-debug.apk").string();
  const std::string fw = fs::canonical(tmp_ / "fw.bin").string();
  const std::string bit = fs::canonical(tmp_ / "top.bit").string();
  set_state("devices", "emulator-5554\tdevice\n");
  struct Case {
    const char* name;
    std::string kind;
    std::string target;
    std::string artifact;
    json options;
    bool success;
    std::string message;
    std::string call;  // the one command run, "" for none
  };
  // Ids lose their prefix on the way to the tool: "probe-0671FF" becomes -u 0671FF, and "esp32:"
  // plus a path becomes --port with that path. The semicolon row names a file that does not exist
  // but gets the illegal-character message, so characters are checked before existence. The board
  // fakes put brackets around each argument, which makes the argument boundaries visible.
  const Case cases[] = {
      {"an APK on a named device", "android", "emulator-5554", apk, json::object(), true, "APK 安装成功",
       "adb -s emulator-5554 install -r " + apk},
      {"a path with a semicolon", "android", "", fw + ";rm -rf ~", json::object(), false, "APK 路径包含非法字符", ""},
      {"a path with a quote", "harmony", "", "/tmp/a'b.hap", json::object(), false, "HAP 路径包含非法字符", ""},
      {"a path that is not there", "harmony", "", "/tmp/none.hap", json::object(), false, "产物路径无效: /tmp/none.hap", ""},
      {"a HAP on hdc's default device", "harmony", "", fw, json::object(), true, "HAP 安装成功", "hdc install " + fw},
      {"ESP32 to its port at the given offset", "embedded-board", "esp32:" + pty.path(), fw,
       {{"chip_family", "esp32"}, {"flash_offset", "0x10000"}}, true, "写入 Flash成功",
       "esptool.py [--chip] [esp32] [--port] [" + pty.path() + "] [write_flash] [0x10000] [" + fw + "]"},
      {"ESP32 without an offset", "embedded-board", "esp32:" + pty.path(), fw, {{"chip_family", "esp32"}}, false,
       "ESP32 烧录需要明确的 flash_offset (如 0x10000)；应用镜像不能默认写入 0x0 的引导程序位置", ""},
      {"esp32s3 goes the pyOCD way", "embedded-board", "probe-0671FF", fw, {{"chip_family", "esp32s3"}}, true, "烧录成功",
       "pyocd [flash] [-u] [0671FF] [" + fw + "]"},
      {"a bitstream on a board", "fpga-board", "", bit, {{"board", "arty"}}, true, "bitstream 烧录成功",
       "openFPGALoader [-b] [arty] [" + bit + "]"},
      {"an unknown kind", "docker", "", fw, json::object(), false, "Provider 'docker' 不支持安装应用", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the record first means calls() holds this row's commands only, so the comparison
    // below also fails on an extra recorded command.
    fs::remove(state_ / "calls");
    InstallAppResult r = http::block_on(install_app(c.kind, c.target, c.artifact, c.options, host()));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.artifact_used.empty(), c.call.empty());
    EXPECT_EQ(calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  // The port in use, or the board leased by a session: nothing is written.
  fs::remove(state_ / "calls");
  {
    auto hold = http::block_on(serial_port_locks().acquire_serial_port(pty.path(), 1.0));
    auto busy = http::block_on(install_app("embedded-board", "esp32:" + pty.path(), fw,
                                           {{"chip_family", "esp32"}, {"flash_offset", "0x10000"}}, host()));
    EXPECT_EQ(busy.message, "串口 " + pty.path() + " 正在使用中");
  }
  // The lease belongs to project "p2" in a pool shared by the whole process, and the install finds
  // it there by the full device id. It stays in place, and the later embedded installs name no
  // target.
  ASSERT_TRUE(get_device_pool().acquire("esp32:" + pty.path(), "embedded-board", "p2").has_value());
  auto leased = http::block_on(install_app("embedded-board", "esp32:" + pty.path(), fw,
                                           {{"chip_family", "esp32"}, {"flash_offset", "0x10000"}}, host()));
  EXPECT_EQ(leased.message, "设备 esp32:" + pty.path() + " 已被其他 session 占用");
  EXPECT_TRUE(calls().empty());

  // Only OpenOCD: it needs its interface and target configuration.
  fs::remove(bin_ / "pyocd");
  // With pyocd and esptool.py both gone, no flashing tool for this kind is left on PATH.
  // openFPGALoader is still there but does not count as one.
  fs::remove(bin_ / "esptool.py");
  EXPECT_EQ(http::block_on(install_app("embedded-board", "", fw, json::object(), host())).message,
            "无可用的烧录工具 (pyocd/esptool/openocd)");
  board_tools({"openocd"});
  EXPECT_EQ(http::block_on(install_app("embedded-board", "", fw, json::object(), host())).message,
            "openocd 需要 openocd_interface 和 openocd_target 配置");
  auto ocd = http::block_on(install_app("embedded-board", "", fw,
                                        {{"openocd_interface", "interface/cmsis-dap.cfg"}, {"openocd_target", "target/rp2040.cfg"}},
                                        host()));
  EXPECT_TRUE(ocd.success) << ocd.message;
  // The whole program command travels as one argument after -c, with the file name in quotes
  // inside it because OpenOCD parses that text itself.
  EXPECT_EQ(calls().back(), "openocd [-f] [interface/cmsis-dap.cfg] [-f] [target/rp2040.cfg] [-c] [program \"" + fw +
                                "\" verify reset exit]");
  EXPECT_EQ(http::block_on(install_app("ios", "UDID", apk, json::object(), host())).message,
            "产物路径无效: " + apk);  // an .app is a folder
}

TEST_F(DeviceToolsTest, LaunchCommandsByKind) {
  install("fake_mobile_tools", {"adb", "hdc"});
  set_state("devices", "emulator-5554\tdevice\n");
  auto android = http::block_on(launch_app("android", "emulator-5554", "com.example.app", json::object(), host()));
  EXPECT_TRUE(android.success);
  EXPECT_EQ(android.message, "应用已启动");
  // Neither a device nor an ability is given, so hdc runs without a device option and the launch
  // falls back to "MainAbility", as the recorded command shows below.
  auto harmony = http::block_on(launch_app("harmony", "", "com.example.hap", json::object(), host()));
  EXPECT_TRUE(harmony.success);
  // The package name ends up in a command for the device's own shell, where a semicolon would
  // start a second command. Such names are refused by format.
  EXPECT_EQ(http::block_on(launch_app("android", "", "com.x;reboot", json::object(), host())).message, "包名格式非法");
  EXPECT_EQ(http::block_on(launch_app("ios", "UDID", "com.x app", json::object(), host())).message, "Bundle ID 格式非法");
  EXPECT_EQ(http::block_on(launch_app("docker", "", "x", json::object(), host())).message, "Provider 'docker' 不支持启动应用");
  http::block_on(android_stop_app("emulator-5554", "com.example.app", host()));
  // Nothing clears the record during this test, so one read covers both launches and the stop. The
  // stop's result is not looked at, only its command.
  const std::string all = qvtest::read_file(state_ / "calls");
  EXPECT_NE(all.find("adb -s emulator-5554 shell monkey -p com.example.app -c android.intent.category.LAUNCHER 1"), std::string::npos);
  EXPECT_NE(all.find("hdc shell aa start -a MainAbility -b com.example.hap"), std::string::npos);
  EXPECT_NE(all.find("adb -s emulator-5554 shell am force-stop com.example.app"), std::string::npos);
}

}  // namespace
}  // namespace quorvanel
