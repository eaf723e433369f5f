// The runtime step executor over fake providers and fake host checks: host, lease and session
// steps, the wait for a user action (ended by the target turning ready, or by its time-out,
// which files one issue however often it is rerun), the merge into the feature list, the run
// and log files, and concurrent runs of one project.
#include "backend/runtime/runtime_step_executor.h"

#include <gtest/gtest.h>

#include "backend/foundation/stores/issue_data.h"
#include "backend/http/task.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_env.h"
#include "backend/utils/process_object.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::fake_target;
using qvtest::FakeRuntimeProvider;
using namespace std::chrono_literals;

// Builds what a host check returns. The details object exists only when a skip reason is given;
// passed is independent of it, so a check can report passed as true and still have been skipped.
ojson check_result(bool passed, std::vector<std::string> issues = {}, std::optional<std::string> skipped = {}) {
  ojson r = {{"name", "构建检查"}, {"passed", passed}, {"issues", issues}, {"severity", "blocking"}};
  if (skipped) r["details"] = {{"skipped", *skipped}};
  return r;
}

// Each test gets its own project folder, registry and device pool, with a docker provider that
// offers one container. The options hand out raw pointers to registry_ and pool_, so a run must
// end before the fixture does; run() ensures that by blocking.
class StepExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = std::make_shared<FakeRuntimeProvider>("docker");
    docker_->targets = {fake_target("local-docker", "docker", "container")};
    registry_.register_provider("docker", docker_);
  }
  std::shared_ptr<FakeRuntimeProvider> add(const std::string& kind) {
    auto p = std::make_shared<FakeRuntimeProvider>(kind);
    registry_.register_provider(kind, p);
    return p;
  }
  // Installs a new set of checks in place of the previous one. A function left out stays an empty
  // hook, which is how a test gets a host whose checks are not wired in.
  void hooks(std::function<ojson()> build, std::function<ojson()> test = {}) {
    RuntimeHostChecks checks;
    if (build) checks.build = [build](const std::filesystem::path&) { return build(); };
    if (test) checks.test = [test](const std::filesystem::path&) { return test(); };
    make_process_object<RuntimeHostChecks>(std::move(checks));
  }
  void features(const ojson& list) { qvtest::write_file(dir_.path() / ".kelvory" / "feature-list.json", list.dump(2)); }
  ojson features() { return ojson::parse(qvtest::read_file(dir_.path() / ".kelvory" / "feature-list.json")); }
  // The short limits keep a stuck provider from stalling a test. The log limit of 5 MiB is far
  // above what these runs write, so the log is set aside only where a test lowers it.
  RuntimeStepOptions options() {
    return {.resolver = {.registry = &registry_, .device_pool = &pool_, .capability_limit = 300ms,
                         .discovery_limit = 300ms},
            .log_limit_bytes = 5 * 1024 * 1024};
  }
  ojson run(std::optional<std::string> feature = std::nullopt, bool persist = true, RuntimeStepEventCallback cb = {}) {
    return http::block_on(execute_runtime_steps(dir_.path().string(), "p1", feature, cb, persist, options()));
  }
  // ADD_FAILURE marks the test as failed but lets it go on, so a missing step returns a null value
  // and the expectations after it fail too.
  static ojson result_of(const ojson& out, const std::string& step) {
    for (const auto& r : out["run"]["results"])
      if (r["step"] == step) return r;
    ADD_FAILURE() << "no result for " << step;
    return {};
  }

  qvtest::TempDir dir_;
  RuntimeProviderRegistry registry_;
  DevicePool pool_;
  std::shared_ptr<FakeRuntimeProvider> docker_;
};

// A step may count as passed only if its check ran and succeeded. In the row without a build
// command the check says passed, but its skipped detail turns the step into skipped, and both the
// run and the feature stay scheduled.
TEST_F(StepExecutorTest, HostStepsNeverPassWithoutRunning) {
  const struct {
    const char* name;
    const char* type;
    std::function<ojson()> build, test;
    const char* status;
    const char* reason;
    const char* run_status;
    const char* verification;
  } cases[] = {
      {"build passes", "build", [] { return check_result(true); }, {}, "passed", "验证通过", "passed", "passed"},
      {"unit runs the test check", "unit", {}, [] { return check_result(false, {"2 tests failed", "exit 1"}); },
       "failed", "2 tests failed; exit 1", "failed", "failed"},
      {"no build command", "build", [] { return check_result(true, {}, "未配置 build_command"); }, {}, "skipped",
       "未配置 build_command", "scheduled", "scheduled"},
      {"checks not wired in", "api", {}, {}, "skipped", "宿主机检查未接入，step 未执行", "scheduled", "scheduled"},
      {"a check that throws", "build", []() -> ojson { throw std::runtime_error("project-meta.json 不存在"); }, {},
       "failed", "宿主机检查失败: project-meta.json 不存在", "failed", "failed"},
      {"a type the host does not run", "adb_shell", {}, {}, "scheduled", "无需设备的 step 已调度", "scheduled",
       "scheduled"},
  };
  // Features and hooks are written anew for each row, so a row with no functions also clears the
  // checks of the row before it.
  for (const auto& c : cases) {
    features(ojson::array({{{"id", 1}, {"verification_matrix", {{"docker", {{{"id", "s"}, {"type", c.type}}}}}}}}));
    hooks(c.build, c.test);
    auto out = run();
    auto r = result_of(out, "s");
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    EXPECT_EQ(out["status"], c.run_status) << c.name;
    EXPECT_EQ(features()[0]["verification_status"], c.verification) << c.name;
  }
  EXPECT_TRUE(docker_->sessions_for.empty());  // host steps start no session
}

TEST_F(StepExecutorTest, AFailedBuildTakesBackACompletedFeatureAndAPassingRerunReplacesIt) {
  // The feature starts as completed and holds a result of another runtime, to show which fields a
  // failed build takes back and which results a new run leaves alone.
  features(ojson::array({{{"id", 7}, {"status", "completed"}, {"passes", true},
                          {"verification_results", {{{"runtime", "ios"}, {"step", "old"}, {"status", "passed"}}}},
                          {"verification_matrix", {{"docker", {{{"id", "b"}, {"type", "build"}}}}}}}}));
  hooks([] { return check_result(false, {"cmake exited 2"}); });
  auto out = run("7");
  EXPECT_EQ(out["status"], "failed");
  auto f = features()[0];
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["passes"], false);
  EXPECT_EQ(f["verification_status"], "failed");
  // The check's name moves to the check key, and issues and severity are copied beside it. The
  // passed flag is not repeated, since the step status carries it.
  EXPECT_EQ(result_of(out, "b")["details"],
            (ojson{{"check", "构建检查"}, {"issues", {"cmake exited 2"}}, {"severity", "blocking"}}));

  // The second run repairs the verification fields alone. Status and passes keep the values the
  // failed run wrote: a passing rerun does not complete the feature again.
  hooks([] { return check_result(true); });
  run("7");
  f = features()[0];
  ASSERT_EQ(f["verification_results"].size(), 2u);  // the earlier ios result stays, b is replaced
  EXPECT_EQ(f["verification_results"][1]["status"], "passed");
  EXPECT_EQ(f["verification_status"], "passed");
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["passes"], false);
}

TEST_F(StepExecutorTest, SessionAndLeaseSteps) {
  features(ojson::array({{{"id", 1},
                          {"verification_matrix",
                           {{"docker", {{{"id", "smoke"}, {"type", "smoke"}}}},
                            {"android-physical", {{{"id", "flash"}, {"type", "flash"}}}}}}}}));
  // The matrix names android-physical, yet the provider is registered as android: the alias is
  // resolved to its kind and still demands a real device, which the phone is.
  add("android")->targets = {fake_target("phone", "android", "phone")};

  auto out = run();
  auto smoke = result_of(out, "smoke");
  EXPECT_EQ(smoke["status"], "passed");
  EXPECT_EQ(smoke["reason"], "provider session 验证通过");
  EXPECT_EQ(smoke["details"]["services"]["app"]["port"], 8080);
  EXPECT_EQ(smoke["details"]["logs"], ojson::array({"booted"}));
  EXPECT_EQ(docker_->stops, 1);
  EXPECT_EQ(docker_->specs.at(0).build_config["project_id"], "p1");
  auto flash = result_of(out, "flash");
  // Flashing is not carried out by this run. The step records which target it would lease and for
  // how long (600), and the pool stays empty because no lease is taken.
  EXPECT_EQ(flash["status"], "scheduled");
  EXPECT_EQ(flash["lease_intent"], (ojson{{"target_id", "phone"}, {"provider", "android"}, {"ttl", 600}}));
  EXPECT_TRUE(pool_.list_active_leases().empty());
  EXPECT_FALSE(result_of(out, "flash")["executed_at"].get<std::string>().empty());

  // An unhealthy session fails the step with the provider's own words as the reason, while an
  // exception from the start gets a prefix in front of its text.
  docker_->healthy = false;
  EXPECT_EQ(result_of(run(), "smoke")["reason"], "app exited");
  docker_->throw_on_start = true;
  auto thrown = result_of(run(), "smoke");
  EXPECT_EQ(thrown["status"], "failed");
  EXPECT_EQ(thrown["reason"], "provider session step 执行失败: port busy");
  // One stop for each of the three runs so far: healthy, unhealthy and failed to start.
  EXPECT_EQ(docker_->stops, 3);  // stopped after the failed start as well

  docker_->later_targets = {fake_target("other", "docker", "container")};
  // If n discoveries have happened, number n + 1 belongs to the plan and still sees local-docker;
  // the next one, made before the step runs, sees only the other target.
  docker_->change_after = docker_->discoveries + 1;  // gone between the plan and the run
  auto gone = result_of(run(), "smoke");
  // A vanished target is an environment problem, not a failed step. As throw_on_start is still
  // set, this status also shows that no session start was tried; that would have given failed.
  EXPECT_EQ(gone["status"], "pending-env");
  EXPECT_EQ(gone["reason"], "目标不存在或已断开: local-docker");
}

// The phone is connected, but its metadata asks the user for an action, so its smoke step begins
// as needs-user-action and the executor has to wait.
class UserActionTest : public StepExecutorTest {
 protected:
  void SetUp() override {
    StepExecutorTest::SetUp();
    phone_ = add("android");
    phone_->targets = {fake_target("phone", "android", "phone", true,
                                   nlohmann::json(user_action_metadata("请在手机上允许 USB 调试", {"解锁手机"})))};
    features(ojson::array({{{"id", 1}, {"verification_matrix", {{"android", {{{"id", "s"}, {"type", "smoke"}}}}}}}}));
  }
  std::shared_ptr<FakeRuntimeProvider> phone_;
};

TEST_F(UserActionTest, TheWaitEndsWhenTheTargetTurnsReady) {
  // Thirty seconds against a poll every 0.1 s leaves room for the target to turn ready long before
  // the time-out, so the time-out cannot be what ends this wait.
  qvtest::EnvGuard wait("QUORVANE_RUNTIME_USER_ACTION_TIMEOUT_SEC", "30");
  qvtest::EnvGuard poll("QUORVANE_RUNTIME_USER_ACTION_POLL_SEC", "0.1");
  phone_->later_targets = {fake_target("phone", "android", "phone")};
  // Discoveries 1 to 3 return the waiting phone and the fourth returns the ready one.
  phone_->change_after = 3;  // the plan's discovery and two re-plans still wait
  std::vector<ojson> events;
  auto out = run(std::nullopt, true, [&](const ojson& e) { events.push_back(e); });
  auto r = result_of(out, "s");
  EXPECT_EQ(r["status"], "scheduled");  // refreshed, not run in this run
  // Whole seconds are reported: about three polls of 0.1 s round down to 0.
  EXPECT_EQ(r["waited_sec"], 0);
  EXPECT_TRUE(phone_->sessions_for.empty());
  ASSERT_EQ(events.size(), 3u);  // the first notice and one after each unsuccessful check
  EXPECT_EQ(events[0]["type"], "runtime_target_waiting");
  EXPECT_EQ(events[0]["data"]["wait_timeout_sec"], 30);
  EXPECT_EQ(events[0]["data"]["status"], "needs-user-action");
  // An issue belongs to the time-out, so a wait that ends well files none.
  EXPECT_TRUE(list_issues(dir_.path()).empty());
}

TEST_F(UserActionTest, ATimeOutFilesOneIssueAndARerunNoneMore) {
  qvtest::EnvGuard poll("QUORVANE_RUNTIME_USER_ACTION_POLL_SEC", "0.1");
  {
    // A limit of 0 gives up without waiting. The reason is then the bare request to the user, with
    // no waiting time added.
    qvtest::EnvGuard wait("QUORVANE_RUNTIME_USER_ACTION_TIMEOUT_SEC", "0");
    auto out = run();
    auto r = result_of(out, "s");
    EXPECT_EQ(out["status"], "env-blocked");
    EXPECT_EQ(r["status"], "pending-env");
    EXPECT_EQ(r["waited_sec"], 0);
    EXPECT_EQ(r["reason"], "请在手机上允许 USB 调试");
    EXPECT_EQ(r["issue_created"], true);
    EXPECT_EQ(features()[0]["verification_status"], "env-blocked");
  }
  qvtest::EnvGuard wait("QUORVANE_RUNTIME_USER_ACTION_TIMEOUT_SEC", "1");
  // The rerun picks up the step that the first run left as pending-env. This time it waits the
  // full second and the reason gains the waiting time.
  auto again = http::block_on(rerun_pending_runtime_steps(dir_.path().string(), "p1", std::nullopt, options()));
  auto r = result_of(again, "s");
  EXPECT_EQ(r["waited_sec"], 1);
  EXPECT_EQ(r["reason"], "请在手机上允许 USB 调试；等待 1 秒后仍未就绪");
  // The failure is recognised although its reason text now differs, so the step points to the
  // existing issue instead of filing another.
  EXPECT_EQ(r["issue_created"], false);

  auto issues = list_issues(dir_.path());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(r["issue_id"], issues[0]["id"]);
  EXPECT_EQ(issues[0]["title"], "Android 真机需要用户授权调试");
  EXPECT_EQ(issues[0]["source"], "runtime");
  EXPECT_EQ(issues[0]["category"], "runtime");
  // The description still has the request without the waiting time, followed by the suggested
  // actions from the target's metadata.
  EXPECT_EQ(issues[0]["description"], "请在手机上允许 USB 调试\n\n建议操作:\n- 解锁手机");
  EXPECT_EQ(issues[0]["context"]["trigger"], "runtime_step_needs_user_action_timeout");
  EXPECT_EQ(issues[0]["context"]["target_id"], "phone");
}

TEST_F(StepExecutorTest, RunFilesLogsAndConcurrentRuns) {
  // Before the first run there is no file, and reading gives an idle state with an empty list
  // rather than an error.
  EXPECT_EQ(load_step_execution(dir_.path()), (ojson{{"status", "idle"}, {"runs", ojson::array()}}));
  EXPECT_TRUE(load_step_logs(dir_.path()).empty());
  features(ojson::array({{{"id", 1}, {"verification_matrix", {{"docker", {{{"id", "a"}, {"type", "build"}}}}}}},
                         {{"id", 2}, {"verification_matrix", {{"docker", {{{"id", "b"}, {"type", "build"}}}}}}}}));
  hooks([] { return check_result(true); });

  // Both runs work on the same run file and feature list. The closing loop waits for them and also
  // keeps done and the lambda one alive, which the spawned coroutines use by reference; returning
  // earlier would leave them dangling. The feature id is passed by value for the same reason.
  auto both = [&]() -> http::Task<void> {
    int done = 0;
    auto one = [&](std::string feature) -> http::Task<void> {
      co_await execute_runtime_steps(dir_.path().string(), "p1", feature, {}, true, options());
      ++done;
    };
    http::spawn(one("1"));
    http::spawn(one("2"));
    while (done < 2) co_await http::sleep_for(10ms);
  };
  http::block_on(both());
  auto file = load_step_execution(dir_.path());
  EXPECT_EQ(file["status"], "passed");
  // Two runs here and two passed features below mean that neither run wrote back an old copy over
  // the other's changes.
  ASSERT_EQ(file["runs"].size(), 2u);
  for (const auto& r : file["runs"]) {
    EXPECT_EQ(r["status"], "passed");
    EXPECT_FALSE(r["finished_at"].is_null());
    EXPECT_EQ(r["results"].size(), 1u);
  }
  auto list = features();
  EXPECT_EQ(list[0]["verification_status"], "passed");
  EXPECT_EQ(list[1]["verification_status"], "passed");

  // Without persisting the run is still recorded, the feature list is not touched.
  hooks([] { return check_result(false, {"broken"}); });
  run("1", false);
  EXPECT_EQ(features()[0]["verification_status"], "passed");
  EXPECT_EQ(load_step_execution(dir_.path())["runs"].size(), 3u);
  // The top-level status follows the latest run: it is failed although two of the three recorded
  // runs passed.
  EXPECT_EQ(load_step_execution(dir_.path())["status"], "failed");

  // A limit of 0 still returns one entry, and it is the newest.
  auto logs = load_step_logs(dir_.path(), 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["event"], "runtime_step_run_finished");
  EXPECT_EQ(logs[0]["status"], "failed");
  auto all = load_step_logs(dir_.path(), 2000);
  ASSERT_EQ(all.size(), 9u);  // started, one result, finished per run
  // Entries of the two concurrent runs do not mix: the second line is already the first run's
  // result, not the other run's start.
  EXPECT_EQ(all[1]["event"], "runtime_step_result");
  EXPECT_TRUE(all[1].contains("ts"));
}

TEST_F(StepExecutorTest, TheLogIsSetAsideAtItsLimitAndADamagedRunFileIsKept) {
  auto dir = dir_.path() / ".kelvory" / "runtime";
  // Unreadable JSON is reported as idle, and the next run must neither fail on it nor destroy it.
  qvtest::write_file(dir / "step-execution.json", "{broken");
  EXPECT_EQ(load_step_execution(dir_.path())["status"], "idle");
  features(ojson::array({{{"id", 1}, {"verification_matrix", {{"docker", {"a", "b", "c"}}}}}}));
  auto opts = options();
  // At 100 bytes the entries of a single run, with three steps, are enough to push the log over
  // its limit and have it moved to the .1 file.
  opts.log_limit_bytes = 100;
  http::block_on(execute_runtime_steps(dir_.path().string(), "p1", std::nullopt, {}, true, opts));
  EXPECT_TRUE(std::filesystem::exists(dir / "step-logs.jsonl.1"));
  // The new run file starts from an empty list, so it holds just this run.
  EXPECT_EQ(load_step_execution(dir_.path())["runs"].size(), 1u);
  int set_aside = 0;
  // The end of the set-aside name varies, so the folder is searched by prefix. Exactly one copy
  // must exist, even though the damaged file was read once before the run.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("step-execution.json.broken-")) ++set_aside;
  EXPECT_EQ(set_aside, 1);
}

}  // namespace
}  // namespace quorvanel
