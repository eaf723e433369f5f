// The generic hardware runtime: the declared TCP targets, discovery of serial and TCP targets,
// the capability, and sessions over a pseudo-terminal and over a loopback TCP listener that
// send their handshake as given, hold the port's lock and lease, and free both at stop.
#include "backend/runtime/kinds/hardware/hardware_runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "backend/runtime/device_pool.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/utils/loopback_socket.h"
#include "tests/backend/runtime/hardware_fixture.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A declaration needs a host that is not blank and a port given as a number. Of the six entries
// the first and the last qualify; the others fall to a port in text form, a blank host, an element
// that is no object and a missing host.
TEST(HardwareTcpTargets, DeclarationsGiveTargetsAndBadOnesAreDropped) {
  auto targets = parse_hardware_tcp_targets(R"([
      {"host": " 192.168.1.50 ", "port": 502},
      {"host": "10.0.0.7", "port": "502"},
      {"host": "   ", "port": 1},
      7,
      {"port": 80},
      {"host": "plc.local", "port": 5020, "id": 42, "name": "PLC", "connected": 0, "protocol": "modbus-tcp"}])");
  ASSERT_EQ(targets.size(), 2u);
  // Without a declared id the id is built from the trimmed host and the port, and the name falls
  // back to the same text.
  EXPECT_EQ(targets[0].id, "tcp:192.168.1.50:502");
  EXPECT_EQ(targets[0].name, "tcp:192.168.1.50:502");
  EXPECT_TRUE(targets[0].connected);
  EXPECT_EQ(targets[0].metadata["connection_state"], "configured");
  EXPECT_EQ(targets[0].metadata["protocol"], "tcp");
  // The index is the entry's place in the declaration, not in the result. The second target
  // therefore carries 5, as the four dropped entries before it still count.
  EXPECT_EQ(targets[0].metadata["index"], 0);
  // A numeric id is turned into text.
  EXPECT_EQ(targets[1].id, "42");
  EXPECT_EQ(targets[1].name, "PLC");
  // The number 0 is read as false. Such a target is still listed, with a state and a reason that
  // tell the user why it can't be used yet.
  EXPECT_FALSE(targets[1].connected);
  EXPECT_EQ(targets[1].metadata["readiness_status"], "pending-env");
  EXPECT_EQ(targets[1].metadata["connection_state"], "tcp-unreachable");
  EXPECT_EQ(targets[1].metadata["reason"], "TCP 硬件目标已配置但当前标记为未连接");
  EXPECT_EQ(targets[1].metadata["index"], 5);
  // Empty, blank or unreadable text gives an empty list without an exception, and so does a valid
  // object that is not wrapped in an array.
  for (const char* text : {"", "  ", "not json", R"({"host": "a", "port": 1})"}) EXPECT_TRUE(parse_hardware_tcp_targets(text).empty());
}

// The provider sees nothing of the real machine's ports: they come from ports_, and the
// environment is built from scratch for each host.
class HardwareRuntimeTest : public ::testing::Test {
 protected:
  HardwareHost host(const std::string& tcp = "") {
    Environment env = {{"PATH", "/usr/bin:/bin"}};
    // The variable is left out when no targets are given, so those tests run with it unset, not
    // empty.
    if (!tcp.empty()) env["QUORVANE_HARDWARE_TCP_TARGETS"] = tcp;
    HardwareHost h;
    h.tools = MobileHost{.os_name = "linux", .base_env = [env] { return env; }, .home = qvtest::home(), .run = run_tool_process};
    // The closure keeps a pointer to ports_ and copies the list at each call, so a test can change
    // the ports after making the host. The fixture has to outlive whatever uses the host.
    auto ports = &ports_;
    h.list_ports = [ports] { return *ports; };
    // Waiting for a port that is in use ends after 0.2 s, which keeps the test with a second
    // session on one port short.
    h.serial_lock_wait = 0.2;
    h.connect_timeout = 2s;
    return h;
  }
  // The provider is gone when this returns, so the session has to carry what it needs from the
  // host by itself. The project id is added to whatever settings a test passes.
  std::unique_ptr<RuntimeSession> session(const RuntimeTarget& target, json config = json::object()) {
    config["project_id"] = "p1";
    HardwareProvider provider(host());
    RuntimeSpec spec{.build_config = config};
    return http::block_on(provider.create_session(target, spec, nullptr));
  }
  std::vector<SerialPortInfo> ports_;
};

TEST_F(HardwareRuntimeTest, DiscoveryListsSerialPortsThenDeclaredTcpTargets) {
  // One port with full USB details and one with nothing but its path, to show both the preferred
  // values and the fallbacks.
  ports_ = {{.device = "/dev/ttyUSB0", .description = "FT232R USB UART", .manufacturer = "FTDI", .product = "FT232R USB UART",
             .vid = "0403", .pid = "6001", .serial_number = "A50285BI"},
            {.device = "/dev/ttyAMA0"}};
  HardwareProvider provider(host(R"([{"host": "127.0.0.1", "port": 5020}])"));
  auto targets = http::block_on(provider.discover_targets(json::object()));
  ASSERT_EQ(targets.size(), 3u);
  // The id is built from the serial number, which stays the same when the device turns up under
  // another path. A port without one is known by its path, as the next target shows.
  EXPECT_EQ(targets[0].id, "serial:A50285BI");
  EXPECT_EQ(targets[0].name, "FT232R USB UART");
  EXPECT_EQ(targets[0].metadata["device"], "/dev/ttyUSB0");
  EXPECT_EQ(targets[0].metadata["vid"], "0403");
  EXPECT_EQ(targets[0].metadata["connection_state"], "port-visible");
  EXPECT_EQ(targets[1].id, "serial:/dev/ttyAMA0");
  EXPECT_EQ(targets[1].name, "/dev/ttyAMA0");
  // A detail that the system does not report is passed on as null, not as an empty string.
  EXPECT_TRUE(targets[1].metadata["serial_number"].is_null());
  EXPECT_EQ(targets[2].id, "tcp:127.0.0.1:5020");

  auto capability = http::block_on(provider.check_capability(json::object()));
  EXPECT_TRUE(capability.ready);
  ASSERT_EQ(capability.missing.size(), 3u);
  EXPECT_EQ(capability.missing[0].id, "hardware-serial-lib");
  EXPECT_TRUE(capability.missing[0].installed);
  EXPECT_EQ(capability.warnings.front(), std::string(kSerialLibraryName) + " 已安装，可发现并连接串口硬件");
  EXPECT_EQ(capability.missing[2].difficulty, "medium");
}

// Follows one session from opening the port to freeing it, with a second session trying to get in
// between.
TEST_F(HardwareRuntimeTest, SerialSessionSendsTheHandshakeAndHoldsThePort) {
  // The session opens the path of the pseudo-terminal as if it were a device, and received() reads
  // what arrives on the other side.
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RuntimeTarget target{.id = "serial:" + pty.path(), .name = "Bench PSU", .kind = "hardware",
                       .metadata = {{"transport", "serial"}, {"device", pty.path()}, {"baudrate", 9600}}};
  auto s = session(target, {{"handshake_command", "*IDN?"}});
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  EXPECT_EQ(health.message, "硬件目标已连接: Bench PSU");
  EXPECT_EQ(pty.received(), "*IDN?");  // no line ending added
  // Two separate claims are held while the session runs: a lock on the port's path and a lease on
  // the target's id.
  EXPECT_TRUE(serial_port_locks().locked(pty.path()));
  EXPECT_FALSE(get_device_pool().is_available(target.id, "hardware"));
  EXPECT_EQ(http::block_on(s->logs(std::nullopt, 0)),
            (std::vector<std::string>{"serial opened: " + pty.path() + " @ 9600", "serial handshake sent: *IDN?"}));
  EXPECT_TRUE(http::block_on(s->status()).health->healthy);

  // A second session on the same port waits briefly for its lock and reports it busy.
  RuntimeTarget other = target;
  // The changed id is what takes the second session past the lease, so that it meets the lock on
  // the shared path. With the same id it would be refused earlier, with the message for a leased
  // target.
  other.id = "serial:other-name";
  auto second = session(other);
  EXPECT_EQ(http::block_on(second->start()).message, "串口 " + pty.path() + " 正在被占用");

  http::block_on(s->stop());
  EXPECT_EQ(s->state(), SessionState::kStopped);
  EXPECT_FALSE(serial_port_locks().locked(pty.path()));
  EXPECT_TRUE(get_device_pool().is_available(target.id, "hardware"));
  // The status of a stopped session is read without an error, but it no longer counts as healthy.
  EXPECT_FALSE(http::block_on(s->status()).health->healthy);
}

TEST_F(HardwareRuntimeTest, TcpSessionConnectsAndSendsTheHandshake) {
  // Port 0 lets the system choose a free port. The backlog matters because the kernel completes
  // the connection before anyone accepts it, so start() can finish on this thread before accept is
  // called below.
  LoopbackSocket listener(0, {.listen_backlog = 4});
  ASSERT_TRUE(listener.ok());
  RuntimeTarget target{.id = "tcp:127.0.0.1:" + std::to_string(listener.port()), .name = "PLC", .kind = "hardware",
                       .metadata = {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", listener.port()}}};
  auto s = session(target, {{"handshake_command", "PING\r\n"}});
  HealthResult health = http::block_on(s->start());
  ASSERT_TRUE(health.healthy) << health.message.value_or("");
  const int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(peer, buf, sizeof buf, 0))), "PING\r\n");
  http::block_on(s->stop());
  // recv returns 0 once the other side has closed in order and nothing is left to read.
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0);  // the session closed its side
  ::close(peer);
  // The log can still be read after the stop, and a limit larger than the number of lines returns
  // them all.
  EXPECT_EQ(http::block_on(s->logs(std::nullopt, 10)),
            (std::vector<std::string>{"tcp connected: 127.0.0.1:" + std::to_string(listener.port()),
                                      "tcp handshake sent: PING\r\n"}));
}

// Whatever the step at which a start fails, the same message has to reach the health, the service
// entry and the log, and the lease has to be given back.
TEST_F(HardwareRuntimeTest, FailedStartsFreeTheTarget) {
  // The port was free a moment ago and nothing here listens on it, so a connection to it fails.
  const int closed = qvtest::free_port();
  struct Case {
    const char* name;
    json metadata;
    // Compared as a prefix, because the text of the last row goes on with details that this table
    // does not fix.
    std::string message_starts;
  };
  // The path of the third row exists but is no serial device, so existence alone is not enough. A
  // port given as the text "80" counts as missing, in line with the rule for declared targets.
  const Case cases[] = {
      {"unknown transport", {{"transport", "can"}}, "不支持的硬件 transport: can"},
      {"serial without device", {{"transport", "serial"}}, "串口硬件缺少 device"},
      {"serial path that is no port", {{"transport", "serial"}, {"device", "/etc/passwd"}}, "串口路径无效: /etc/passwd"},
      {"tcp without port", {{"type", "tcp"}, {"host", "127.0.0.1"}}, "TCP 硬件缺少 host/port"},
      {"tcp port given as text", {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", "80"}}, "TCP 硬件缺少 host/port"},
      {"tcp nobody listens", {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", closed}}, "无法连接 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeTarget target{.id = std::string("hw-") + c.name, .name = c.name, .kind = "hardware", .metadata = c.metadata};
    auto s = session(target);
    HealthResult health = http::block_on(s->start());
    EXPECT_FALSE(health.healthy);
    EXPECT_EQ(health.message->rfind(c.message_starts, 0), 0u) << *health.message;
    EXPECT_EQ(health.services.at("hardware").error, health.message);
    EXPECT_EQ(s->state(), SessionState::kError);
    EXPECT_EQ(http::block_on(s->logs(std::nullopt, 1)).back(), "ERROR: " + *health.message);
    EXPECT_TRUE(get_device_pool().is_available(target.id, "hardware"));
  }
  // The metadata has neither host nor port, yet the message is about the lease. The lease is
  // therefore taken before the connection settings are looked at.
  RuntimeTarget leased{.id = "tcp:10.0.0.1:502", .name = "PLC", .kind = "hardware", .metadata = {{"type", "tcp"}}};
  ASSERT_TRUE(get_device_pool().acquire(leased.id, "hardware", "p2").has_value());
  HealthResult health = http::block_on(session(leased)->start());
  EXPECT_EQ(health.message, "硬件 tcp:10.0.0.1:502 已被其他 session 占用");
  // For a leased target the service error is a short fixed text, unlike the failures above, where
  // it repeats the message.
  EXPECT_EQ(health.services.at("hardware").error, "target leased");
}

}  // namespace
}  // namespace quorvanel
