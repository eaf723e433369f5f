// The runtime capability, target and device routes over HTTP on 127.0.0.1 with fake runtime
// providers registered under real kinds and a test table of install plans: the provider list,
// a capability with install guidance, targets and leases, the project view in both modes (with
// the cache ages and a check that hangs), the probe, install-app and open-Xcode refusals, and
// the device-route match; the guidance and the declared kinds as pure functions.
#include "backend/runtime_routes/runtime_capability_routes.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/runtime/device_pool.h"
#include "backend/runtime/provider_registry.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
namespace ri = runtime_install;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Seconds since the epoch, the scale on which the capability cache takes its times. The tests
// subtract from it to store entries that are already old.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The defaults describe a step that needs nobody: no sudo, no interaction, no fallback page. A
// test sets only the flag whose effect it looks at.
ri::InstallStep plan_step(std::string command, bool sudo = false, bool interactive = false,
                          std::optional<std::string> fallback = std::nullopt) {
  ri::InstallStep s;
  s.description = "step";
  s.command = std::move(command);
  s.requires_sudo = sudo;
  s.interactive = interactive;
  s.fallback_url = std::move(fallback);
  return s;
}

// The keys of steps are platform names such as "linux" and "darwin".
ri::InstallPlan plan_of(std::string id, std::map<std::string, std::vector<ri::InstallStep>> steps) {
  ri::InstallPlan p;
  p.dependency_id = std::move(id);
  // Copied from the member, because id has already been moved from.
  p.label = p.dependency_id;
  p.steps = std::move(steps);
  p.post_install_check = "java -version";
  p.estimated_size = "200MB";
  return p;
}

// Four steps but three distinct commands: the apt-get line appears twice under linux, and only its
// first copy has a fallback page. The sudo and interactive flags sit on different steps, so the
// guidance has to gather them over the whole plan.
ri::InstallPlanTable test_plans() {
  return {{"android",
           {plan_of("android-jdk", {{"linux",
                                     {plan_step("apt-get install -y openjdk-17-jdk", true, false, "https://jdk.example/"),
                                      plan_step("open-installer", false, true),
                                      plan_step("apt-get install -y openjdk-17-jdk", true)}},
                                    {"darwin", {plan_step("brew install openjdk@17")}}})}}};
}

TEST(RuntimeCapabilityGuidance, CommandsAndConfirmationReasonsFollowThePlanSteps) {
  ri::InstallPlanTable table = test_plans();
  std::vector<ri::InstallStep> many;
  // Ten plain steps, two more than the eight commands that the guidance lists.
  for (int i = 0; i < 10; ++i) many.push_back(plan_step("cmd" + std::to_string(i)));
  table["hardware"] = {plan_of("many", {{"linux", many}}),
                       plan_of("daemon", {{"linux", {plan_step("sudo systemctl restart docker")}}})};

  std::optional<ojson> jdk = runtime_capability::dependency_guidance(table, "android", "android-jdk");
  ASSERT_TRUE(jdk);
  // Platforms walk in key order ("darwin" before "linux"); a repeated command counts once.
  EXPECT_EQ((*jdk)["commands"],
            ojson({"brew install openjdk@17", "apt-get install -y openjdk-17-jdk", "open-installer"}));
  EXPECT_EQ((*jdk)["fallback_url"], "https://jdk.example/");
  EXPECT_EQ((*jdk)["check_command"], "java -version");
  EXPECT_EQ((*jdk)["estimated_size"], "200MB");
  EXPECT_EQ((*jdk)["requires_confirmation"], true);
  // One sudo step and one interactive step give two reasons, joined into a single string with the
  // sudo reason first.
  EXPECT_EQ((*jdk)["confirmation_reason"], "需要管理员权限；会触发系统或 GUI 交互");

  std::optional<ojson> capped = runtime_capability::dependency_guidance(table, "hardware", "many");
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["commands"].size(), 8u);
  // The first eight are kept in plan order, cmd0 to cmd7; cmd8 and cmd9 are dropped.
  EXPECT_EQ((*capped)["commands"][7], "cmd7");
  EXPECT_EQ((*capped)["requires_confirmation"], false);
  // Null rather than an empty string when nothing needs confirming.
  EXPECT_EQ((*capped)["confirmation_reason"], nullptr);

  std::optional<ojson> daemon = runtime_capability::dependency_guidance(table, "hardware", "daemon");
  ASSERT_TRUE(daemon);
  // Both flags of this step are false, so the confirmation does not rest on them. The word sudo in
  // the command text does not bring in the administrator reason either: the restart is the only
  // reason given.
  EXPECT_EQ((*daemon)["confirmation_reason"], "会修改系统/运行时配置");

  // The plans are looked up under the kind itself: no plan of another kind, no unknown id.
  EXPECT_FALSE(runtime_capability::dependency_guidance(table, "hardware", "android-jdk"));
  EXPECT_FALSE(runtime_capability::dependency_guidance(table, "android", "android-sdk"));
}

// Kinds are trimmed and lower-cased, so " Embedded " counts and expands to two providers. Unlike
// device_watch_kinds, this mapping turns web and api into docker, and lists docker once when both
// occur. In the "mobile" row the preferred targets come before the entry's own id, hence fpga-sim,
// fpga-board, ios. runtime_services may be one object or a list.
TEST(RuntimeCapabilityDeclaredKinds, MetadataSourcesMapToProviderKinds) {
  struct Case {
    const char* meta;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"runtime_targets": [{"kind": " Embedded "}]})", {"embedded-qemu", "embedded-board"}},
      {R"({"runtime_targets": [{"kind": "mobile", "id": "ios", "preferred_targets": ["fpga", ""]}]})",
       {"fpga-sim", "fpga-board", "ios"}},
      {R"({"runtime_targets": [{"kind": "steps", "machine": "android"}]})", {"android"}},
      {R"({"platforms": ["Web", "HarmonyOS", "api", "desktop"]})", {"docker", "harmony"}},
      {R"({"runtime_services": {"kind": "API/Backend"}})", {"docker"}},
      {R"({"runtime_services": [{"kind": "worker"}, {"kind": "browser"}]})", {"docker"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime_capability::declared_runtime_kinds(ojson::parse(c.meta)), c.kinds) << c.meta;
}

// Keeps the options of every capability check.
class OptionRecordingProvider : public qvtest::FakeRuntimeProvider {
 public:
  using FakeRuntimeProvider::FakeRuntimeProvider;
  http::Task<RuntimeCapability> check_capability(RuntimeOptions options) override {
    // Stored before the base class runs, so a check that then hangs or fails has left its options
    // behind too.
    check_options.push_back(options);
    co_return co_await FakeRuntimeProvider::check_capability(options);
  }
  std::vector<json> check_options;
};

class RuntimeCapabilityRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is shared by the whole process, so TearDown has to put it back for later tests.
    ri::set_install_plans_for_tests(test_plans());
    // The provider list and the project view return kinds in this order of registration, and the
    // tests compare by position.
    for (const char* kind : {"docker", "android", "embedded-board"}) {
      auto p = std::make_shared<OptionRecordingProvider>(kind);
      p->capability.provider = kind;
      providers_[kind] = p;
      runtime_provider_registry().register_provider(kind, p);
    }
    // phone-1 is connected and phone-2 is not. The lease refusals and the route match both depend
    // on that difference.
    providers_["android"]->targets = {qvtest::fake_target("phone-1", "android", "physical"),
                                      qvtest::fake_target("phone-2", "android", "physical", false)};
    RuntimeDependency jdk{.id = "android-jdk", .label = "JDK", .required = true, .installed = false,
                          .install_mode = "auto", .difficulty = "easy", .message = "", .status = "missing"};
    // A copy that differs only in id and installed. "adb" has no plan in test_plans(), so it shows
    // what a dependency without guidance looks like, while "android-jdk" has one.
    RuntimeDependency adb = jdk;
    adb.id = "adb";
    adb.installed = true;
    providers_["android"]->capability.ready = false;
    providers_["android"]->capability.missing = {jdk, adb};
    providers_["android"]->capability.warnings = {"no emulator"};
    dir_ = qvtest::home() / "projects" / "shop";
    fs::create_directories(dir_ / ".kelvory");
    qvtest::write_file(qvtest::home() / ".kelvory" / "projects.json",
                       json({{"p1", {{"name", "shop"}, {"path", dir_.string()}}}}).dump());
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  void TearDown() override {
    // The server stops first, so that no request can read the plan table while it is being put
    // back.
    server_.reset();
    ri::set_install_plans_for_tests(std::nullopt);
  }
  qvtest::HttpResponse get(const std::string& target) { return qvtest::http_get(server_->port(), target); }
  // A null body sends no bytes, while json::object() sends "{}"; the routes that expect a JSON
  // body are called with the latter.
  qvtest::HttpResponse call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return qvtest::http_request(server_->port(), method, target, {{"content-type", "application/json"}},
                                body.is_null() ? "" : body.dump());
  }
  static json body(const qvtest::HttpResponse& r) { return json::parse(r.body); }
  // The text of an error answer, or an empty string if the object has no detail, so a wrong answer
  // fails the comparison instead of throwing.
  static std::string detail(const qvtest::HttpResponse& r) { return body(r).value("detail", std::string()); }
  void write_meta(const json& meta) { qvtest::write_file(dir_ / ".kelvory" / "project-meta.json", meta.dump()); }

  // The same objects the registry holds, kept by kind so that a test can change their answers and
  // read their counters.
  std::map<std::string, std::shared_ptr<OptionRecordingProvider>> providers_;
  std::unique_ptr<qvtest::ShippedServer> server_;
  fs::path dir_;
};

TEST_F(RuntimeCapabilityRoutesTest, ProvidersAndCapabilityCarryGuidanceAndUnknownKindsAre404) {
  auto list = get("/api/runtime/providers");
  ASSERT_EQ(list.status, 200) << list.body;
  // ready is null even for android, whose capability is set to false: listing the providers does
  // not report the result of a check.
  EXPECT_EQ(body(list), json::parse(R"([{"kind":"docker","ready":null},{"kind":"android","ready":null},
                                         {"kind":"embedded-board","ready":null}])"));

  auto cap = get("/api/runtime/providers/android/capability?chip_family=stm32");
  ASSERT_EQ(cap.status, 200) << cap.body;
  json answer = body(cap);
  EXPECT_EQ(answer["provider"], "android");
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["warnings"], json({"no emulator"}));
  // The provider's list passes through whole: adb stays in it although it is installed.
  ASSERT_EQ(answer["missing"].size(), 2u);
  EXPECT_EQ(answer["missing"][0]["id"], "android-jdk");
  EXPECT_EQ(answer["missing"][0]["requires_confirmation"], true);
  // The four plan steps make three commands, since the repeated apt-get line counts once.
  EXPECT_EQ(answer["missing"][0]["commands"].size(), 3u);
  EXPECT_EQ(answer["missing"][1]["installed"], true);
  // Without a plan the guidance fields are still present, as an empty list and false, so a client
  // need not test for them.
  EXPECT_EQ(answer["missing"][1]["commands"], json::array());
  EXPECT_EQ(answer["missing"][1]["requires_confirmation"], false);

  for (const std::string path : {"/api/runtime/providers/nope/capability", "/api/runtime/providers/nope/targets"}) {
    auto missing = get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(detail(missing), "Provider 'nope' 未注册") << path;
  }
  // Set last, because the flag stays on this provider for the rest of the test. A failing check
  // here is a 500, whereas the project view turns a hanging one into a warning.
  providers_["docker"]->fail_check = true;
  EXPECT_EQ(get("/api/runtime/providers/docker/capability").status, 500);
}

TEST_F(RuntimeCapabilityRoutesTest, LeasesMakeTargetsUnavailableAndRefuseWhatCannotBeGranted) {
  auto lease = call("POST", "/api/runtime/devices/lease",
                    {{"target_id", "phone-1"}, {"project_id", "p1"}, {"provider", "android"}, {"ttl", 0}});
  ASSERT_EQ(lease.status, 200) << lease.body;
  const std::string lease_id = body(lease)["lease_id"];
  EXPECT_EQ(body(lease)["status"], "active");
  // Asserted because the next line dereferences the result. The server runs in this process, so
  // the test reads the same device pool that the route wrote to.
  ASSERT_TRUE(get_device_pool().get_lease(lease_id));
  // A ttl of 0 is stored as 0.0, not as the current time plus 0, and the lease still blocks the
  // phone in the requests that follow.
  EXPECT_EQ(get_device_pool().get_lease(lease_id)->expires_at, 0.0);

  auto targets = get("/api/runtime/providers/android/targets");
  ASSERT_EQ(targets.status, 200) << targets.body;
  EXPECT_EQ(body(targets)[0]["id"], "phone-1");
  EXPECT_EQ(body(targets)[0]["available"], false);
  // available speaks of leases only: phone-2 is available although it is not connected, and the
  // refusals below show that it still cannot be leased.
  EXPECT_EQ(body(targets)[1]["available"], true);
  EXPECT_EQ(body(targets)[1]["connected"], false);

  struct Refusal {
    json request;
    int status;
    std::string detail;
  };
  // 409 is for a device that exists but cannot be granted, 404 for an unknown device or provider,
  // 422 for a missing field. The last two rows name the leased phone-1, yet they fail on the
  // provider, so that is checked before the lease.
  const std::vector<Refusal> refusals = {
      {{{"target_id", "phone-1"}, {"project_id", "p2"}, {"provider", "android"}}, 409, "设备 'phone-1' 已被占用"},
      {{{"target_id", "phone-2"}, {"project_id", "p2"}, {"provider", "android"}}, 409,
       "设备 'phone-2' 未连接 (connected=False)，不可分配 lease"},
      {{{"target_id", "phone-9"}, {"project_id", "p2"}, {"provider", "android"}}, 404,
       "设备 'phone-9' 在 provider 'android' 中不存在"},
      {{{"target_id", "phone-1"}, {"project_id", "p2"}, {"provider", "nope"}}, 404, "Provider 'nope' 未注册"},
      {{{"target_id", "phone-1"}, {"project_id", "p2"}}, 422, "provider 字段必填"},
  };
  for (const auto& r : refusals) {
    auto answer = call("POST", "/api/runtime/devices/lease", r.request);
    EXPECT_EQ(answer.status, r.status) << r.request.dump();
    EXPECT_EQ(detail(answer), r.detail) << r.request.dump();
  }

  auto released = call("DELETE", "/api/runtime/devices/lease/" + lease_id);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(body(released), json({{"released", true}}));
  // Releasing is not repeatable: the second call finds no lease and says so.
  auto again = call("DELETE", "/api/runtime/devices/lease/" + lease_id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail(again), "Lease 不存在或已释放");
}

TEST_F(RuntimeCapabilityRoutesTest, ProjectViewFiltersKindsAndSummaryAnswersFromTheCache) {
  // Without metadata every registered kind is visible.
  auto all = get("/api/runtime/p1/providers?mode=summary");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(body(all)["providers"].size(), 3u);
  EXPECT_EQ(body(all)["project_id"], "p1");
  EXPECT_EQ(get("/api/runtime/nope/providers").status, 404);

  // The next request already follows this file, so the metadata is read anew and not kept from the
  // call above.
  write_meta({{"platforms", {"android"}},
              {"runtime_targets", {{{"kind", "embedded-board"}, {"embedded_profile", {{"family", "stm32"}, {"chip", "stm32f4"}}}}}}});
  // Docker is registered but not declared by this project, so the filter leaves an empty list
  // rather than an error.
  EXPECT_EQ(body(get("/api/runtime/p1/providers?mode=summary&kind=docker"))["providers"], json::array());

  // The two ages lie on either side of 120 s: the android entry at 119 s is still fresh, the
  // board's at 121 s is not. The request has to be answered within the one second that android has
  // left.
  runtime_capability::capability_cache().store("android", now_seconds() - 119, ojson{{"provider", "android"}, {"ready", true}});
  runtime_capability::capability_cache().store("embedded-board", now_seconds() - 121, ojson{{"ready", true}});
  auto summary = get("/api/runtime/p1/providers?mode=summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  json providers = body(summary)["providers"];
  ASSERT_EQ(providers.size(), 2u) << providers.dump();
  EXPECT_EQ(providers[0]["kind"], "android");
  // The provider itself would say false, so this true can only come from the cache.
  EXPECT_EQ(providers[0]["capability"]["ready"], true);
  EXPECT_EQ(providers[0]["targets"], json::array());
  EXPECT_EQ(providers[1]["kind"], "embedded-board");
  // A stale entry is not refreshed in summary mode; the kind stays in the list with a null
  // capability.
  EXPECT_EQ(providers[1]["capability"], nullptr);
  EXPECT_EQ(providers[1]["chip_family"], "stm32");
  EXPECT_EQ(providers[1]["chip_model"], "stm32f4");
  // Neither a discovery nor a check has run so far, which is what summary mode promises.
  EXPECT_EQ(providers_["android"]->discoveries, 0);
  EXPECT_TRUE(providers_["android"]->check_options.empty());

  auto query_chip = get("/api/runtime/p1/providers?mode=summary&kind=embedded-board&chip_family=esp32");
  EXPECT_EQ(body(query_chip)["providers"][0]["chip_family"], "esp32");
  // A chip family in the query replaces the whole chip of the metadata. Keeping the model would
  // pair esp32 with stm32f4.
  EXPECT_EQ(body(query_chip)["providers"][0]["chip_model"], nullptr);

  // Without a mode the view is the full one: it runs the check although a fresh cache entry
  // exists, so ready turns from the cached true to the provider's false.
  auto full = get("/api/runtime/p1/providers?kind=android");
  ASSERT_EQ(full.status, 200) << full.body;
  json entry = body(full)["providers"][0];
  EXPECT_EQ(entry["capability"]["ready"], false);
  EXPECT_EQ(entry["capability"]["missing"][0]["confirmation_reason"], "需要管理员权限；会触发系统或 GUI 交互");
  ASSERT_EQ(entry["targets"].size(), 2u);
  EXPECT_EQ(entry["targets"][0]["available"], true);
  // The full view has also written its result over the stored entry, so a later summary sees
  // false.
  EXPECT_EQ((*runtime_capability::capability_cache().fresh("android", now_seconds()))["ready"], false);

  // The checks get the project's folder (and the board its chip) as options of their own call.
  ASSERT_EQ(get("/api/runtime/p1/providers?include_targets=false").status, 200);
  // The first check the board has had: the summaries did not run one, and the full view above was
  // limited to android.
  ASSERT_EQ(providers_["embedded-board"]->check_options.size(), 1u);
  EXPECT_EQ(providers_["embedded-board"]->check_options[0],
            json({{"project_path", dir_.string()}, {"chip_family", "stm32"}, {"chip_model", "stm32f4"}}));
  // One check from the full view above and one from this request, so a fresh cache entry does not
  // spare the second.
  ASSERT_EQ(providers_["android"]->check_options.size(), 2u);
  EXPECT_EQ(providers_["android"]->check_options[1], json({{"project_path", dir_.string()}}));
  EXPECT_TRUE(providers_["docker"]->check_options.empty());
}

TEST_F(RuntimeCapabilityRoutesTest, ProjectViewTurnsAHangingCheckIntoAWarningAndCachesIt) {
  // The platform "web" maps to the docker provider, the only one this view then shows.
  write_meta({{"platforms", {"web"}}});
  providers_["docker"]->hang = true;
  // The check is given up after the 8 s named in the warning, so this request takes about that
  // long.
  auto full = get("/api/runtime/p1/providers?include_targets=false");
  ASSERT_EQ(full.status, 200) << full.body;
  json providers = body(full)["providers"];
  ASSERT_EQ(providers.size(), 1u) << providers.dump();
  // The provider name is filled in even though the check never answered.
  EXPECT_EQ(providers[0]["capability"]["provider"], "docker");
  EXPECT_EQ(providers[0]["capability"]["ready"], false);
  EXPECT_EQ(providers[0]["capability"]["warnings"], json({"docker 环境检测 超时 (8s)"}));
  EXPECT_EQ(providers[0]["targets"], json::array());
  EXPECT_EQ(providers_["docker"]->discoveries, 0);
  // The timeout result is stored like a real one, so a summary soon after would show the warning
  // instead of a null capability.
  auto cached = runtime_capability::capability_cache().fresh("docker", now_seconds());
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["warnings"][0], "docker 环境检测 超时 (8s)");
}

TEST_F(RuntimeCapabilityRoutesTest, ProbeInstallAndOpenXcodeReportFailuresInTheirAnswers) {
  // A provider that cannot be probed is a normal answer with status 200 and reachable false; only
  // an unknown kind, as in the last call of this block, is a 404.
  auto probe = call("POST", "/api/runtime/providers/docker/probe", json::object());
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(body(probe)["reachable"], false);
  EXPECT_EQ(body(probe)["error"], "Provider 'docker' 不支持手动探测");
  EXPECT_EQ(body(probe)["devices"], json::array());
  EXPECT_EQ(body(probe)["logs"], json::array());
  EXPECT_EQ(call("POST", "/api/runtime/providers/nope/probe", json::object()).status, 404);

  // The file really exists, so a missing artifact cannot be the cause of the refusal below.
  qvtest::write_file(dir_ / "app.bin", "firmware");
  auto unsupported = call("POST", "/api/runtime/providers/docker/install-app",
                          {{"target_id", "t"}, {"artifact_path", (dir_ / "app.bin").string()}, {"build_config", {{"a", 1}}}});
  ASSERT_EQ(unsupported.status, 200) << unsupported.body;
  EXPECT_EQ(body(unsupported)["success"], false);
  EXPECT_EQ(body(unsupported)["message"], "Provider 'docker' 不支持安装应用");
  // A missing artifact_path is reported inside a 200 answer, but a missing target_id, in the next
  // request, is rejected as 422 before the provider is involved.
  auto no_artifact = call("POST", "/api/runtime/providers/android/install-app", {{"target_id", "phone-1"}});
  EXPECT_EQ(body(no_artifact)["success"], false);
  EXPECT_EQ(body(no_artifact)["message"], "未提供 artifact_path，无法安装应用");
  EXPECT_EQ(call("POST", "/api/runtime/providers/android/install-app", json::object()).status, 422);

  auto xcode = call("POST", "/api/runtime/ios/open-xcode", {{"project_path", dir_.string()}});
  ASSERT_EQ(xcode.status, 200) << xcode.body;
  // This is the answer of a host that is not macOS.
  EXPECT_EQ(body(xcode), json({{"opened", false}, {"message", "仅 macOS 支持打开 Xcode"}}));
}

TEST_F(RuntimeCapabilityRoutesTest, DeviceRouteMatchNeedsAPlanWithRoutes) {
  EXPECT_EQ(get("/api/runtime/nope/device-route-match").status, 404);
  auto no_plan = get("/api/runtime/p1/device-route-match");
  // A project without a plan is not an error: the answer is 200 with no matches and a warning. The
  // warning for a plan whose routes are empty has a different text.
  ASSERT_EQ(no_plan.status, 200) << no_plan.body;
  EXPECT_EQ(body(no_plan), json({{"matches", json::array()}, {"warning", "项目无运行配置"}}));

  const fs::path plan = dir_ / ".kelvory" / "runtime" / "import-run-plan.json";
  qvtest::write_file(plan, json({{"routes", json::array()}}).dump());
  EXPECT_EQ(body(get("/api/runtime/p1/device-route-match"))["warning"], "项目无运行路线");

  // This plan has entrypoints and no routes key, and the entries are matched just like routes. The
  // first has a label but no title, and the label becomes its route_title.
  qvtest::write_file(plan, json({{"entrypoints",
                                  {{{"id", "app"}, {"label", "App"}, {"provider", "android"}},
                                   {{"id", "cli"}, {"provider", "native"}},
                                   {{"id", "docs"}, {"title", "Docs"}}}}})
                               .dump());
  auto matched = get("/api/runtime/p1/device-route-match");
  ASSERT_EQ(matched.status, 200) << matched.body;
  json matches = body(matched)["matches"];
  ASSERT_EQ(matches.size(), 3u) << matches.dump();
  EXPECT_FALSE(body(matched).contains("warning"));
  EXPECT_EQ(matches[0]["route_title"], "App");
  EXPECT_EQ(matches[0]["status"], "ready");
  // Only phone-1 counts; phone-2 belongs to the same provider but is not connected.
  EXPECT_EQ(matches[0]["matched_devices"].size(), 1u);
  // No provider is registered for "native", and the route is then treated as one without devices
  // instead of failing the whole request.
  EXPECT_EQ(matches[1]["status"], "no_device");
  EXPECT_EQ(matches[1]["matched_devices"], json::array());
  EXPECT_EQ(matches[1]["unmatched_devices"], json::array());
  EXPECT_EQ(matches[2]["route_title"], "Docs");
  // An entry without a provider has nothing to match against, which is kept apart from no_device.
  EXPECT_EQ(matches[2]["status"], "not_applicable");
}

}  // namespace
}  // namespace quorvanel
