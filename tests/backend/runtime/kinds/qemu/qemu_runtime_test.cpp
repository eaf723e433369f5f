// The QEMU runtime: the machines a listing offers, the extra arguments refused, the real
// emulator halted on an lm3s6965evb with its GDB stub on 127.0.0.1 only, a start the emulator
// rejects, and the log ring over a fake emulator that prints much and then dies.
#include "backend/runtime/kinds/qemu/qemu_runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "backend/runtime/toolchain_registry.h"
#include "backend/utils/text_util.h"
#include "tests/backend/runtime/sim_runtime_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A machine counts only when the whole first word of its line equals a known name. The "-plus"
// line shares a prefix and the "none" line names lm3s6965evb in its description, and neither adds
// an entry.
TEST(QemuMachines, OnlyAFirstWordThatIsAKnownMachine) {
  const std::string listing =
      "Supported machines are:\n"
      "lm3s6965evb          Stellaris LM3S6965EVB (Cortex-M3)\n"
      "lm3s6965evb-plus     not a known machine\n"
      "virt                 Arm Virtual Machine\n"
      "netduinoplus2        Netduino Plus 2 Machine (Cortex-M4)\n"
      "none                 empty machine (like lm3s6965evb)\n";
  EXPECT_EQ(parse_qemu_machines("arm", listing), (std::vector<std::string>{"lm3s6965evb", "netduinoplus2"}));
  // The known names are kept per architecture: "virt" is in the same listing but is offered for
  // riscv64 and not for arm, and an architecture with no known machines gives an empty list.
  EXPECT_EQ(parse_qemu_machines("riscv64", listing), std::vector<std::string>{"virt"});
  EXPECT_TRUE(parse_qemu_machines("x86_64", listing).empty());
}

// Options are refused in both their one-dash and two-dash spellings. Some, such as -monitor, -gdb
// or -vnc, fall by name, while -serial, -chardev and -display also occur in the allowed list below
// and so depend on their value, which is matched without regard to case (VNC=).
TEST(QemuArguments, NoWayInFromOutside) {
  const std::vector<std::vector<std::string>> refused = {
      {"-monitor", "stdio"},
      {"--monitor", "unix:/tmp/m,server"},
      {"-qmp", "tcp:0.0.0.0:4444,server"},
      {"-chardev", "socket,id=c0,host=0.0.0.0,port=4444,server=on"},
      {"-m", "16M", "-serial", "tcp::5555,server"},
      {"-serial", "telnet::5555,server,nowait"},
      {"-serial", "mon:telnet::5555,server"},
      {"-serial", "udp::5555"},
      {"-nic", "user,hostfwd=tcp::2222-:22"},
      {"-netdev", "user,id=n0,hostfwd=tcp:0.0.0.0:8080-:80"},
      {"-gdb", "tcp::1234"},
      {"-s"},
      {"-vnc", ":0"},
      {"--vnc", "0.0.0.0:1"},
      {"-spice", "port=5930,disable-ticketing=on"},
      {"-display", "vnc=:1"},
      {"-display", "VNC=0.0.0.0:2"},
      {"-display", "spice-app"},
      {"-incoming", "tcp:0:4444"},
      {"-plugin", "/tmp/libevil.so"},
      {"-readconfig", "/etc/qemu/extra.cfg"},
  };
  for (const auto& words : refused) EXPECT_TRUE(refused_qemu_argument(words)) << words.front();
  // The answer is the offending option joined to its value by a space. The harmless "-m 16M" in
  // front is passed over, so the scan has to go on past the first pair.
  EXPECT_EQ(refused_qemu_argument({"-m", "16M", "-serial", "tcp::5555,server"}), "-serial tcp::5555,server");
  // The value is reported whole, suboptions included, and "gl=on" after the display type does not
  // hide it.
  EXPECT_EQ(refused_qemu_argument({"-display", "spice-app,gl=on"}), "-display spice-app,gl=on");
  // These are the counterparts of refused entries: -serial with stdio instead of a socket, and
  // -chardev with a file backend. An empty list of words is allowed too.
  const std::vector<std::vector<std::string>> allowed = {
      {},
      {"-d", "guest_errors,unimp"},
      {"-serial", "stdio"},
      {"-chardev", "file,id=f0,path=/tmp/serial.log", "-m", "16M"},
      {"-semihosting-config", "enable=on,target=native"},
      {"-display", "none"},
  };
  for (const auto& words : allowed) EXPECT_FALSE(refused_qemu_argument(words));
}

// Splitting follows shell quoting without expanding anything. In the fourth case the quoted part
// joins its neighbours, so a"b c"d becomes the one word "ab cd", and the escaped blank keeps "e f"
// together. In the fifth, a backslash inside double quotes disappears before $ but stays before q,
// and '' yields an empty word.
TEST(QemuArguments, ShellWords) {
  struct Case {
    std::string text;
    // nullopt marks text that can't be split: an unclosed quote of either kind, or a backslash
    // with nothing after it.
    std::optional<std::vector<std::string>> words;
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"  -d  guest_errors ", std::vector<std::string>{"-d", "guest_errors"}},
      {"-append 'console=ttyS0 quiet'", std::vector<std::string>{"-append", "console=ttyS0 quiet"}},
      {"a\"b c\"d e\\ f", std::vector<std::string>{"ab cd", "e f"}},
      {"\"\\$x \\q\" ''", std::vector<std::string>{"$x \\q", ""}},
      {"-append 'unclosed", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(split_shell_words(c.text, error), c.words) << c.text;
    // A failed split must also explain itself, because the runtime appends a reason to its
    // "qemu_args 解析失败: " message.
    if (!c.words) {
      EXPECT_FALSE(error.empty());
    }
  }
}

class QemuRuntimeTest : public SimRuntimeTest {
 protected:
  // The image is 1024 zero bytes. It needs no real code, because the emulator starts with its
  // processor halted and no test resumes it.
  std::string firmware() {
    qvtest::write_file(tmp_ / "fw.bin", std::string(1024, '\0'));
    return (tmp_ / "fw.bin").string();
  }
  // Builds a session for the arm emulator. With system_tools false the host does not offer the
  // installed emulator, so a script placed in bin_ takes its place. The caller starts and stops
  // the session itself.
  std::unique_ptr<QemuRuntimeSession> session(const std::string& machine, std::optional<std::string> artifact,
                                              json config = json::object(), std::map<std::string, int> ports = {},
                                              bool system_tools = true) {
    RuntimeSpec spec{.project_path = tmp_.path().string(), .port_overrides = std::move(ports),
                     .artifact_path = std::move(artifact), .build_config = std::move(config)};
    QemuTimings timings;
    // The grace period stays well under the 10 seconds that the real emulator test allows for a
    // whole stop.
    timings.stop_grace = std::chrono::milliseconds(3000);
    return std::make_unique<QemuRuntimeSession>(machine, "arm", spec, nullptr, host(system_tools), timings);
  }
};

// The state column of the socket listening on `port` at `hex_address`, from /proc/net/tcp.
std::optional<std::string> listening_on(const std::string& hex_address, int port) {
  // Only the IPv4 table is read, so a listener on an IPv6 address would not be found here.
  std::istringstream in(qvtest::read_file("/proc/net/tcp"));
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%s:%04X", hex_address.c_str(), port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    // State 0A is LISTEN. Without this check, an established connection on the same local address
    // and port would match as well.
    if (local == wanted && state == "0A") return state;
  }
  return std::nullopt;
}

// Connects to 127.0.0.1:port, asks the GDB stub why the target stopped and returns its answer.
std::string ask_gdb_stub(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty answer, which then fails the caller's search for a stop
  // reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // Bounds each read to five seconds, so a silent stub ends the loop with an error from read
  // instead of hanging the test.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A GDB remote packet is $payload#checksum, the checksum being the payload bytes summed modulo
  // 256 in two hex digits. The payload here is the single character '?', which is 0x3f.
  const std::string ask = "$?#3f";
  [[maybe_unused]] auto sent = ::write(fd, ask.data(), ask.size());
  std::string answer;
  char buf[256];
  // The reply can arrive in pieces, so reading goes on until the '#' that closes its payload. The
  // checksum digits after it may be missing from the result, and an acknowledging '+' may come
  // first, so callers should search the text rather than compare it whole.
  while (answer.find('#') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(QemuRuntimeTest, TheRealEmulatorRunsHaltedWithItsGdbStubOnLoopbackOnly) {
  auto s = session("lm3s6965evb", firmware());
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  // The port is read only after the ASSERT above, since dereferencing an unset optional is
  // undefined.
  const int port = *s->gdb_port();
  EXPECT_EQ(health.message, "QEMU 已启动，GDB 端口: " + std::to_string(port));
  EXPECT_EQ(health.services.at("qemu").port, port);
  EXPECT_EQ(s->state(), SessionState::kRunning);

  // Both checks are needed: the first shows that the stub listens on loopback, the second that the
  // same port is not open on 0.0.0.0.
  EXPECT_TRUE(listening_on("0100007F", port));
  EXPECT_FALSE(listening_on("00000000", port));
  // The processor is halted (-S): the stub answers with a stop reply.
  const std::string answer = ask_gdb_stub(port);
  EXPECT_NE(answer.find("$T05"), std::string::npos) << answer;

  // A second start leaves the running emulator alone.
  EXPECT_EQ(http::block_on(s->start()).message, "QEMU 会话已启动过，请新建会话");
  SessionStatus status = http::block_on(s->status());
  EXPECT_EQ(status.state, SessionState::kRunning);
  EXPECT_TRUE(status.health->healthy);
  // The process id is taken before the stop so that the process itself can be checked afterwards,
  // not just the session's state.
  const int pid = *s->emulator_pid();
  const auto began = std::chrono::steady_clock::now();
  http::block_on(s->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(s->state(), SessionState::kStopped);
  EXPECT_TRUE(gone_soon(pid));
  EXPECT_FALSE(listening_on("0100007F", port));
}

// Each start must fail with a message that begins as listed and leave the session in kError. Only
// the last case, where the emulator itself rejects the machine, also reports a "qemu" service.
TEST_F(QemuRuntimeTest, StartsThatFail) {
  struct Case {
    const char* name;
    std::string machine;
    bool with_firmware;
    json config;
    std::map<std::string, int> ports;
    std::string message_start;
    bool service;
  };
  const Case cases[] = {
      {"no firmware", "lm3s6965evb", false, json::object(), {}, "缺少固件文件 (artifact_path)，请先执行构建", false},
      {"an unclosed quote", "lm3s6965evb", true, {{"qemu_args", "-append 'x"}}, {}, "qemu_args 解析失败: ", false},
      {"a monitor on the network", "lm3s6965evb", true, {{"qemu_args", "-monitor tcp:0.0.0.0:4444,server"}}, {},
       "qemu_args 不允许的参数: -monitor", false},
      {"a display server", "lm3s6965evb", true, {{"qemu_args", "-display vnc=0.0.0.0:0"}}, {},
       "qemu_args 不允许的参数: -display vnc=0.0.0.0:0", false},
      {"a port out of range", "lm3s6965evb", true, json::object(), {{"gdb", 70000}}, "GDB 端口非法: 70000", false},
      {"a machine the emulator rejects", "nosuch", true, json::object(), {}, "QEMU 启动失败: qemu-system-arm: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(c.machine, c.with_firmware ? std::optional<std::string>(firmware()) : std::nullopt, c.config, c.ports);
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    ASSERT_TRUE(health.message);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(health.message->rfind(c.message_start, 0), 0u) << *health.message;
    EXPECT_EQ(s->state(), SessionState::kError);
    EXPECT_EQ(health.services.count("qemu"), c.service ? 1u : 0u);
    if (c.service) {
      // Something must follow the program's name, so the emulator's own complaint has to reach the
      // user. The service's error is that same text without the "QEMU 启动失败: " prefix.
      EXPECT_GT(health.message->size(), std::string("QEMU 启动失败: qemu-system-arm: ").size());
      EXPECT_EQ(*health.services.at("qemu").error, health.message->substr(std::string("QEMU 启动失败: ").size()));
    }
    // Stopping is also valid after a failed start and moves the session from kError to kStopped.
    http::block_on(s->stop());
    EXPECT_EQ(s->state(), SessionState::kStopped);
  }
}

TEST_F(QemuRuntimeTest, TheRingKeepsTheLastLinesAndACrashShowsInStatus) {
  // The fake emulator records its arguments, prints 2500 numbered lines, the last ending in \r\n,
  // and stays up for two seconds so that the start counts as healthy. Its exit with status 1 is
  // then the crash.
  qvtest::write_script(bin_ / "qemu-system-arm",
                       "PATH=/usr/bin:/bin\n"
                       "echo \"$@\" > \"$SIM_STATE/args\"\n"
                       "i=1; while [ $i -lt 2500 ]; do echo \"line-$i\"; i=$((i+1)); done\n"
                       "printf 'line-2500\\r\\n'\n"
                       "sleep 2\nexit 1\n");
  auto s = session("lm3s6965evb", firmware(), {{"qemu_args", "-d 'guest_errors'"}}, {{"gdb", 3333}}, false);
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  // The user's words come after the session's own arguments and have been split already, so the
  // quotes around guest_errors are gone. The firmware path is compared in canonical form, with
  // symbolic links resolved.
  EXPECT_EQ(trim(qvtest::read_file(state_ / "args")),
            "-machine lm3s6965evb -kernel " + fs::canonical(tmp_ / "fw.bin").string() +
                " -nographic -gdb tcp:127.0.0.1:3333 -S -d guest_errors");

  // Nobody called stop, so the exit must show as kError and not as kStopped.
  EXPECT_EQ(wait_left(*s, SessionState::kRunning, std::chrono::seconds(30)), SessionState::kError);
  SessionStatus status = http::block_on(s->status());
  EXPECT_FALSE(status.health->healthy);
  EXPECT_FALSE(status.health->services.at("qemu").running);
  EXPECT_EQ(status.health->services.at("qemu").port, 3333);

  // The ring is not assumed to be full once the state has changed, so it is polled up to 100 times
  // at 20 ms intervals, about two seconds. A limit of 0 asks for all lines kept.
  for (int i = 0; i < 100 && http::block_on(s->logs(std::nullopt, 0)).size() < QEMU_LOG_BUFFER_SIZE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto all = http::block_on(s->logs(std::nullopt, 0));
  ASSERT_EQ(all.size(), QEMU_LOG_BUFFER_SIZE);
  // With 2500 lines printed and line-501 the oldest left, the ring holds 2000 lines and has
  // dropped the first 500.
  EXPECT_EQ(all.front(), "line-501");
  const auto last = http::block_on(s->logs("serial", 100));
  ASSERT_EQ(last.size(), 100u);
  EXPECT_EQ(last.front(), "line-2401");
  // Lines are cut at \n alone, so the carriage return survives in the stored text. The last 100 of
  // 2500 lines begin at 2401.
  EXPECT_EQ(last.back(), "line-2500\r");
  // Asking for "serial" or naming no source reads the same lines.
  EXPECT_EQ(http::block_on(s->logs(std::nullopt, 100)), last);
  http::block_on(s->stop());
}

TEST_F(QemuRuntimeTest, TheRealEmulatorsMachinesAndTheCapability) {
  QemuRuntimeProvider none(host(false));
  RuntimeCapability missing = http::block_on(none.check_capability(json::object()));
  EXPECT_FALSE(missing.ready);
  // The list holds entries for found tools too: entry 0 below carries a detected path and entry 2
  // the status "installed". Readiness must therefore be read from ready, not from the list being
  // empty.
  ASSERT_EQ(missing.missing.size(), 3u);
  EXPECT_EQ(missing.missing[0].message, "brew install qemu (macOS) 或 apt install qemu-system-arm qemu-system-misc (Linux)");
  EXPECT_TRUE(http::block_on(none.discover_targets(json::object())).empty());

  qvtest::write_script(bin_ / "openocd", "echo 'Open On-Chip Debugger 0.12.0'\n");
  QemuRuntimeProvider provider(host());
  RuntimeCapability found = http::block_on(provider.check_capability(json::object()));
  EXPECT_TRUE(found.ready);
  EXPECT_EQ(found.missing[0].detected_path, "/usr/bin/qemu-system-arm");
  EXPECT_EQ(found.missing[0].message, "已检测到 QEMU");
  EXPECT_EQ(found.missing[2].status, "installed");
  EXPECT_EQ(found.warnings, std::vector<std::string>{"OpenOCD 已安装，支持真板调试"});
  // The registry is filled as a side effect of check_capability, so that call has to come first.
  const auto record = get_toolchain_registry().get("qemu");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["executables"]["qemu-system"], "/usr/bin/qemu-system-arm");

  const auto targets = http::block_on(provider.discover_targets(json::object()));
  std::vector<std::string> arm;
  // The provider may list targets of other architectures as well, depending on the emulators
  // installed, so only the arm ones are compared.
  for (const auto& t : targets)
    if (t.metadata["arch"] == "arm") arm.push_back(t.id);
  EXPECT_EQ(arm, (std::vector<std::string>{"lm3s6965evb", "mps2-an385", "netduinoplus2", "stm32vldiscovery"}));
  EXPECT_EQ(targets.front().name, targets.front().id + " (arm)");
  EXPECT_EQ(targets.front().metadata["qemu_bin"], "qemu-system-arm");
}

}  // namespace
}  // namespace quorvanel
