#include "backend/foundation/settings/project_config.h"

#include <thread>

#include <gmock/gmock.h>

#include "backend/foundation/settings/config.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const char* const kGlobal = R"(provider: custom
selected_custom_id: g0
max_sessions: 40
max_retries_per_feature: 7
custom_providers:
- id: g0
  type: claude
  model: global-model
- id: a1
  type: claude
  model: cheap
  input_price: 1
  output_price: 1
- id: b2
  type: claude
  model: dear
  input_price: -10
  output_price: 10
- id: c3
  type: claude
  model: unpriced
- id: d4
  type: claude
  model: cheap
fallback_groups:
- id: grp
  name: G
  providers: [a1, "", b2, p0, c3]
  strategy: round_robin
- id: cheap
  name: C
  providers: [c3, zz, b2, d4, a1]
  strategy: price_asc
- id: nostrat
  name: N
  providers: [b2, a1]
)";

class ProjectConfigTest : public ::testing::Test {
 protected:
  void use_globals(const std::string& yaml = kGlobal) {
    write_file(home_ / ".kelvory" / "config.yaml", yaml);
    config().reload();
  }
  std::filesystem::path dir() const { return home_ / "proj"; }
  std::filesystem::path file() const { return dir() / ".kelvory" / "project-config.json"; }
  void write_config(const ojson& obj) { write_file(file(), obj.dump(2)); }
  ojson stored() const { return ojson::parse(read_file(file())); }

  const std::filesystem::path home_ = qvtest::home();
};

TEST_F(ProjectConfigTest, DefaultsWithoutAnyFile) {
  ProjectConfig pc(dir());
  EXPECT_EQ(pc.max_sessions(), 50);
  EXPECT_EQ(pc.max_retries_per_feature(), 10);
  EXPECT_EQ(pc.get_effective_max_sessions(), 50);
  EXPECT_EQ(pc.get_effective_max_retries_per_feature(), 10);
  EXPECT_EQ(pc.execution_mode(), "auto");
  EXPECT_EQ(pc.fallback_strategy(), "random");
  EXPECT_EQ(pc.provider_instance_id(), std::nullopt);
  EXPECT_EQ(pc.get_effective_provider_instance_id("coding"), std::nullopt);
  EXPECT_TRUE(pc.get_fallback_provider_ids("coding").empty());
  EXPECT_EQ(pc.get_validation_config(), default_validation_config());
  EXPECT_EQ(pc.to_dict(), ojson::object());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_THAT(valid_stages(), ElementsAre("product_chat", "product_gen", "coding", "code_review",
                                          "audit", "testing", "runtime", "verification"));

  write_file(file(), "{damaged");
  EXPECT_EQ(ProjectConfig(dir()).to_dict(), ojson::object());
}

TEST_F(ProjectConfigTest, EffectiveLimits) {
  struct Case {
    ojson stored;
    int64_t global, sessions;
  };
  std::vector<Case> cases = {
      {{{"max_sessions", -1}}, 50, kUnlimited},
      {ojson::object(), -1, kUnlimited},
      {{{"max_sessions", 5}}, -1, 5},
      {{{"max_sessions", 0}}, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    write_config(c.stored);
    EXPECT_EQ(ProjectConfig(dir()).get_effective_max_sessions(c.global), c.sessions);
  }
  write_config({{"max_retries_per_feature", -1}});
  EXPECT_EQ(ProjectConfig(dir()).get_effective_max_retries_per_feature(3), kUnlimited);
  use_globals();
  EXPECT_EQ(ProjectConfig(dir()).max_sessions(), 40);
  EXPECT_EQ(ProjectConfig(dir()).max_retries_per_feature(), -1);
}

TEST_F(ProjectConfigTest, StageResolution) {
  use_globals();
  struct Case {
    ojson stored;
    std::optional<std::string> stage, expected;
  };
  std::vector<Case> cases = {
      {ojson::object(), "coding", "g0"},
      {{{"stage_providers", {{"coding", "s1"}}}, {"provider_instance_id", "p0"}}, "coding", "s1"},
      {{{"stage_providers", {{"coding", ""}}}, {"provider_instance_id", "p0"}}, "coding", "p0"},
      {{{"stage_providers", {{"coding", ""}}}}, "coding", "g0"},
      {{{"stage_providers", {{"coding", "s1"}}}, {"provider_instance_id", "p0"}}, "testing", "p0"},
      {{{"stage_providers", {{"coding", "s1"}}}, {"provider_instance_id", "p0"}}, std::nullopt, "p0"},
      {{{"provider_instance_id", ""}}, "coding", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    write_config(c.stored);
    EXPECT_EQ(ProjectConfig(dir()).get_effective_provider_instance_id(c.stage), c.expected);
  }
}

TEST_F(ProjectConfigTest, FallbackChains) {
  use_globals();
  struct Case {
    const char* name;
    ojson stored;
    std::optional<std::string> stage;
    std::vector<std::string> chain;
  };
  std::vector<Case> cases = {
      {"stage group keeps its order, without empties and the stage's own instance",
       {{"provider_instance_id", "p0"}, {"stage_fallback_groups", {{"coding", "grp"}}}}, "coding",
       {"a1", "b2", "c3"}},
      {"unknown stage group falls back to the project group",
       {{"stage_fallback_groups", {{"coding", "nope"}}}, {"fallback_group_id", "nostrat"}}, "coding",
       {"b2", "a1"}},
      {"price_asc: cheapest first, ties stable, unpriced and unknown last",
       {{"fallback_group_id", "cheap"}}, std::nullopt, {"d4", "a1", "b2", "c3", "zz"}},
      {"price_desc: unpriced and unknown first, ties stable",
       {{"fallback_providers", {"c3", "a1", "zz", "b2", "d4"}}, {"fallback_strategy", "price_desc"}},
       std::nullopt, {"c3", "zz", "b2", "a1", "d4"}},
      {"strategy none gives no fallback",
       {{"fallback_providers", {"a1", "b2"}}, {"fallback_strategy", "none"}}, std::nullopt, {}},
      {"manual keeps the list, the primary removed",
       {{"fallback_providers", {"b2", "g0", "", "a1"}}, {"fallback_strategy", "manual"}},
       "coding", {"b2", "a1"}},
      {"only the primary gives nothing",
       {{"fallback_providers", {"g0"}}, {"fallback_strategy", "manual"}}, "coding", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.stored);
    EXPECT_EQ(ProjectConfig(dir()).get_fallback_provider_ids(c.stage), c.chain);
  }

  // d4 has no price of its own but shares a1's model, so both cost the same: "cheap" keeps
  // d4 before a1 as stored. With an installed price list: its prices count; a failing one
  // keeps the stored order.
  write_config({{"fallback_group_id", "cheap"}});
  make_process_object<ProjectConfigHooks>(ProjectConfigHooks{
      .model_price = [](const std::string& model) -> std::optional<double> {
        if (model == "dear") return 1e-9;
        return std::nullopt;
      }});
  EXPECT_EQ(ProjectConfig(dir()).get_fallback_provider_ids(), (std::vector<std::string>{"b2", "c3", "zz", "d4", "a1"}));
  make_process_object<ProjectConfigHooks>(ProjectConfigHooks{
      .model_price = [](const std::string&) -> std::optional<double> {
        throw std::runtime_error("price list down");
      }});
  EXPECT_EQ(ProjectConfig(dir()).get_fallback_provider_ids(), (std::vector<std::string>{"c3", "zz", "b2", "d4", "a1"}));

  // The default strategy shuffles: same members, never the primary.
  write_config({{"fallback_providers", {"a1", "b2", "c3", "g0"}}});
  for (int i = 0; i < 5; ++i)
    EXPECT_THAT(ProjectConfig(dir()).get_fallback_provider_ids("coding"), UnorderedElementsAre("a1", "b2", "c3"));
}

TEST_F(ProjectConfigTest, SettersRemoveKeysAndWriteAtOnce) {
  ProjectConfig pc(dir());
  pc.set_fallback_strategy("price_asc");
  pc.set_fallback_providers(std::vector<std::string>{"a1"});
  pc.set_max_sessions(12);
  pc.set_stage_providers(ojson{{"coding", "x"}});
  EXPECT_EQ(stored(), (ojson{{"fallback_strategy", "price_asc"}, {"fallback_providers", {"a1"}},
                             {"max_sessions", 12}, {"stage_providers", {{"coding", "x"}}}}));
  pc.set_fallback_strategy("random");
  pc.set_fallback_providers(std::vector<std::string>{});
  pc.set_max_sessions(std::nullopt);
  EXPECT_EQ(stored(), (ojson{{"stage_providers", {{"coding", "x"}}}}));
  EXPECT_EQ(read_file(file()), "{\n  \"stage_providers\": {\n    \"coding\": \"x\"\n  }\n}");

  pc.update({{"parallel_mode", true}, {"execution_mode", "whatever"}});
  EXPECT_EQ(ProjectConfig(dir()).to_dict()["parallel_mode"], true);
  auto before = read_file(file());
  try {
    pc.set_execution_mode("serial");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "execution_mode 必须是 'auto'、'milestone_review' 或 'parallel'，got: serial");
  }
  EXPECT_EQ(read_file(file()), before);
  pc.set_execution_mode("milestone_review");
  EXPECT_EQ(ProjectConfig(dir()).execution_mode(), "milestone_review");
}

TEST_F(ProjectConfigTest, ParallelChangesThroughOtherObjectsAreKept) {
  ProjectConfig early(dir());
  ProjectConfig(dir()).set_max_sessions(3);
  early.set_execution_mode("parallel");  // made before the first change, yet keeps it
  EXPECT_EQ(stored()["max_sessions"], 3);
  EXPECT_EQ(stored()["execution_mode"], "parallel");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ProjectConfig(dir()).update({{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().size(), 2u + 40u);
}

TEST_F(ProjectConfigTest, DamagedFileIsSetAsideBeforeTheFirstWrite) {
  write_file(file(), "{\"max_sessions\": 5,");
  ProjectConfig pc(dir());
  EXPECT_EQ(pc.get_effective_max_sessions(), 50);
  pc.set_execution_mode("auto");
  EXPECT_EQ(stored(), (ojson{{"execution_mode", "auto"}}));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    if (e.path().filename().string().rfind("project-config.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"max_sessions\": 5,");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(ProjectConfigTest, ValidationConfig) {
  write_config({{"validation", {{"enabled", false}, {"lint", {{"enabled", true}}}}}});
  EXPECT_EQ(ProjectConfig(dir()).get_validation_config(), (ojson{{"enabled", false}}));

  // An empty stored object: detect once and store.
  write_file(dir() / "package.json", R"({"scripts": {"eslint": "eslint .", "dev": "vite --port 5174"}})");
  write_config({{"validation", ojson::object()}});
  auto detected = ProjectConfig(dir()).get_validation_config();
  EXPECT_EQ(detected,
            (ojson{{"enabled", true},
                   {"lint", {{"enabled", true}, {"command", {"npm", "run", "eslint"}}}},
                   {"build", {{"enabled", false}}},
                   {"playwright", {{"enabled", false}, {"url", "http://localhost:5174"}, {"tests", ojson::array()}}}}));
  EXPECT_EQ(stored()["validation"], detected);

  // An allocated frontend port names the url; the file keeps what it had.
  write_file(dir() / ".kelvory" / "allocated-ports.json", R"({"frontend": 41234})");
  auto with_port = ProjectConfig(dir()).get_validation_config();
  EXPECT_EQ(with_port["playwright"]["url"], "http://localhost:41234");
  EXPECT_EQ(stored()["validation"]["playwright"]["url"], "http://localhost:5174");
  write_config(ojson::object());
  EXPECT_EQ(ProjectConfig(dir()).get_validation_config()["playwright"]["url"], "http://localhost:41234");
}

}  // namespace
}  // namespace quorvanel
