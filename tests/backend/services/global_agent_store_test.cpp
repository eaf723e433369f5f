/*
 * Checks how a user's Claude Code servers and skills are imported into the global agent store, and
 * how the store reads, writes, backs up and renders its content. Each case puts files under the
 * test home, calls the store functions, which find their paths there, and reads the resulting
 * files back. The import is recorded in the manifest and runs once per store, so a case must write
 * its Claude files before the first call of ensure_legacy_migrated() and must start from a home
 * without a store.
 */
#include "backend/services/global_agent_store.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"
#include "backend/utils/skill_format.h"
#include "tests/support/fresh_home.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

fs::path claude_dir() { return qvtest::home() / ".claude"; }

// parse() throws on damaged text, so a half-written file fails the test here instead of passing as
// an empty default.
ordered_json read_json(const fs::path& p) { return ordered_json::parse(read_file(p)); }

// The user's Claude Code settings of the import cases: one server with a secret in the local
// settings, and the reserved platform server.
void write_claude_servers() {
  // "tools" is spread over both files: command and args here, its env in the local settings.
  // "theme" is a setting that has no place in the store.
  write_file(claude_dir() / "settings.json",
             R"({"theme": "dark", "mcpServers": {"quorvanel-platform": {"command": "node"},
                 "tools": {"command": "node", "args": ["x.js"]}}})");
  write_file(claude_dir() / "settings.local.json", R"({"mcpServers": {"tools": {"env": {"TOKEN": "s3cret"}}}})");
}

TEST(GlobalAgentStore, PathsLieInTheDataFolder) {
  const fs::path root = qvtest::home() / ".kelvory" / "agent" / "global";
  EXPECT_EQ(global_root(), root);
  EXPECT_EQ(global_mcp_path(), root / "mcp.json");
  EXPECT_EQ(global_mcp_local_path(), root / "mcp.local.json");
  EXPECT_EQ(global_skills_dir(), root / "skills");
  EXPECT_EQ(manifest_path(), root / "projections.json");
  EXPECT_EQ(backups_dir(), root / "backups");
  // Asking for the paths must not create the folder.
  EXPECT_FALSE(fs::exists(root));
}

TEST(GlobalAgentStore, ImportTakesClaudeServersOnceWithTheirSecretsApart) {
  write_claude_servers();
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_TRUE(result["migrated"].get<bool>());
  EXPECT_EQ(result["imported_mcp"], ordered_json::array({"tools"}));
  // One backup for each of the two settings files; there is no skills folder here that would add a
  // third.
  EXPECT_EQ(result["backups"].size(), 2u);
  for (const auto& b : result["backups"]) EXPECT_TRUE(fs::exists(b.get<std::string>()));

  // An exact comparison: the theme, the reserved server and the env with the token must all be
  // absent from this file. The token appears only in the local file, which is readable by its
  // owner alone.
  EXPECT_EQ(read_json(global_mcp_path()), (ordered_json{{"servers", {{"tools", {{"command", "node"}, {"args", {"x.js"}}}}}}}));
  EXPECT_EQ(read_json(global_mcp_local_path()), (ordered_json{{"servers", {{"tools", {{"env", {{"TOKEN", "s3cret"}}}}}}}}));
  EXPECT_EQ(qvtest::file_mode(global_mcp_local_path()), 0600u);
  EXPECT_TRUE(read_file(global_mcp_path()).ends_with("}\n"));
  const ordered_json manifest = read_manifest();
  EXPECT_EQ(manifest["mcp"]["tools"]["source"], "legacy_claude");
  EXPECT_EQ(manifest["mcp"]["tools"]["managed"], true);
  // Only the length is checked, because the value changes from run to run.
  EXPECT_EQ(manifest["mcp"]["tools"]["updated_at"].get<std::string>().size(), 14u);
  EXPECT_FALSE(manifest["mcp"].contains("quorvanel-platform"));
  // The Claude files are left as they were.
  EXPECT_NE(read_file(claude_dir() / "settings.json").find("\"tools\""), std::string::npos);

  const ordered_json status = migration_status();
  EXPECT_EQ(status["migrated"], true);
  EXPECT_EQ(status["imported_mcp"], ordered_json::array({"tools"}));

  // Once done, nothing is imported again, not even Claude servers that appear later.
  write_file(claude_dir() / "settings.json", R"({"mcpServers": {"later": {"command": "x"}}})");
  // The record in the manifest decides, not the content of the Claude files. The short answer has
  // no imported_mcp member at all.
  EXPECT_EQ(ensure_legacy_migrated(),
            (ordered_json{{"migrated", false}, {"already_migrated", true}, {"conflicts", ordered_json::array()}}));
  EXPECT_FALSE(read_json(global_mcp_path())["servers"].contains("later"));
}

TEST(GlobalAgentStore, ImportOfSkillsAddsFrontMatterToTheStoreCopy) {
  write_file(claude_dir() / "skills" / "legacy-skill" / "SKILL.md", "# Legacy\n\nDoes things.\n");
  write_file(claude_dir() / "skills" / "legacy-skill" / "ref.md", "ref");
  // A folder without SKILL.md is no skill and isn't imported. The backup takes the whole skills
  // tree, though, so this file must turn up there.
  write_file(claude_dir() / "skills" / "no-skill" / "notes.md", "no SKILL.md");
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_EQ(result["imported_skills"], ordered_json::array({"legacy-skill"}));
  EXPECT_TRUE(has_yaml_frontmatter(read_file(global_skills_dir() / "legacy-skill" / "SKILL.md")));
  EXPECT_EQ(read_file(global_skills_dir() / "legacy-skill" / "ref.md"), "ref");
  EXPECT_FALSE(fs::exists(global_skills_dir() / "no-skill"));
  EXPECT_EQ(read_file(claude_dir() / "skills" / "legacy-skill" / "SKILL.md"), "# Legacy\n\nDoes things.\n");
  EXPECT_EQ(read_manifest()["skills"]["legacy-skill"]["source"], "legacy_claude");
  // ASSERT, because the next line indexes the first backup.
  ASSERT_EQ(result["backups"].size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(result["backups"][0].get<std::string>()) / "no-skill" / "notes.md"));
}

// A store that already holds items imports nothing: equal items become managed, different
// ones are conflicts, and the store's files stay as they are.
TEST(GlobalAgentStore, ExistingStoreOnlyRecordsEqualItemsAndConflicts) {
  // "same" holds args before command here and command before args in the Claude settings below. It
  // must still count as equal, so the order of keys can't matter to the comparison.
  write_global_mcp({{"servers", {{"a", {{"command", "mine"}}}, {"same", {{"args", {"1"}}, {"command", "s"}}}}}});
  write_file(global_skills_dir() / "twin" / "SKILL.md", "same text");
  write_file(global_skills_dir() / "other" / "SKILL.md", "store text");
  const std::string mcp_before = read_file(global_mcp_path());
  // Three outcomes: "a" differs and becomes a conflict, "same" is equal and becomes managed, and
  // "new" is unknown to the store and is neither imported nor reported.
  write_file(claude_dir() / "settings.json", R"({"mcpServers": {"a": {"command": "theirs"},
      "same": {"command": "s", "args": ["1"]}, "new": {"command": "n"}}})");
  write_file(claude_dir() / "skills" / "twin" / "SKILL.md", "same text");
  write_file(claude_dir() / "skills" / "other" / "SKILL.md", "claude text");

  const ordered_json result = ensure_legacy_migrated();
  EXPECT_FALSE(result["migrated"].get<bool>());
  EXPECT_EQ(result["conflicts"], (ordered_json::array({{{"kind", "mcp"}, {"name", "a"}, {"source", "legacy_claude"}},
                                                       {{"kind", "skill"}, {"name", "other"}, {"source", "legacy_claude"}}})));
  // The raw text is compared, so even a rewrite with equal content would show if it changed the
  // formatting.
  EXPECT_EQ(read_file(global_mcp_path()), mcp_before);
  const ordered_json manifest = read_manifest();
  EXPECT_TRUE(manifest["mcp"].contains("same"));
  EXPECT_FALSE(manifest["mcp"].contains("a"));
  EXPECT_FALSE(manifest["mcp"].contains("new"));
  EXPECT_TRUE(manifest["skills"].contains("twin"));
  EXPECT_FALSE(manifest["skills"].contains("other"));
  EXPECT_EQ(read_file(global_skills_dir() / "other" / "SKILL.md"), "store text");
}

TEST(GlobalAgentStore, NothingToImportStillCompletesTheCheck) {
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_FALSE(result["migrated"].get<bool>());
  EXPECT_EQ(result["imported_mcp"], ordered_json::array());
  // The answer's "migrated" says whether this call imported something. The one in the manifest
  // says the check is done, so it is true even though nothing was found.
  EXPECT_EQ(read_manifest()["legacy"]["migrated"], true);
  EXPECT_EQ(read_manifest()["version"], 1);
  // An import of nothing must not leave an empty servers file behind.
  EXPECT_FALSE(fs::exists(global_mcp_path()));
}

// A damaged store file reads as its default and is set aside, never overwritten.
TEST(GlobalAgentStore, DamagedStoreFileIsSetAsideBeforeItIsReplaced) {
  // JSON cut off in the middle. It reads as empty, so the store doesn't count as holding items and
  // the import goes ahead, unlike with an existing store.
  write_file(global_mcp_path(), "{\"servers\": {\"mine\": ");
  write_claude_servers();
  EXPECT_EQ(ensure_legacy_migrated()["imported_mcp"], ordered_json::array({"tools"}));
  EXPECT_TRUE(read_json(global_mcp_path())["servers"].contains("tools"));
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(global_root())) {
    // The rest of the name varies, so the copy is found by its prefix. It must hold the damaged
    // text unchanged, and there must be exactly one.
    if (e.path().filename().string().starts_with("mcp.json.broken-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"servers\": {\"mine\": ");
    }
  }
  EXPECT_EQ(aside, 1u);
}

TEST(GlobalAgentStore, EffectiveServersWithAndWithoutTheirSecrets) {
  // Completes the check while there is nothing to import, so no import can mix with the servers
  // written below.
  ensure_legacy_migrated();
  write_global_mcp({{"servers", {{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "old"}}}}}, {"h", {{"url", "u"}}}}}});
  // Only env is merged, key by key: B turns from "old" into "secret" and A stays "plain". The
  // member "other" is ignored, and the empty env of "h" must not add an env member to it.
  write_global_mcp_local({{"servers", {{"g", {{"env", {{"B", "secret"}}}, {"other", 1}}}, {"h", {{"env", ordered_json::object()}}}}}});
  EXPECT_EQ(effective_global_mcp_servers(false),
            (ordered_json{{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "old"}}}}}, {"h", {{"url", "u"}}}}));
  EXPECT_EQ(effective_global_mcp_servers(),
            (ordered_json{{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "secret"}}}}}, {"h", {{"url", "u"}}}}));
  // A write always carries "servers".
  write_global_mcp(ordered_json::object());
  EXPECT_EQ(read_json(global_mcp_path()), (ordered_json{{"servers", ordered_json::object()}}));
  // The local file still names "g" and "h". Secrets alone don't make a server, so the result is
  // empty.
  EXPECT_EQ(effective_global_mcp_servers(), ordered_json::object());
}

TEST(GlobalAgentStore, BackupsOfOneSecondShareTheirFolder) {
  write_file(claude_dir() / "settings.json", "{}");
  ::chmod((claude_dir() / "settings.json").c_str(), 0640);
  auto first = _backup_file(claude_dir() / "settings.json");
  write_file(claude_dir() / "settings.json", "{\"v\": 2}");
  auto second = _backup_file(claude_dir() / "settings.json");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->parent_path().filename().string().size(), 14u);
  // The two calls may fall into different seconds and so into two folders. When they share one,
  // the second copy has replaced the first under the same name, which leaves one entry.
  if (first->parent_path() == second->parent_path()) {
    EXPECT_EQ(qvtest::entries_in(first->parent_path()), 1u);
  }
  EXPECT_EQ(read_file(*second), "{\"v\": 2}");
  // The backup keeps the mode 0640 that the original was given above.
  EXPECT_EQ(qvtest::file_mode(*second), 0640u);
  // A missing source gives an empty result rather than an exception.
  EXPECT_FALSE(_backup_file(claude_dir() / "missing.json"));
  EXPECT_FALSE(_backup_tree(claude_dir() / "missing"));
}

// An import re-renders every registered project; a project whose folder is gone is named.
TEST(GlobalAgentStore, ImportReRendersEveryRegisteredProject) {
  qvtest::TempDir projects;
  fs::create_directories(projects / "a");
  // One project with a folder, one whose folder was never created and one with an empty path. The
  // last two end up with the same error below.
  write_file(qvtest::home() / ".kelvory" / "projects.json",
             ordered_json{{"aaaa0001", {{"path", (projects / "a").string()}}},
                          {"bbbb0002", {{"path", (projects / "gone").string()}}},
                          {"cccc0003", {{"path", ""}}}}
                 .dump());
  std::vector<std::pair<std::string, std::string>> rendered;
  make_process_object<ProjectRenderHooks>(ProjectRenderHooks{
      .sync_project = [&](const fs::path& dir, const std::string& reason) {
        // The import is recorded before the renders run, so a render finds it done.
        EXPECT_TRUE(ensure_legacy_migrated()["already_migrated"].get<bool>());
        rendered.emplace_back(dir.string(), reason);
      }});
  write_claude_servers();
  ensure_legacy_migrated();
  // The import renders with its own reason, and only for the project that has a folder. The
  // explicit sync below passes a different reason.
  EXPECT_EQ(rendered, (std::vector<std::pair<std::string, std::string>>{{(projects / "a").string(), "global_legacy_migration"}}));

  const ordered_json again = sync_all_known_projects();
  EXPECT_EQ(again["synced"], ordered_json::array({"aaaa0001"}));
  EXPECT_EQ(again["errors"], (ordered_json{{"bbbb0002", "project_path_missing"}, {"cccc0003", "project_path_missing"}}));
  EXPECT_EQ(rendered.back().second, "global_agent_update");
}

// Two first renders at once import once: the record keeps what was imported.
TEST(GlobalAgentStore, ConcurrentFirstReadersImportOnce) {
  write_claude_servers();
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed. The elements are read only after every join.
  std::vector<ordered_json> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r] { r = ensure_legacy_migrated(); });
  for (auto& t : threads) t.join();
  int imported = 0;
  // The call that imports has no "already_migrated" member and counts 1 through the default; the
  // others count 0. Four results must therefore add up to 1.
  for (const auto& r : results) imported += r.value("already_migrated", false) ? 0 : 1;
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(read_manifest()["legacy"]["imported_mcp"], ordered_json::array({"tools"}));
}

}  // namespace
}  // namespace quorvanel::global_agent_store
