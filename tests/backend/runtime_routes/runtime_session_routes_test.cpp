// The runtime session routes over HTTP on 127.0.0.1 with a provider whose sessions take a
// device lease when they start and wait for the test to let the start finish: create and its
// refusals, a second create while starting and then on a leased target, failed starts, list
// and get with the live state, logs and their tail, stops (failing, repeated, and one that
// cancels a start still running); locating the newest APK or firmware image of an earlier build.
#include "backend/runtime_routes/runtime_session_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <thread>

#include "backend/http/app.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/session_registry.h"
#include "tests/backend/foundation/ports/port_fixture.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server_loop.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What the test sets and reads of every session the provider makes.
struct SessionControl {
  std::atomic<bool> open{true};  // false: start waits until it turns true
  std::atomic<bool> healthy{true};
  std::atomic<bool> throw_on_start{false};
  std::atomic<bool> throw_on_stop{false};
  std::atomic<bool> throw_on_logs{false};
  // Counts starts that got past the wait, whatever came of them: cancelled, crashed, unhealthy or
  // running. A test can therefore tell that a start has ended even when it recorded no state.
  std::atomic<int> starts_done{0};
  // Counts calls to stop(), not sessions, so one session that is cancelled and then stopped adds
  // two.
  std::atomic<int> stops{0};
};

// Takes the device lease in the name of build_config.project_id when it starts, the way the
// board and phone sessions do, and frees it on stop.
class LeasingSession : public RuntimeSession {
 public:
  LeasingSession(SessionControl& control, RuntimeTarget target, RuntimeSpec spec)
      : control_(control), target_(std::move(target)), spec_(std::move(spec)) {}
  // Leases first, then waits in 5 ms steps, so a test holding the gate shut can watch the lease
  // appear while the session is still starting. The lease is kept on every way out, including the
  // crash and the unhealthy result, and stays held until stop() runs.
  http::Task<HealthResult> start() override {
    set_state(SessionState::kStarting);
    // The holder's name comes from build_config, with an empty string when project_id is absent,
    // so the project named in a later "occupied" refusal depends on that key being filled in
    // before create_session.
    lease_ = get_device_pool().acquire(target_.id, target_.kind, spec_.build_config.value("project_id", ""));
    // A stop meanwhile ends the wait, as a board's stop kills its flashing.
    while (!control_.open && !stop_requested_) co_await http::sleep_for(5ms);
    ++control_.starts_done;
    if (stop_requested_) {
      // What a start cut short may still take (a lease of its own): only a later stop frees it.
      late_lease_ = get_device_pool().acquire(target_.id + "-late", target_.kind, spec_.build_config.value("project_id", ""));
      HealthResult h;
      h.message = "start cancelled";
      co_return h;
    }
    // Leaves before set_state, so the session itself still says kStarting after a crash. The
    // "error" state the tests then see over HTTP has to come from whoever awaited this start.
    if (control_.throw_on_start) throw std::runtime_error("flash tool crashed");
    HealthResult h;
    h.healthy = control_.healthy;
    if (!h.healthy) h.message = "device did not answer";
    set_state(h.healthy ? SessionState::kRunning : SessionState::kError);
    co_return h;
  }
  // Sets the flag that ends a waiting start, then frees whatever is held at that moment. Resetting
  // each optional after its release makes a second call harmless: it releases only what was taken
  // in between, such as the late lease.
  http::Task<void> stop() override {
    ++control_.stops;
    stop_requested_ = true;
    if (lease_) get_device_pool().release(lease_->id);
    lease_.reset();
    if (late_lease_) get_device_pool().release(late_lease_->id);
    late_lease_.reset();
    set_state(SessionState::kStopped);
    // Throws last, after the leases are released and the state is set, so a failing stop still
    // leaves the device free.
    if (control_.throw_on_stop) throw std::runtime_error("adb gone");
    co_return;
  }
  http::Task<SessionStatus> status() override { co_return SessionStatus{.state = state(), .health = std::nullopt}; }
  http::Task<std::vector<std::string>> logs(std::optional<std::string>, int tail) override {
    if (control_.throw_on_logs) throw std::runtime_error("log stream closed");
    std::vector<std::string> all = {"boot", "ready", "tick"};
    // Drops lines from the front to keep the newest ones: with 3 lines and a tail of 2, one is
    // erased and "ready", "tick" remain. A tail of 3 or more returns everything.
    if (tail < static_cast<int>(all.size())) all.erase(all.begin(), all.end() - tail);
    co_return all;
  }

 private:
  SessionControl& control_;
  RuntimeTarget target_;
  RuntimeSpec spec_;
  std::optional<DeviceLease> lease_;
  // Held under the target's id plus "-late", for example "b1-late", so a test can check it apart
  // from the ordinary lease on "b1".
  std::optional<DeviceLease> late_lease_;
  bool stop_requested_ = false;
};

// Offers one board with a detected chip, one without, and one that is disconnected. The sessions
// it makes share a single SessionControl, so a switch set by a test applies to every one of them.
class LeasingProvider : public RuntimeProvider {
 public:
  explicit LeasingProvider(SessionControl& control) : control_(control) {}
  std::string kind() const override { return "embedded-board"; }
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions) override {
    co_return std::vector<RuntimeTarget>{
        {.id = "b1", .name = "b1", .kind = "embedded-board", .connected = true, .metadata = {{"detected_target", "esp32s3"}}},
        {.id = "b2", .name = "b2", .kind = "embedded-board", .connected = true, .metadata = json::object()},
        {.id = "off", .name = "off", .kind = "embedded-board", .connected = false, .metadata = json::object()}};
  }
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget target, RuntimeSpec spec,
                                                             RuntimeEventCallback) override {
    // Copied before the spec is moved into the session below; the other way round would record a
    // moved-from spec.
    specs.push_back(spec);
    co_return std::make_unique<LeasingSession>(control_, std::move(target), std::move(spec));
  }
  // One entry for each create_session call, so an empty list proves that a request was refused
  // before it reached the provider.
  std::vector<RuntimeSpec> specs;

 private:
  SessionControl& control_;
};

// Runs the server against process-wide registries and a process-wide device pool. They are reset
// both before and after each test, so leases and sessions cannot leak from one test into the next.
class RuntimeSessionRoutesTest : public qvtest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    reset_session_registry();
    reset_device_pool();
    provider_ = std::make_shared<LeasingProvider>(control_);
    runtime_provider_registry().register_provider("embedded-board", provider_, true);
    dir_ = project("fw");
    fs::create_directories(dir_ / "firmware");
    // Both projects point at the same folder, so a conflict between p1 and p2 can only come from
    // the project id, not from the path.
    write_registry({{"p1", {{"name", "fw"}, {"path", dir_.string()}}}, {"p2", {{"name", "other"}, {"path", dir_.string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  void TearDown() override {
    // Opens the gate so that no start is left polling, then deletes the remaining sessions through
    // the route. This has to happen while the server is still up, and before the registries that
    // list the sessions and leases are cleared.
    control_.open = true;
    for (const auto& e : get_session_registry().entries()) call("DELETE", "/api/runtime/sessions/" + e.id);
    server_.reset();
    runtime_provider_registry().reset_providers();
    reset_session_registry();
    reset_device_pool();
  }
  // A null body is sent as an empty string, whereas an empty object would be sent as "{}".
  qvtest::HttpResponse call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return qvtest::http_request(server_->port(), method, target, {{"content-type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  }
  // Overrides replace whole top-level keys of a valid request: passing only target_id "b2" keeps
  // project p1 and the board provider.
  qvtest::HttpResponse create(const json& overrides = json::object()) {
    json b = {{"project_id", "p1"}, {"provider_kind", "embedded-board"}, {"target_id", "b1"}};
    b.update(overrides);
    return call("POST", "/api/runtime/sessions", b);
  }
  static json body(const qvtest::HttpResponse& r) { return json::parse(r.body); }
  // Returns a string detail without its JSON quotes and dumps anything else. An object without a
  // detail gives "null", because the non-const lookup inserts a null.
  static std::string detail(const qvtest::HttpResponse& r) {
    json b = body(r);
    return b["detail"].is_string() ? b["detail"].get<std::string>() : b["detail"].dump();
  }
  std::string state_of(const std::string& id) { return body(call("GET", "/api/runtime/sessions/" + id))["state"]; }
  // Create answers before the start has finished, so tests poll here for up to 10 seconds instead
  // of checking the state once.
  bool settles_to(const std::string& id, const std::string& state) {
    return qvtest::wait_until([&] { return state_of(id) == state; }, 10s);
  }

  // Sessions and the provider hold references to this object. Declared before them, it is
  // destroyed after provider_ and server_.
  SessionControl control_;
  std::shared_ptr<LeasingProvider> provider_;
  fs::path dir_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(RuntimeSessionRoutesTest, CreateRefusalsRegisterNothing) {
  // The folder really exists, so the 403 below is about where it lies and not about a missing
  // path.
  const fs::path outside = tmp_ / "elsewhere";
  fs::create_directories(outside);
  // Two cases are easy to misread. An unknown project is refused even when a valid project_path
  // comes with it, so the path is no substitute for the id. The path with ".." begins with the
  // project folder as text, so a plain prefix comparison would let it through; it must be resolved
  // first.
  struct Case {
    json overrides;
    int status;
    std::string detail;
  } cases[] = {
      {{{"provider_kind", "nope"}}, 404, "Provider 'nope' 未注册"},
      {{{"target_id", "zz"}}, 404, "Target 'zz' 不存在"},
      {{{"target_id", "off"}}, 409, "Target 'off' 未连接"},
      {{{"project_id", "ghost"}}, 400, "project_path 未提供且无法从 project_id 解析"},
      {{{"project_id", "ghost"}, {"project_path", dir_.string()}}, 400, "project_path 未提供且无法从 project_id 解析"},
      {{{"project_path", outside.string()}}, 403, "project_path 必须位于项目目录内"},
      {{{"project_path", (dir_ / ".." / "elsewhere").string()}}, 403, "project_path 必须位于项目目录内"},
  };
  for (const Case& c : cases) {
    auto r = create(c.overrides);
    EXPECT_EQ(r.status, c.status) << c.overrides.dump();
    EXPECT_EQ(detail(r), c.detail) << c.overrides.dump();
  }
  EXPECT_EQ(call("POST", "/api/runtime/sessions", json{{"project_id", "p1"}}).status, 422);
  // A build_config that is an array rather than an object is rejected as malformed input, before
  // any lookup result matters.
  EXPECT_EQ(create({{"build_config", json::array()}}).status, 422);
  EXPECT_TRUE(get_session_registry().entries().empty());
  EXPECT_TRUE(provider_->specs.empty());
  // The refused "off" left no pending key behind: the connected board still starts.
  EXPECT_EQ(create().status, 200);
}

TEST_F(RuntimeSessionRoutesTest, ASecondCreateIsRefusedWhileStartingThenByTheLease) {
  control_.open = false;
  auto first = create({{"project_path", (dir_ / "firmware").string()}, {"build_config", {{"chip", "esp32s3"}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  json view = body(first);
  EXPECT_EQ(view["state"], "starting");
  EXPECT_EQ(view["provider_kind"], "embedded-board");
  EXPECT_EQ(view["target_id"], "b1");
  EXPECT_EQ(view["project_id"], "p1");
  EXPECT_TRUE(view["error"].is_null());
  ASSERT_EQ(provider_->specs.size(), 1u);
  // Refers into the provider's vector, so it must not be used after another create reaches
  // create_session and adds an element. The two later creates here are refused before that.
  const RuntimeSpec& spec = provider_->specs[0];
  EXPECT_EQ(spec.project_path, (dir_ / "firmware").string());
  // The request sent only the chip; target_name and project_id were added before the provider was
  // called. The outer parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(spec.build_config, (json{{"chip", "esp32s3"}, {"target_name", "esp32s3"}, {"project_id", "p1"}}));

  // The session takes its lease before it waits, so the board can be both starting and leased at
  // this point. The answer expected is the one about starting; the lease is named only once the
  // start is over.
  auto second = create({{"project_id", "p2"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail(second), "Target 'b1' 正在启动中");

  control_.open = true;
  ASSERT_TRUE(settles_to(view["session_id"], "running"));
  auto third = create({{"project_id", "p2"}});
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(detail(third), "Target 'b1' 已被占用 (project=p1)");
}

TEST_F(RuntimeSessionRoutesTest, ALeaseOfAnotherProjectRefusesTheTarget) {
  // Taken straight from the pool with no session behind it, so the refusal must come from the
  // lease itself. TearDown's pool reset frees it, as no session will.
  ASSERT_TRUE(get_device_pool().acquire("b2", "embedded-board", "p2"));
  auto r = create({{"target_id", "b2"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Target 'b2' 已被占用 (project=p2)");
  EXPECT_TRUE(get_session_registry().entries().empty());
}

TEST_F(RuntimeSessionRoutesTest, AFailedStartAnswersStartingAndShowsTheErrorLater) {
  // An unhealthy result and an exception must end alike: the first shows the HealthResult message,
  // the second the exception's text. healthy is false in both rounds, but the throw comes before
  // it is read.
  struct Case {
    bool throws;
    std::string error;
  } cases[] = {{false, "device did not answer"}, {true, "flash tool crashed"}};
  for (const Case& c : cases) {
    control_.healthy = false;
    control_.throw_on_start = c.throws;
    auto r = create();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["state"], "starting");
    const std::string id = body(r)["session_id"];
    ASSERT_TRUE(settles_to(id, "error")) << c.error;
    EXPECT_EQ(body(call("GET", "/api/runtime/sessions/" + id))["error"], c.error);
    // Needed for the next round too: a failed start keeps its lease on b1, and without this stop
    // the second create would be refused with 409.
    EXPECT_EQ(call("DELETE", "/api/runtime/sessions/" + id).status, 200);
  }
}

TEST_F(RuntimeSessionRoutesTest, ListGetAndLogs) {
  const std::string a = body(create())["session_id"];
  const std::string b = body(create({{"target_id", "b2"}}))["session_id"];
  ASSERT_TRUE(settles_to(b, "running"));
  json list = body(call("GET", "/api/runtime/sessions?project_id=p1"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["session_id"], a);
  EXPECT_EQ(list[1]["session_id"], b);
  // The filter goes by the session's project id: p2 shares p1's folder and still gets an empty
  // list.
  EXPECT_TRUE(body(call("GET", "/api/runtime/sessions?project_id=p2")).empty());
  EXPECT_EQ(call("GET", "/api/runtime/sessions").status, 422);
  EXPECT_EQ(detail(call("GET", "/api/runtime/sessions/nope")), "Session 不存在");

  // The live state replaces the recorded one.
  get_session_registry().update_state(a, SessionState::kStarting);
  EXPECT_EQ(state_of(a), "running");

  EXPECT_EQ(body(call("GET", "/api/runtime/sessions/" + a + "/logs")), (json{{"session_id", a}, {"logs", {"boot", "ready", "tick"}}}));
  EXPECT_EQ(body(call("GET", "/api/runtime/sessions/" + a + "/logs?tail=2"))["logs"], (json{"ready", "tick"}));
  // Values just outside the accepted range at either end are refused as invalid input, not
  // clamped.
  for (const char* tail : {"0", "5001"}) EXPECT_EQ(call("GET", "/api/runtime/sessions/" + a + "/logs?tail=" + tail).status, 422);
  EXPECT_EQ(call("GET", "/api/runtime/sessions/nope/logs").status, 404);
  control_.throw_on_logs = true;
  auto failing = call("GET", "/api/runtime/sessions/" + a + "/logs");
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(detail(failing), "log stream closed");
}

TEST_F(RuntimeSessionRoutesTest, AFailingStopStillRemovesTheSessionOnce) {
  const std::string id = body(create())["session_id"];
  ASSERT_TRUE(settles_to(id, "running"));
  // Set only once the session is running, so the delete meets a finished start and needs a single
  // stop.
  control_.throw_on_stop = true;
  auto r = call("DELETE", "/api/runtime/sessions/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (json{{"session_id", id}, {"state", "stopped"}}));
  auto again = call("DELETE", "/api/runtime/sessions/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail(again), "Session 不存在");
  // The repeated delete was answered without touching the session again.
  EXPECT_EQ(control_.stops, 1);
  EXPECT_TRUE(get_device_pool().is_available("b1", "embedded-board"));
}

// A stop that meets a start still running cancels it (through the session's stop), awaits it,
// then stops the session again: the start records nothing afterwards, and neither the lease
// it took first nor one it took after the cancel outlives the session.
TEST_F(RuntimeSessionRoutesTest, AStopDuringTheStartCancelsItAndLeavesNoSessionNorLease) {
  control_.open = false;  // the start waits until it is cancelled
  const std::string id = body(create())["session_id"];
  // Waits for the lease to show that the start is really under way. Without this, the delete could
  // arrive before start() had run, and the cancel would not be tested.
  ASSERT_TRUE(qvtest::wait_until([] { return !get_device_pool().is_available("b1", "embedded-board"); }, 10s));
  auto stopped = call("DELETE", "/api/runtime/sessions/" + id);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(body(stopped), (json{{"session_id", id}, {"state", "stopped"}}));
  // Already 1 when the delete has answered, which shows that the route waited for the start to end
  // and did not abandon it.
  EXPECT_EQ(control_.starts_done, 1);
  EXPECT_EQ(control_.stops, 2);  // the cancel, then the stop after the start ended
  EXPECT_FALSE(get_session_registry().get(id));
  EXPECT_TRUE(get_device_pool().is_available("b1", "embedded-board"));
  EXPECT_TRUE(get_device_pool().is_available("b1-late", "embedded-board"));
  // The start's pending key went with it.
  control_.open = true;
  EXPECT_EQ(create().status, 200);
}

// Reuses the server and projects of the session tests but starts no session; it only places files
// of chosen ages and asks for the newest.
class LocateArtifactTest : public RuntimeSessionRoutesTest {
 protected:
  // A file with its modification time `age` seconds in the past.
  void file(const fs::path& p, int age) {
    // The write must come first, since writing sets the modification time to now and would undo
    // the age.
    qvtest::write_file(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  // Sends the same provider and target whatever the build kind, even "android" together with
  // "embedded-espidf", so the outcome turns on build_kind, source_path and build_config.
  qvtest::HttpResponse locate(const std::string& kind, const fs::path& source, const json& config = json::object()) {
    return call("POST", "/api/runtime/sessions/locate-artifact",
                json{{"project_id", "p1"}, {"provider_kind", "android"}, {"target_id", "e1"}, {"build_kind", kind},
                     {"source_path", source.string()}, {"build_config", config}});
  }
};

TEST_F(LocateArtifactTest, TheNewestApkWinsAndAnExplicitOneCompetes) {
  const fs::path app = dir_ / "app";
  // The staging APK, 200 seconds old, beats the debug one at 300. The two files aged 1 second are
  // newer than both but must lose, one for its extension and the other for its folder.
  file(app / "build/outputs/apk/debug/app-debug.apk", 300);
  file(app / "build/outputs/apk/staging/app-staging.apk", 200);
  file(app / "build/outputs/apk/debug/notes.txt", 1);
  file(app / "build/other/newest.apk", 1);  // outside the outputs folder
  auto r = locate("android-gradle", dir_);
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body(r);
  EXPECT_EQ(b["artifact_path"], (app / "build/outputs/apk/staging/app-staging.apk").string());
  EXPECT_EQ(b["metadata"], (json{{"build_dir", dir_.string()}, {"package_type", "apk"}}));
  EXPECT_EQ(b["project_path"], dir_.string());
  // updated_at is the file's own time in Unix seconds, not the time of the request: about now
  // minus 200, with 5 seconds of slack for the run.
  EXPECT_NEAR(b["updated_at"].get<double>(), static_cast<double>(std::time(nullptr)) - 200, 5);

  // Lies outside the outputs folder and is named by a relative path, which resolves against dir_.
  // At 10 seconds old it wins over the staging APK's 200.
  file(dir_ / "dist/fresh.apk", 10);
  EXPECT_EQ(body(locate("android-gradle", dir_, {{"artifact_path", "dist/fresh.apk"}}))["artifact_path"],
            (dir_ / "dist/fresh.apk").string());
}

TEST_F(LocateArtifactTest, FirmwareSkipsBootloaderAndPartitionImages) {
  const fs::path fw = dir_ / "firmware";
  qvtest::write_file(fw / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(blink)\n");
  EXPECT_EQ(locate("embedded-espidf", fw).status, 404);  // no build folder yet
  // The application image is deliberately the oldest .bin, 100 seconds against 1, so choosing by
  // time alone would pick a wrong one. The capital P in the partition image checks that the name
  // is matched without regard to case.
  file(fw / "build/blink.bin", 100);
  file(fw / "build/bootloader.bin", 1);
  file(fw / "build/Partition-table.bin", 1);
  file(fw / "build/flash_args", 100);
  auto r = locate("embedded-espidf", fw, {{"chip", "esp32s3"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body(r);
  EXPECT_EQ(b["artifact_path"], (fw / "build/blink.bin").string());
  EXPECT_EQ(b["metadata"], (json{{"chip", "esp32s3"},
                                 {"build_dir", (fw / "build").string()},
                                 {"flash_args_path", (fw / "build/flash_args").string()}}));
  // An empty chip is dropped.
  EXPECT_FALSE(body(locate("embedded-espidf", fw, {{"chip", ""}}))["metadata"].contains("chip"));
}

TEST_F(LocateArtifactTest, NothingFoundOrOutsideTheProjectIsRefused) {
  const fs::path outside = tmp_ / "elsewhere";
  // A perfectly matching APK waits there, so the 403 shows that the location is checked rather
  // than that nothing was found.
  file(outside / "build/outputs/apk/debug/app-debug.apk", 1);
  // A build kind with no artifact to look for, "docker", gets the same 404 as a Gradle project
  // that has not been built.
  struct Case {
    std::string kind;
    fs::path source;
    int status;
    std::string detail;
  } cases[] = {
      {"android-gradle", dir_, 404, "未找到最近构建产物"},
      {"docker", dir_, 404, "未找到最近构建产物"},
      {"android-gradle", outside, 403, "source_path 必须位于项目目录内"},
  };
  for (const Case& c : cases) {
    auto r = locate(c.kind, c.source);
    EXPECT_EQ(r.status, c.status) << c.kind << " " << c.source;
    EXPECT_EQ(detail(r), c.detail) << c.kind << " " << c.source;
  }
  EXPECT_EQ(call("POST", "/api/runtime/sessions/locate-artifact", json{{"project_id", "p1"}}).status, 422);
}

}  // namespace
}  // namespace quorvanel
