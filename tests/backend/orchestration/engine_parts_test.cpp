// The verifiers the engine holds when it is given none: the stage gate itself, and the
// stand-ins of the parts not yet built, each of which fails.
#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/verification/container_monitor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> check_names(const ordered_json& gate) {
  std::vector<std::string> names;
  for (const auto& check : gate["checks"]) names.push_back(check["name"].get<std::string>());
  return names;
}

bool mentions_not_built(const ordered_json& value) { return value.dump().find(ENGINE_PART_NOT_BUILT) != std::string::npos; }

TEST(EngineParts, TheEngineVerifiesWithTheStageGate) {
  Orchestrator engine;
  StageGateApi& gate = engine.stage_gate();

  qvtest::ProjectFixture good;
  good.json(".kelvory/project-meta.json", {{"verification", {{"build_command", {"true"}}, {"test_command", "exit 0"}}}});
  good.write("main.py", "print('ok')\n");
  ordered_json coded = gate.verify_after_coder(good.dir(), {{"id", 1}});
  EXPECT_TRUE(coded["passed"]) << coded.dump(1);
  EXPECT_EQ(check_names(coded), (std::vector<std::string>{"build 验证", "lint 验证", "test 验证", "运行时服务漂移",
                                                         "Compose 端口语义", "安全性检查", "docker-compose 一致性"}));
  ASSERT_FALSE(coded["not_run"].empty()) << "checks that did not apply reach the engine as not run";
  EXPECT_EQ(coded["not_run"][0], "lint 验证: 未配置 lint_command");
  EXPECT_TRUE(coded["failed_diagnostics"].empty());

  good.json(".kelvory/project-meta.json", {{"verification", {{"build_command", {"false"}}}}});
  ordered_json broken = gate.verify_after_coder(good.dir(), {{"id", 1}});
  EXPECT_FALSE(broken["passed"]);
  ASSERT_FALSE(broken["failed_diagnostics"].empty());
  EXPECT_EQ(broken["failed_diagnostics"][0]["name"], "build 验证");
  EXPECT_EQ(broken["all_issues"].size(), broken["failed_diagnostics"][0]["issues"].size());
  EXPECT_FALSE(mentions_not_built(broken));

  // The check after the initializer is awaited on the event loop; a bare folder fails it.
  qvtest::ProjectFixture bare;
  ordered_json initial = http::block_on(gate.verify_after_initializer(bare.dir()));
  EXPECT_FALSE(initial["passed"]);
  EXPECT_EQ(initial["checks"].size(), 10u);

  EXPECT_FALSE(gate.verify_after_runtime(bare.dir())["passed"]);
  ordered_json milestone = gate.verify_before_milestone(bare.dir(), {{"domain", "M1"}});
  EXPECT_EQ(milestone["all_issues"], ordered_json::array({"[Smoke tests] 里程碑没有配置 smoke_tests，未运行任何检查"}))
      << "a milestone without smoke tests says that nothing ran";
}

// The engine's defaults are the real contracts, evaluator and monitor: nothing reports "not
// built", a damaged feature list is refused by rule, an evaluation without a vendor key sends
// nothing and answers "not evaluated" (score -1, no fix actions), and the monitor is the
// process-wide one.
TEST(EngineParts, TheDefaultsAreTheRealVerificationParts) {
  Orchestrator engine;
  qvtest::ProjectFixture project;
  project.write(".kelvory/feature-list.json", R"({"features": [{"id": 1}]})");

  auto contracts = engine.contract_registry().validate_after_skill(project.dir(), "initializer");
  ASSERT_EQ(contracts.count("feature-list.json"), 1u);
  EXPECT_FALSE(contracts["feature-list.json"]["passed"]);
  EXPECT_FALSE(mentions_not_built(contracts));
  EXPECT_FALSE(contracts["feature-list.json"]["errors"].empty());

  const ordered_json evaluation = engine.independent_evaluator().evaluate_feature(project.dir(), {{"id", 1}, {"priority", 1}}, "p");
  EXPECT_EQ(evaluation["score"], -1.0) << evaluation.dump();
  EXPECT_EQ(evaluation["details"]["skipped"], true);
  EXPECT_TRUE(evaluation["fix_actions"].empty());
  EXPECT_FALSE(mentions_not_built(evaluation));

  EXPECT_EQ(&engine.container_monitor(), static_cast<ContainerMonitorApi*>(&container_health_monitor()));
}

}  // namespace
}  // namespace quorvanel
