/*
 * Follows the store of skills and MCP servers from its paths, the one-time import from Claude, and
 * backups through to saving, removing and exporting items. A save goes to the store's files and
 * the manifest, then to the tools' user files and the registered projects; a removal takes the
 * same way back and backs up user files first. Secrets travel apart from the rest: they sit in
 * mcp.local.json, reach the user files, but never a project. The import must come first, so the
 * fixture runs it, while the plain tests call it themselves. The manifest decides whether an entry
 * in a tool's file belongs to the store or to the user.
 */
#include "backend/workspace/global_agent_store.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"
#include "backend/workspace/skill_format.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/utils/safe_path.h"
#include "tests/backend/workspace/global_agent_test_util.h"
#include "tests/support/fresh_home.h"

namespace quorvanel::global_agent_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::read_file;
using qvtest::write_file;

fs::path claude_dir() { return qvtest::home() / ".claude"; }

// parse() throws on malformed text, so a file that is cut short fails the test instead of reading
// as empty.
ordered_json read_json(const fs::path& p) { return ordered_json::parse(read_file(p)); }

// The user's Claude Code settings of the import cases: one server with a secret in the local
// settings, and the reserved platform server.
void write_claude_servers() {
  write_file(claude_dir() / "settings.json",
             R"({"theme": "dark", "mcpServers": {"quorvanel-platform": {"command": "node"},
                 "tools": {"command": "node", "args": ["x.js"]}}})");
  // The server "tools" is spread over two files and joined by its name: the command above, the env
  // here.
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
  // Asking for the paths must not create anything on disk.
  EXPECT_FALSE(fs::exists(root));
}

TEST(GlobalAgentStore, ImportTakesClaudeServersOnceWithTheirSecretsApart) {
  write_claude_servers();
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_TRUE(result["migrated"].get<bool>());
  // The platform's own server is in the same settings file but is left out of the import.
  EXPECT_EQ(result["imported_mcp"], ordered_json::array({"tools"}));
  // The count matches the two Claude files written above, settings.json and settings.local.json.
  EXPECT_EQ(result["backups"].size(), 2u);
  for (const auto& b : result["backups"]) EXPECT_TRUE(fs::exists(b.get<std::string>()));

  // The shared file holds command and args only. The env with the token is found in the local file
  // alone.
  EXPECT_EQ(read_json(global_mcp_path()), (ordered_json{{"servers", {{"tools", {{"command", "node"}, {"args", {"x.js"}}}}}}}));
  EXPECT_EQ(read_json(global_mcp_local_path()), (ordered_json{{"servers", {{"tools", {{"env", {{"TOKEN", "s3cret"}}}}}}}}));
  // The file holds secrets, so only its owner may read or write it.
  EXPECT_EQ(qvtest::file_mode(global_mcp_local_path()), 0600u);
  EXPECT_TRUE(read_file(global_mcp_path()).ends_with("}\n"));
  const ordered_json manifest = read_manifest();
  EXPECT_EQ(manifest["mcp"]["tools"]["source"], "legacy_claude");
  EXPECT_EQ(manifest["mcp"]["tools"]["managed"], true);
  // The stamp depends on the clock, so just its length is checked.
  EXPECT_EQ(manifest["mcp"]["tools"]["updated_at"].get<std::string>().size(), 14u);
  EXPECT_FALSE(manifest["mcp"].contains("quorvanel-platform"));
  // The Claude files are left as they were; the other tools get the server with its secret.
  EXPECT_NE(read_file(claude_dir() / "settings.json").find("\"tools\""), std::string::npos);
  // A tool's user file does get the secret in plain text, since the tool starts the server from
  // it.
  EXPECT_EQ(read_json(gemini_global_settings_path())["mcpServers"]["tools"]["env"]["TOKEN"], "s3cret");
  EXPECT_TRUE(_codex_mcp_exists(codex_global_config_path(), "tools"));

  const ordered_json status = migration_status();
  EXPECT_EQ(status["migrated"], true);
  EXPECT_EQ(status["imported_mcp"], ordered_json::array({"tools"}));

  // Once done, nothing is imported again, not even Claude servers that appear later.
  write_file(claude_dir() / "settings.json", R"({"mcpServers": {"later": {"command": "x"}}})");
  // Keys are listed in the order the function returns them, because comparing two ordered_json
  // objects takes key order into account.
  EXPECT_EQ(ensure_legacy_migrated(),
            (ordered_json{{"migrated", false}, {"already_migrated", true}, {"conflicts", ordered_json::array()}}));
  EXPECT_FALSE(read_json(global_mcp_path())["servers"].contains("later"));
}

TEST(GlobalAgentStore, ImportOfSkillsAddsFrontMatterToTheStoreCopy) {
  write_file(claude_dir() / "skills" / "legacy-skill" / "SKILL.md", "# Legacy\n\nDoes things.\n");
  write_file(claude_dir() / "skills" / "legacy-skill" / "ref.md", "ref");
  // A folder without SKILL.md is no skill: it is not imported, though the backup below still
  // contains it.
  write_file(claude_dir() / "skills" / "no-skill" / "notes.md", "no SKILL.md");
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_EQ(result["imported_skills"], ordered_json::array({"legacy-skill"}));
  EXPECT_TRUE(has_yaml_frontmatter(read_file(global_skills_dir() / "legacy-skill" / "SKILL.md")));
  EXPECT_EQ(read_file(global_skills_dir() / "legacy-skill" / "ref.md"), "ref");
  EXPECT_FALSE(fs::exists(global_skills_dir() / "no-skill"));
  EXPECT_EQ(read_manifest()["skills"]["legacy-skill"]["source"], "legacy_claude");
  // One backup covers the whole skills folder, which is why no-skill is found in it too.
  ASSERT_EQ(result["backups"].size(), 1u);
  const fs::path backup(result["backups"][0].get<std::string>());
  EXPECT_TRUE(fs::exists(backup / "no-skill" / "notes.md"));
  // The backup has the text without front matter. This matters because the projection then
  // replaces Claude's own copy with the normalised one.
  EXPECT_EQ(read_file(backup / "legacy-skill" / "SKILL.md"), "# Legacy\n\nDoes things.\n");
  // The imported skill is projected back, normalised, into every tool's user skill folder.
  for (const fs::path& dir : {claude_global_skills_dir(), codex_global_skills_dir(), gemini_global_skills_dir()})
    EXPECT_EQ(read_file(dir / "legacy-skill" / "SKILL.md"), read_file(global_skills_dir() / "legacy-skill" / "SKILL.md"));
}

// A store that already holds items imports nothing: equal items become managed, different
// ones are conflicts, and the store's files stay as they are.
TEST(GlobalAgentStore, ExistingStoreOnlyRecordsEqualItemsAndConflicts) {
  // The entry "same" has args before command here and the other way round in Claude's file. It
  // must still count as equal, so the import cannot rely on ordered_json's own comparison, which
  // goes by key order.
  write_global_mcp({{"servers", {{"a", {{"command", "mine"}}}, {"same", {{"args", {"1"}}, {"command", "s"}}}}}});
  write_file(global_skills_dir() / "twin" / "SKILL.md", "same text");
  write_file(global_skills_dir() / "other" / "SKILL.md", "store text");
  const std::string mcp_before = read_file(global_mcp_path());
  write_file(claude_dir() / "settings.json", R"({"mcpServers": {"a": {"command": "theirs"},
      "same": {"command": "s", "args": ["1"]}, "new": {"command": "n"}}})");
  write_file(claude_dir() / "skills" / "twin" / "SKILL.md", "same text");
  write_file(claude_dir() / "skills" / "other" / "SKILL.md", "claude text");

  const ordered_json result = ensure_legacy_migrated();
  EXPECT_FALSE(result["migrated"].get<bool>());
  // Conflicts are listed with servers first and skills second. The server "new" is missing here,
  // since the store has nothing of that name to disagree with.
  EXPECT_EQ(result["conflicts"], (ordered_json::array({{{"kind", "mcp"}, {"name", "a"}, {"source", "legacy_claude"}},
                                                       {{"kind", "skill"}, {"name", "other"}, {"source", "legacy_claude"}}})));
  EXPECT_EQ(read_file(global_mcp_path()), mcp_before);
  const ordered_json manifest = read_manifest();
  EXPECT_TRUE(manifest["mcp"].contains("same"));
  EXPECT_FALSE(manifest["mcp"].contains("a"));
  // Known to Claude alone, "new" is neither equal nor a conflict. It is not imported either,
  // because the store was not empty.
  EXPECT_FALSE(manifest["mcp"].contains("new"));
  EXPECT_TRUE(manifest["skills"].contains("twin"));
  EXPECT_FALSE(manifest["skills"].contains("other"));
  EXPECT_EQ(read_file(global_skills_dir() / "other" / "SKILL.md"), "store text");
}

TEST(GlobalAgentStore, NothingToImportStillCompletesTheCheck) {
  // Here "migrated" in the result says whether something was imported, while legacy.migrated in
  // the manifest says that the check is done. With nothing to import the first is false and the
  // second true.
  const ordered_json result = ensure_legacy_migrated();
  EXPECT_FALSE(result["migrated"].get<bool>());
  EXPECT_EQ(result["imported_mcp"], ordered_json::array());
  EXPECT_EQ(read_manifest()["legacy"]["migrated"], true);
  EXPECT_EQ(read_manifest()["version"], 1);
  // An import without servers leaves no empty mcp.json behind.
  EXPECT_FALSE(fs::exists(global_mcp_path()));
}

// A damaged store file reads as its default and is set aside, never overwritten.
TEST(GlobalAgentStore, DamagedStoreFileIsSetAsideBeforeItIsReplaced) {
  // JSON cut off in the middle, as an interrupted write could leave it.
  write_file(global_mcp_path(), "{\"servers\": {\"mine\": ");
  write_claude_servers();
  // The damaged file reads as an empty store, so the import goes ahead as if nothing were there.
  EXPECT_EQ(ensure_legacy_migrated()["imported_mcp"], ordered_json::array({"tools"}));
  EXPECT_TRUE(read_json(global_mcp_path())["servers"].contains("tools"));
  // Counts the copies set aside. There has to be exactly 1, with the damaged text unchanged.
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(global_root())) {
    if (e.path().filename().string().starts_with("mcp.json.broken-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"servers\": {\"mine\": ");
    }
  }
  EXPECT_EQ(aside, 1u);
}

TEST(GlobalAgentStore, EffectiveServersWithAndWithoutTheirSecrets) {
  ensure_legacy_migrated();
  // Server g has a value for B in the shared file as well, to be replaced by the local one, while
  // A exists only here.
  write_global_mcp({{"servers", {{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "old"}}}}}, {"h", {{"url", "u"}}}}}});
  // Two things must not get through the merge: the key "other", since env alone is taken from this
  // file, and the empty env of h, which would otherwise give h an env it does not have.
  write_global_mcp_local({{"servers", {{"g", {{"env", {{"B", "secret"}}}, {"other", 1}}}, {"h", {{"env", ordered_json::object()}}}}}});
  // With false the local file is left out, so B keeps the value "old".
  EXPECT_EQ(effective_global_mcp_servers(false),
            (ordered_json{{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "old"}}}}}, {"h", {{"url", "u"}}}}));
  EXPECT_EQ(effective_global_mcp_servers(),
            (ordered_json{{"g", {{"command", "g"}, {"env", {{"A", "plain"}, {"B", "secret"}}}}}, {"h", {{"url", "u"}}}}));
  // A write always carries "servers".
  write_global_mcp(ordered_json::object());
  EXPECT_EQ(read_json(global_mcp_path()), (ordered_json{{"servers", ordered_json::object()}}));
  // The local file still names g and h, but a secret without an entry in mcp.json does not make a
  // server.
  EXPECT_EQ(effective_global_mcp_servers(), ordered_json::object());
}

// Each backup goes into a folder of its own: two within one second keep both copies, the
// item under its path below the home folder.
TEST(GlobalAgentStore, BackupsOfOneSecondKeepEveryCopy) {
  write_file(claude_dir() / "settings.json", "{}");
  ::chmod((claude_dir() / "settings.json").c_str(), 0640);
  // The result can be empty, so both copies are checked before they are dereferenced.
  auto first = _backup_file(claude_dir() / "settings.json");
  write_file(claude_dir() / "settings.json", "{\"v\": 2}");
  auto second = _backup_file(claude_dir() / "settings.json");
  ASSERT_TRUE(first && second);
  // A copy lies at <backup folder>/.claude/settings.json. Its parent differs only if the backup
  // folders do, because the rest of the path is the same.
  EXPECT_NE(first->parent_path(), second->parent_path());
  // The first part of the path below backups_dir() is the name of the backup folder, which has to
  // be at least 14 characters long.
  EXPECT_EQ(first->lexically_relative(backups_dir()).begin()->string().substr(0, 14).size(), 14u);
  EXPECT_EQ(first->parent_path().filename(), ".claude");
  EXPECT_EQ(read_file(*first), "{}");
  EXPECT_EQ(read_file(*second), "{\"v\": 2}");
  // The copy takes over the mode of the original, so a backup is no more widely readable than the
  // file it came from.
  EXPECT_EQ(qvtest::file_mode(*second), 0640u);
  // Nothing to copy gives an empty result and not an error, so callers need not test for the file
  // first.
  EXPECT_FALSE(_backup_file(claude_dir() / "missing.json"));
  EXPECT_FALSE(_backup_tree(claude_dir() / "missing"));

  // Within one operation, the first copy of an item is the one kept.
  BackupSession session;
  // The session copies the file with "v": 2. Later steps of an operation would find the file
  // already changed, so a second request returns the first path and makes no new copy.
  auto a = session.backup_file(claude_dir() / "settings.json");
  write_file(claude_dir() / "settings.json", "{\"v\": 3}");
  auto b = session.backup_file(claude_dir() / "settings.json");
  EXPECT_EQ(a, b);
  EXPECT_EQ(read_file(*b), "{\"v\": 2}");

  const ordered_json listed = list_backups();
  // Two single backups and one session make 3 folders. The file's third state, "v": 3, was never
  // copied.
  ASSERT_EQ(listed.size(), 3u);
  // Names are sorted in descending order, which puts the newest first and the oldest at index 2.
  EXPECT_GT(listed[0]["name"].get<std::string>(), listed[1]["name"].get<std::string>());
  // Going up twice leads from settings.json over .claude to the backup folder itself.
  EXPECT_EQ(listed[2]["path"], first->parent_path().parent_path().string());
  EXPECT_EQ(listed[2]["file_count"], 1);
  EXPECT_EQ(listed[2]["files"], ordered_json::array({".claude/settings.json"}));
}

// An import re-renders every registered project; a project whose folder is gone is named.
TEST(GlobalAgentStore, ImportReRendersEveryRegisteredProject) {
  qvtest::TempDir projects;
  fs::create_directories(projects / "a");
  // Three kinds of project: one with a folder, one whose folder does not exist, and one with an
  // empty path.
  write_file(qvtest::home() / ".kelvory" / "projects.json",
             ordered_json{{"aaaa0001", {{"path", (projects / "a").string()}}},
                          {"bbbb0002", {{"path", (projects / "gone").string()}}},
                          {"cccc0003", {{"path", ""}}}}
                 .dump());
  std::vector<std::pair<std::string, std::string>> rendered;
  // Puts a recorder in place of the real rendering. The nested call to ensure_legacy_migrated()
  // comes while the outer one is still running, so the import must not hold other callers back
  // during the renders.
  make_process_object<ProjectRenderHooks>(ProjectRenderHooks{
      .sync_project = [&](const fs::path& dir, const std::string& reason) {
        // The import is recorded before the renders run, so a render finds it done.
        EXPECT_TRUE(ensure_legacy_migrated()["already_migrated"].get<bool>());
        rendered.emplace_back(dir.string(), reason);
      }});
  write_claude_servers();
  ensure_legacy_migrated();
  // Only project a reaches the hook; the other two are sorted out before it.
  EXPECT_EQ(rendered, (std::vector<std::pair<std::string, std::string>>{{(projects / "a").string(), "global_legacy_migration"}}));

  const ordered_json again = sync_all_known_projects();
  EXPECT_EQ(again["synced"], ordered_json::array({"aaaa0001"}));
  // An empty path is reported just like a folder that is gone.
  EXPECT_EQ(again["errors"], (ordered_json{{"bbbb0002", "project_path_missing"}, {"cccc0003", "project_path_missing"}}));
  // The reason tells a render caused by the import from one asked for directly.
  EXPECT_EQ(rendered.back().second, "global_agent_update");
}

// Two first renders at once import once: the record keeps what was imported.
TEST(GlobalAgentStore, ConcurrentFirstReadersImportOnce) {
  write_claude_servers();
  // The vector gets its full size before the threads start, so each one writes to its own element
  // and no reference moves.
  std::vector<ordered_json> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r] { r = ensure_legacy_migrated(); });
  for (auto& t : threads) t.join();
  int imported = 0;
  // A caller that found the work done has already_migrated set to true and adds 0. The importing
  // call adds 1, so 4 calls must sum to 1.
  for (const auto& r : results) imported += r.value("already_migrated", false) ? 0 : 1;
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(read_manifest()["legacy"]["imported_mcp"], ordered_json::array({"tools"}));
}

class GlobalLifecycle : public qvtest::GlobalAgentTest {
 protected:
  void SetUp() override {
    GlobalAgentTest::SetUp();
    // The import is over before a test adds to the tools' files, so later entries there count as
    // the user's own and are not taken over by a save.
    ensure_legacy_migrated();
  }
};

// A global server reaches every registered project and every tool; its secret reaches the
// tools' user files but no project. Deleting it takes it out of both again.
TEST_F(GlobalLifecycle, ServerReachesEveryProjectWithoutItsSecretAndLeavesWithIt) {
  activate_all_platforms();
  const auto dirs = register_projects({"aaaa0001", "bbbb0002"});
  const ordered_json config{{"command", "node"}, {"args", {"srv.js"}}};
  const ordered_json saved = upsert_global_mcp("tools", config, {{"TOKEN", "s3cret-value"}}, true);
  // The tools are named in the status one by one, with no mention of the projects, which are
  // checked through their files below.
  EXPECT_EQ(saved, (ordered_json{{"success", true}, {"message", "全局 MCP server tools 已保存"},
                                 {"projection_status", {{"claude", "synced"}, {"codex", "synced"}, {"gemini", "synced"}}}}));
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir.string());
    // The secret was passed separately from config, so the project's entry must equal config
    // exactly, without an env.
    EXPECT_EQ(json_at(dir / ".claude" / "settings.json")["mcpServers"]["tools"], config);
    EXPECT_NE(read_file(dir / ".codex" / "config.toml").find("[mcp_servers.\"tools\"]"), std::string::npos);
    for (const char* rel : {".claude/settings.json", ".codex/config.toml", ".gemini/settings.json"})
      EXPECT_EQ(read_file(dir / rel).find("s3cret-value"), std::string::npos) << rel;
  }
  // For Claude the secret goes to the local settings file, not next to the command in
  // settings.json.
  EXPECT_EQ(json_at(claude_dir() / "settings.local.json")["mcpServers"]["tools"]["env"]["TOKEN"], "s3cret-value");

  const ordered_json removed = remove_global_mcp("tools");
  EXPECT_EQ(removed["success"], true);
  EXPECT_EQ(removed["message"], "全局 MCP server tools 已移除");
  EXPECT_EQ(removed["residuals"], ordered_json::array());
  EXPECT_EQ(removed["restart_required"], false);
  // The removal reports that it looked for running processes even when it ended none.
  EXPECT_EQ(removed["process_cleanup"]["attempted"], true);
  EXPECT_EQ(removed["process_cleanup"]["terminated"], ordered_json::array());
  for (const auto& dir : dirs) {
    EXPECT_FALSE(json_at(dir / ".claude" / "settings.json")["mcpServers"].contains("tools"));
    EXPECT_EQ(read_file(dir / ".codex" / "config.toml").find("[mcp_servers.\"tools\"]"), std::string::npos);
  }
  EXPECT_FALSE(json_at(claude_dir() / "settings.json")["mcpServers"].contains("tools"));
  EXPECT_FALSE(json_at(gemini_dir() / "settings.json")["mcpServers"].contains("tools"));
  EXPECT_FALSE(_codex_mcp_exists(codex_global_config_path(), "tools"));
  EXPECT_FALSE(read_manifest()["mcp"].contains("tools"));
  EXPECT_FALSE(read_global_mcp_local()["servers"].contains("tools"));
  // What the removal took out of the tools' files was backed up, all in one folder.
  const ordered_json backups = list_backups();
  // One folder means that a single session served the whole removal, and that the save before it
  // left no backup. Claude appears with two files because the server had a secret.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["files"], ordered_json::array({".claude/settings.json", ".claude/settings.local.json",
                                                      ".codex/config.toml", ".gemini/settings.json"}));

  // Removing a name twice is reported in the result and does not throw.
  EXPECT_EQ(remove_global_mcp("tools"),
            (ordered_json{{"success", false}, {"not_found", true}, {"message", "全局 MCP server tools 不存在"}}));
}

TEST_F(GlobalLifecycle, SecretEnvChangesOnlyWhenGiven) {
  upsert_global_mcp("s", {{"command", "c"}}, {{"K", "v"}}, true);
  // With false as the last argument the null env means "leave as it is": the command changes to c2
  // and K stays.
  upsert_global_mcp("s", {{"command", "c2"}}, nullptr, false);
  EXPECT_EQ(read_global_mcp_local()["servers"]["s"], (ordered_json{{"env", {{"K", "v"}}}}));
  EXPECT_EQ(read_global_mcp()["servers"]["s"], (ordered_json{{"command", "c2"}}));
  upsert_global_mcp("s", {{"command", "c2"}}, ordered_json::object(), true);
  // With true, an empty object clears the secrets, and the server's entry disappears from the
  // local file instead of staying with an empty env.
  EXPECT_FALSE(read_global_mcp_local()["servers"].contains("s"));
  // A config of the wrong shape throws, unlike a name conflict, which comes back as a result.
  EXPECT_THROW(upsert_global_mcp("s", {{"command", "c"}, {"args", "not a list"}}, nullptr), std::invalid_argument);
  EXPECT_THROW(upsert_global_mcp("s", ordered_json::array(), nullptr), std::invalid_argument);
}

// A name the user's own tool files hold is a conflict: nothing is written unless the store
// is told to take the name over, which backs the user's file up first.
TEST_F(GlobalLifecycle, UsersOwnServerOfTheSameNameIsAConflict) {
  const std::string gemini_before = R"({"mcpServers": {"x": {"command": "theirs"}}})";
  // Written past the store, so the manifest does not know "x".
  write_file(gemini_dir() / "settings.json", gemini_before);
  const ordered_json refused = upsert_global_mcp("x", {{"command", "ours"}}, nullptr);
  EXPECT_EQ(refused["conflict"], true);
  ASSERT_EQ(refused["conflicts"].size(), 1u);
  EXPECT_EQ(refused["conflicts"][0]["id"], "native_global:gemini:mcp:x");
  EXPECT_EQ(refused["conflicts"][0]["reason"], "unmanaged_native_global");
  EXPECT_FALSE(read_global_mcp()["servers"].contains("x"));
  EXPECT_EQ(read_file(gemini_dir() / "settings.json"), gemini_before);
  // Only Gemini has the name, but the refusal covers the other tools too: Claude's file was not
  // even created.
  EXPECT_FALSE(fs::exists(claude_dir() / "settings.json"));

  // The last argument, true, lets the store take the name over.
  EXPECT_EQ(upsert_global_mcp("x", {{"command", "ours"}}, nullptr, false, true)["success"], true);
  EXPECT_EQ(json_at(gemini_dir() / "settings.json")["mcpServers"]["x"], (ordered_json{{"command", "ours"}}));
  EXPECT_TRUE(read_manifest()["mcp"].contains("x"));
  const ordered_json backups = list_backups();
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the user's command "theirs", which the takeover has just replaced.
  EXPECT_EQ(read_file(fs::path(backups[0]["path"].get<std::string>()) / ".gemini" / "settings.json"), gemini_before);
  // Managed now: a later save asks nothing.
  EXPECT_EQ(upsert_global_mcp("x", {{"command", "ours2"}}, nullptr)["success"], true);

  // The reserved name is refused even with the takeover argument set. This conflict concerns the
  // name itself and no place on disk, so it carries no id.
  EXPECT_EQ(upsert_global_mcp("quorvanel-platform", {{"command", "node"}}, nullptr, false, true),
            (ordered_json{{"conflict", true},
                          {"conflicts", {{{"kind", "mcp"}, {"name", "quorvanel-platform"}, {"reason", "system_reserved"}}}}}));
  // The user's Codex table with a bare key is the same server.
  write_file(codex_dir() / "config.toml", "[mcp_servers.y]\ncommand = \"theirs\"\n");
  const ordered_json codex_conflict = upsert_global_mcp("y", {{"command", "ours"}}, nullptr);
  // A successful save may have no "conflict" key, so value() supplies false and the test ends
  // here, before the list is indexed.
  ASSERT_EQ(codex_conflict.value("conflict", false), true);
  EXPECT_EQ(codex_conflict["conflicts"][0]["platform"], "codex");
}

// A project's own server of the same name stays, with its rendered entries.
TEST_F(GlobalLifecycle, RemovalKeepsAProjectsOwnServerOfThatName) {
  const auto dirs = register_projects({"aaaa0001"});
  write_neutral_mcp(dirs[0], {{"servers", {{"shared", {{"command", "project-own"}}}}}});
  upsert_global_mcp("shared", {{"command", "global"}}, nullptr);
  // Where both define the name, the project's own server wins over the global one in the rendered
  // file.
  EXPECT_EQ(json_at(dirs[0] / ".claude" / "settings.json")["mcpServers"]["shared"]["command"], "project-own");
  const ordered_json removed = remove_global_mcp("shared");
  // The entry left in the project is backed by its neutral source and so is not reported as a
  // residual.
  EXPECT_EQ(removed["residuals"], ordered_json::array());
  EXPECT_EQ(json_at(dirs[0] / ".claude" / "settings.json")["mcpServers"]["shared"]["command"], "project-own");
  EXPECT_TRUE(read_neutral_mcp(dirs[0])["servers"].contains("shared"));
}

TEST_F(GlobalLifecycle, SkillRemovalTakesManagedCopiesAfterABackup) {
  const auto dirs = register_projects({"aaaa0001"});
  write_skill(global_skills_dir(), "demo");
  EXPECT_EQ(sync_global_skill_dir("demo")["projection_status"],
            (ordered_json{{"claude", "synced"}, {"codex", "synced"}, {"gemini", "synced"}}));
  EXPECT_TRUE(fs::exists(dirs[0] / ".claude" / "skills" / "demo" / "SKILL.md"));
  // A store skill that was never projected, and the user's own folder of that name.
  write_skill(global_skills_dir(), "unmanaged");
  // This copy did not come from a sync, so the manifest does not list it as managed although the
  // store has a skill of the same name.
  write_skill(codex_global_skills_dir(), "unmanaged");

  const ordered_json removed = remove_global_skill("demo");
  EXPECT_EQ(removed["message"], "Skill demo 已删除");
  EXPECT_EQ(removed["residuals"], ordered_json::array());
  // Five places in all: three user folders, the store, and the project's rendered copy.
  for (const fs::path& dir : {claude_global_skills_dir(), codex_global_skills_dir(), gemini_global_skills_dir(),
                              global_skills_dir(), dirs[0] / ".claude" / "skills"})
    EXPECT_FALSE(fs::exists(dir / "demo")) << dir;
  const ordered_json backups = list_backups();
  ASSERT_EQ(backups.size(), 1u);
  // The 3 files match one SKILL.md from the user folder of each of the three tools.
  EXPECT_EQ(backups[0]["file_count"], 3);
  EXPECT_FALSE(read_manifest()["skills"].contains("demo"));

  // The removal deletes the store's copy but leaves the user's Codex folder alone and reports it
  // as a residual.
  const ordered_json unmanaged = remove_global_skill("unmanaged");
  EXPECT_TRUE(fs::exists(codex_global_skills_dir() / "unmanaged" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(global_skills_dir() / "unmanaged"));
  ASSERT_EQ(unmanaged["residuals"].size(), 1u);
  EXPECT_EQ(unmanaged["residuals"][0]["reason"], "unmanaged_native_global");
  EXPECT_EQ(unmanaged["residuals"][0]["safe_to_cleanup"], false);
  // True here, where a copy stays behind in a tool's folder; the server removal that left no
  // residuals gave false.
  EXPECT_EQ(unmanaged["restart_required"], true);

  EXPECT_EQ(remove_global_skill("demo"), (ordered_json{{"success", false}, {"not_found", true}, {"message", "Skill demo 不存在"}}));
  // An unusable name throws, while a valid name that does not exist gives a not_found result.
  EXPECT_THROW(remove_global_skill(".."), UnsafePathError);
}

// The export shows which servers have which secrets without their values.
TEST_F(GlobalLifecycle, ExportHoldsTheStoreWithMaskedSecrets) {
  // LONG has 20 characters and SHORT has 4, which puts them on different sides of the masking rule
  // checked below.
  upsert_global_mcp("tools", {{"command", "node"}}, {{"LONG", "abcdefgh-secret-1234"}, {"SHORT", "tiny"}}, true);
  write_skill(global_skills_dir(), "demo", {{"ref/a.md", "A"}});
  qvtest::TempDir outside;
  write_file(outside / "secret.txt", "outside");
  // The link sits inside a skill folder but its target lies outside. Neither the link nor the
  // target's text may appear in the archive.
  fs::create_symlink(outside / "secret.txt", global_skills_dir() / "demo" / "link.txt");
  // Makes sure a backup exists, so the file list below also shows that backups are left out of the
  // export.
  _backup_file(global_mcp_path());

  const std::string archive = export_global_config_zip();
  qvtest::TempDir out;
  safe_extract_zip_data(archive, out.path());
  // Comparing the whole map rules out extra files as well as missing ones.
  EXPECT_EQ(files_below(out.path()),
            (std::map<std::string, std::string>{
                {"global/mcp.json", read_file(global_mcp_path())},
                {"global/mcp.local.json", read_file(out / "global/mcp.local.json")},
                {"global/projections.json", read_file(manifest_path())},
                {"global/skills/demo/SKILL.md", read_file(global_skills_dir() / "demo" / "SKILL.md")},
                {"global/skills/demo/ref/a.md", "A"}}));
  // A long value keeps its first 8 and last 4 characters, so "abcdefgh-secret-1234" becomes
  // "abcdefgh...1234". A short one is hidden completely, since those 12 characters would give it
  // away.
  EXPECT_EQ(json_at(out / "global/mcp.local.json")["servers"]["tools"]["env"],
            (ordered_json{{"LONG", "abcdefgh...1234"}, {"SHORT", "***"}}));
}

}  // namespace
}  // namespace quorvanel::global_agent_store
