// The one-click launch's progress reports on a fake provider: phases and progress values with
// and without dependencies to install and with a ready-made artifact, the installer's events
// passed on in between, and a dependency that is not required never installed.
#include "backend/runtime/launch_orchestrator.h"

#include <gtest/gtest.h>

#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_install_plans.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace ri = runtime_install;

// The id doubles as the label. The required flag decides whether the launch installs the
// dependency.
RuntimeDependency dep(const std::string& id, bool required) {
  RuntimeDependency d;
  d.id = id;
  d.label = id;
  d.required = required;
  return d;
}

// Every command in this plan is the shell's "true", which succeeds at once and changes nothing.
// The installer thus finds the tool present and reports "skipped".
ri::InstallPlan present_plan(const std::string& id) {
  ri::InstallPlan p;
  p.dependency_id = id;
  p.label = "Tool " + id;
  p.steps["all"] = {ri::rows::step("装 " + id, "true", "true")};
  p.post_install_check = "true";
  return p;
}

TEST(LaunchOrchestrator, ReportsEachPhaseWithItsProgress) {
  struct Case {
    const char* name;
    std::vector<RuntimeDependency> missing;
    std::optional<std::string> artifact;
    std::vector<std::string> phases;  // "phase@progress" of the launch reports
    size_t installer_events;
  };
  // A ready-made artifact removes the build phase. Installing spans 0.15 to 0.3, shared evenly:
  // one report opens the phase at 0.15, then the first of two dependencies reports 0.15 and the
  // second 0.15 + 0.15 / 2 = 0.225. With nothing required, the phase is absent.
  const std::vector<Case> cases = {
      {"nothing to install", {dep("a", false)}, std::nullopt,
       {"env_check@0.1", "device_detect@0.3", "build@0.4", "deploy@0.6", "monitor@0.9", "done@1"}, 0},
      {"two to install, with an artifact", {dep("a", true), dep("b", true), dep("c", false)}, "/tmp/app.bin",
       {"env_check@0.1", "install_deps@0.15", "install_deps@0.15", "install_deps@0.225", "device_detect@0.3",
        "deploy@0.6", "monitor@0.9", "done@1"},
       2},
  };
  // "c" has a plan too, so its absence from the installer's events comes from its required flag
  // and not from a missing plan.
  ri::set_install_plans_for_tests(ri::InstallPlanTable{{"hardware", {present_plan("a"), present_plan("b"), present_plan("c")}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case replaces the last one under the same id, so its specs list
    // starts empty.
    auto provider = std::make_shared<qvtest::FakeRuntimeProvider>("hardware");
    provider->capability.missing = c.missing;
    provider->targets = {qvtest::fake_target("t1", "hardware", "physical")};
    runtime_provider_registry().register_provider("hardware", provider, true);
    // Shared with the callback: installer events are delivered through the loop's queue.
    auto events = std::make_shared<std::vector<nlohmann::json>>();
    LaunchOptions options;
    options.on_event = [events](const nlohmann::json& e) { events->push_back(e); };
    options.project_id = "p1";
    LaunchOrchestrator orchestrator("hardware", "/tmp/project", options);
    RuntimeLaunchResult result = http::block_on(orchestrator.launch(std::nullopt, c.artifact));
    EXPECT_TRUE(result.success) << result.message;
    std::vector<std::string> phases;
    size_t installer = 0;
    for (const auto& e : *events) {
      const auto& data = e["data"];
      if (data["kind"] == "launch_progress") {
        char progress[16];
        // %g prints six significant digits without trailing zeros, so 1.0 becomes "1" and a tiny
        // rounding error in 0.225 does not show.
        std::snprintf(progress, sizeof progress, "%g", data["progress"].get<double>());
        phases.push_back(data["phase"].get<std::string>() + "@" + progress);
      } else if (data["kind"] == "install_progress") {
        ++installer;
        // Both kinds of event arrive through the one callback and are told apart by data.kind.
        EXPECT_EQ(data["status"], "skipped");
      }
    }
    EXPECT_EQ(phases, c.phases);
    EXPECT_EQ(installer, c.installer_events);
    // The launch hands the provider exactly one spec, with the caller's artifact unchanged, or
    // still unset when none was given.
    ASSERT_EQ(provider->specs.size(), 1u);
    EXPECT_EQ(provider->specs[0].artifact_path, c.artifact);
  }
}

}  // namespace
}  // namespace quorvanel
