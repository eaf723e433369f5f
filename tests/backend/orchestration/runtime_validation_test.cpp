// The service launcher and the runtime checks over the fake docker program: services already
// answering on a real socket, docker missing, refused or never ready, a start before the
// stage gate's runtime checks, the preflight outcomes, runtime steps that wait for missing
// dependencies, and the predicates the pipeline asks.
#include "backend/orchestration/runtime_validation.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backend/runtime/preflight/runtime_preflight.h"
#include "backend/runtime/provider_registry.h"
#include "tests/backend/runtime/fake_docker.h"
#include "tests/backend/runtime/fake_runtime_provider.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qvtest::write_file;
using namespace std::chrono_literals;

class RvRecordingMonitor : public ContainerMonitorApi {
 public:
  bool start_monitoring(const std::string& project_id, const fs::path&,
                        std::function<void(const ojson&)>) override {
    std::lock_guard lock(mu);
    started.push_back(project_id);
    return true;
  }
  void stop_monitoring(const std::string&) override {}
  std::vector<std::string> starts() {
    std::lock_guard lock(mu);
    return started;
  }

 private:
  std::mutex mu;
  std::vector<std::string> started;
};

// The engine's gate as far as the runtime checks use it: verify_after_runtime passes and
// records how many `up` calls docker had seen by then.
class RvRecordingGate : public StageGateApi {
 public:
  explicit RvRecordingGate(std::function<size_t()> ups) : ups_(std::move(ups)) {}
  http::Task<ojson> verify_after_initializer(fs::path) override { co_return ojson::object(); }
  ojson verify_after_coder(const fs::path&, const ojson&) override { return ojson::object(); }
  ojson verify_before_milestone(const fs::path&, const ojson&) override { return ojson::object(); }
  ojson verify_after_runtime(const fs::path&) override {
    EXPECT_FALSE(http::on_loop_thread()) << "the gate's checks block: never on the event loop";
    ups_seen.push_back(ups_());
    return ojson{{"passed", true}, {"checks", ojson::array({{{"name", "Docker 容器状态"}, {"passed", true}}})}};
  }
  std::vector<size_t> ups_seen;

 private:
  std::function<size_t()> ups_;
};

const char* const kRvWebAndDb = "services:\n  db: {image: postgres:16}\n  web: {build: ./web}\n";
const char* const kRvWebRunning = "{\"Service\": \"web\", \"State\": \"running\"}\n";
const char* const kRvBothRunning =
    "{\"Service\": \"web\", \"State\": \"running\"}\n{\"Service\": \"db\", \"State\": \"running\"}\n";
const char* const kRvWebExited = "{\"Service\": \"web\", \"State\": \"exited\"}\n";

class RuntimeValidationTest : public FakeDockerTest {
 protected:
  void SetUp() override {
    FakeDockerTest::SetUp();
    ensure_runtime_providers_registered();
    reset_preflight_cache();
    set_service_ready_pause_for_tests(1ms);
  }
  void TearDown() override {
    set_service_ready_pause_for_tests(std::nullopt);
    FakeDockerTest::TearDown();
  }

  struct Launch {
    LaunchResult result;
    std::vector<std::string> types;
  };
  Launch launch(const fs::path& dir, std::optional<std::string> project_id = "p1") {
    auto events = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto on_event = [events, mu](const ojson& e) {
      std::lock_guard lock(*mu);
      events->push_back(e.value("type", ""));
    };
    LaunchResult r = http::block_on(ensure_service_ready(dir, on_event, project_id, monitor_));
    return {r, *events};
  }
  // A compose project whose preflight is "ready": images present, nothing running yet.
  fs::path ready_project(const std::string& name) {
    auto dir = compose_project(name, kRvWebAndDb);
    write_file(dir / "web" / "Dockerfile", "FROM node:20\n");
    write_file(state_ / "images", "node:20\npostgres:16\n");
    write_file(state_ / "ps.out", kRvWebExited);
    return dir;
  }
  RuntimeCheckContext context(const fs::path& dir) {
    return RuntimeCheckContext{
        .project_id = "p1",
        .project_dir = dir,
        .stage_gate = gate_,
        .emit_harness = [this](const std::string& type, ojson data) {
          std::lock_guard lock(harness_mu_);
          harness_.emplace_back(type, std::move(data));
        },
        .container_monitor = monitor_};
  }
  std::vector<std::string> harness_types() {
    std::lock_guard lock(harness_mu_);
    std::vector<std::string> out;
    for (const auto& [type, data] : harness_) out.push_back(type);
    return out;
  }
  ojson harness_data(const std::string& type) {
    std::lock_guard lock(harness_mu_);
    for (const auto& [t, data] : harness_)
      if (t == type) return data;
    return nullptr;
  }
  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  std::shared_ptr<RvRecordingMonitor> monitor_ = std::make_shared<RvRecordingMonitor>();
  std::shared_ptr<RvRecordingGate> gate_ = std::make_shared<RvRecordingGate>([this] { return calls(" up").size(); });
  std::mutex harness_mu_;
  std::vector<std::pair<std::string, ojson>> harness_;
};

TEST_F(RuntimeValidationTest, ServicesThatAnswerAlreadyAreNotStartedAndTheMonitorStarts) {
  qvtest::BoundPort listener(base_ + 3);
  ASSERT_TRUE(listener.ok());
  auto dir = project("answering");
  write_file(dir / ".kelvory" / "allocated-ports.json", ojson{{"frontend", base_ + 3}}.dump());

  auto ready = launch(dir);
  EXPECT_FALSE(ready.result.launched);
  EXPECT_TRUE(ready.result.success);
  EXPECT_EQ(ready.result.error, std::nullopt);
  EXPECT_TRUE(ready.types.empty()) << "no service_launch_start";
  EXPECT_EQ(monitor_->starts(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(calls(" up").empty());

  // Without a project id there is nothing to monitor.
  EXPECT_TRUE(launch(dir, std::nullopt).result.success);
  EXPECT_EQ(monitor_->starts().size(), 1u);
}

TEST_F(RuntimeValidationTest, LaunchFailuresEachGiveTheirMessage) {
  struct Case {
    const char* label;
    std::function<fs::path()> setup;
    std::string error;  // exact, or the prefix when `prefix_only`
    bool prefix_only;
    size_t readiness_checks_at_least;
  };
  const std::vector<Case> cases = {
      {"docker missing",
       [&] {
         set_docker_search({.path = (tmp_ / "nothing").string(), .candidates = std::vector<std::string>{}});
         return compose_project("missing", kRvWebAndDb);
       },
       "Docker 未安装或未启动，无法发现运行目标", false, 0},
      {"started but never ready: db never gets a container and no port answers",
       [&] {
         write_file(state_ / "ps.out", kRvWebRunning);
         return compose_project("never", kRvWebAndDb);
       },
       "Docker 容器已启动但服务未就绪（超时 90s）", false, SERVICE_READY_CHECKS},
      {"docker refuses the start: one prefix, not two",
       [&] {
         write_file(state_ / "up.rc", "1");
         return compose_project("refused", kRvWebAndDb);
       },
       "Docker 启动失败: ", true, 0},
  };
  for (const auto& c : cases) {
    for (const char* f : {"ps.out", "up.rc", "calls", "ps_calls"}) fs::remove(state_ / f);
    set_docker_search({.path = bin_.string(), .candidates = std::vector<std::string>{}});
    reset_compose_status_cache();
    auto dir = c.setup();
    auto r = launch(dir);
    EXPECT_TRUE(r.result.launched) << c.label;
    EXPECT_FALSE(r.result.success) << c.label;
    ASSERT_TRUE(r.result.error) << c.label;
    if (c.prefix_only) {
      EXPECT_EQ(r.result.error->rfind(c.error, 0), 0u) << c.label << ": " << *r.result.error;
      EXPECT_EQ(r.result.error->find(c.error, c.error.size()), std::string::npos) << c.label << ": " << *r.result.error;
    } else {
      EXPECT_EQ(*r.result.error, c.error) << c.label;
    }
    ASSERT_FALSE(r.types.empty()) << c.label;
    EXPECT_EQ(r.types.front(), "service_launch_start") << c.label;
    EXPECT_FALSE(contains(r.types, "service_launched")) << c.label;
    EXPECT_GE(ps_calls(), c.readiness_checks_at_least) << c.label;
  }
  EXPECT_TRUE(monitor_->starts().empty());
}

TEST_F(RuntimeValidationTest, AStartThatComesUpIsReportedAndMonitored) {
  auto dir = compose_project("up", kRvWebAndDb);
  write_file(state_ / "ps.out", kRvWebExited);
  write_file(state_ / "ps.after_up", kRvBothRunning);
  auto r = launch(dir);
  EXPECT_TRUE(r.result.launched);
  EXPECT_TRUE(r.result.success) << r.result.error.value_or("");
  ASSERT_GE(r.types.size(), 2u);
  EXPECT_EQ(r.types.front(), "service_launch_start");
  EXPECT_EQ(r.types.back(), "service_launched");
  EXPECT_EQ(calls(" up").size(), 1u);
  EXPECT_EQ(monitor_->starts(), std::vector<std::string>{"p1"});
}

TEST_F(RuntimeValidationTest, TheServiceCheckFollowsThePreflight) {
  // The gate's check above tells the loop thread apart.
  ASSERT_TRUE(http::block_on([]() -> http::Task<bool> { co_return http::on_loop_thread(); }()));
  // Nothing configured: the preflight's own check, not for the fix loop.
  auto bare = project("bare");
  ojson none = http::block_on(verify_after_runtime_check(context(bare), true));
  EXPECT_FALSE(none["passed"]);
  EXPECT_EQ(none["checks"][0]["name"], "运行时预检");
  EXPECT_EQ(none["checks"][0]["details"]["status"], "not_configured");
  EXPECT_FALSE(runtime_gate_allows_fix_loop(none));
  EXPECT_EQ(harness_types(), (std::vector<std::string>{"runtime_preflight", "service_launch_failed"}));
  EXPECT_EQ(harness_data("service_launch_failed")["error"], harness_data("runtime_preflight")["message"]);

  // Ready but the task may not start services.
  harness_.clear();
  auto dir = ready_project("ready");
  ojson refused = http::block_on(verify_after_runtime_check(context(dir), false));
  EXPECT_FALSE(refused["passed"]);
  EXPECT_EQ(refused["checks"][0]["name"], "运行时服务就绪");
  EXPECT_EQ(refused["checks"][0]["issues"][0],
            "执行后 E2E 需要运行中的应用服务。请先到运行时管理启动服务，确认服务运行后再执行。");
  EXPECT_EQ(refused["checks"][0]["details"]["status"], "ready");
  EXPECT_TRUE(gate_->ups_seen.empty());
  EXPECT_TRUE(calls(" up").empty());

  // A task with runtime_validation true on a ready runtime: started first, then the gate.
  harness_.clear();
  reset_preflight_cache();
  write_file(state_ / "ps.after_up", kRvBothRunning);
  const ojson task = {{"id", 7}, {"runtime_validation", true}, {"category", "test"}};
  ojson started = http::block_on(verify_after_runtime_check(context(dir), allow_runtime_autostart(task)));
  EXPECT_TRUE(started["passed"]) << started.dump();
  EXPECT_EQ(gate_->ups_seen, std::vector<size_t>{1}) << "the services were started before the runtime checks";
  auto types = harness_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "runtime_preflight");
  EXPECT_TRUE(contains(types, "service_launch_start"));
  EXPECT_TRUE(contains(types, "service_launched"));
  EXPECT_EQ(harness_data("service_launched"), (ojson{{"mode", "docker"}}));

  // Running: straight to the gate, no second start.
  harness_.clear();
  reset_preflight_cache();
  ojson running = http::block_on(verify_after_runtime_check(context(dir), false));
  EXPECT_TRUE(running["passed"]);
  EXPECT_EQ(gate_->ups_seen, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(harness_types(), std::vector<std::string>{"runtime_preflight"});
}

TEST_F(RuntimeValidationTest, ALaunchThatFailsFailsTheServiceCheck) {
  auto dir = ready_project("fails");
  write_file(state_ / "up.rc", "1");
  ojson gate = http::block_on(verify_after_runtime_check(context(dir), true));
  EXPECT_FALSE(gate["passed"]);
  EXPECT_EQ(gate["checks"][0]["name"], "运行时服务启动");
  const std::string issue = gate["checks"][0]["issues"][0];
  EXPECT_EQ(issue.rfind("Docker 启动失败: ", 0), 0u) << issue;
  EXPECT_EQ(harness_data("service_launch_failed")["error"], issue);
  EXPECT_TRUE(gate_->ups_seen.empty());
  EXPECT_TRUE(runtime_gate_allows_fix_loop(gate));
}

TEST_F(RuntimeValidationTest, RuntimeStepsMissingDependenciesFailAsEnvironmentAndAreNotForTheFixLoop) {
  auto dir = compose_project("steps", kRvWebAndDb);
  write_file(state_ / "ps.out", kRvBothRunning);
  auto android = std::make_shared<qvtest::FakeRuntimeProvider>("android");
  RuntimeDependency sdk;
  sdk.id = "android-sdk";
  sdk.required = true;
  sdk.installed = false;
  android->capability = RuntimeCapability{.provider = "android", .ready = false, .missing = {sdk}, .warnings = {}};
  runtime_provider_registry().register_provider("android", android, true);
  const ojson task = {{"id", 3}, {"verification_matrix", {{"android", {{{"id", "s"}, {"type", "smoke"}}}}}}};
  write_file(dir / ".kelvory" / "feature-list.json", ojson::array({task}).dump());

  ojson gate = http::block_on(verify_feature_runtime(context(dir), task, false));
  runtime_provider_registry().register_provider("android", make_unavailable_runtime_provider("android"), true);
  EXPECT_FALSE(gate["passed"]) << gate.dump();
  ASSERT_EQ(gate["checks"].size(), 1u);
  EXPECT_EQ(gate["checks"][0]["name"], "运行时环境");
  EXPECT_EQ(gate["checks"][0]["issues"], ojson::array({"运行时依赖缺失"}));
  EXPECT_FALSE(runtime_gate_allows_fix_loop(gate));
  EXPECT_EQ(gate_->ups_seen.size(), 1u) << "the service check ran first";

  // A task without a verification matrix gets the service gate.
  ojson plain = http::block_on(verify_feature_runtime(context(dir), ojson{{"id", 4}}, false));
  EXPECT_TRUE(plain["passed"]);
  EXPECT_EQ(plain["checks"][0]["name"], "Docker 容器状态");
}

TEST(RuntimeResultsToGate, Table) {
  struct Case {
    const char* label;
    ojson results;
    bool passed;
    std::string check;
    ojson issues;
  };
  const std::vector<Case> cases = {
      {"one failed step wins over waiting ones",
       ojson::array({{{"status", "failed"}, {"reason", "app exited"}}, {{"status", "failed"}},
                     {{"status", "pending-env"}, {"reason", "no phone"}}}),
       false, "运行时验证", ojson::array({"app exited", "验证失败"})},
      {"waiting steps",
       ojson::array({{{"status", "needs-user-action"}, {"reason", "解锁手机"}}, {{"status", "unsupported-platform"}},
                     {{"status", "passed"}}}),
       false, "运行时环境", ojson::array({"解锁手机", "环境未就绪"})},
      {"passed and scheduled", ojson::array({{{"status", "passed"}}, {{"status", "scheduled"}}}), true, "运行时验证",
       ojson::array()},
  };
  for (const auto& c : cases) {
    auto gate = runtime_results_to_gate(c.results);
    ASSERT_TRUE(gate) << c.label;
    EXPECT_EQ((*gate)["passed"], c.passed) << c.label;
    EXPECT_EQ((*gate)["checks"][0]["name"], c.check) << c.label;
    EXPECT_EQ((*gate)["checks"][0]["issues"], c.issues) << c.label;
  }
  EXPECT_EQ(runtime_results_to_gate(ojson::array()), std::nullopt);
  EXPECT_EQ(runtime_results_to_gate(nullptr), std::nullopt);
}

TEST(RuntimeValidationPredicates, WhenTheCheckIsDueAndMayStartServices) {
  struct Case {
    ojson task;
    ojson option;
    bool due;
    bool autostart;
  };
  const ojson e2e = {{"category", "E2E"}};
  const ojson playwright = {{"skill_type", "Playwright-Skill"}};
  const ojson asked = {{"runtime_validation", true}, {"category", "test"}};
  const ojson test = {{"category", "test"}};
  const ojson asked_as_text = {{"runtime_validation", "true"}};
  const std::vector<Case> cases = {
      {test, true, true, false},        {e2e, false, false, true},           {e2e, "auto", true, true},
      {playwright, "auto", true, true}, {asked, "auto", true, true},         {test, "auto", false, false},
      {asked_as_text, "auto", false, false}, {e2e, "yes", false, true},      {e2e, nullptr, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_run_runtime_validation(c.task, c.option), c.due) << c.task.dump() << " " << c.option.dump();
    EXPECT_EQ(allow_runtime_autostart(c.task), c.autostart) << c.task.dump();
  }
}

TEST(RuntimeValidationPredicates, TheFixLoopIsRefusedForEnvironmentProblems) {
  auto gate = [](ojson check) { return ojson{{"passed", false}, {"checks", ojson::array({check})}}; };
  for (const char* status : {"missing_assets", "not_configured", "missing_runtime"})
    EXPECT_FALSE(runtime_gate_allows_fix_loop(gate({{"name", "运行时预检"}, {"passed", false}, {"details", {{"status", status}}}})))
        << status;
  EXPECT_FALSE(runtime_gate_allows_fix_loop(gate({{"name", "运行时环境"}, {"passed", false}, {"issues", {"x"}}})));
  EXPECT_TRUE(runtime_gate_allows_fix_loop(gate({{"name", "运行时预检"}, {"passed", false}, {"details", {{"status", "failed"}}}})));
  EXPECT_TRUE(runtime_gate_allows_fix_loop(gate({{"name", "运行时验证"}, {"passed", false}, {"issues", {"x"}}})));
  EXPECT_TRUE(runtime_gate_allows_fix_loop(ojson::object()));
}

}  // namespace
}  // namespace quorvanel
