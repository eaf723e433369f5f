// The embedded board provider and session over the fake board tools of tests/fixtures/
// fake_board_tools (pyocd, esptool.py, openocd, JLinkExe, JLinkGDBServer) and a pseudo-terminal
// standing in for an ESP32's USB serial port: the tools' listings, discovery that asks a board
// for its chip once and never while the port is in use, the capability rows, and sessions that
// flash, stream their tools' lines, run a GDB server and the serial monitor, and stop.
#include <gtest/gtest.h>

#include <csignal>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/kinds/embedded/embedded_board.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/child_process.h"
#include "tests/backend/runtime/hardware_fixture.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(EmbeddedBoardListings, ParseWhatTheToolsPrint) {
  auto text = parse_pyocd_list(
      "  #   Probe/Board                        Unique ID                  Target  \n"
      "------------------------------------------------------------------------------\n"
      "  0   STM32 STLink V2-1   0671FF485550755187121723   stm32f401retx\n"
      "  1   Segger J-Link (unknown)   123456   n/a\n"
      "No available debug probes are connected\n"
      "  x   not a row here\n");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].unique_id, "0671FF485550755187121723");
  EXPECT_EQ(text[0].probe_name, "STM32 STLink V2-1");
  EXPECT_EQ(text[0].target_name, "stm32f401retx");
  EXPECT_EQ(text[1].probe_name, "Segger J-Link (unknown)");
  EXPECT_EQ(text[1].index, 1);

  EXPECT_FALSE(parse_pyocd_json("usage: pyocd").has_value());
  EXPECT_FALSE(parse_pyocd_json(R"({"boards": 3})").has_value());
  EXPECT_TRUE(parse_pyocd_json(R"({"pyocd_version": "0.36.0"})")->empty());
  auto js = parse_pyocd_json(R"({"boards": [{"unique_id": "A1", "info": "DAPLink CMSIS-DAP", "target": "nrf52840"},
                                            7, {"board_name": "Generic"}]})");
  ASSERT_EQ(js->size(), 2u);
  EXPECT_EQ((*js)[0].probe_name, "DAPLink CMSIS-DAP");
  EXPECT_EQ((*js)[1].unique_id, "probe-2");
  EXPECT_EQ((*js)[1].target_name, "n/a");

  auto jlink = parse_jlink_list(
      "J-Link>ShowEmuList\n"
      "J-Link[0]: Connection: USB, Serial number: 801012345, ProductName: J-Link EDU Mini\n"
      "J-Link[1]: Connection: USB, Serial number: 69655018,\n"
      "J-Link[2]: Connection: USB, Serial number:\n");
  ASSERT_EQ(jlink.size(), 2u);
  EXPECT_EQ(jlink[0].unique_id, "801012345");
  EXPECT_EQ(jlink[0].probe_name, "J-Link EDU Mini");
  EXPECT_EQ(jlink[1].unique_id, "69655018");
  EXPECT_EQ(jlink[1].probe_name, "SEGGER J-Link");
  EXPECT_EQ(jlink[1].index, 2);

  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"ESP32-S3", "esp32s3"}, {"", "esp32"}, {"stm32", "esp32"}, {"esp32-c3 (QFN32)", "esp32c3qfn32"}})
    EXPECT_EQ(normalize_esp_chip(in), out) << in;
  EXPECT_EQ(tcl_quoted("/tmp/fw [1]/a$b\"c\\.bin"), R"("/tmp/fw \[1\]/a\$b\"c\\.bin")");
  EXPECT_EQ(tool_path_source("/opt/homebrew/bin/openocd", "/home/u"), "homebrew");
  EXPECT_EQ(tool_path_source("/home/u/.local/bin/pyocd", "/home/u"), "user");
  EXPECT_EQ(tool_path_source("/usr/bin/openocd", "/home/u"), "system");
}

TEST(EmbeddedBoardListings, FlashArgsGiveOptionsThenOffsetsAndCanonicalImages) {
  qvtest::TempDir tmp;
  const fs::path build = tmp / "build";
  for (const char* f : {"bootloader/bootloader.bin", "partition_table/partition-table.bin", "hello world.bin"})
    qvtest::write_file(build / f, "img");
  const fs::path args = tmp / "flash_args";
  qvtest::write_file(args,
                     "# generated\n--flash_mode dio --flash_freq 80m --flash_size 2MB\n"
                     "0x0 bootloader/bootloader.bin\n0x8000 partition_table/partition-table.bin\n"
                     "0x10000 'hello world.bin' ignored\n");
  auto parsed = parse_espidf_flash_args(args.string(), build.string());
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::string> expected = {"--flash_mode", "dio", "--flash_freq", "80m", "--flash_size", "2MB",
                                             "0x0", (build / "bootloader/bootloader.bin").string(),
                                             "0x8000", (build / "partition_table/partition-table.bin").string(),
                                             "0x10000", (build / "hello world.bin").string()};
  EXPECT_EQ(*parsed, expected);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case unusable[] = {
      {"an offset without an image", "0x10000\n"},
      {"an image that is not there", "0x10000 missing.bin\n"},
      {"an unterminated quote", "0x10000 'hello world.bin\n"},
      {"options only", "--flash_mode dio\n"},
      {"nothing", "# empty\n"},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(args, c.text);
    EXPECT_FALSE(parse_espidf_flash_args(args.string(), build.string()).has_value());
  }
  EXPECT_FALSE(parse_espidf_flash_args((tmp / "nope").string(), std::nullopt).has_value());
  EXPECT_EQ(split_shell_words(R"(a "b c" d\ e 'f"g')"), (std::vector<std::string>{"a", "b c", "d e", "f\"g"}));
}

class EmbeddedBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    fs::create_directories(bin_);
    for (const auto& entry : fs::directory_iterator(qvtest::fixtures_dir() / "fake_board_tools"))
      fs::copy_file(entry.path(), bin_ / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  void remove_tool(const std::string& name) { fs::remove(bin_ / name); }
  void set_state(const std::string& name, const std::string& content = "") { qvtest::write_file(state_ / name, content); }
  std::vector<std::string> state_lines(const std::string& name) const {
    std::vector<std::string> out;
    if (!fs::exists(state_ / name)) return out;
    std::istringstream in(qvtest::read_file(state_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  EmbeddedBoardHost host() {
    Environment env = {{"PATH", bin_.string()}, {"HOME", qvtest::home().string()}, {"FAKE_BOARD_STATE", state_.string()}};
    EmbeddedBoardHost h;
    h.tools = MobileHost{.os_name = "linux", .base_env = [env] { return env; }, .home = qvtest::home(), .run = run_tool_process};
    auto ports = &ports_;
    h.list_ports = [ports] { return *ports; };
    h.timings.list_timeout = 1500ms;
    h.timings.chip_id_timeout = 1500ms;
    h.timings.kill_grace = 200ms;
    h.timings.flash_timeout = 5s;
    h.timings.gdb_settle = 1s;  // long enough for a fake that gives up at once, even on a busy machine
    h.timings.flash_lock_wait = 0.3;
    h.timings.monitor_attempts = 2;
    return h;
  }
  // The pty as the USB serial port of an ESP32-S3 board.
  void plug_esp(const PtyPair& pty, const std::string& serial = "F4:12:FA:00:11:22") {
    ports_.push_back({.device = pty.path(), .description = "USB JTAG/serial debug unit", .manufacturer = "Espressif",
                      .hwid = "USB VID:PID=303a:1001", .vid = "303a", .pid = "1001", .serial_number = serial});
  }
  std::unique_ptr<EmbeddedBoardSession> session(RuntimeTarget target, json config, std::optional<std::string> artifact) {
    config["project_id"] = "p1";
    RuntimeSpec spec{.project_path = tmp_.path().string(), .artifact_path = std::move(artifact), .build_config = config};
    apply_esp_session_defaults(target, spec);
    auto events = &events_;
    return std::make_unique<EmbeddedBoardSession>(target, spec, [events](const json& e) { events->push_back(e); }, host());
  }
  std::string firmware(const std::string& name = "app.bin") {
    qvtest::write_file(tmp_ / name, "\x7f" "ELF");
    return fs::canonical(tmp_ / name).string();
  }
  std::vector<std::string> event_lines(const std::string& type, const std::string& stream = "") const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e["type"] == type && (stream.empty() || e["stream"] == stream)) out.push_back(e["line"]);
    return out;
  }

  qvtest::TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path state_ = tmp_ / "state";
  std::vector<SerialPortInfo> ports_;
  std::vector<json> events_;
};

std::vector<std::string> target_ids(const std::vector<RuntimeTarget>& targets) {
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.id);
  return ids;
}

TEST_F(EmbeddedBoardTest, DiscoveryBySourceAndFamily) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  plug_esp(pty);
  set_state("probes", "0671FF485550755187121723|STM32 STLink V2-1|stm32f401retx\n801012345|Segger J-Link (unknown)|n/a\n");
  set_state("emulators", "801012345|J-Link EDU Mini\n69655018|J-Link PLUS\n");
  EmbeddedBoardProvider provider(host());
  struct Case {
    const char* family;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      // pyOCD's JSON form is refused by the tool, so its text listing is read; the J-Link
      // probe pyOCD already listed is not listed twice.
      {"", {"probe-0671FF485550755187121723", "probe-801012345", "probe-69655018", "esp32:" + pty.path()}},
      {"stm32", {"probe-0671FF485550755187121723", "probe-801012345", "probe-69655018"}},
      {"esp32s3", {"esp32:" + pty.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    json options = json::object();
    if (*c.family) options["chip_family"] = c.family;
    EXPECT_EQ(target_ids(http::block_on(provider.discover_targets(options))), c.ids);
  }
  auto targets = http::block_on(provider.discover_targets(json::object()));
  EXPECT_EQ(targets[0].name, "STM32 STLink V2-1 (stm32f401retx)");
  EXPECT_EQ(targets[0].metadata["programmer"], "pyocd");
  EXPECT_EQ(targets[1].name, "Segger J-Link (unknown)");
  EXPECT_TRUE(targets[1].metadata["detected_target"].is_null());
  EXPECT_EQ(targets[2].name, "J-Link PLUS (SN 69655018)");
  EXPECT_EQ(targets[2].metadata["index"], 5);  // its line in JLinkExe's output
  const auto& esp = targets[3];
  EXPECT_EQ(esp.name, "ESP32-S3 (" + pty.path() + ")");
  EXPECT_EQ(esp.metadata["unique_id"], "esp32:f4:12:fa:00:11:22");
  EXPECT_EQ(esp.metadata["detected_target"], "esp32s3");
  EXPECT_EQ(esp.metadata["vid"], "303a");
  EXPECT_EQ(esp.metadata["connection_state"], "serial-ready");
  // Three discoveries, one chip_id: the board is not reset every time it is listed.
  EXPECT_EQ(state_lines("chip_id_count").size(), 1u);

  set_state("pyocd_json", R"({"boards": [{"unique_id": "A1", "info": "DAPLink CMSIS-DAP", "target": "nrf52840"}]})");
  fs::remove(state_ / "emulators");
  ports_.clear();
  EXPECT_EQ(target_ids(http::block_on(provider.discover_targets(json::object()))), std::vector<std::string>{"probe-A1"});

  remove_tool("pyocd");
  remove_tool("JLinkExe");
  auto placeholder = http::block_on(provider.discover_targets(json::object()));
  ASSERT_EQ(target_ids(placeholder), std::vector<std::string>{"openocd-default"});
  EXPECT_FALSE(placeholder[0].connected);
  EXPECT_EQ(placeholder[0].metadata["readiness_status"], "pending-env");
  EXPECT_EQ(placeholder[0].metadata["connection_state"], "probe-missing");
}

TEST_F(EmbeddedBoardTest, APortInUseIsReportedBusyWithoutAskingTheChip) {
  PtyPair monitored, leased, silent;
  ASSERT_TRUE(monitored.ok() && leased.ok() && silent.ok());
  plug_esp(monitored, "A");
  plug_esp(leased, "B");
  plug_esp(silent, "C");
  set_state("chip_fail");
  // A serial monitor holds one port; a session has leased the other.
  auto hold = http::block_on(serial_port_locks().acquire_serial_port(monitored.path(), 1.0));
  ASSERT_TRUE(get_device_pool().acquire("esp32:" + leased.path(), "embedded-board", "p2").has_value());
  EmbeddedBoardProvider provider(host());
  auto targets = http::block_on(provider.discover_targets({{"chip_family", "esp32"}}));
  ASSERT_EQ(targets.size(), 2u);  // the silent board answers no chip_id: not a target
  for (const auto& t : targets) {
    EXPECT_EQ(t.metadata["busy"], true);
    EXPECT_EQ(t.metadata["connection_state"], "serial-busy");
    EXPECT_EQ(t.metadata["chip"], "ESP32");
  }
  EXPECT_EQ(state_lines("chip_id_count").size(), 1u);  // only the free, silent port was asked
  ASSERT_EQ(state_lines("calls").size(), 1u);
  EXPECT_EQ(state_lines("calls")[0], "esptool.py [--port] [" + silent.path() + "] [chip_id]");
}

TEST_F(EmbeddedBoardTest, HungToolsAreKilledAtTheirTimeOut) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  plug_esp(pty);
  set_state("hang");
  EmbeddedBoardProvider provider(host());
  const auto began = std::chrono::steady_clock::now();
  // Nothing answered: only the OpenOCD placeholder.
  EXPECT_EQ(target_ids(http::block_on(provider.discover_targets(json::object()))),
            std::vector<std::string>{"openocd-default"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  const auto pids = state_lines("hung");
  EXPECT_EQ(pids.size(), 4u);  // pyocd twice, JLinkExe, esptool.py
  for (const auto& pid : pids) {
    auto stat = read_process_stat(std::stoi(pid));
    EXPECT_TRUE(!stat || stat->ended()) << pid;
  }
}

TEST_F(EmbeddedBoardTest, CapabilityRowsByFamily) {
  EmbeddedBoardProvider provider(host());
  auto stm = http::block_on(provider.check_capability({{"chip_family", "esp32s3"}}));  // not a family: stm32 rows
  std::vector<std::string> ids;
  for (const auto& d : stm.missing) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"embedded-arm-gcc", "embedded-pyocd", "embedded-openocd", "embedded-jlink",
                                           "embedded-serial-lib"}));
  EXPECT_FALSE(stm.ready);  // no arm-none-eabi-gcc
  EXPECT_EQ(stm.missing[0].message, "brew install arm-none-eabi-gcc (macOS) 或 apt install gcc-arm-none-eabi (Linux)");
  EXPECT_TRUE(stm.missing[1].installed);
  EXPECT_EQ(stm.missing[1].detected_path, (bin_ / "pyocd").string());
  EXPECT_EQ(stm.missing[1].source, "system");
  EXPECT_TRUE(stm.missing[4].installed);
  EXPECT_FALSE(stm.missing[4].detected_path.has_value());
  EXPECT_EQ(get_toolchain_registry().get("embedded-pyocd").value()["executables"]["pyocd"], (bin_ / "pyocd").string());
  EXPECT_FALSE(get_toolchain_registry().get("embedded-serial-lib").has_value());
  EXPECT_NE(std::find(stm.warnings.begin(), stm.warnings.end(), "pyOCD 已安装"), stm.warnings.end());

  const fs::path idf = qvtest::home() / "esp" / "esp-idf";
  qvtest::write_file(idf / "export.sh", "");
  fs::create_directories(idf / "components");
  auto esp = http::block_on(provider.check_capability({{"chip_family", "esp32"}}));
  EXPECT_TRUE(esp.ready);
  EXPECT_EQ(esp.missing[0].detected_path, idf.string());
  EXPECT_EQ(esp.missing[0].source, "user");
  EXPECT_EQ(esp.missing[2].label, std::string(kSerialLibraryName) + " (跨平台串口)");
  EXPECT_EQ(get_toolchain_registry().get("embedded-esp-idf").value()["env"]["IDF_PATH"], idf.string());
}

TEST_F(EmbeddedBoardTest, Esp32FlashThenMonitorLines) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  plug_esp(pty);
  EmbeddedBoardProvider provider(host());
  auto targets = http::block_on(provider.discover_targets({{"chip_family", "esp32"}}));
  ASSERT_EQ(targets.size(), 1u);
  const std::string fw = firmware();
  auto s = session(targets[0], {{"flash_offset", "0x10000"}}, fw);
  HealthResult health = http::block_on(s->start());
  EXPECT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_EQ(health.message, "Firmware flashed to ESP32-S3 (" + pty.path() + ")");
  EXPECT_TRUE(health.services.at("serial").running);
  EXPECT_EQ(s->state(), SessionState::kRunning);
  const auto calls = state_lines("calls");
  EXPECT_EQ(calls.back(), "esptool.py [--chip] [esp32s3] [--port] [" + pty.path() + "] [write_flash] [0x10000] [" + fw + "]");
  EXPECT_EQ(event_lines("flash_log", "command"),
            std::vector<std::string>{"$ esptool.py --chip esp32s3 --port " + pty.path() + " write_flash 0x10000 " + fw});
  EXPECT_EQ(event_lines("flash_log", "stderr"),
            std::vector<std::string>{"Warning: some reserved header fields have non-zero values. This image may be from a newer esptool.py?"});
  EXPECT_EQ(event_lines("flash_log", "stdout").back(), "Hard resetting via RTS pin...");
  // The monitor holds the port: discovery reports the board busy.
  auto again = http::block_on(provider.discover_targets({{"chip_family", "esp32"}}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].metadata["busy"], true);

  pty.print("I (312) cpu_start: Starting scheduler on PRO CPU.\r\nHello world!\r\n");
  ASSERT_TRUE(loop_until([&] { return event_lines("serial_log").size() == 3; }));
  EXPECT_EQ(event_lines("serial_log"), (std::vector<std::string>{"[info] 串口已打开: " + pty.path() + " @ 115200",
                                                                 "I (312) cpu_start: Starting scheduler on PRO CPU.",
                                                                 "Hello world!"}));
  EXPECT_EQ(events_.back()["target_id"], "esp32:" + pty.path());
  EXPECT_EQ(http::block_on(s->logs(std::string("serial"), 1)), std::vector<std::string>{"Hello world!"});
  auto all = http::block_on(s->logs(std::nullopt, 0));
  EXPECT_EQ(all.front(), "$ esptool.py --chip esp32s3 --port " + pty.path() + " write_flash 0x10000 " + fw);
  EXPECT_EQ(all.back(), "Hello world!");
  EXPECT_NE(std::find(all.begin(), all.end(), "[stderr] Warning: some reserved header fields have non-zero values. This image may be from a newer esptool.py?"), all.end());

  SessionStatus st = http::block_on(s->status());
  EXPECT_EQ(st.state, SessionState::kRunning);
  EXPECT_TRUE(st.health->healthy);
  EXPECT_FALSE(get_device_pool().is_available("esp32:" + pty.path(), "embedded-board"));
  http::block_on(s->stop());
  EXPECT_EQ(s->state(), SessionState::kStopped);
  EXPECT_TRUE(get_device_pool().is_available("esp32:" + pty.path(), "embedded-board"));
  EXPECT_FALSE(serial_port_locks().locked(pty.path()));
}

TEST_F(EmbeddedBoardTest, FlashingRefusedBeforeAnyToolRuns) {
  PtyPair pty, other;
  ASSERT_TRUE(pty.ok() && other.ok());
  const std::string fw = firmware("fw [v1].bin");
  RuntimeTarget esp{.id = "esp32:" + pty.path(), .name = "ESP32", .kind = "embedded-board",
                    .metadata = {{"programmer", "esptool"}, {"serial_port", pty.path()}, {"chip", "ESP32"}}};
  RuntimeTarget probe{.id = "probe-X1", .name = "Probe", .kind = "embedded-board", .metadata = {{"programmer", "pyocd"}}};
  qvtest::write_file(tmp_ / "bad_flash_args", "0x10000\n");
  struct Case {
    const char* name;
    RuntimeTarget target;
    json config;
    std::optional<std::string> artifact;
    std::string message;
    std::string log;  // the flash log's error line, when there is one
  };
  const Case cases[] = {
      {"no artifact", esp, json::object(), std::nullopt, "缺少固件文件 (artifact_path)", ""},
      {"artifact not a file", esp, json::object(), tmp_.path().string(), "产物路径无效: " + tmp_.path().string(), ""},
      {"esptool without flash_args or offset", esp, json::object(), fw, "固件烧录失败，请检查探针连接和固件文件",
       "ERROR: esptool 需要 build_config.flash_args_path 或明确的 flash_offset (如 0x10000)"},
      {"esptool to a port the lease does not cover", esp, {{"flash_offset", "0x10000"}, {"serial_port", other.path()}}, fw,
       "固件烧录失败，请检查探针连接和固件文件",
       "ERROR: serial_port " + other.path() + " 与目标 esp32:" + pty.path() + " 的串口不一致"},
      {"unusable flash_args", esp, {{"flash_args_path", (tmp_ / "bad_flash_args").string()}}, fw,
       "固件烧录失败，请检查探针连接和固件文件", "ERROR: ESP-IDF flash_args 无效: " + (tmp_ / "bad_flash_args").string()},
      {"pyocd without target_name", probe, json::object(), fw, "固件烧录失败，请检查探针连接和固件文件",
       "ERROR: pyocd 需要 build_config.target_name (如 'stm32f4xx')"},
      {"openocd without cfg", probe, {{"programmer", "openocd"}}, fw, "固件烧录失败，请检查探针连接和固件文件",
       "ERROR: openocd 需要 build_config.openocd_interface 和 openocd_target"},
      {"jlink without device", probe, {{"programmer", "jlink"}}, fw, "固件烧录失败，请检查探针连接和固件文件",
       "ERROR: jlink 需要 build_config.jlink_device (如 'STM32F407VG')"},
      {"unknown programmer", probe, {{"programmer", "stlink"}}, fw, "固件烧录失败，请检查探针连接和固件文件",
       "不支持的 programmer: stlink"},
      {"gdb_port not a number", probe, {{"target_name", "stm32f4xx"}, {"gdb_port", "33a"}}, fw,
       "gdb_port 无效: 33a (需要 1-65535 的整数)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(c.target, c.config, c.artifact);
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(s->state(), SessionState::kError);
    auto log = http::block_on(s->logs(std::string("flash"), 10));
    EXPECT_EQ(log.empty() ? std::string() : log.back(), c.log);
    EXPECT_TRUE(get_device_pool().is_available(c.target.id, "embedded-board"));
  }
  EXPECT_TRUE(state_lines("calls").empty());

  ASSERT_TRUE(get_device_pool().acquire(probe.id, "embedded-board", "p2").has_value());
  auto held = session(probe, {{"target_name", "stm32f4xx"}}, fw);
  EXPECT_EQ(http::block_on(held->start()).message, "调试探针 probe-X1 已被其他 session 占用");
}

TEST_F(EmbeddedBoardTest, ProbeProgrammersAndTheirGdbServers) {
  const std::string fw = firmware("fw [v1].bin");
  RuntimeTarget probe{.id = "probe-X1", .name = "STLink", .kind = "embedded-board", .metadata = {{"programmer", "pyocd"}}};
  RuntimeTarget with_uid = probe;
  with_uid.metadata["unique_id"] = "0671FF";
  const int port = qvtest::free_port();
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    RuntimeTarget target;
    json config;
    std::vector<std::string> calls;
    bool healthy;
    std::string message;
  };
  const Case cases[] = {
      {"pyocd without a unique id, nothing after flashing", probe, {{"target_name", "stm32f4xx"}},
       {"pyocd [flash] [--target] [stm32f4xx] [" + fw + "]"}, true, "Firmware flashed to STLink"},
      {"pyocd with a GDB server", with_uid, {{"target_name", "stm32f4xx"}, {"gdb_port", port}},
       {"pyocd [flash] [--target] [stm32f4xx] [--uid] [0671FF] [" + fw + "]",
        "pyocd [gdbserver] [--target] [stm32f4xx] [--port] [" + p + "] [--uid] [0671FF]"},
       true, "Firmware flashed to STLink"},
      {"openocd, the path quoted for Tcl", probe,
       {{"programmer", "openocd"}, {"openocd_interface", "interface/stlink.cfg"}, {"openocd_target", "target/stm32f4x.cfg"},
        {"gdb_port", p}},
       {"openocd [-f] [interface/stlink.cfg] [-f] [target/stm32f4x.cfg] [-c] [program \"" +
            fs::path(fw).parent_path().string() + "/fw \\[v1\\].bin\" verify reset exit]",
        "openocd [-f] [interface/stlink.cfg] [-f] [target/stm32f4x.cfg] [-c] [bindto 127.0.0.1; gdb_port " + p + "; init]"},
       true, "Firmware flashed to STLink"},
      {"jlink, a GDB server without a probe", probe, {{"programmer", "jlink"}, {"jlink_device", "STM32F407VG"}, {"gdb_port", port}},
       {"JLinkExe [-device] [STM32F407VG] [-if] [SWD] [-speed] [4000] [-autoconnect] [1]",
        "JLinkGDBServer [-device] [STM32F407VG] [-port] [" + p + "] [-if] [SWD] [-singlerun] [-LocalhostOnly] [1]"},
       false, "Firmware flashed to STLink (degraded: GDB server 启动失败)"},
  };
  set_state("no_probe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_ / "calls");
    events_.clear();
    auto s = session(c.target, c.config, fw);
    HealthResult health = http::block_on(s->start());
    EXPECT_EQ(health.healthy, c.healthy);
    EXPECT_EQ(health.message, c.message);
    EXPECT_EQ(state_lines("calls"), c.calls);
    SessionStatus st = http::block_on(s->status());
    if (!c.config.contains("gdb_port") || !c.healthy) {
      // Nothing left running: the first status ends the session and frees the probe.
      EXPECT_EQ(st.state, SessionState::kStopped);
      EXPECT_TRUE(get_device_pool().is_available(c.target.id, "embedded-board"));
      continue;
    }
    EXPECT_EQ(st.health->services.at("gdb").port, port);
    const auto pids = state_lines("gdb_pids");
    ASSERT_FALSE(pids.empty());
    http::block_on(s->stop());
    auto stat = read_process_stat(std::stoi(pids.back()));
    EXPECT_TRUE(!stat || stat->ended());
    EXPECT_NE(http::block_on(s->logs(std::string("gdb"), 10)).size(), 0u);
  }
  // A session dropped without stop leaves no GDB server behind.
  fs::remove(state_ / "gdb_pids");
  {
    auto dropped = session(with_uid, {{"target_name", "stm32f4xx"}, {"gdb_port", port}}, fw);
    ASSERT_TRUE(http::block_on(dropped->start()).healthy);
  }
  const auto dropped_pids = state_lines("gdb_pids");
  ASSERT_EQ(dropped_pids.size(), 1u);
  EXPECT_TRUE(loop_until([&] {
    auto stat = read_process_stat(std::stoi(dropped_pids[0]));
    return !stat || stat->ended();
  }));
  // J-Link gets its script on standard input.
  EXPECT_NE(qvtest::read_file(state_ / "calls").find("JLinkExe"), std::string::npos);

  // esptool has no GDB server: the board is flashed and the session runs degraded.
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RuntimeTarget esp{.id = "esp32:" + pty.path(), .name = "ESP32", .kind = "embedded-board", .metadata = {{"programmer", "esptool"}}};
  auto s = session(esp, {{"flash_offset", "0x10000"}, {"gdb_port", port}}, fw);
  HealthResult health = http::block_on(s->start());
  EXPECT_FALSE(health.healthy);
  EXPECT_EQ(health.message, "Firmware flashed to ESP32 (degraded: GDB server 启动失败)");
  EXPECT_EQ(health.services.at("gdb").error, "gdb server start failed");
  EXPECT_EQ(s->state(), SessionState::kRunning);
  EXPECT_EQ(http::block_on(s->logs(std::string("flash"), 1)), std::vector<std::string>{"[gdb] 不支持的 programmer: esptool"});
  http::block_on(s->stop());
}

TEST_F(EmbeddedBoardTest, StopDuringAHungFlashKillsTheTool) {
  const std::string fw = firmware();
  RuntimeTarget probe{.id = "probe-X1", .name = "STLink", .kind = "embedded-board", .metadata = {{"programmer", "pyocd"}}};
  set_state("hang.pyocd");
  auto s = session(probe, {{"target_name", "stm32f4xx"}}, fw);
  std::optional<HealthResult> health;
  auto run = [&]() -> http::Task<void> {
    health = co_await s->start();
  };
  http::spawn(run());
  ASSERT_TRUE(loop_until([&] { return !state_lines("hung").empty(); }));
  http::block_on(s->stop());
  ASSERT_TRUE(loop_until([&] { return health.has_value(); }));
  EXPECT_EQ(health->message, "固件烧录失败，请检查探针连接和固件文件");
  EXPECT_EQ(http::block_on(s->logs(std::string("flash"), 1)), std::vector<std::string>{"[stderr] WARN: 烧录已取消，固件可能不完整，请重新烧录"});
  auto stat = read_process_stat(std::stoi(state_lines("hung")[0]));
  EXPECT_TRUE(!stat || stat->ended());

  // A flash that runs past its limit is killed and logged.
  auto slow_host = host();
  slow_host.timings.flash_timeout = 1s;
  RuntimeSpec spec{.artifact_path = fw, .build_config = {{"target_name", "stm32f4xx"}}};
  EmbeddedBoardSession slow(probe, spec, nullptr, slow_host);
  EXPECT_EQ(http::block_on(slow.start()).message, "固件烧录失败，请检查探针连接和固件文件");
  EXPECT_EQ(http::block_on(slow.logs(std::string("flash"), 1)), std::vector<std::string>{"[stderr] ERROR: 命令超时 (1s)"});
}

}  // namespace
}  // namespace quorvanel
