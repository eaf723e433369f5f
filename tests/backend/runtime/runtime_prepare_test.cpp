// Environment preparation's overall status on fake providers: no providers, a ready provider,
// a host that cannot prepare the kind, and the snapshots the caller gets (with the provider
// position, which never reaches the file).
#include "backend/runtime/runtime_prepare.h"

#include <gtest/gtest.h>

#include "backend/runtime/provider_registry.h"
#include "backend/utils/fs_util.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/test_support.h"

namespace quorvanel::runtime_install {
namespace {

using ojson = nlohmann::ordered_json;

TEST(RuntimePrepare, OverallStatus) {
  struct Case {
    const char* name;
    const char* meta;                          // project-meta.json
    std::vector<RuntimeDependency> missing;    // of the fake hardware provider
    bool device;                               // a connected target
    const char* overall;
    const char* provider;                      // nullptr: no provider entry
  };
  RuntimeDependency macos{.id = "macos", .label = "macOS", .required = true};
  const std::vector<Case> cases = {
      {"no runtime declared", "{}", {}, true, "ready", nullptr},
      {"device present", R"({"runtime_targets": [{"kind": "hardware"}]})", {}, true, "ready", "ready"},
      {"host cannot prepare it", R"({"runtime_targets": [{"kind": "hardware"}]})", {macos}, true, "unsupported-platform",
       "unsupported-platform"},
  };
  set_install_plans_for_tests(InstallPlanTable{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir project;
    qvtest::write_file(project / ".kelvory/project-meta.json", c.meta);
    auto provider = std::make_shared<qvtest::FakeRuntimeProvider>("hardware");
    // Like the default check: not ready while no device is found.
    provider->capability.ready = c.missing.empty() && c.device;
    provider->capability.missing = c.missing;
    if (c.device) provider->targets = {qvtest::fake_target("serial:/dev/ttyACM0", "hardware", "physical")};
    runtime_provider_registry().register_provider("hardware", provider, true);
    auto snapshots = std::make_shared<std::vector<ojson>>();
    PrepareOptions options;
    options.project_id = "p1";
    options.on_progress = [snapshots](const ojson& s) { snapshots->push_back(s); };
    ojson final = http::block_on(prepare_runtime_environment(project.path().string(), options));
    EXPECT_EQ(final["status"], c.overall) << final.dump(2);
    ojson file = load_prepare_status(project.path());
    EXPECT_EQ(file, final);
    EXPECT_FALSE(file.contains("total_providers"));
    EXPECT_EQ(file["current_kind"], nullptr);
    ASSERT_GE(snapshots->size(), 2u);
    EXPECT_EQ(snapshots->front()["status"], "running");
    if (c.provider == nullptr) {
      EXPECT_TRUE(final["providers"].empty());
    } else {
      ASSERT_EQ(final["providers"].size(), 1u);
      EXPECT_EQ(final["providers"][0]["status"], c.provider);
      bool positioned = false;
      for (const auto& s : *snapshots) positioned |= s.value("current_index", 0) == 1 && s.value("total_providers", 0) == 1;
      EXPECT_TRUE(positioned);
    }
    if (!c.missing.empty()) {
      EXPECT_EQ(final["providers"][0]["dependencies"][0]["status"], "unsupported-platform");
      EXPECT_EQ(final["providers"][0]["dependencies"][0]["message"], "iOS 运行时只能在 macOS 上准备");
    }
  }
}

// A preparation that ended by an error is recorded as failed, keeping what the file held.
TEST(RuntimePrepare, FailureIsMergedIntoTheFile) {
  qvtest::TempDir project;
  qvtest::write_file(prepare_status_path(project.path()).resolved(), R"({"status": "running", "providers": [{"kind": "hardware"}]})");
  record_prepare_failure(project.path(), "p1", "plan failed");
  EXPECT_EQ(load_prepare_status(project.path()),
            ojson::parse(R"({"status": "failed", "providers": [{"kind": "hardware"}], "error": "plan failed", "project_id": "p1"})"));
}

}  // namespace
}  // namespace quorvanel::runtime_install
