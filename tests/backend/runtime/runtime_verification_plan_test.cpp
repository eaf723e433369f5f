// The runtime verification plan over fake providers: declared kinds and matrix shapes, the
// step rule and the provider statuses (ready, missing tools, unsupported host, leased device,
// a target waiting for the user, an unregistered kind, a check that hangs or fails), and what
// apply_plan_status writes into the feature list.
#include "backend/runtime/runtime_verification_plan.h"

#include <gtest/gtest.h>

#include "backend/http/task.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_env.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::fake_target;
using qvtest::FakeRuntimeProvider;
using namespace std::chrono_literals;

// Builds plans from files in a temporary .kelvory folder and from fake providers. A kind without a
// provider added by the test counts as unregistered, so each test must add the ones it wants to be
// usable.
class RuntimePlanTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRuntimeProvider> add(const std::string& kind) {
    auto p = std::make_shared<FakeRuntimeProvider>(kind);
    registry_.register_provider(kind, p);
    return p;
  }
  void write(const std::string& rel, const ojson& value) {
    qvtest::write_file(dir_.path() / ".kelvory" / rel, value.dump(2));
  }
  // Callers use the returned resolver as a temporary inside the block_on expression, which keeps
  // it alive until the task has finished. Keeping the task and awaiting it in a later statement
  // would outlive the resolver. The 200 ms limits are what ends a hanging check.
  RuntimeResolver resolver() {
    return RuntimeResolver({.registry = &registry_, .device_pool = &pool_, .capability_limit = 200ms,
                            .discovery_limit = 200ms});
  }
  ojson plan(std::optional<std::string> feature = std::nullopt) {
    return http::block_on(resolver().build_plan(dir_.path().string(), feature));
  }
  // Returns a reference into the given plan, so that plan must be a named variable that outlives
  // the result. For a missing kind the test is marked as failed and a static null value is
  // returned, as there is nothing in the plan to refer to.
  static const ojson& provider(const ojson& plan, const std::string& kind) {
    for (const auto& p : plan["providers"])
      if (p["kind"] == kind) return p;
    static const ojson none;
    ADD_FAILURE() << "no provider plan for " << kind;
    return none;
  }
  ojson features() { return ojson::parse(qvtest::read_file(dir_.path() / ".kelvory" / "feature-list.json")); }

  qvtest::TempDir dir_;
  RuntimeProviderRegistry registry_;
  DevicePool pool_;
};

// An unknown name such as Flutter is lowercased and kept as a kind of its own, whereas mobile and
// steps name no kind and give nullopt. An empty name gives an empty string, which is not the same
// as nullopt.
TEST(RuntimeKindsTest, CanonicalKindsAndAliasPolicies) {
  const struct {
    const char* declared;
    std::optional<std::string> kind;
  } cases[] = {{" Android-Emulator ", "android"}, {"ios-device", "ios"},      {"harmony-physical", "harmony"},
               {"hardware-device", "hardware"},   {"embedded", "embedded-qemu"}, {"api/backend", "docker"},
               {"Web", "docker"},                 {"mobile", std::nullopt},  {"steps", std::nullopt},
               {"Flutter", "flutter"},            {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonical_runtime_kind(c.declared), c.kind) << c.declared;
  // The policy comes from the suffix of the declared name, so it has to be read before the name is
  // reduced to its kind. Plain android demands nothing.
  EXPECT_EQ(runtime_alias_policy("android-physical"), "physical_required");
  EXPECT_EQ(runtime_alias_policy("fpga-sim"), "simulator");
  EXPECT_EQ(runtime_alias_policy("android"), std::nullopt);
}

// Every feature uses a different kind, so each provider plan shows one situation and the expected
// table can be read row by row.
TEST_F(RuntimePlanTest, ProviderStatusesAsATable) {
  // One feature per situation, each on a kind of its own.
  write("feature-list.json",
        ojson::array({
            {{"id", 1}, {"description", "web"}, {"verification_matrix", {{"docker", {"docker_smoke"}}}}},
            {{"id", 2}, {"verification_matrix", {{"android-physical", {{{"id", "p"}, {"type", "build"}}}}}}},
            {{"id", 3}, {"verification_matrix", {{"ios", {{{"id", "u"}, {"type", "unit"}}, "ios_emulator_smoke"}}}}},
            {{"id", 4}, {"verification_matrix", {{"harmony", {{{"id", "h"}, {"type", "smoke"}}}}}}},
            {{"id", 5}, {"verification_matrix", {{"hardware", {{{"id", "x"}, {"type", "unit"}}}}}}},
            {{"id", 6}, {"verification_matrix", {{"fpga-board", {{{"id", "f"}, {"type", "flash"}}}}}}},
            {{"id", 7}, {"verification_matrix", {{"flutter", {"flutter_smoke"}}}}},
            {{"id", 8}, {"verification_matrix", {{"embedded", {"boot", {{"id", "flash_it"}, {"type", "flash"}}}}}}},
        }));
  add("docker")->targets = {fake_target("local-docker", "docker", "container")};
  auto android = add("android");
  android->targets = {fake_target("phone", "android", "phone")};
  // Another project holds the phone. The device is of the right type but not free, so the step
  // becomes pending-env.
  ASSERT_TRUE(pool_.acquire("phone", "android", "other-project"));
  auto ios = add("ios");
  ios->capability.ready = false;
  // The missing macOS entry makes the host unsuitable, which gives unsupported-platform rather
  // than missing-deps. Xcode is flagged as installed and must drop out of the reported list.
  ios->capability.missing = {RuntimeDependency{.id = "macos", .label = "macOS", .required = true},
                             RuntimeDependency{.id = "xcode", .required = true, .installed = true}};
  // The tablet is found but waits for its user, which gives a status of its own instead of
  // pending-env.
  add("harmony")->targets = {fake_target(
      "tablet", "harmony", "tablet", true,
      nlohmann::json(user_action_metadata("请在设备上允许 HDC 调试", {"解锁设备", "点击允许"})))};
  auto hardware = add("hardware");
  // A missing package can be installed on this host, so the result is missing-deps. Even the unit
  // step takes over that status.
  hardware->capability.missing = {RuntimeDependency{.id = "pyserial", .required = true}};
  // A simulator is not enough for flashing, so the step is left without a usable target.
  add("fpga-board")->targets = {fake_target("sim", "fpga-board", "simulator")};
  // The emulator serves the boot step but not the flash step: one is scheduled, the other pending,
  // and the provider reports a partial verification.
  add("embedded-qemu")->targets = {fake_target("qemu", "embedded-qemu", "qemu")};

  auto p = plan();
  const struct {
    const char* kind;
    const char* status;
    const char* message;
    std::vector<std::pair<std::string, std::string>> steps;  // step id -> status
  } cases[] = {
      {"android", "pending-env", "未发现可用执行目标", {{"p", "pending-env"}}},
      {"docker", "ready", "可自动执行", {{"docker_smoke", "scheduled"}}},
      {"embedded-qemu", "pending-env", "可执行部分验证；缺少真机/真板/目标环境的 step 已挂起",
       {{"boot", "scheduled"}, {"flash_it", "pending-env"}}},
      {"flutter", "pending-env", "Provider 'flutter' 未注册", {{"flutter_smoke", "pending-env"}}},
      {"fpga-board", "pending-env", "未发现可用执行目标", {{"f", "pending-env"}}},
      {"hardware", "missing-deps", "运行时依赖缺失", {{"x", "missing-deps"}}},
      {"harmony", "needs-user-action", "等待用户完成真实目标授权或接入动作", {{"h", "needs-user-action"}}},
      {"ios", "unsupported-platform", "当前宿主机不支持该运行时",
       {{"u", "unsupported-platform"}, {"ios_emulator_smoke", "unsupported-platform"}}},
  };
  // The fatal check on the size comes first because the loop indexes the plan by table row; with
  // fewer providers it would read past the end.
  ASSERT_EQ(p["providers"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& pp = p["providers"][i];
    EXPECT_EQ(pp["kind"], c.kind);  // in order of kind name
    EXPECT_EQ(pp["status"], c.status) << c.kind;
    EXPECT_EQ(pp["message"], c.message) << c.kind;
    EXPECT_EQ(pp["ready"], std::string(c.status) == "ready") << c.kind;
    // Steps are collected across all features of the provider, in plan order, so an extra, missing
    // or reordered step fails the comparison.
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto& item : pp["features"])
      for (const auto& r : item["step_results"]) steps.emplace_back(r["step"], r["status"]);
    EXPECT_EQ(steps, c.steps) << c.kind;
  }
  // One ready provider does not settle the plan: the other seven still have something open.
  EXPECT_EQ(p["status"], "verification-pending");

  const auto& leased = provider(p, "android")["features"][0]["step_results"][0];
  EXPECT_EQ(leased["target_policy"], "physical_required");  // the alias, not the build type's no_device
  EXPECT_EQ(leased["reason"], "真实设备已连接但当前被其他任务占用");
  // The leased phone stays in the target list, marked as unavailable, so a reader can see why
  // nothing was chosen.
  EXPECT_EQ(provider(p, "android")["targets"][0]["available"], false);
  const auto& docker = provider(p, "docker")["features"][0];
  EXPECT_EQ(docker["feature_id"], 1);
  EXPECT_EQ(docker["feature_description"], "web");
  EXPECT_EQ(docker["declared_runtime"], "docker");
  EXPECT_EQ(docker["step_results"][0]["target_id"], "local-docker");
  EXPECT_EQ(docker["step_results"][0]["target_type"], "container");
  const auto& waiting = provider(p, "harmony")["features"][0]["step_results"][0];
  EXPECT_EQ(waiting["reason"], "请在设备上允许 HDC 调试");
  EXPECT_EQ(waiting["target_id"], "tablet");
  EXPECT_EQ(waiting["next_actions"], ojson::array({"解锁设备", "点击允许"}));
  // The test sets no time-out, so the default of 120 seconds shows up here.
  EXPECT_EQ(waiting["wait_timeout_sec"], 120);
  const auto& ios_plan = provider(p, "ios");
  EXPECT_EQ(ios_plan["capability"]["missing"].size(), 1u);  // installed ones are not missing
  EXPECT_EQ(ios_plan["capability"]["missing"][0]["id"], "macos");
  // With no real device at all the reason differs from the one for a device that is connected but
  // taken, although both steps are pending-env.
  EXPECT_EQ(provider(p, "fpga-board")["features"][0]["step_results"][0]["reason"], "未发现可用真机/真板/真实硬件");
  // Without a provider there was nothing to ask, so the plan has no capability entry.
  EXPECT_FALSE(provider(p, "flutter").contains("capability"));
}

TEST_F(RuntimePlanTest, DeclaredKindsGiveSmokeAndPreparationItems) {
  // Kinds are declared in three places: platforms, runtime_targets and the runtime profile. Both
  // harmony names lead to the same kind and must produce one provider plan, not two.
  write("project-meta.json", {{"platforms", {"Web"}}, {"runtime_targets", {{{"kind", "android-device"}}}}});
  write("product/runtime-profile.json", {{"runtimes", {"harmony-emulator", "harmony-physical"}}});
  // The steps key is no kind, so each entry is placed by its own runtime. Entry a goes to ios; b
  // names mobile, which has no kind, and the bare string names nothing, so both are dropped.
  write("feature-list.json", ojson::array({{{"id", "f1"}}, {{"id", "f2"}, {"verification_matrix", {
      {"steps", {{{"id", "a"}, {"runtime", "ios-simulator"}}, {{"id", "b"}, {"runtime", "mobile"}}, "bare"}}}}}}));
  add("docker")->targets = {fake_target("local-docker", "docker", "docker")};

  auto p = plan();
  std::vector<std::string> kinds;
  for (const auto& pp : p["providers"]) kinds.push_back(pp["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"android", "docker", "harmony", "ios"}));
  const auto& smoke = provider(p, "docker")["features"][0];
  EXPECT_EQ(smoke["feature_id"], "f1");
  // A feature without a matrix gets a generated step named after the kind. It is optional and
  // prefers a simulator, so it asks for less than a declared step would.
  EXPECT_EQ(smoke["steps"][0]["id"], "docker_smoke");
  EXPECT_EQ(smoke["steps"][0]["type"], "smoke");
  EXPECT_EQ(smoke["steps"][0]["level"], "optional");
  EXPECT_EQ(smoke["steps"][0]["target_policy"], "simulator_preferred");
  const auto& ios = provider(p, "ios")["features"];
  ASSERT_EQ(ios.size(), 1u);
  EXPECT_EQ(ios[0]["feature_id"], "f2");
  EXPECT_EQ(ios[0]["declared_runtime"], "ios-simulator");
  ASSERT_EQ(ios[0]["steps"].size(), 1u);
  EXPECT_EQ(ios[0]["steps"][0]["id"], "a");
  // The simulator policy comes from the alias ios-simulator, as the step itself states none.
  EXPECT_EQ(ios[0]["steps"][0]["target_policy"], "simulator");
  // Only f1 (no matrix) gets the declared kinds; f2 names ios only.
  EXPECT_EQ(provider(p, "harmony")["features"].size(), 1u);

  // With a feature id the other feature's kinds get preparation items.
  auto only_f2 = plan("f2");
  // Docker is declared by the project but not by f2, so the plan still lists it, with an item that
  // belongs to no feature and only prepares the environment.
  const auto& prepare = provider(only_f2, "docker")["features"];
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_TRUE(prepare[0]["feature_id"].is_null());
  EXPECT_FALSE(prepare[0].contains("declared_runtime"));
  EXPECT_EQ(prepare[0]["steps"][0]["id"], "docker_prepare");
  EXPECT_EQ(prepare[0]["step_results"][0]["status"], "scheduled");
  EXPECT_EQ(prepare[0]["step_results"][0]["reason"], "无需设备");
  EXPECT_EQ(only_f2["feature_id"], "f2");
}

TEST_F(RuntimePlanTest, AllReadyIsPassedWithNothingRun) {
  // No feature list exists here. The runtime_services flag alone declares docker and gives it an
  // item.
  write("project-meta.json", {{"runtime_services", true}});
  add("docker")->targets = {fake_target("local-docker", "docker", "container")};
  auto p = plan();
  // Passed at plan level means that nothing stands in the way: the step below is still just
  // scheduled.
  EXPECT_EQ(p["status"], "passed");
  EXPECT_EQ(provider(p, "docker")["features"][0]["step_results"][0]["status"], "scheduled");
}

TEST_F(RuntimePlanTest, AHangingOrFailingCheckAnswersAtItsLimit) {
  write("feature-list.json",
        ojson::array({{{"id", 1}, {"verification_matrix", {{"android", {"android_emulator_smoke"}}, {"docker", {"d"}}}}}}));
  // The android check never answers and is cut off at its limit, while the docker check fails with
  // an exception. Neither may hold up or break the rest of the plan.
  add("android")->hang = true;
  add("docker")->fail_check = true;
  auto p = plan();
  const auto& android = provider(p, "android");
  // A time-out has no error text, so the message ends after the colon; the failing check below
  // appends its own.
  EXPECT_EQ(android["message"], "android 环境检测未完成: ");
  EXPECT_EQ(android["status"], "pending-env");
  EXPECT_FALSE(android.contains("capability"));
  // Steps are not judged without a finished check, which is why apply_plan_status has to fall back
  // to one entry per provider.
  EXPECT_FALSE(android["features"][0].contains("step_results"));
  EXPECT_EQ(provider(p, "docker")["message"], "docker 环境检测未完成: probe crashed");

  auto applied = http::block_on(resolver().apply_plan_status(dir_.path().string(), std::nullopt));
  EXPECT_EQ(applied["updated"], 1);
  auto f = features()[0];
  EXPECT_EQ(f["verification_status"], "verification-pending");
  ASSERT_EQ(f["verification_results"].size(), 2u);
  // The fallback entry carries the provider's status and message in place of a step, and a target
  // count of 0.
  EXPECT_EQ(f["verification_results"][0],
            (ojson{{"runtime", "android"}, {"status", "pending-env"}, {"message", "android 环境检测未完成: "},
                   {"target_count", 0}}));
}

TEST_F(RuntimePlanTest, ApplyWritesStatusesButNeverPassed) {
  write("project-meta.json", {{"platforms", {"web", "ios"}}});
  // The three features cover a status that must survive, old results that must go, and a feature
  // that takes its kinds from the project.
  write("feature-list.json",
        ojson{{"features", ojson::array({{{"id", 1}, {"verification_status", "failed"},
                                          {"verification_matrix", {{"docker", {"d"}}}}},
                                         {{"id", 2}, {"verification_matrix", {{"docker", {"d"}}}},
                                          {"verification_results", {{{"old", true}}}}},
                                         {{"id", 3}, {"title", "not planned"}}})}});
  add("docker")->targets = {fake_target("local-docker", "docker", "container")};
  add("ios");  // no targets: feature 3's smoke step is pending

  auto applied = http::block_on(resolver().apply_plan_status(dir_.path().string(), std::nullopt));
  // Feature 1 counts as updated although its status is left as it was.
  EXPECT_EQ(applied["updated"], 3);
  auto list = features();
  ASSERT_TRUE(list.is_array());  // the object form is written back as an array
  // A plan has run nothing, so it must not replace an actual failure.
  EXPECT_EQ(list[0]["verification_status"], "failed");
  // Scheduled steps turn into pending, not passed: a pass needs an executed step.
  EXPECT_EQ(list[1]["verification_status"], "pending");
  EXPECT_EQ(list[1]["verification_results"].size(), 1u);  // earlier results replaced
  EXPECT_EQ(list[1]["verification_results"][0]["status"], "scheduled");
  // Feature 3 has a docker step that could run, but the ios one has no target, and that decides
  // its status.
  EXPECT_EQ(list[2]["verification_status"], "verification-pending");
  // Features 1 and 2 name docker only, so ios gets no item of theirs: its results reach
  // feature 3 alone.
  for (const auto& f : list)
    for (const auto& r : f["verification_results"]) EXPECT_FALSE(r["feature_id"].is_null());

  // No feature has the id 9, which is reported as zero updates and not as an error.
  auto again = http::block_on(resolver().apply_plan_status(dir_.path().string(), std::string("9")));
  EXPECT_EQ(again["updated"], 0);
}

}  // namespace
}  // namespace quorvanel
