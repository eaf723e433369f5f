// A project's settings through the routes: the read and update round trip with the effective
// values, the refused values (the keys before a refused one stay stored), a damaged settings
// file set aside rather than overwritten, and the milestone resume reaching the milestone file
// and the engine's run state.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/project_services/project_config_routes.h"
#include "backend/utils/project_folders.h"
#include "tests/backend/project_services/project_services_test_util.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string CONFIG_BASE = "/api/projects/p0000001";

// Two provider instances (c0000001 selected globally) and one fallback group, and a project
// registered on a temporary folder.
class ProjectConfigRoutes : public ::testing::Test {
 protected:
  ProjectConfigRoutes() {
    qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml",
                       "provider: custom\nselected_custom_id: c0000001\ncustom_providers:\n"
                       "  - {id: c0000001, type: claude, model: m1}\n"
                       "  - {id: c0000002, type: claude, model: m2}\n"
                       "fallback_groups:\n"
                       "  - {id: g0000001, name: main, providers: [c0000002], strategy: sequential}\n");
    config().reload();
    qvtest::register_project("p0000001", {{"name", "app"}, {"path", project.path().string()}});
  }
  fs::path settings_file() const { return project_data_dir(project.path()) / "project-config.json"; }
  ordered_json stored() const { return ordered_json::parse(qvtest::read_file(settings_file())); }
  ordered_json update(const ordered_json& changes) const { return server.json("POST", CONFIG_BASE + "/config", changes); }

  qvtest::TempDir project;
  qvtest::ProjectRoutesServer server;
};

TEST_F(ProjectConfigRoutes, ReadsDefaultsStoresEveryKeyAndRemovesWhatNullClears) {
  const ordered_json stages = {"product_chat", "product_gen", "coding", "code_review",
                               "audit", "testing", "runtime", "verification"};
  EXPECT_EQ(server.json("GET", CONFIG_BASE + "/config"),
            (ordered_json{{"config", ordered_json::object()}, {"max_sessions", nullptr}, {"effective_max_sessions", 50},
                          {"global_default", 50}, {"max_retries_per_feature", nullptr},
                          {"effective_max_retries_per_feature", 10}, {"global_default_retries", 10},
                          {"execution_mode", "auto"}, {"parallel_mode", false}, {"provider_instance_id", nullptr},
                          {"effective_provider_instance_id", "c0000001"}, {"global_provider_instance_id", "c0000001"},
                          {"stage_providers", ordered_json::object()}, {"valid_stages", stages}}));

  const ordered_json expected_config = {{"max_sessions", -1},
                                        {"max_retries_per_feature", 3},
                                        {"execution_mode", "milestone_review"},
                                        {"parallel_mode", true},
                                        {"provider_instance_id", "not-checked"},
                                        {"stage_providers", {{"testing", "c0000002"}, {"audit", "c0000001"}}},
                                        {"fallback_providers", {"c0000002", ""}},
                                        {"fallback_strategy", "price_asc"},
                                        {"fallback_group_id", "g0000001"},
                                        {"stage_fallback_groups", {{"coding", "g0000001"}}}};
  // The body lists the last key first and adds one not handled here: stored in the fixed order, the extra ignored.
  ordered_json changes = {{"stage_fallback_groups", expected_config["stage_fallback_groups"]}};
  changes.update(expected_config);
  changes["unknown_key"] = "ignored";
  EXPECT_EQ(update(changes),
            (ordered_json{{"ok", true}, {"config", expected_config}, {"effective_max_sessions", 999999},
                          {"effective_max_retries_per_feature", 3}, {"execution_mode", "milestone_review"},
                          {"parallel_mode", true}, {"provider_instance_id", "not-checked"},
                          {"effective_provider_instance_id", "not-checked"},
                          {"stage_providers", {{"testing", "c0000002"}, {"audit", "c0000001"}}}}));
  EXPECT_EQ(stored(), expected_config);
  ordered_json read = server.json("GET", CONFIG_BASE + "/config");
  EXPECT_EQ(read["config"], expected_config);
  EXPECT_EQ(read["max_sessions"], -1);
  EXPECT_EQ(read["effective_max_sessions"], 999999);

  // Null, "random" and an empty fallback list remove their keys; the defaults apply again.
  ordered_json cleared = update({{"max_sessions", nullptr}, {"max_retries_per_feature", nullptr},
                                 {"provider_instance_id", nullptr}, {"stage_providers", nullptr},
                                 {"fallback_providers", ordered_json::array()}, {"fallback_strategy", "random"},
                                 {"fallback_group_id", nullptr}, {"stage_fallback_groups", nullptr}});
  EXPECT_EQ(cleared["config"], (ordered_json{{"execution_mode", "milestone_review"}, {"parallel_mode", true}}));
  EXPECT_EQ(cleared["effective_max_sessions"], 50);
  EXPECT_EQ(cleared["effective_provider_instance_id"], "c0000001");
  EXPECT_EQ(cleared["stage_providers"], ordered_json::object());
  EXPECT_EQ(stored(), cleared["config"]);
}

TEST_F(ProjectConfigRoutes, RefusesBadValuesKeepingTheKeysHandledBeforeThem) {
  const std::string all_stages = "product_chat, product_gen, coding, code_review, audit, testing, runtime, verification";
  const std::string limit_text = " 必须是正整数、-1（不限）或 null（使用全局默认）";
  struct Case {
    ordered_json changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"max_sessions", 0}}, "max_sessions" + limit_text},
      {{{"max_sessions", -2}}, "max_sessions" + limit_text},
      {{{"max_sessions", 2.5}}, "max_sessions" + limit_text},
      {{{"max_sessions", "5"}}, "max_sessions" + limit_text},
      {{{"max_sessions", true}}, "max_sessions" + limit_text},
      {{{"max_retries_per_feature", 0}}, "max_retries_per_feature" + limit_text},
      {{{"execution_mode", "parallel"}}, "execution_mode 必须是 'auto' 或 'milestone_review'"},
      {{{"execution_mode", nullptr}}, "execution_mode 必须是 'auto' 或 'milestone_review'"},
      {{{"parallel_mode", "true"}}, "parallel_mode 必须是 boolean"},
      {{{"parallel_mode", nullptr}}, "parallel_mode 必须是 boolean"},
      {{{"provider_instance_id", 7}}, "provider_instance_id 必须是字符串或 null"},
      {{{"stage_providers", {{"deploy", "c0000001"}, {"coding", "c0000001"}, {"ship", "x"}}}},
       "无效的 stage key: deploy, ship。有效值: " + all_stages},
      {{{"stage_providers", {{"coding", "c0000001"}, {"audit", "c0000009"}}}},
       "stage 'audit' 绑定的 provider instance 'c0000009' 不存在"},
      {{{"stage_providers", "c0000001"}}, "stage_providers 必须是 dict 或 null"},
      {{{"fallback_providers", {"c0000002", "c0000009"}}}, "fallback provider 'c0000009' 不存在"},
      {{{"fallback_providers", {"c0000002", 3}}}, "fallback_providers 必须是字符串数组或 null"},
      {{{"fallback_providers", "c0000002"}}, "fallback_providers 必须是字符串数组或 null"},
      {{{"fallback_strategy", "cheapest"}}, "fallback_strategy 必须是 none, manual, price_asc, price_desc, random 之一"},
      {{{"fallback_group_id", "g0000009"}}, "Fallback 组 'g0000009' 不存在"},
      {{{"fallback_group_id", 1}}, "fallback_group_id 必须是字符串或 null"},
      {{{"stage_fallback_groups", {{"deploy", "g0000001"}}}}, "无效的 stage key: deploy"},
      {{{"stage_fallback_groups", {{"coding", "g0000009"}}}}, "stage 'coding' 绑定的 Fallback 组 'g0000009' 不存在"},
      {{{"stage_fallback_groups", ordered_json::array()}}, "stage_fallback_groups 必须是 dict 或 null"},
  };
  update({{"max_sessions", 7}});
  for (const Case& c : cases) {
    EXPECT_EQ(update(c.changes), (ordered_json{{"error", c.error}})) << c.changes.dump();
    EXPECT_EQ(stored(), (ordered_json{{"max_sessions", 7}})) << c.changes.dump();
  }

  // Keys are handled in their fixed order, not the body's: the limit is stored, then the mode refused.
  EXPECT_EQ(update({{"execution_mode", "parallel"}, {"max_sessions", 5}}),
            (ordered_json{{"error", "execution_mode 必须是 'auto' 或 'milestone_review'"}}));
  EXPECT_EQ(stored(), (ordered_json{{"max_sessions", 5}}));

  for (const std::string& target : {CONFIG_BASE + "/config", std::string("/api/projects/nope0000/config")}) {
    EXPECT_EQ(server.call("POST", target, ordered_json::array({1})).status, 422) << target;
    EXPECT_EQ(server.call("POST", target).status, 422) << target;
  }
  EXPECT_EQ(server.json("GET", "/api/projects/nope0000/config"), (ordered_json{{"error", "项目不存在"}}));
  EXPECT_EQ(server.json("POST", "/api/projects/nope0000/config", {{"max_sessions", 3}}), (ordered_json{{"error", "项目不存在"}}));
}

TEST_F(ProjectConfigRoutes, ADamagedSettingsFileIsSetAsideNotOverwritten) {
  qvtest::write_file(settings_file(), "{\"max_sessions\": 4,");
  EXPECT_EQ(server.json("GET", CONFIG_BASE + "/config")["config"], ordered_json::object());
  EXPECT_EQ(update({{"max_sessions", 3}})["config"], (ordered_json{{"max_sessions", 3}}));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(settings_file().parent_path()))
    if (entry.path().filename().string().starts_with("project-config.json.broken-"))
      kept.push_back(qvtest::read_file(entry.path()));
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"max_sessions\": 4,"}));
}

TEST_F(ProjectConfigRoutes, MilestoneResumeMarksTheDomainPassedAndReleasesTheWaitingRun) {
  const std::string route = CONFIG_BASE + "/milestone/resume";
  // No run state: the domain is still recorded and the pending review cleared.
  set_pending_review(project.path(), "auth");
  EXPECT_EQ(server.json("POST", route, {{"milestone_domain", "auth"}}), (ordered_json{{"success", true}}));
  MilestoneStatus status = load_milestone_status(project.path());
  EXPECT_EQ(status.passed_domains, (std::vector<std::string>{"auth"}));
  EXPECT_EQ(status.pending_review_domain, std::nullopt);

  // A run waiting at a review: the held state learns the domain and its resume signal is set.
  std::shared_ptr<ProjectState> state = orchestrator().ensure_project("p0000001", project.path());
  set_pending_review(project.path(), "billing");
  EXPECT_EQ(server.json("POST", route, {{"milestone_domain", "billing"}}), (ordered_json{{"success", true}}));
  EXPECT_TRUE(state->milestone_resume_event().is_set());
  EXPECT_TRUE(state->passed_milestone_domains().contains("billing"));
  EXPECT_EQ(load_milestone_status(project.path()).passed_domains, (std::vector<std::string>{"auth", "billing"}));

  // Without a body only the wait is released.
  state->milestone_resume_event().clear();
  EXPECT_EQ(server.json("POST", route), (ordered_json{{"success", true}}));
  EXPECT_TRUE(state->milestone_resume_event().is_set());
  EXPECT_EQ(load_milestone_status(project.path()).passed_domains, (std::vector<std::string>{"auth", "billing"}));

  EXPECT_EQ(server.call("POST", route, {{"milestone_domain", 3}}).status, 422);
  EXPECT_EQ(server.json("POST", "/api/projects/nope0000/milestone/resume", {{"milestone_domain", "auth"}}),
            (ordered_json{{"error", "项目不存在"}}));
  orchestrator().remove_project("p0000001");
}

}  // namespace
}  // namespace quorvanel
