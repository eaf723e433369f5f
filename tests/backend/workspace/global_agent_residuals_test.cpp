/*
 * Covers the search for places where a skill or MCP server still lies in a tool's user files or in
 * a project, and the cleanup that takes them out. A scan gives what it finds an id, and for
 * leftovers a reason and the advice safe_to_cleanup, which depend on what the store, its manifest
 * and a project's neutral files still call for. The ids then go to cleanup_residuals(), which
 * sorts them into cleaned and skipped. The tests make leftovers by writing files past the store or
 * by erasing an entry from mcp.json alone.
 */
#include "backend/workspace/global_agent_residuals.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/workspace/global_agent_store.h"
#include "tests/backend/workspace/global_agent_test_util.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;
using global_agent_residuals::ResidualItem;

class GlobalResiduals : public qvtest::GlobalAgentTest {
 protected:
  void SetUp() override {
    GlobalAgentTest::SetUp();
    // The import runs before a test writes to the tool folders. Run later, it could take a skill
    // such as "mine", put straight into the Claude folder, into the store, and the skill would no
    // longer be the user's own.
    ensure_legacy_migrated();
  }

  // Keeps the scan's order, so comparing ids also checks the order in which places are listed.
  static std::vector<std::string> ids_of(const std::vector<ResidualItem>& items) {
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    return ids;
  }
  static void write_servers(const fs::path& file, const std::vector<std::string>& names) {
    // Starting from an object makes an empty list of names come out as {} and not as null.
    ordered_json servers = ordered_json::object();
    for (const auto& n : names) servers[n] = {{"command", "c"}};
    write_file(file, ordered_json{{"mcpServers", servers}}.dump());
  }
  // The name is written as a quoted TOML key, the form the store's own rendering uses, so a name
  // with a colon would work too.
  static void write_codex(const fs::path& file, const std::string& name) {
    write_file(file, "[mcp_servers.\"" + name + "\"]\ncommand = \"c\"\n");
  }
};

TEST_F(GlobalResiduals, ProjectedItemsLeaveNothingStale) {
  const auto dirs = register_projects({"aaaa0001"});
  activate_all_platforms();
  write_skill(global_skills_dir(), "demo-skill");
  sync_global_skill_dir("demo-skill");
  upsert_global_mcp("demo-mcp", {{"command", "node"}, {"args", {"x.js"}}}, nullptr);
  EXPECT_TRUE(fs::exists(dirs[0] / ".gemini" / "settings.json"));
  // The user folders and the project hold copies by now, but the store still calls for them, so
  // nothing is stale for either kind.
  EXPECT_EQ(ids_of(scan_all_residuals("skill")), std::vector<std::string>{});
  EXPECT_EQ(ids_of(scan_all_residuals("mcp")), std::vector<std::string>{});

  // Everything, stale or not, with the store's own source first (no "exists" key there).
  const auto all = scan_residuals("mcp", "demo-mcp");
  // ASSERT ends the test here if the list is too short for the indexing below.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].to_json(), (ordered_json{{"id", "source:mcp:demo-mcp"}, {"kind", "mcp"}, {"name", "demo-mcp"},
                                            {"scope", "quorvanel_global"}, {"path", global_mcp_path().string()},
                                            {"safe_to_cleanup", false}}));
  // After the source come the tools' user files. This entry exists and is expected, so it is not
  // stale, and what is still wanted is not offered for cleanup.
  EXPECT_EQ(all[1].to_json(), (ordered_json{{"id", "native_global:claude:mcp:demo-mcp"}, {"kind", "mcp"}, {"name", "demo-mcp"},
                                            {"scope", "native_global"}, {"platform", "claude"},
                                            {"path", claude_settings_path().string()}, {"exists", true}, {"expected", true},
                                            {"stale", false}, {"safe_to_cleanup", false},
                                            {"reason", "expected_global_projection"}}));
  // The project's places close the list, with Gemini as the last tool.
  EXPECT_EQ(all.back().id, "project:aaaa0001:gemini:mcp:demo-mcp");
  EXPECT_EQ(all.back().reason, "expected_project_projection");
}

TEST_F(GlobalResiduals, ProjectLeftoversAreJudgedByTheirSources) {
  // A skill in platform-skills counts as a source, so the copy of it in project a is still called
  // for and stays out of the stale list.
  write_skill(resources / "platform-skills", "frontend-engineer");
  const auto dirs = register_projects({"aaaa0001", "bbbb0002", "gone0003"});
  const fs::path& a = dirs[0];
  const fs::path& b = dirs[1];
  // A built-in skill rendered into the project, and a skill no source holds any more.
  write_skill(a / ".claude" / "skills", "frontend-engineer");
  // The .agents folder is the Codex place for skills in a project: the copy there comes back with
  // "codex" in its id.
  for (const char* tool : {".claude", ".agents", ".gemini"}) write_skill(a / tool / "skills", "deleted-skill");
  // Project a renders from a neutral store without servers; project b keeps its files by hand.
  write_file(a / ".kelvory" / "agent" / "mcp.json", R"({"servers": {}})");
  write_servers(a / ".claude" / "settings.json", {"deleted"});
  write_servers(a / ".gemini" / "settings.json", {"deleted"});
  write_codex(a / ".codex" / "config.toml", "deleted");
  // Project b gets no .kelvory/agent folder, and that alone makes the advice on its entry differ
  // from the advice for project a.
  write_servers(b / ".claude" / "settings.json", {"manual"});

  const auto skills = scan_all_residuals("skill");
  EXPECT_EQ(ids_of(skills), (std::vector<std::string>{"project:aaaa0001:claude:skill:deleted-skill",
                                                      "project:aaaa0001:codex:skill:deleted-skill",
                                                      "project:aaaa0001:gemini:skill:deleted-skill"}));
  for (const auto& i : skills) {
    EXPECT_EQ(i.scope, "project_rendered");
    EXPECT_TRUE(i.safe_to_cleanup);
    EXPECT_EQ(i.reason, "project_rendered_orphan");
  }
  // The built-in skill stops being called for once the project's enabled list leaves it out.
  write_file(a / ".kelvory" / "agent" / "enabled-skills.json", R"(["something-else"])");
  // The 3 copies of deleted-skill plus the built-in one make 4.
  EXPECT_EQ(scan_all_residuals("skill").size(), 4u);

  const auto servers = scan_all_residuals("mcp");
  // Listed by project first, then by tool in the order Claude, Codex, Gemini.
  EXPECT_EQ(ids_of(servers), (std::vector<std::string>{"project:aaaa0001:claude:mcp:deleted", "project:aaaa0001:codex:mcp:deleted",
                                                       "project:aaaa0001:gemini:mcp:deleted", "project:bbbb0002:claude:mcp:manual"}));
  ASSERT_EQ(servers.size(), 4u);
  // Project a has a neutral store that does not name "deleted", so its three entries are taken for
  // remains of a render. Project b has no such store, so its entry may be the user's work and is
  // not advised for removal.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(servers[i].safe_to_cleanup) << servers[i].id;
  EXPECT_FALSE(servers[3].safe_to_cleanup);

  // The project whose folder is gone shows only when everything is asked for.
  const auto everything = scan_residuals("mcp", "manual", true, false);
  // One item is the entry in project b's Claude file, the other stands for gone0003, whose folder
  // cannot be looked into.
  ASSERT_EQ(everything.size(), 2u);
  EXPECT_EQ(everything[1].to_json(), (ordered_json{{"id", "project:gone0003:missing:mcp:manual"}, {"kind", "mcp"},
                                                   {"name", "manual"}, {"scope", "project"}, {"project_id", "gone0003"},
                                                   {"path", dirs[2].string()}, {"exists", true}, {"safe_to_cleanup", false},
                                                   {"warning", "project_path_missing"}}));
  // With true as the last argument the same call leaves gone0003 out, so 1 item remains.
  EXPECT_EQ(scan_residuals("mcp", "manual", true, true).size(), 1u);
  // A project's own server is its neutral source, never stale.
  write_file(b / ".kelvory" / "agent" / "mcp.json", R"({"servers": {"manual": {"command": "c"}}})");
  const auto own = scan_residuals("mcp", "manual", false, false);
  // One more than the 2 found before: the neutral source now comes first, ahead of the Claude
  // entry, which has turned from a leftover into an expected projection.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].reason, "project_neutral_source");
  EXPECT_EQ(own[0].source, "project");
  EXPECT_EQ(own[1].reason, "expected_project_projection");
}

TEST_F(GlobalResiduals, NativeLeftoversAreTheSystemsOnlyWhenManaged) {
  // Written past the store, so the manifest has no record of "x" and the entry counts as the
  // user's own.
  write_servers(gemini_dir() / "settings.json", {"x"});
  const auto user_own = scan_all_residuals("mcp");
  ASSERT_EQ(user_own.size(), 1u);
  EXPECT_EQ(user_own[0].id, "native_global:gemini:mcp:x");
  EXPECT_EQ(user_own[0].reason, "unmanaged_native_global");
  EXPECT_FALSE(user_own[0].safe_to_cleanup);

  // A managed server taken out of mcp.json by hand: its projections are the system's leftovers.
  upsert_global_mcp("a:b", {{"command", "c"}}, {{"K", "v"}}, true);
  // Ids use colons as separators, and a:b has one inside its name. Code that cut the name at the
  // first colon would mix it up with this server a.
  upsert_global_mcp("a", {{"command", "c"}}, nullptr);
  ordered_json mcp = read_global_mcp();
  // Only the entry in mcp.json goes. The record that a:b was managed has to outlive it, or its
  // projections would look like the user's own entries.
  mcp["servers"].erase("a:b");
  write_global_mcp(mcp);
  const auto orphans = scan_residuals("mcp", "a:b", true, true);
  ASSERT_EQ(ids_of(orphans), (std::vector<std::string>{"native_global:claude:mcp:a:b", "native_global:codex:mcp:a:b",
                                                       "native_global:gemini:mcp:a:b"}));
  for (const auto& i : orphans) {
    EXPECT_EQ(i.reason, "managed_global_projection_orphan");
    EXPECT_TRUE(i.safe_to_cleanup);
  }
}

// The cleanup acts on the ids the user confirmed, as sent: the system's own leftovers and
// the user's own entry alike (no second scan, no test of `safe_to_cleanup`); what it takes out
// of the tools' user files is backed up first. Ids of no place it may touch are skipped.
TEST_F(GlobalResiduals, CleanupRemovesTheConfirmedPlacesAndBacksUp) {
  write_servers(gemini_dir() / "settings.json", {"x"});
  upsert_global_mcp("a:b", {{"command", "c"}}, {{"K", "v"}}, true);
  upsert_global_mcp("a", {{"command", "c"}}, nullptr);
  ordered_json mcp = read_global_mcp();
  mcp["servers"].erase("a:b");
  write_global_mcp(mcp);
  // Put straight into the tool's folder, so no source and no manifest entry speaks for it.
  write_skill(claude_dir() / "skills", "mine");
  // Taken after the last save and before the cleanup, to be compared with the backups at the end.
  const std::string gemini_before = read_file(gemini_dir() / "settings.json");
  const std::string codex_before = read_file(codex_dir() / "config.toml");
  // With this project registered, its two ids in the skipped group fail because of the place they
  // name ("neutral", "missing"), and only zzzz9999 fails as an unknown project.
  const auto dirs = register_projects({"aaaa0001"});
  // What the user was shown: "x" and the skill "mine" are the user's own.
  std::map<std::string, bool> advice;
  // A map drops the order of the scans and keeps the advice per id. Server a is absent from it
  // because its projections are still expected.
  for (const char* kind : {"mcp", "skill"})
    for (const auto& i : scan_all_residuals(kind)) advice[i.id] = i.safe_to_cleanup;
  EXPECT_EQ(advice, (std::map<std::string, bool>{{"native_global:claude:mcp:a:b", true},
                                                  {"native_global:codex:mcp:a:b", true},
                                                  {"native_global:gemini:mcp:a:b", true},
                                                  {"native_global:gemini:mcp:x", false},
                                                  {"native_global:claude:skill:mine", false}}));

  // The first 5 ids are to be cleaned and the last 7 skipped. Those seven include an id without a
  // name, a skill called "..", which would point outside the skill folder, an unknown tool, and
  // the store's own source.
  const std::vector<std::string> ids = {"native_global:claude:mcp:a:b", "native_global:codex:mcp:a:b",
                                        "native_global:gemini:mcp:a:b", "native_global:gemini:mcp:x",
                                        "native_global:claude:skill:mine",
                                        // skipped:
                                        "project:aaaa0001:neutral:mcp:a", "project:aaaa0001:missing:mcp:a",
                                        "native_global:claude:mcp", "native_global:claude:skill:..",
                                        "native_global:cursor:mcp:a", "source:mcp:a", "project:zzzz9999:claude:mcp:a"};
  const ordered_json result = cleanup_residuals(ids);
  EXPECT_EQ(result["success"], true);
  // Both lists keep the order in which the ids were sent, so the expected values are the two
  // halves of ids, split at position 5.
  EXPECT_EQ(result["cleaned"], ordered_json(std::vector<std::string>(ids.begin(), ids.begin() + 5)));
  EXPECT_EQ(result["skipped"], ordered_json(std::vector<std::string>(ids.begin() + 5, ids.end())));

  // Exactly "a:b", "x" and "mine" are gone; "a" stays.
  for (const fs::path& f : {claude_dir() / "settings.json", gemini_dir() / "settings.json"}) {
    const ordered_json servers = json_at(f)["mcpServers"];
    EXPECT_FALSE(servers.contains("a:b")) << f;
    // Server a has to survive the removal of a:b, which shows that the whole name was matched and
    // not just its first part.
    EXPECT_TRUE(servers.contains("a")) << f;
  }
  // Server a:b was saved with a secret env, which Claude keeps in settings.local.json, so one id
  // has to clear two files.
  EXPECT_FALSE(json_at(claude_dir() / "settings.local.json")["mcpServers"].contains("a:b"));
  EXPECT_FALSE(json_at(gemini_dir() / "settings.json")["mcpServers"].contains("x"));
  EXPECT_FALSE(_codex_mcp_exists(codex_global_config_path(), "a:b"));
  EXPECT_FALSE(fs::exists(claude_dir() / "skills" / "mine"));
  EXPECT_EQ(scan_all_residuals("mcp").size(), 0u);
  // The files as they were and the skill folder, in the backups.
  const ordered_json backups = list_backups();
  ASSERT_FALSE(backups.empty());
  // Merges all backup folders into one map from relative path to text, so it does not matter over
  // how many folders the copies are spread.
  std::map<std::string, std::string> saved;
  for (const auto& backup : backups) {
    const fs::path folder(backup["path"].get<std::string>());
    for (const auto& [rel, text] : files_below(folder)) saved[rel] = text;
  }
  // The Gemini file loses two entries, a:b and x. The saved text still has to match the file as it
  // was before the first of them went.
  EXPECT_EQ(saved[".gemini/settings.json"], gemini_before);
  EXPECT_EQ(saved[".codex/config.toml"], codex_before);
  EXPECT_TRUE(saved.contains(".claude/settings.json"));
  EXPECT_TRUE(saved.contains(".claude/settings.local.json"));
  EXPECT_TRUE(saved.contains(".claude/skills/mine/SKILL.md"));
}

// A project's confirmed places go, without backups: a generated leftover and an entry of a
// project without a neutral store (the scan called it the user's own) alike.
TEST_F(GlobalResiduals, ProjectLeftoversAreRemovedWithoutBackups) {
  const auto dirs = register_projects({"aaaa0001", "bbbb0002"});
  const fs::path& a = dirs[0];
  const fs::path& b = dirs[1];
  write_file(a / ".kelvory" / "agent" / "mcp.json", R"({"servers": {"kept": {"command": "k"}}})");
  // The name "kept" gets the command "c" here but "k" in the neutral store. The difference shows
  // later whether the file was edited or rendered anew.
  write_servers(a / ".claude" / "settings.json", {"deleted", "kept"});
  write_file(a / ".codex" / "config.toml",
             "[mcp_servers.\"kept\"]\ncommand = \"k\"\n\n[mcp_servers.\"deleted\"]\ncommand = \"c\"\n\n"
             "[mcp_servers.\"deleted\".env]\nK = \"v\"\n");
  // For a project, an id with "codex:skill" refers to this .agents/skills folder.
  write_skill(a / ".agents" / "skills", "gone-skill");
  write_servers(b / ".claude" / "settings.json", {"manual", "other"});
  const auto shown = scan_residuals("mcp", "manual", false, true);
  ASSERT_EQ(shown.size(), 1u);
  // The advice is negative, yet the id is passed on below and cleaned, because the cleanup does
  // not consult it.
  EXPECT_FALSE(shown[0].safe_to_cleanup);
  const ordered_json result = cleanup_residuals({"project:aaaa0001:claude:mcp:deleted", "project:aaaa0001:codex:mcp:deleted",
                                                 "project:aaaa0001:codex:skill:gone-skill", shown[0].id});
  EXPECT_EQ(result["cleaned"].size(), 4u) << result;
  EXPECT_EQ(result["skipped"], ordered_json::array());
  // The command is still "c", not the "k" of the neutral store: the cleanup takes the entry out of
  // the file and does not render the project again.
  EXPECT_EQ(json_at(a / ".claude" / "settings.json")["mcpServers"], (ordered_json{{"kept", {{"command", "c"}}}}));
  // The env table below "deleted" has to go with its parent. Left alone,
  // [mcp_servers."deleted".env] would by TOML's rules define the server again.
  EXPECT_EQ(read_file(a / ".codex" / "config.toml"), "[mcp_servers.\"kept\"]\ncommand = \"k\"\n");
  EXPECT_FALSE(fs::exists(a / ".agents" / "skills" / "gone-skill"));
  EXPECT_EQ(json_at(b / ".claude" / "settings.json")["mcpServers"], (ordered_json{{"other", {{"command", "c"}}}}));
  EXPECT_EQ(list_backups(), ordered_json::array());
}

}  // namespace
}  // namespace quorvanel::global_agent_store
