/*
 * Exercises the repair that writes the store's skills and MCP servers out to the tools' user
 * folders (scope "global") or to the registered projects (scope "projects"). The tests start from
 * the same store and compare the counts the repair reports with the files that turn up on disk.
 * The numbers under "summary" describe the state before writing and those under "after" the state
 * once it is done, so a first repair shows 3 and then 0. A dry run stops after the summary.
 */
#include "backend/workspace/global_agent_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/global_agent_store.h"
#include "tests/backend/workspace/global_agent_test_util.h"

namespace quorvanel::global_agent_repair {
namespace {

namespace fs = std::filesystem;
namespace gas = global_agent_store;
using nlohmann::ordered_json;
using qvtest::write_file;

// The store holds one skill and one server that were never projected.
class GlobalRepair : public qvtest::GlobalAgentTest {
 protected:
  // Folders in the order of the ids given to register_projects(), so dirs[0] belongs to aaaa0001.
  std::vector<fs::path> dirs;

  void SetUp() override {
    GlobalAgentTest::SetUp();
    // The import has to be over before the store is filled, because it treats a store that already
    // holds items differently.
    gas::ensure_legacy_migrated();
    write_skill(gas::global_skills_dir(), "demo-skill");
    gas::write_global_mcp({{"servers", {{"demo-mcp", {{"command", "node"}, {"args", {"m.js"}}}}}}});
    gas::write_global_mcp_local({{"servers", {{"demo-mcp", {{"env", {{"K", "v"}}}}}}}});
    dirs = register_projects({"aaaa0001", "gone0002"});
  }

  static ordered_json will_write(const ordered_json& summary) {
    // Two numbers in braces build a JSON array, servers first and skills second, so expected
    // values read {3, 3}.
    return {summary["global"]["mcp"]["will_write"], summary["global"]["skills"]["will_write"]};
  }
};

TEST_F(GlobalRepair, DryRunCountsAndWritesNothing) {
  const ordered_json preview = repair_global_agent_projections("global", true);
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["idempotent"], true);
  EXPECT_FALSE(preview["summary"].contains("projects"));
  // One server in three tools gives 3 targets. None is on disk yet, so 3 are missing and 3 will be
  // written.
  EXPECT_EQ(preview["summary"]["global"]["mcp"], (ordered_json{{"sources", 1}, {"targets", 3}, {"missing", 3}, {"changed", 0},
                                                              {"unchanged", 0}, {"will_write", 3}}));
  EXPECT_EQ(will_write(preview["summary"]), (ordered_json{3, 3}));
  EXPECT_EQ(preview["warnings"], (ordered_json{"以 Quorvanel 中立源为准，平台投影是生成副本。", "不会删除 .kelvory/agent 下的中立源。",
                                              "投影文件里的手动修改可能被中立源覆盖；重复执行会跳过未变化内容。"}));
  EXPECT_FALSE(fs::exists(claude_dir() / "skills" / "demo-skill"));
  EXPECT_FALSE(fs::exists(claude_dir() / "settings.json"));

  const ordered_json projects = preview_global_agent_repair("projects")["summary"]["projects"];
  // Only aaaa0001 has a folder to render into: of 2 projects 1 will sync and 1 is reported under
  // its id.
  EXPECT_EQ(projects, (ordered_json{{"total", 2}, {"will_sync", 1}, {"missing", 1},
                                    {"errors", {{"gone0002", "project_path_missing"}}}, {"preview_exact", false}}));
  EXPECT_THROW(repair_global_agent_projections("everything"), InvalidRepairScope);
  try {
    preview_global_agent_repair("everything");
  } catch (const InvalidRepairScope& e) {
    EXPECT_STREQ(e.what(), "invalid repair scope: everything");
  }
}

TEST_F(GlobalRepair, GlobalScopeProjectsAndASecondRunFindsNothingToDo) {
  const ordered_json first = repair_global_agent_projections("global");
  EXPECT_EQ(first["execution"], (ordered_json{{"global", {{"success", true}}}}));
  EXPECT_EQ(will_write(first["summary"]), (ordered_json{3, 3}));
  EXPECT_EQ(will_write(first["after"]), (ordered_json{0, 0}));
  EXPECT_TRUE(fs::exists(claude_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(dirs[0] / ".claude" / "settings.json"));
  EXPECT_EQ(will_write(repair_global_agent_projections("global")["summary"]), (ordered_json{0, 0}));

  // A second server, and a hand edit of the Codex table of the first one.
  gas::write_global_mcp({{"servers", {{"demo-mcp", {{"command", "node"}, {"args", {"m.js"}}}}, {"two", {{"command", "t"}}}}}});
  repair_global_agent_projections("global");
  // The dry run confirms that both servers are in place, so the hand edit alone accounts for the
  // difference counted below.
  EXPECT_EQ(will_write(repair_global_agent_projections("global", true)["summary"]), (ordered_json{0, 0}));
  std::string codex = qvtest::read_file(gas::codex_global_config_path());
  // The 4 is the length of "m.js". The text has to be found, since replace() throws when given
  // npos.
  codex.replace(codex.find("m.js"), 4, "edited.js");
  write_file(gas::codex_global_config_path(), codex);
  const ordered_json stats = preview_global_agent_repair("global")["summary"]["global"]["mcp"];
  // Two servers in three tools make 6 places: the edited Codex table is the 1 changed, the other 5
  // are unchanged.
  EXPECT_EQ(stats["changed"], 1);
  EXPECT_EQ(stats["unchanged"], 5);
}

TEST_F(GlobalRepair, ProjectsScopeRendersTheProjectsOnly) {
  const ordered_json result = repair_global_agent_projections("projects");
  EXPECT_FALSE(result["execution"].contains("global"));
  const ordered_json& projects = result["execution"]["projects"];
  EXPECT_EQ(projects["synced"], ordered_json::array({"aaaa0001"}));
  EXPECT_EQ(projects["errors"], (ordered_json{{"gone0002", "project_path_missing"}}));
  const ordered_json& detail = projects["details"]["aaaa0001"];
  EXPECT_GT(detail["written"].get<int>(), 0);
  EXPECT_EQ(detail["platforms"]["claude"]["errors"], ordered_json::array());
  // With a single project synced, the total equals that project's own count.
  EXPECT_EQ(projects["written"], detail["written"]);
  EXPECT_TRUE(fs::exists(dirs[0] / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(claude_dir() / "settings.json"));
  // Rendering again writes nothing.
  const ordered_json again = repair_global_agent_projections("projects")["execution"]["projects"];
  EXPECT_EQ(again["written"], 0);
  EXPECT_GT(again["skipped"].get<int>(), 0);
}

}  // namespace
}  // namespace quorvanel::global_agent_repair
