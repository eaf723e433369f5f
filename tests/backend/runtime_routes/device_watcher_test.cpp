// The device watcher and its socket over a real WebSocket on 127.0.0.1, with fake providers
// and a short poll interval: the first message of a session, changes pushed (connected flag,
// added and removed devices), nothing pushed when nothing changed (poll or refresh), a second
// socket sharing the session, a discovery that times out, polling that stops with the last
// socket, the refused and the failing sockets; and the pure parts (kinds, chip family).
#include "backend/runtime_routes/device_watcher.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime_routes/runtime_ws_routes.h"
#include "backend/utils/process_object.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Used both as the server's poll interval and as the unit of the waits below, so the two scale
// together: expect_quiet listens for 5 * 150 ms = 750 ms. The discovery timeout of 400 ms is set
// apart and does not follow it.
constexpr auto kInterval = 150ms;

// The order of the kinds is part of the result: routes first, then runtime_targets,
// preferred_targets and platforms. In the mixed row the platform "fpga" stands for fpga-sim and
// fpga-board, but fpga-sim is already there from preferred_targets, so only fpga-board is
// appended. Docker and web add no kind to watch.
TEST(DeviceWatchKindsTest, KindsComeFromRoutesTargetsAndPlatforms) {
  const struct {
    const char* name;
    ojson routes;
    ojson meta;
    std::vector<std::string> kinds;
  } cases[] = {
      {"docker route only", ojson::array({{{"id", "web"}, {"provider", "docker"}}}), ojson::object(), {}},
      {"nothing", ojson::array(), ojson::object(), {}},
      {"platform words lower-cased", ojson::array(), {{"platforms", {"HarmonyOS", "Embedded", "docker", "web"}}},
       {"harmony", "embedded-qemu", "embedded-board"}},
      {"routes, targets and preferred, once each",
       ojson::array({{{"provider", "android"}}, {{"provider", ""}}, {{"id", "no-provider"}}}),
       {{"runtime_targets", {{{"kind", "ios"}}, {{"kind", "android"}}, {{"kind", "docker"}}, "stray"}},
        {"preferred_targets", {"fpga-sim", "", 7}},
        {"platforms", {"fpga"}}},
       {"android", "ios", "fpga-sim", "fpga-board"}},
      {"metadata fields of the wrong type", ojson::array(), {{"platforms", "android"}, {"runtime_targets", {{"kind", "ios"}}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_watch_kinds(c.routes, c.meta), c.kinds) << c.name;
}

// Only embedded-board entries count: in the second row the board without a profile and the QEMU
// entry with machine "qemu-m3" are passed over, and the third entry gives "stm32f4". Inside a
// profile, family wins over chip, machine wins over chip, and chip alone is the last resort.
TEST(DeviceWatchKindsTest, ChipFamilyOfTheFirstBoardThatNamesOne) {
  const struct {
    const char* name;
    ojson meta;
    std::optional<std::string> family;
  } cases[] = {
      {"none", ojson::object(), std::nullopt},
      {"board without profile first",
       {{"runtime_targets",
         {{{"kind", "embedded-board"}},
          {{"kind", "embedded-qemu"}, {"embedded_profile", {{"machine", "qemu-m3"}}}},
          {{"kind", "embedded-board"}, {"embedded_profile", {{"family", "stm32f4"}, {"chip", "stm32f407"}}}}}}},
       "stm32f4"},
      {"machine before family", {{"runtime_targets", {{{"kind", "embedded-board"}, {"embedded_profile", {{"chip", "esp32"}, {"machine", "m"}}}}}}}, "m"},
      {"chip last", {{"runtime_targets", {{{"kind", "embedded-board"}, {"embedded_profile", {{"chip", "esp32"}}}}}}}, "esp32"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_watch_chip_family(c.meta), c.family) << c.name;
}

// A fake provider whose targets the test changes while the server polls it, and whose next
// discoveries can be made to hang past the watcher's bound.
class WatchedProvider : public qvtest::FakeRuntimeProvider {
 public:
  using FakeRuntimeProvider::FakeRuntimeProvider;
  // Runs on the server's side while the test thread calls set() and hang(). The lock sits in an
  // inner scope so that it is released before the co_await: a std::mutex must be unlocked by the
  // thread that locked it, and holding it through the sleep would block the test's next set().
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions options) override {
    std::vector<RuntimeTarget> out;
    bool hang_now = false;
    {
      std::lock_guard lock(mutex_);
      out = current_;
      last_options_ = options;
      // Each call uses up one hang, so hang(1) lets a single discovery run into the timeout and
      // the next one answers again.
      if (hangs_ > 0) {
        --hangs_;
        hang_now = true;
      }
    }
    // Counted before the sleep, so a discovery that is later abandoned still counts as a poll.
    polls.fetch_add(1);
    // 20 s is far beyond the 400 ms discovery timeout, so the watcher gives up long before this
    // returns.
    if (hang_now) co_await http::sleep_for(20s);
    co_return out;
  }
  void set(std::vector<RuntimeTarget> targets) {
    std::lock_guard lock(mutex_);
    current_ = std::move(targets);
  }
  void hang(int times) {
    std::lock_guard lock(mutex_);
    hangs_ = times;
  }
  // Returns a copy taken under the lock, so the caller can compare it while polling goes on.
  RuntimeOptions last_options() {
    std::lock_guard lock(mutex_);
    return last_options_;
  }
  // Atomic because the tests read it without taking mutex_.
  std::atomic<int> polls{0};

 private:
  // Guards current_, last_options_ and hangs_, which the test thread and the server's polls both
  // touch.
  std::mutex mutex_;
  std::vector<RuntimeTarget> current_;
  RuntimeOptions last_options_;
  int hangs_ = 0;
};

class DeviceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_process_object<DeviceWatcherService>(
        DeviceWatcherOptions{.poll_interval = kInterval, .discovery_timeout = 400ms});
    // With the default plan and metadata below, android is watched through its route and harmony
    // through the "HarmonyOS" platform. Nothing there names embedded-board, which is registered
    // for the chip family test.
    runtime_provider_registry().register_provider("android", android_);
    runtime_provider_registry().register_provider("harmony", harmony_);
    runtime_provider_registry().register_provider("embedded-board", board_);
    server_ = std::make_unique<qvtest::ShippedServer>();
    dir_ = qvtest::home() / "projects" / "phone-app";
    fs::create_directories(dir_ / ".kelvory" / "runtime");
    qvtest::write_file(qvtest::home() / ".kelvory" / "projects.json",
                       ojson{{"p1", {{"name", "phone-app"}, {"path", dir_.string()}}}}.dump(2));
    write_plan({{"routes", {{{"id", "run-android"}, {"title", "Android 运行"}, {"provider", "android"}}}}});
    write_meta({{"platforms", {"HarmonyOS"}}});
  }
  void TearDown() override { server_.reset(); }

  // Overwrites the whole plan. The tests that change it do so before they connect, so that the
  // first cycle of the session already reads the new one.
  void write_plan(const ojson& plan) {
    qvtest::write_file(dir_ / ".kelvory" / "runtime" / "import-run-plan.json", plan.dump(2));
  }
  void write_meta(const ojson& meta) { qvtest::write_file(dir_ / ".kelvory" / "project-meta.json", meta.dump(2)); }
  // Checks the handshake only. An unknown project passes here too, because its error arrives as a
  // message after the socket is open.
  std::unique_ptr<qvtest::WsClient> connect(const std::string& project = "p1") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/runtime/" + project + "/devices");
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  // A missing message is recorded as a failure and answered with an empty object, so the test runs
  // on: a field looked up in it is null, and ids() of null is an empty list.
  static ojson next(qvtest::WsClient& ws, std::chrono::milliseconds limit = 10s) {
    auto text = ws.receive_text(limit);
    if (!text) {
      ADD_FAILURE() << "no message (timed out: " << ws.timed_out() << ")";
      return ojson::object();
    }
    return ojson::parse(*text);
  }
  // No message within several poll intervals (a receive that times out ends the client).
  static void expect_quiet(qvtest::WsClient& ws) {
    // The streamed *text is evaluated only when the expectation fails, that is, when there is a
    // text to show.
    auto text = ws.receive_text(kInterval * 5);
    EXPECT_FALSE(text) << *text;
    // Tells silence apart from a closed socket, which would also give no text.
    EXPECT_TRUE(ws.timed_out());
  }
  // Keeps the order of the message and puts the provider in front, as in "android/emu-1", so the
  // comparisons check order and provider as well.
  static std::vector<std::string> ids(const ojson& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d["provider"].get<std::string>() + "/" + d["id"].get<std::string>());
    return out;
  }
  static RuntimeTarget phone(const std::string& id, bool connected = true) {
    return qvtest::fake_target(id, "android", "physical", connected);
  }

  // Shared with the registry, so set() on these pointers changes the very objects the server
  // polls.
  std::shared_ptr<WatchedProvider> android_ = std::make_shared<WatchedProvider>("android");
  std::shared_ptr<WatchedProvider> harmony_ = std::make_shared<WatchedProvider>("harmony");
  std::shared_ptr<WatchedProvider> board_ = std::make_shared<WatchedProvider>("embedded-board");
  std::unique_ptr<qvtest::ShippedServer> server_;
  fs::path dir_;
};

TEST_F(DeviceSocketTest, FirstMessageIsFullThenOnlyChangesArePushed) {
  // Set before connecting, so that the first cycle already finds the device and the first message
  // lists it as added.
  android_->set({phone("emu-1")});
  auto ws = connect();
  ojson first = next(*ws);
  EXPECT_EQ(first["type"], "device_change");
  EXPECT_EQ(first["project_id"], "p1");
  EXPECT_TRUE(first["timestamp"].is_number_float());
  EXPECT_EQ(ids(first["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
  // A device in added_devices names its provider itself. Under matches the provider stands on the
  // route entry instead, and the device objects there do not repeat it.
  EXPECT_EQ(first["added_devices"][0],
            ojson({{"id", "emu-1"}, {"name", "emu-1"}, {"kind", "android"}, {"connected", true}, {"provider", "android"}}));
  EXPECT_TRUE(first["removed_devices"].empty());
  EXPECT_EQ(first["matches"],
            ojson::parse(R"([{"route_id":"run-android","route_title":"Android 运行","provider":"android","status":"ready",
                             "matched_devices":[{"id":"emu-1","name":"emu-1","kind":"android","connected":true}]}])"));
  EXPECT_GT(harmony_->polls.load(), 0) << "the HarmonyOS platform polls harmony";

  // The connected flag alone: no device added or removed, the route has no device now.
  android_->set({phone("emu-1", false)});
  // A message is due although the set of ids is the same, because the watcher also compares the
  // connected flag.
  ojson flag = next(*ws);
  EXPECT_TRUE(flag["added_devices"].empty());
  EXPECT_TRUE(flag["removed_devices"].empty());
  EXPECT_EQ(flag["matches"][0]["status"], "no_device");

  android_->set({phone("emu-1", false), phone("phone-2")});
  ojson added = next(*ws);
  // The lists are differences from the state before, not the full set: emu-1 is still present but
  // already known, so only phone-2 appears.
  EXPECT_EQ(ids(added["added_devices"]), (std::vector<std::string>{"android/phone-2"}));
  EXPECT_TRUE(added["removed_devices"].empty());

  android_->set({phone("phone-2")});
  ojson removed = next(*ws);
  EXPECT_TRUE(removed["added_devices"].empty());
  EXPECT_EQ(ids(removed["removed_devices"]), (std::vector<std::string>{"android/emu-1"}));

  // Unchanged: neither the polls nor a refresh send anything; other frames are ignored.
  ws->send_text("not json");
  ws->send_text(R"({"action":"scan"})");
  ws->send_text(R"({"action":"refresh"})");
  expect_quiet(*ws);
}

TEST_F(DeviceSocketTest, RefreshPollsAtOnce) {
  // Replaces the fixture's service before the socket opens. With an hour between polls, a second
  // message within the 5 s limit below can only come from the refresh.
  make_process_object<DeviceWatcherService>(DeviceWatcherOptions{.poll_interval = 1h, .discovery_timeout = 400ms});
  auto ws = connect();
  ojson first = next(*ws);
  // The first message is sent even when no device was found, with an empty list and the route as
  // no_device.
  EXPECT_EQ(ids(first["added_devices"]), std::vector<std::string>{});
  EXPECT_EQ(first["matches"][0]["status"], "no_device");
  android_->set({phone("emu-1")});
  ws->send_text(R"({"action":"refresh"})");
  ojson after = next(*ws, 5s);
  EXPECT_EQ(ids(after["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
}

TEST_F(DeviceSocketTest, SecondSocketSharesTheSessionAndGetsOnlyLaterChanges) {
  android_->set({phone("emu-1")});
  auto one = connect();
  EXPECT_EQ(ids(next(*one)["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
  auto two = connect();
  // Give the second socket's own first cycle time to run before the devices change.
  std::this_thread::sleep_for(kInterval * 2);
  // Had the second socket been sent a full first message, its next message would list emu-1. Both
  // sockets expect phone-2 alone, so a late socket gets no snapshot of what the session already
  // knows.
  android_->set({phone("emu-1"), phone("phone-2")});
  for (auto* ws : {one.get(), two.get()})
    EXPECT_EQ(ids(next(*ws)["added_devices"]), (std::vector<std::string>{"android/phone-2"}));
}

TEST_F(DeviceSocketTest, TimedOutDiscoveryRemovesThenAddsAgain) {
  android_->set({phone("emu-1")});
  auto ws = connect();
  EXPECT_EQ(ids(next(*ws)["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
  // The target list itself stays the same. The discovery that hangs is cut off after 400 ms and
  // counts as one without devices, so emu-1 is reported as removed, and the poll after it reports
  // it as added.
  android_->hang(1);
  ojson lost = next(*ws);
  EXPECT_EQ(ids(lost["removed_devices"]), (std::vector<std::string>{"android/emu-1"}));
  ojson back = next(*ws);
  EXPECT_EQ(ids(back["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
}

TEST_F(DeviceSocketTest, PollingStopsWithTheLastSocketAndRestartsEmpty) {
  android_->set({phone("emu-1")});
  {
    auto one = connect();
    auto two = connect();
    EXPECT_EQ(ids(next(*one)["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
    one->close();
    // Read after the first socket closes, so that the growth over the next four intervals (600 ms)
    // is owed to the second one alone.
    const int before = android_->polls.load();
    std::this_thread::sleep_for(kInterval * 4);
    EXPECT_GT(android_->polls.load(), before) << "the session goes on while a socket remains";
    two->close();
  }
  // Leaves 450 ms for the close to reach the server and for a poll under way to end. Counting at
  // once could take that last poll for a loop that never stopped.
  std::this_thread::sleep_for(kInterval * 3);
  const int stopped_at = android_->polls.load();
  std::this_thread::sleep_for(kInterval * 5);
  EXPECT_EQ(android_->polls.load(), stopped_at);

  // The new session remembers nothing of the old one, so a device that was there all along is
  // listed as added again.
  auto again = connect();
  EXPECT_EQ(ids(next(*again)["added_devices"]), (std::vector<std::string>{"android/emu-1"}));
}

TEST_F(DeviceSocketTest, BoardDiscoveryGetsTheChipFamily) {
  // An empty plan and fresh metadata take away the route and the HarmonyOS platform of SetUp,
  // leaving embedded-board as the one watched kind. That is why matches is empty and android is
  // not polled at all.
  write_plan(ojson::object());
  write_meta({{"runtime_targets", {{{"kind", "embedded-board"}, {"embedded_profile", {{"family", "stm32f4"}}}}}}});
  auto ws = connect();
  ojson first = next(*ws);
  EXPECT_TRUE(first["matches"].empty());
  // Compared as a whole, so the family is the only option a board discovery receives.
  EXPECT_EQ(board_->last_options(), ojson({{"chip_family", "stm32f4"}}));
  EXPECT_EQ(android_->polls.load(), 0);
}

TEST_F(DeviceSocketTest, UnknownProjectDockerOnlyProjectAndDamagedPlan) {
  auto unknown = connect("nope");
  EXPECT_EQ(next(*unknown), ojson::parse(R"({"type":"error","data":{"message":"项目不存在"}})"));
  EXPECT_FALSE(unknown->receive_text(5s));
  EXPECT_FALSE(unknown->timed_out()) << "closed after the error";

  write_plan({{"routes", {{{"id", "web"}, {"provider", "docker"}}}}});
  write_meta(ojson::object());
  {
    auto docker_only = connect();
    // A project without a kind to watch gets no first message either, yet its socket stays open:
    // the receive times out instead of ending.
    expect_quiet(*docker_only);
  }

  qvtest::write_file(dir_ / ".kelvory" / "runtime" / "import-run-plan.json", "{broken");
  auto damaged = connect();
  EXPECT_FALSE(damaged->receive_text(5s));
  EXPECT_FALSE(damaged->timed_out()) << "a failing first cycle closes the socket";
}

// The shutdown step's call: every loop ends, a sleeping one at once, and sessions are gone.
TEST(DeviceWatcherServiceTest, StopAllEndsEveryLoop) {
  auto provider = std::make_shared<WatchedProvider>("android");
  runtime_provider_registry().register_provider("android", provider);
  const fs::path dir = qvtest::home() / "proj";
  qvtest::write_file(dir / ".kelvory" / "project-meta.json", R"({"platforms":["android"]})");
  // The hour-long interval leaves the loop asleep after its first cycle, so stop_all() can finish
  // in time only by waking it.
  DeviceWatcherService service(DeviceWatcherOptions{.poll_interval = 1h, .discovery_timeout = 400ms});
  int messages = 0;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine, so body must
  // stay alive until block_on() returns.
  auto body = [&]() -> http::Task<void> {
    DeviceChangeCallback count = [&messages](const ojson&) -> http::Task<void> {
      ++messages;
      co_return;
    };
    DeviceWatch a = service.start_watching("p1", dir, count);
    // The session is found by project id alone; the different folder given here is ignored and the
    // path of the first call stays.
    DeviceWatch b = service.start_watching("p1", qvtest::home() / "elsewhere", count);
    EXPECT_EQ(a.session, b.session);
    EXPECT_EQ(a.session->project_path(), dir);
    service.stop_watching("p1", a.callback_id);
    EXPECT_EQ(service.session("p1"), a.session) << "one callback remains";
    // Gives the first cycle time to poll and report before everything is stopped.
    co_await http::sleep_for(100ms);
    co_await service.stop_all();
    EXPECT_FALSE(a.session->running());
    EXPECT_EQ(service.session("p1"), nullptr);
  };
  http::block_on(body());
  EXPECT_EQ(messages, 1);
  // One cycle ran, and waking the loop for shutdown did not start another poll.
  EXPECT_EQ(provider->polls.load(), 1);
}

}  // namespace
}  // namespace quorvanel
