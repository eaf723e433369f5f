// The runtime socket, the session routes, the device socket and the capability routes over a
// real server on 127.0.0.1 with the providers start-up registers
// (ensure_runtime_providers_registered) and the fake device tools of tests/fixtures
// (pyocd, openFPGALoader, adb, emulator) leading the backend's PATH, so that every tool is a
// real child the providers find as they would find the vendor's. Build and run of an embedded
// project flashing through pyOCD with the board's serial port on a pseudo-terminal; REST
// sessions holding the probe's lease and their GDB server's process group gone after the stop;
// a stop while an emulator boots that ends the boot wait and the emulator; devices appearing
// and leaving in the tools' listings as diffs of the device socket; capability, targets, probe
// and install-app answered from what the tools print and recorded as called.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <sstream>
#include <thread>

#include "backend/http/app.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/device_watcher.h"
#include "backend/runtime_routes/runtime_capability_routes.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/runtime_routes/runtime_ws_routes.h"
#include "backend/utils/process_object.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/foundation/ports/port_fixture.h"
#include "tests/backend/runtime/build_fakes.h"
#include "tests/backend/runtime/hardware_fixture.h"
#include "tests/backend/runtime_routes/runtime_server_util.h"
#include "tests/backend/runtime_routes/runtime_ws_messages.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The board behind the fake pyOCD: its probe's unique id and the target it reports.
constexpr const char* kRealProbeUid = "0671FF485550755187121723";
constexpr const char* kRealProbeTarget = "stm32f407vg";
constexpr const char* kRealPhoneSerial = "R58M123ABC";
constexpr const char* kRealBoardCompile = "mkdir -p build; arm-none-eabi-gcc -o build/firmware.elf main.c";

std::string real_probe_id() { return std::string("probe-") + kRealProbeUid; }

// Every process of the group (the fake tool's shell and the sleep it waits on) ended.
bool real_tool_group_ended(int pgid) {
  return qvtest::wait_until([pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 10s);
}

class RealProvidersTest : public qvtest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    reset_session_registry();
    reset_device_pool();
    for (const char* tool : {"common.sh", "pyocd", "openFPGALoader"}) tools_.add_from("fake_board_tools", tool);
    tools_.add_from("fake_mobile_tools", "adb");
    fs::create_directories(board_state_);
    fs::create_directories(mobile_state_);
    // The children's environment is read once and kept: read it again with the fakes' PATH.
    reset_enriched_env_cache_for_tests();
    RuntimeFlowOptions flows;
    flows.session_start_wait = 20s;
    make_process_object<RuntimeFlowSettings>(flows);
    make_process_object<DeviceWatcherService>(DeviceWatcherOptions{.poll_interval = 150ms, .discovery_timeout = 5s});
    ensure_runtime_providers_registered();
    board_state("probes", std::string(kRealProbeUid) + "|STM32 STLink V2-1|" + kRealProbeTarget + "\n");
    tools_.write("main.c", "int main(void) { return 0; }\n");
    write_registry({{"p1", {{"name", "blink"}, {"path", tools_.project().string()}}},
                    {"p2", {{"name", "other"}, {"path", tools_.project().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  void TearDown() override {
    qvtest::end_runtime_server(server_, "p1");
    reset_device_pool();
  }

  qvtest::HttpResponse call(const std::string& method, const std::string& target, const ojson& body = nullptr) {
    return qvtest::http_request(server_->port(), method, target, {{"content-type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  }
  static ojson body(const qvtest::HttpResponse& r) { return ojson::parse(r.body); }
  void board_state(const std::string& name, const std::string& content = "") const {
    qvtest::write_file(board_state_ / name, content);
  }
  void mobile_state(const std::string& name, const std::string& content = "") const {
    qvtest::write_file(mobile_state_ / name, content);
  }
  // The lines of a state file of the fakes (their `calls`, the GDB server's `gdb_pids`).
  static std::vector<std::string> state_lines(const fs::path& file) {
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    std::istringstream in(qvtest::read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string artifact_file(const std::string& name) const {
    tools_.write(name, "\x7f" "ELF");
    return fs::canonical(tools_.project() / name).string();
  }
  std::string session_state(const std::string& id) {
    auto r = call("GET", "/api/runtime/sessions/" + id);
    return r.status == 200 ? body(r).value("state", std::string()) : "gone";
  }
  std::vector<std::string> session_logs(const std::string& id, const std::string& service) {
    return body(call("GET", "/api/runtime/sessions/" + id + "/logs?service=" + service))["logs"];
  }

  qvtest::FakeBuildTools tools_{{"arm-none-eabi-gcc"}};
  fs::path board_state_ = tools_.bin().parent_path() / "board-state";
  fs::path mobile_state_ = tools_.bin().parent_path() / "mobile-state";
  qvtest::EnvGuard board_state_guard_{"FAKE_BOARD_STATE", board_state_.string()};
  qvtest::EnvGuard mobile_state_guard_{"FAKE_MOBILE_STATE", mobile_state_.string()};
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// The board's serial port is the slave of a pseudo-terminal; the board has printed its boot
// line before the monitor opens the port, as a board reset by its flashing does.
TEST_F(RealProvidersTest, BuildAndRunFlashesThroughPyocdAndStreamsTheBoardsSerialPort) {
  PtyPair serial;
  ASSERT_TRUE(serial.ok());
  serial.print("I (312) app: booted\n");
  qvtest::WsClient ws(server_->port(), "/ws/runtime/p1");
  ASSERT_TRUE(ws.connected());
  ws.send_text(ojson{{"action", "build_and_run_session"},
                     {"provider_kind", "embedded-board"},
                     {"target_id", real_probe_id()},
                     {"build_kind", "embedded-gcc"},
                     {"build_config", {{"build_cmd", kRealBoardCompile}}},
                     {"runtime_config", {{"serial_port", serial.path()}}}}
                   .dump());
  auto messages = qvtest::ws_messages_until(ws, "session_started", 30s);
  const auto kinds = qvtest::ws_message_types(messages);
  ASSERT_GE(kinds.size(), 6u) << ojson(messages).dump();
  EXPECT_EQ(kinds[0], "session_build_queued");
  EXPECT_EQ(kinds[1], "session_build_started");
  auto at = [&](const std::string& type) { return std::find(kinds.begin(), kinds.end(), type) - kinds.begin(); };
  EXPECT_LT(at("session_build_progress"), at("session_flash_log"));
  EXPECT_LT(at("session_flash_log"), at("session_serial_log"));
  EXPECT_LT(at("session_serial_log"), at("session_build_completed"));
  EXPECT_LT(at("session_build_completed"), static_cast<long>(kinds.size()) - 1);

  // pyOCD flashes the built image to the probe it listed, by its unique id; its own lines follow
  // the command line.
  const std::string elf = fs::canonical(tools_.project() / "build" / "firmware.elf").string();
  std::vector<ojson> flash, serial_lines;
  for (const auto& m : messages) {
    if (m["type"] == "session_flash_log") flash.push_back(m["data"]);
    if (m["type"] == "session_serial_log") serial_lines.push_back(m["data"]);
  }
  ASSERT_GE(flash.size(), 3u);
  EXPECT_EQ(flash[0]["line"], "$ pyocd flash --target " + std::string(kRealProbeTarget) + " --uid " + kRealProbeUid + " " + elf);
  EXPECT_EQ(flash[0]["stream"], "command");
  EXPECT_EQ(flash[1]["line"], "0000419 I Loading " + elf + " [load_cmd]");
  EXPECT_EQ(flash[1]["stream"], "stdout");
  EXPECT_EQ(flash[1]["target_id"], real_probe_id());
  EXPECT_EQ(flash[2]["line"], "[==================================================] 100%");
  EXPECT_TRUE(has_line(state_lines(board_state_ / "calls"), "pyocd [flash] [--target] [" + std::string(kRealProbeTarget) +
                                                                "] [--uid] [" + kRealProbeUid + "] [" + elf + "]"));
  ASSERT_FALSE(serial_lines.empty());
  EXPECT_EQ(serial_lines[0]["line"], "[info] 串口已打开: " + serial.path() + " @ 115200");

  const ojson& started = messages.back()["data"];
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["message"], "构建烧录完成");
  EXPECT_EQ(started["artifact_path"], (tools_.project() / "build" / "firmware.elf").string());
  const std::string session_id = started["session_id"];
  const std::string op = messages[0]["data"]["operation_id"];

  // The task-box entry of the run, with the flash and monitor lines in its log.
  std::optional<ojson> entry;
  for (const auto& t : task_queue().get_all_tasks())
    if (t["metadata"].value("operation_id", "") == op) entry = t;
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["type"], "runtime_build");
  EXPECT_EQ((*entry)["status"], "success");
  EXPECT_EQ((*entry)["title"], "构建烧录: embedded-board");
  bool flash_logged = false, monitor_logged = false;
  for (const auto& line : (*entry)["logs"]) {
    if (!line["data"].is_object()) continue;
    const std::string source = line["data"].value("source", "");
    flash_logged = flash_logged || (source == "flash" && line["message"] == "[==================================================] 100%");
    monitor_logged = monitor_logged || (source == "monitor" && line["message"] == serial_lines[0]["line"]);
  }
  EXPECT_TRUE(flash_logged);
  EXPECT_TRUE(monitor_logged);

  // What the board printed reaches the session's serial log; the board is leased meanwhile.
  EXPECT_TRUE(qvtest::wait_until([&] { return has_line(session_logs(session_id, "serial"), "I (312) app: booted"); }, 10s));
  EXPECT_FALSE(get_device_pool().is_available(real_probe_id(), "embedded-board"));

  ws.send_text(ojson{{"action", "stop_session"}, {"session_id", session_id}}.dump());
  auto stopped = qvtest::ws_messages_until(ws, "session_stopped", 15s);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back()["data"], (ojson{{"session_id", session_id}, {"state", "stopped"}}));
  EXPECT_TRUE(get_device_pool().is_available(real_probe_id(), "embedded-board"));
}

// A REST session holds the probe's lease from its start to its stop: another project is
// refused the board meanwhile and gets it once the session is stopped, and the GDB server the
// session started (the fake pyOCD's shell and the sleep it waits on) is gone with it. A one-shot
// install is refused the leased board too.
TEST_F(RealProvidersTest, RestSessionsHoldTheProbesLeaseUntilTheStopEndsTheirGdbServer) {
  const std::string fw = artifact_file("fw.elf");
  auto create = [&](const std::string& project) {
    return call("POST", "/api/runtime/sessions",
                {{"project_id", project}, {"provider_kind", "embedded-board"}, {"target_id", real_probe_id()},
                 {"artifact_path", fw}, {"build_config", {{"gdb_port", base_}}}});
  };
  auto first = create("p1");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = body(first)["session_id"];
  EXPECT_EQ(body(first)["state"], "starting");
  ASSERT_TRUE(qvtest::wait_until([&] { return session_state(id) == "running"; }, 15s)) << session_state(id);

  auto listed = body(call("GET", "/api/runtime/sessions?project_id=p1"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["session_id"], id);
  EXPECT_EQ(listed[0]["target_id"], real_probe_id());
  EXPECT_TRUE(body(call("GET", "/api/runtime/sessions?project_id=p2")).empty());

  const std::vector<std::string> flash_log = session_logs(id, "flash");
  ASSERT_FALSE(flash_log.empty());
  EXPECT_EQ(flash_log.front(), "$ pyocd flash --target " + std::string(kRealProbeTarget) + " --uid " + kRealProbeUid + " " + fw);
  EXPECT_TRUE(has_line(flash_log, "[==================================================] 100%"));
  EXPECT_TRUE(has_line(flash_log, "[gdb] $ pyocd gdbserver --target " + std::string(kRealProbeTarget) + " --port " +
                                      std::to_string(base_) + " --uid " + kRealProbeUid));
  EXPECT_TRUE(qvtest::wait_until(
      [&] { return has_line(session_logs(id, "gdb"), "[gdb:err] 0000910 I GDB server listening on port 3333 (core 0) [gdbserver]"); },
      10s));
  const auto gdb_pids = state_lines(board_state_ / "gdb_pids");
  ASSERT_EQ(gdb_pids.size(), 1u);
  const int gdb = std::stoi(gdb_pids[0]);
  ASSERT_EQ(::kill(gdb, 0), 0);

  auto refused = create("p2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body(refused)["detail"], "Target '" + real_probe_id() + "' 已被占用 (project=p1)");
  // Nor is the board flashed by a one-shot install meanwhile: pyOCD is not even asked.
  const size_t calls_before = state_lines(board_state_ / "calls").size();
  auto install = call("POST", "/api/runtime/providers/embedded-board/install-app",
                      {{"target_id", real_probe_id()}, {"artifact_path", fw}});
  EXPECT_EQ(body(install)["success"], false);
  EXPECT_EQ(body(install)["message"], "设备 " + real_probe_id() + " 已被其他 session 占用");
  EXPECT_EQ(state_lines(board_state_ / "calls").size(), calls_before);

  auto stopped = call("DELETE", "/api/runtime/sessions/" + id);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(body(stopped), (ojson{{"session_id", id}, {"state", "stopped"}}));
  EXPECT_TRUE(real_tool_group_ended(gdb));
  EXPECT_EQ(call("GET", "/api/runtime/sessions/" + id).status, 404);
  EXPECT_TRUE(get_device_pool().is_available(real_probe_id(), "embedded-board"));

  auto second = create("p2");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string other = body(second)["session_id"];
  ASSERT_TRUE(qvtest::wait_until([&] { return session_state(other) == "running"; }, 15s)) << session_state(other);
  EXPECT_EQ(get_device_pool().get_device_lease(real_probe_id(), "embedded-board")->project_id, "p2");
  EXPECT_EQ(call("DELETE", "/api/runtime/sessions/" + other).status, 200);
  const auto all_pids = state_lines(board_state_ / "gdb_pids");
  ASSERT_EQ(all_pids.size(), 2u);
  EXPECT_TRUE(real_tool_group_ended(std::stoi(all_pids[1])));
}

// An emulator that never finishes booting: the stop ends the start's wait for the boot (the
// DELETE answers, and it only answers once the start has ended), the emulator's process group
// and the AVD's lease.
TEST_F(RealProvidersTest, StoppingAnEmulatorSessionWhileItBootsEndsTheBootWaitAndTheEmulator) {
  tools_.add_from("fake_mobile_tools", "emulator");
  mobile_state("avds", "Pixel_7_API_34\n");
  mobile_state("boot_after", "1000000");
  auto created = call("POST", "/api/runtime/sessions",
                      {{"project_id", "p1"}, {"provider_kind", "android"}, {"target_id", "Pixel_7_API_34"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = body(created)["session_id"];
  const fs::path running = mobile_state_ / "emulators";
  auto emulator_pid = [&]() -> int {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(running, ec)) {
      const std::string text = qvtest::read_file(e.path());
      if (!text.empty()) return std::stoi(text);
    }
    return 0;
  };
  ASSERT_TRUE(qvtest::wait_until([&] { return emulator_pid() != 0; }, 10s));
  const int pid = emulator_pid();
  // The boot is being polled.
  ASSERT_TRUE(qvtest::wait_until([&] { return fs::exists(mobile_state_ / "polls-5554") || fs::exists(mobile_state_ / "polls-5556"); },
                                 10s));
  EXPECT_FALSE(get_device_pool().is_available("Pixel_7_API_34", "android"));

  auto stopped = call("DELETE", "/api/runtime/sessions/" + id);
  ASSERT_EQ(stopped.status, 200) << "no answer while the start waits for the boot";
  EXPECT_EQ(body(stopped), (ojson{{"session_id", id}, {"state", "stopped"}}));
  EXPECT_TRUE(real_tool_group_ended(pid));
  EXPECT_TRUE(get_device_pool().is_available("Pixel_7_API_34", "android"));
  EXPECT_EQ(call("GET", "/api/runtime/sessions/" + id).status, 404);
}

// The watcher polls the real providers every 150 ms; a device written into the tool's listing
// and taken out of it again shows as an added and then a removed device.
TEST_F(RealProvidersTest, TheDeviceSocketShowsDevicesOfTheToolsListingsComingAndGoing) {
  struct Case {
    const char* name;
    ojson meta;
    std::function<void(bool)> plug;  // the device in the listing (true) or out of it
    std::string device;              // provider/id
  };
  const Case cases[] = {
      {"a phone in adb devices", {{"platforms", {"android"}}},
       [&](bool in) { mobile_state("devices", in ? std::string(kRealPhoneSerial) + "\tdevice\n" : ""); },
       std::string("android/") + kRealPhoneSerial},
      {"a probe in pyocd list", {{"runtime_targets", {{{"kind", "embedded-board"}}}}},
       [&](bool in) {
         board_state("probes", in ? std::string(kRealProbeUid) + "|STM32 STLink V2-1|" + kRealProbeTarget + "\n" : "");
       },
       "embedded-board/" + real_probe_id()},
  };
  auto ids = [](const ojson& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d["provider"].get<std::string>() + "/" + d["id"].get<std::string>());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(tools_.project() / ".kelvory" / "project-meta.json", c.meta.dump());
    c.plug(false);
    // Each case starts a watch session of its own: the last one ends with its socket.
    ASSERT_TRUE(qvtest::wait_until([] { return device_watcher().session("p1") == nullptr; }, 10s));
    qvtest::WsClient ws(server_->port(), "/ws/runtime/p1/devices");
    ASSERT_TRUE(ws.connected());
    auto next = [&ws]() {
      auto text = ws.receive_text(10s);
      return text ? ojson::parse(*text) : ojson{{"type", "nothing"}};
    };
    const ojson first = next();
    EXPECT_EQ(first["type"], "device_change");
    EXPECT_EQ(first["project_id"], "p1");
    EXPECT_TRUE(first["added_devices"].empty()) << first.dump();

    c.plug(true);
    const ojson added = next();
    EXPECT_EQ(ids(added["added_devices"]), std::vector<std::string>{c.device}) << added.dump();
    EXPECT_TRUE(added["removed_devices"].empty());
    EXPECT_EQ(added["added_devices"][0]["connected"], true);

    c.plug(false);
    const ojson removed = next();
    EXPECT_TRUE(removed["added_devices"].empty()) << removed.dump();
    EXPECT_EQ(ids(removed["removed_devices"]), std::vector<std::string>{c.device});
  }
}

// Start-up registers the nine kinds; the board's capability and targets come from the tools
// on the PATH and the probe the fake pyOCD lists, and a lease shows on the phone adb lists.
TEST_F(RealProvidersTest, CapabilityAndTargetsOfTheRegisteredKindsComeFromTheTools) {
  ojson kinds = ojson::array();
  for (const char* kind : {"docker", "android", "embedded-qemu", "embedded-board", "ios", "harmony", "fpga-sim", "fpga-board",
                           "hardware"})
    kinds.push_back({{"kind", kind}, {"ready", nullptr}});
  EXPECT_EQ(body(call("GET", "/api/runtime/providers")), kinds);

  struct Case {
    const char* query;
    bool ready;
    std::vector<std::pair<std::string, bool>> rows;  // dependency id, installed
  } cases[] = {
      {"", true,
       {{"embedded-arm-gcc", true}, {"embedded-pyocd", true}, {"embedded-openocd", false}, {"embedded-jlink", false},
        {"embedded-serial-lib", true}}},
      {"?chip_family=esp32", false, {{"embedded-esp-idf", false}, {"embedded-esptool", false}, {"embedded-serial-lib", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call("GET", std::string("/api/runtime/providers/embedded-board/capability") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson cap = body(r);
    EXPECT_EQ(cap["provider"], "embedded-board");
    EXPECT_EQ(cap["ready"], c.ready);
    ASSERT_EQ(cap["missing"].size(), c.rows.size()) << cap.dump();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(cap["missing"][i]["id"], c.rows[i].first);
      EXPECT_EQ(cap["missing"][i]["installed"], c.rows[i].second) << c.rows[i].first;
    }
  }
  const ojson stm32 = body(call("GET", "/api/runtime/providers/embedded-board/capability"));
  EXPECT_EQ(stm32["missing"][1]["detected_path"], (tools_.bin() / "pyocd").string());

  const ojson boards = body(call("GET", "/api/runtime/providers/embedded-board/targets"));
  ASSERT_EQ(boards.size(), 1u) << boards.dump();
  EXPECT_EQ(boards[0]["id"], real_probe_id());
  EXPECT_EQ(boards[0]["name"], "STM32 STLink V2-1 (" + std::string(kRealProbeTarget) + ")");
  EXPECT_EQ(boards[0]["connected"], true);
  EXPECT_EQ(boards[0]["available"], true);
  EXPECT_EQ(boards[0]["metadata"]["programmer"], "pyocd");

  mobile_state("devices", std::string(kRealPhoneSerial) + "\tdevice\n0123456789ABCDEF\tunauthorized\n");
  auto lease = call("POST", "/api/runtime/devices/lease",
                    {{"target_id", kRealPhoneSerial}, {"project_id", "p1"}, {"provider", "android"}});
  ASSERT_EQ(lease.status, 200) << lease.body;
  const ojson phones = body(call("GET", "/api/runtime/providers/android/targets"));
  ASSERT_EQ(phones.size(), 2u) << phones.dump();
  EXPECT_EQ(phones[0]["id"], kRealPhoneSerial);
  EXPECT_EQ(phones[0]["available"], false);
  EXPECT_EQ(phones[1]["id"], "0123456789ABCDEF");
  EXPECT_EQ(phones[1]["connected"], false);
  EXPECT_EQ(phones[1]["metadata"]["status"], "unauthorized");
  auto refused = call("POST", "/api/runtime/devices/lease",
                      {{"target_id", "0123456789ABCDEF"}, {"project_id", "p1"}, {"provider", "android"}});
  EXPECT_EQ(refused.status, 409);
}

// The probe answers what the tool printed: reachable, or the tool's own error line.
TEST_F(RealProvidersTest, ProbeAnswersFromTheToolsOutput) {
  mobile_state("devices", std::string(kRealPhoneSerial) + "\tdevice\n");
  struct Case {
    const char* name;
    std::string kind;
    ojson request;
    std::string flag;  // a state file of the board fakes
    bool reachable;
    ojson error;
    std::string recorded;  // the call the fake recorded last
  } cases[] = {
      {"a listed phone", "android", {{"target_id", kRealPhoneSerial}}, "", true, nullptr,
       "adb -s " + std::string(kRealPhoneSerial) + " shell echo ok"},
      {"a phone adb does not know", "android", {{"target_id", "ZZ99"}}, "", false, "adb: device 'ZZ99' not found",
       "adb -s ZZ99 shell echo ok"},
      {"any phone", "android", ojson::object(), "", true, nullptr, "adb devices"},
      {"a network address adb cannot reach", "android", {{"address", "192.168.1.20:5555"}}, "", false,
       "failed to connect to '192.168.1.20:5555': Connection refused", "adb connect 192.168.1.20:5555"},
      {"the listed probe", "embedded-board", {{"target_id", real_probe_id()}}, "", true, nullptr, "pyocd [list]"},
      {"an FPGA on the JTAG chain", "fpga-board", ojson::object(), "", true, nullptr, "openFPGALoader [--detect]"},
      {"no FPGA on the chain", "fpga-board", ojson::object(), "no_fpga", false, "JTAG init failed with: no device found",
       "openFPGALoader [--detect]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.flag.empty()) board_state(c.flag);
    auto r = call("POST", "/api/runtime/providers/" + c.kind + "/probe", c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson answer = body(r);
    EXPECT_EQ(answer["reachable"], c.reachable) << answer.dump();
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_TRUE(answer["latency_ms"].is_number());
    const fs::path calls = (c.kind == "android" ? mobile_state_ : board_state_) / "calls";
    const auto recorded = state_lines(calls);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), c.recorded);
    if (!c.flag.empty()) fs::remove(board_state_ / c.flag);
  }
}

// Install-app runs the kind's tool once on the artifact's canonical path and answers its
// success message, or the tool's error line when it refused.
TEST_F(RealProvidersTest, InstallAppRunsTheKindsToolOnTheArtifact) {
  mobile_state("devices", std::string(kRealPhoneSerial) + "\tdevice\n");
  const std::string apk = artifact_file("app-debug.apk");
  const std::string bit = artifact_file("top.bit");
  const std::string elf = artifact_file("fw.elf");
  struct Case {
    const char* name;
    std::string kind, target, artifact;
    std::string flag;  // a state file of the mobile fakes
    bool success;
    std::string message, recorded;
  } cases[] = {
      {"an APK on the phone", "android", kRealPhoneSerial, apk, "", true, "APK 安装成功",
       "adb -s " + std::string(kRealPhoneSerial) + " install -r " + apk},
      {"an APK the phone refuses", "android", kRealPhoneSerial, apk, "install_fail", false,
       "adb: failed to install " + apk +
           ": Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example signatures do not match]",
       "adb -s " + std::string(kRealPhoneSerial) + " install -r " + apk},
      {"an APK refused with status 0, as older adb did", "android", kRealPhoneSerial, apk, "install_exit0", false,
       "Performing Streamed Install\nFailure [INSTALL_FAILED_OLDER_SDK]", "adb -s " + std::string(kRealPhoneSerial) + " install -r " + apk},
      {"a bitstream on the FPGA", "fpga-board", "arty", bit, "", true, "bitstream 烧录成功", "openFPGALoader [" + bit + "]"},
      {"firmware through the probe", "embedded-board", real_probe_id(), elf, "", true, "烧录成功",
       "pyocd [flash] [-u] [" + std::string(kRealProbeUid) + "] [" + elf + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.flag.empty()) mobile_state(c.flag);
    auto r = call("POST", "/api/runtime/providers/" + c.kind + "/install-app",
                  {{"target_id", c.target}, {"artifact_path", c.artifact}});
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson answer = body(r);
    EXPECT_EQ(answer["success"], c.success) << answer.dump();
    EXPECT_EQ(answer["message"], c.message);
    EXPECT_EQ(answer["artifact_used"], c.artifact);
    const fs::path calls = (c.kind == "android" ? mobile_state_ : board_state_) / "calls";
    const auto recorded = state_lines(calls);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), c.recorded);
    if (!c.flag.empty()) fs::remove(mobile_state_ / c.flag);
  }
  // The flashing held the board's lease only while it ran.
  EXPECT_TRUE(get_device_pool().is_available(real_probe_id(), "embedded-board"));
}

}  // namespace
}  // namespace quorvanel
