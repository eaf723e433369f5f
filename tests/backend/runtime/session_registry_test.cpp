// The session registry, the device pool (exclusive leases, expiry on a moved clock, the SQLite
// store across a reopen) and the serial port locks (order, time-outs, release on failure).
#include "backend/runtime/device_pool.h"
#include "backend/runtime/serial_port_lock.h"
#include "backend/runtime/session_registry.h"

#include <gtest/gtest.h>

#include "backend/foundation/stores/sqlite.h"
#include "backend/http/task.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;

class NullSession : public RuntimeSession {
 public:
  http::Task<HealthResult> start() override { co_return HealthResult{}; }
  http::Task<void> stop() override { co_return; }
  http::Task<SessionStatus> status() override { co_return SessionStatus{}; }
  http::Task<std::vector<std::string>> logs(std::optional<std::string>, int) override {
    co_return std::vector<std::string>{};
  }
};

TEST(SessionRegistry, EntriesByIdAndProjectWithTheirStateAndError) {
  auto& registry = get_session_registry();
  auto a = registry.register_session(std::make_shared<NullSession>(), "android", "emulator-5554", "p1");
  auto b = registry.register_session(std::make_shared<NullSession>(), "docker", "local-docker", "p2");
  auto c = registry.register_session(std::make_shared<NullSession>(), "docker", "local-docker", "p1");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.state, SessionState::kCreated);
  EXPECT_GT(a.created_at, 0);

  std::vector<std::string> p1;
  for (const auto& e : registry.list_by_project("p1")) p1.push_back(e.id);
  EXPECT_EQ(p1, (std::vector<std::string>{a.id, c.id}));

  EXPECT_FALSE(registry.has_running_session("local-docker"));
  registry.update_state(b.id, SessionState::kError, "port 8080 taken");
  EXPECT_EQ(registry.get(b.id)->error, "port 8080 taken");
  registry.update_state(b.id, SessionState::kRunning);
  EXPECT_EQ(registry.get(b.id)->state, SessionState::kRunning);
  EXPECT_EQ(registry.get(b.id)->error, std::nullopt);  // a state without an error clears it
  EXPECT_TRUE(registry.has_running_session("local-docker"));
  registry.update_state("nope", SessionState::kRunning);

  EXPECT_TRUE(registry.remove(b.id));
  EXPECT_FALSE(registry.remove(b.id));
  EXPECT_EQ(registry.get(b.id), std::nullopt);
  EXPECT_EQ(registry.entries().size(), 2u);
  reset_session_registry();
  EXPECT_TRUE(get_session_registry().entries().empty());
}

class DevicePoolTest : public ::testing::Test {
 protected:
  DevicePoolOptions options(std::optional<std::filesystem::path> store = std::nullopt) {
    return {.default_ttl = 60, .store_path = std::move(store), .now = [this] { return now_; }};
  }
  double now_ = qvtest::kNow;
  qvtest::TempDir dir_;
};

TEST_F(DevicePoolTest, ALeaseIsExclusiveAcrossProjectsAndPerProvider) {
  DevicePool pool(options());
  auto lease = pool.acquire("/dev/ttyUSB0", "embedded-board", "p1", "flash");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->status, "active");
  EXPECT_EQ(lease->expires_at, qvtest::kNow + 60);
  EXPECT_EQ(pool.acquire("/dev/ttyUSB0", "embedded-board", "p2"), std::nullopt);
  EXPECT_EQ(pool.acquire("/dev/ttyUSB0", "embedded-board", "p1"), std::nullopt);  // also for its own project
  auto other_kind = pool.acquire("/dev/ttyUSB0", "hardware", "p2");
  ASSERT_TRUE(other_kind);

  EXPECT_FALSE(pool.is_available("/dev/ttyUSB0", "embedded-board"));
  EXPECT_EQ(pool.get_device_lease("/dev/ttyUSB0")->id, lease->id);  // any provider: the first made
  EXPECT_EQ(pool.get_device_lease("/dev/ttyUSB0", "hardware")->id, other_kind->id);
  EXPECT_EQ(pool.list_active_leases("hardware").size(), 1u);

  EXPECT_TRUE(pool.release(lease->id));
  EXPECT_FALSE(pool.release(lease->id));
  EXPECT_EQ(pool.get_lease(lease->id)->status, "released");
  EXPECT_TRUE(pool.is_available("/dev/ttyUSB0", "embedded-board"));
  EXPECT_FALSE(pool.is_available("/dev/ttyUSB0"));  // the hardware lease still holds the target id
  auto next = pool.acquire("/dev/ttyUSB0", "embedded-board", "p2");
  ASSERT_TRUE(next);
  EXPECT_EQ(pool.release_all("p2"), 2);
  EXPECT_EQ(pool.release_all("p2"), 0);
  EXPECT_TRUE(pool.list_active_leases().empty());
}

TEST_F(DevicePoolTest, ExpiryRenewalAndLeasesThatNeverLapse) {
  DevicePool pool(options());
  auto forever = pool.acquire("R5CT", "android", "p1", "", 0.0);
  auto hour = pool.acquire("emulator-5554", "android", "p1");
  ASSERT_TRUE(forever && hour);
  EXPECT_EQ(forever->expires_at, 0.0);
  EXPECT_TRUE(pool.renew(forever->id, 0.0));
  EXPECT_EQ(pool.get_lease(forever->id)->expires_at, 0.0);

  now_ += 61;
  // Nothing has expired it yet: still returned, and still renewable.
  EXPECT_EQ(pool.get_device_lease("emulator-5554", "android")->id, hour->id);
  EXPECT_TRUE(pool.renew(hour->id, 10.0));
  EXPECT_EQ(pool.get_lease(hour->id)->expires_at, now_ + 10);
  now_ += 11;
  auto taken = pool.acquire("emulator-5554", "android", "p2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(pool.get_lease(hour->id)->status, "expired");
  EXPECT_FALSE(pool.renew(hour->id));
  EXPECT_EQ(pool.get_lease(forever->id)->status, "active");
}

TEST_F(DevicePoolTest, TheStoreGivesActiveLeasesBackAfterAReopen) {
  const auto store = dir_.path() / "leases" / "device-leases.db";
  std::string kept, lapsing, released;
  {
    DevicePool pool(options(store));
    kept = pool.acquire("FPGA-1", "fpga-board", "p1", "", 0.0)->id;
    lapsing = pool.acquire("serial:/dev/ttyACM0", "hardware", "p1", "", 30.0)->id;
    released = pool.acquire("R5CT", "android", "p2")->id;
    ASSERT_TRUE(pool.release(released));
  }
  now_ += 31;
  DevicePool reopened(options(store));
  auto active = reopened.list_active_leases();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, kept);
  EXPECT_EQ(reopened.acquire("FPGA-1", "fpga-board", "p2"), std::nullopt);  // still exclusive
  EXPECT_TRUE(reopened.acquire("serial:/dev/ttyACM0", "hardware", "p2"));

  auto db = sqlite::Connection::open(store);
  auto st = db.prepare("SELECT status FROM device_leases WHERE id = ?");
  auto status_of = [&](const std::string& id) {
    st.reset();
    st.bind(1, id);
    return st.step() ? st.get_text(0) : std::string("-");
  };
  EXPECT_EQ(status_of(lapsing), "expired");  // written back by the load
  EXPECT_EQ(status_of(released), "released");
  EXPECT_EQ(status_of(kept), "active");
}

TEST_F(DevicePoolTest, AStoreThatCannotBeWrittenFailsTheCaller) {
  qvtest::write_file(dir_.path() / "file", "x");
  EXPECT_ANY_THROW(DevicePool(options(dir_.path() / "file" / "leases.db")));
}

// Serial port locks run on the loop: each case is one flow driven by block_on.
TEST(SerialPortLocks, WaitersTakeTurnsAndTimeOutHoldingNothing) {
  SerialPortLocks locks;
  std::vector<std::string> events;
  auto holder = [&]() -> http::Task<void> {
    auto hold = co_await locks.acquire_serial_port("/dev/ttyUSB0");
    events.push_back("holder got it");
    co_await http::sleep_for(400ms);
    events.push_back("holder done");
  };
  auto impatient = [&]() -> http::Task<void> {
    co_await http::sleep_for(50ms);
    try {
      auto hold = co_await locks.acquire_serial_port("/dev/ttyUSB0", 0.1);
      events.push_back("impatient got it");
    } catch (const SerialPortTimeout& e) {
      events.push_back(std::string("impatient: ") + e.what());
    }
  };
  auto patient = [&]() -> http::Task<void> {
    co_await http::sleep_for(60ms);
    auto hold = co_await locks.acquire_serial_port("/dev/ttyUSB0", 30.0);
    events.push_back("patient got it");
  };
  auto other_port = [&]() -> http::Task<void> {
    co_await http::sleep_for(70ms);
    auto hold = co_await locks.acquire_serial_port("/dev/ttyUSB1", 0.05);
    events.push_back("other port got it");
  };
  auto all = [&]() -> http::Task<void> {
    int done = 0;
    auto count = [&done](http::Task<void> t) -> http::Task<void> {
      co_await t;
      ++done;
    };
    http::spawn(count(holder()));
    http::spawn(count(impatient()));
    http::spawn(count(patient()));
    http::spawn(count(other_port()));
    while (done < 4) co_await http::sleep_for(10ms);
  };
  http::block_on(all());
  EXPECT_EQ(events, (std::vector<std::string>{"holder got it", "other port got it",
                                              "impatient: serial port /dev/ttyUSB0 is busy: not free within 0.1 s",
                                              "holder done", "patient got it"}));
  EXPECT_FALSE(locks.locked("/dev/ttyUSB0"));
}

TEST(SerialPortLocks, AScopeEndedByAnErrorFreesThePort) {
  SerialPortLocks locks;
  auto failing = [&]() -> http::Task<void> {
    auto hold = co_await locks.acquire_serial_port("/dev/ttyACM0");
    EXPECT_TRUE(locks.locked("/dev/ttyACM0"));
    throw std::runtime_error("flash failed");
  };
  EXPECT_THROW(http::block_on(failing()), std::runtime_error);
  EXPECT_FALSE(locks.locked("/dev/ttyACM0"));
  auto again = [&]() -> http::Task<void> { auto hold = co_await locks.acquire_serial_port("/dev/ttyACM0", 0.0); };
  EXPECT_NO_THROW(http::block_on(again()));
}

}  // namespace
}  // namespace quorvanel
